// The parts of the object commands that the protocol reaches only with
// difficulty: which identifiers name a message file, which names may reach
// a directory, the message-part reader over long lines and bad files, and
// the catalogue.

#include "AdminCmd.h"
#include "Catalogue.h"
#include "qlmutil.h"

#include "../Utilities/MemChannel.h"
#include "SharedWorkspace.h"

#include <gtest/gtest.h>

#include <string>

QLM_SHARED_WORKSPACE();

namespace {

std::string workspace(const std::string& rest)
{
    return SharedRoot()->workspace() + "/" + rest;
}

TEST(FileIdentifier, OnlyMessageFilesOfTheQueueDirectories)
{
    const struct {
        const char* identifier;
        const char* directory;   // null: names nothing
        const char* file;
    } cases[] = {
        {"Router/ABCDEFGH.821", "Router", "ABCDEFGH.821"},
        {"router/ABCDEFGH.821: Wed, 16 Dec 2026 09:00:00 +0000", "Router", "ABCDEFGH.821"},
        {"Mailboxes/Boss/X.821", "Mailboxes/Boss", "X.821"},
        {"Mailboxes\\Users\\Boss\\X.821", "Mailboxes/Users/Boss", "X.821"},
        {"Domains/test/example/X.821 ", "Domains/test/example", "X.821"},
        {"Router/sub/X.821", nullptr, nullptr},
        {"Mailboxes/X.821", nullptr, nullptr},
        {"Domains/X.821", nullptr, nullptr},
        {"Logs/Errors/X.821", nullptr, nullptr},
        {"Mailboxes/Boss/_Configuration.dat", nullptr, nullptr},
        {"Mailboxes/Boss/X.8210", nullptr, nullptr},
        {"Mailboxes/Boss/.821", nullptr, nullptr},
        {"Mailboxes/Boss/.X.821", nullptr, nullptr},
        {"Mailboxes/../Boss/X.821", nullptr, nullptr},
        {"Mailboxes/Boss/X..821", nullptr, nullptr},
        {"Mailboxes/./Boss/X.821", nullptr, nullptr},
        {"Mailboxes//Boss/X.821", nullptr, nullptr},
        {"/Mailboxes/Boss/X.821", nullptr, nullptr},
        {"Mailboxes/Boss/@folders/X.821", nullptr, nullptr},
        {"", nullptr, nullptr},
        {": Router/X.821", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        char directory[STORE_PATHSIZE], file[STORE_NAMESIZE];
        int r = Admin_ParseFileIdentifier(c.identifier, directory, file);
        if (c.directory == nullptr) {
            EXPECT_EQ(r, 0) << c.identifier;
            continue;
        }
        EXPECT_EQ(r, 1) << c.identifier;
        EXPECT_EQ(std::string(directory), workspace(c.directory)) << c.identifier;
        EXPECT_STREQ(file, c.file) << c.identifier;
    }
}

TEST(Names, LevelsThatAreEmptyOrDotsNameNothing)
{
    const struct {
        int object;
        const char* name;
        int valid;
    } cases[] = {
        {ADMIN_MAILBOX, "", 1},          {ADMIN_MAILBOX, "Boss", 1},
        {ADMIN_MAILBOX, "a@b@c", 1},     {ADMIN_MAILBOX, "a.b@c", 1},
        {ADMIN_MAILBOX, "..", 0},        {ADMIN_MAILBOX, ".", 0},
        {ADMIN_MAILBOX, "a@..", 0},      {ADMIN_MAILBOX, "..@a", 0},
        {ADMIN_MAILBOX, "a@@b", 0},      {ADMIN_MAILBOX, "a@", 0},
        {ADMIN_MAILBOX, "@a", 0},        {ADMIN_DOMAIN, "example.test", 1},
        {ADMIN_DOMAIN, "[10.1.2.3]", 1}, {ADMIN_DOMAIN, "", 1},
        {ADMIN_DOMAIN, "a..test", 0},    {ADMIN_DOMAIN, "test.", 0},
        {ADMIN_DOMAIN, ".test", 0},      {ADMIN_DOMAIN, ".", 0},
        {ADMIN_LOG, "Errors", 1},        {ADMIN_LOG, "", 1},
        {ADMIN_LOG, "..", 0},            {ADMIN_LOG, ".", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Admin_IsValidName(c.object, c.name), c.valid) << c.object << " " << c.name;
}

TEST(FindObject, RefusedNamesCreateNothing)
{
    char directory[STORE_PATHSIZE];
    EXPECT_EQ(Admin_FindObject(ADMIN_DOMAIN, "a..b", directory), 0);
    EXPECT_EQ(Admin_FindObject(ADMIN_LOG, "..", directory), 0);
    EXPECT_FALSE(FileExists(workspace("Domains/b")));
    EXPECT_EQ(Admin_FindObject(ADMIN_DOMAIN, "b.a", directory), 1);
    EXPECT_EQ(std::string(directory), workspace("Domains/a/b"));
}

// Runs the part reader over a message file's text; the lines it wrote.
std::string readPart(const std::string& file, const char* part, int maximum = 0, int* count = nullptr)
{
    MemChannel in(file), out;
    BufIo* message = in.open();
    BufIo* channel = out.open();
    int lines = 0;
    EXPECT_EQ(Admin_ReadMessageAttribute(&channel, &message, part, maximum, &lines), 0);
    BufIo_Flush(&channel);
    BufIo_Close(&channel);
    BufIo_Close(&message);
    if (count != nullptr)
        *count = lines;
    return out.output;
}

const std::string message =
    "MAIL FROM:<a@x.test>\r\n"
    "RCPT TO:<b@y.test>\r\n"
    "DATA\r\n"
    "Received: one\r\n"
    "received: two\r\n"
    "Subject: s\r\n"
    " folded\r\n"
    "X-A: 1\r\n"
    "\r\n"
    "Subject: in the body\r\n"
    ".\r\n"
    "after the end\r\n";

TEST(MessageParts, ClassifiedByEnvelopeHeaderAndBody)
{
    EXPECT_EQ(readPart(message, "headerfields"), "Received\r\nSubject\r\nX-A\r\n");
    EXPECT_EQ(readPart(message, "Header-SUBJECT"), "Subject: s\r\n folded\r\n");
    EXPECT_EQ(readPart(message, "Body"), "Subject: in the body\r\n");
    EXPECT_EQ(readPart(message, "Recipients"), "<b@y.test>\r\n");
    EXPECT_EQ(readPart(message, "Text"), message.substr(0, message.find(".\r\n")));
    EXPECT_EQ(readPart(message, "Unknown"), "");
    int count = 0;
    EXPECT_EQ(readPart(message, "Header", 2, &count), "Received: one\r\nreceived: two\r\n");
    EXPECT_EQ(count, 2);
}

TEST(MessageParts, BadFilesHaveOnlyText)
{
    // DATA before the MAIL line, and a stray line in the envelope.
    for (const std::string bad : {"DATA\r\nSubject: x\r\n\r\nbody\r\n",
                                  "MAIL FROM:<a>\r\nHELO x\r\nDATA\r\nSubject: x\r\n"}) {
        EXPECT_EQ(readPart(bad, "Header"), "") << bad;
        EXPECT_EQ(readPart(bad, "Body"), "") << bad;
        EXPECT_EQ(readPart(bad, "Text"), bad) << bad;
    }
    EXPECT_EQ(readPart("MAIL FROM:\r\nDATA\r\nA: 1\r\n", "ReportTarget"), "\r\n");
}

TEST(MessageParts, LongLinesComeWholeAndAnOpenLastLineIsEnded)
{
    std::string subject = "Subject: " + std::string(2500, 's');
    std::string body(1500, 'b');
    std::string file = "MAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n" + subject + "\r\n\tmore\r\nX: 1\r\n\r\n" +
                       body + "\r\nlast";
    int count = 0;
    EXPECT_EQ(readPart(file, "Header-Subject", 0, &count), subject + "\r\n\tmore\r\n");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(readPart(file, "HeaderFields"), "Subject\r\nX\r\n");
    EXPECT_EQ(readPart(file, "Body", 1), body + "\r\n");
    EXPECT_EQ(readPart(file, "Body"), body + "\r\nlast\r\n");
}

TEST(Catalogue, NamesOutsideTheTableTakeTheObjectsDefaultKind)
{
    AttributeSpec info;
    EXPECT_EQ(Catalogue_Find(ADMIN_MAILBOX, "password", &info), 1);
    EXPECT_STREQ(info.name, "Password");
    EXPECT_EQ(info.flags, CATALOGUE_WRITABLE | CATALOGUE_OWNCHANGE);
    EXPECT_EQ(Catalogue_Find(ADMIN_MAILBOX, "Note", &info), 0);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.kind, CATALOGUE_CONFIGURATION);
    EXPECT_EQ(Catalogue_Find(ADMIN_MESSAGE, "Header-Subject", &info), 0);
    EXPECT_EQ(info.kind, CATALOGUE_MESSAGEPART);
    EXPECT_EQ(Catalogue_Find(ADMIN_ENVIRONMENT, "Other", &info), 0);
    EXPECT_EQ(info.kind, CATALOGUE_ENVIRONMENT);
    EXPECT_EQ(Catalogue_Table(ADMIN_CLEAR), nullptr);

    char text[ADMIN_DEFAULTSIZE];
    Admin_ServerDefault("smtptimeoutdot250", text);
    EXPECT_STREQ(text, "600");
    Admin_ServerDefault("Aliases", text);
    EXPECT_STREQ(text, "");
}

} // namespace
