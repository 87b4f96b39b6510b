// The parts of the object commands that the protocol reaches only with
// difficulty: which identifiers name a message file, which names may reach
// a directory, the message-part reader over long lines and bad files, and
// the catalogue with the values its settings take.

#include "AdminCmd.h"
#include "Catalogue.h"
#include "Services.h"
#include "qlmutil.h"

#include "../Utilities/MemChannel.h"
#include "SharedWorkspace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

QLM_SHARED_WORKSPACE();

namespace {

std::string workspace(const std::string& rest)
{
    return SharedRoot()->workspace() + "/" + rest;
}

// An accepted identifier gives a full directory path and a bare file name. Router holds its files
// directly, while Mailboxes and Domains need at least one level below them. Backslashes count as
// slashes, the root name may be in any case but comes back as "Router", and whatever follows the
// file name after a colon or blank is dropped.
TEST(FileIdentifier, OnlyMessageFilesOfTheQueueDirectories)
{
    const struct {
        const char* identifier;
        const char* directory; // null: names nothing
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
        // For a refused identifier only the result 0 counts; the two buffers are not looked at, as
        // nothing is promised about them.
        if (c.directory == nullptr) {
            EXPECT_EQ(r, 0) << c.identifier;
            continue;
        }
        EXPECT_EQ(r, 1) << c.identifier;
        EXPECT_EQ(std::string(directory), workspace(c.directory)) << c.identifier;
        EXPECT_STREQ(file, c.file) << c.identifier;
    }
}

// The separator depends on the object: "@" parts the levels of a mailbox and "." those of a
// domain. So "a.b@c" is a good mailbox with the levels "a.b" and "c", while "a..test" has an empty
// level and is refused. The empty name as a whole is valid for all three objects.
TEST(Names, LevelsThatAreEmptyOrDotsNameNothing)
{
    const struct {
        int object;
        const char* name;
        int valid;
    } cases[] = {
        {ADMIN_MAILBOX, "", 1},
        {ADMIN_MAILBOX, "Boss", 1},
        {ADMIN_MAILBOX, "a@b@c", 1},
        {ADMIN_MAILBOX, "a.b@c", 1},
        {ADMIN_MAILBOX, "..", 0},
        {ADMIN_MAILBOX, ".", 0},
        {ADMIN_MAILBOX, "a@..", 0},
        {ADMIN_MAILBOX, "..@a", 0},
        {ADMIN_MAILBOX, "a@@b", 0},
        {ADMIN_MAILBOX, "a@", 0},
        {ADMIN_MAILBOX, "@a", 0},
        {ADMIN_DOMAIN, "example.test", 1},
        {ADMIN_DOMAIN, "[10.1.2.3]", 1},
        {ADMIN_DOMAIN, "", 1},
        {ADMIN_DOMAIN, "a..test", 0},
        {ADMIN_DOMAIN, "test.", 0},
        {ADMIN_DOMAIN, ".test", 0},
        {ADMIN_DOMAIN, ".", 0},
        {ADMIN_LOG, "Errors", 1},
        {ADMIN_LOG, "", 1},
        {ADMIN_LOG, "..", 0},
        {ADMIN_LOG, ".", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Admin_IsValidName(c.object, c.name), c.valid) << c.object << " " << c.name;
}

TEST(FindObject, RefusedNamesCreateNothing)
{
    char directory[STORE_PATHSIZE];
    EXPECT_EQ(Admin_FindObject(ADMIN_DOMAIN, "a..b", directory), 0);
    EXPECT_EQ(Admin_FindObject(ADMIN_LOG, "..", directory), 0);
    // Domain directories run from the last label down, as "b.a" gives Domains/a/b below. Walking
    // "a..b" the same way would begin at Domains/b, so that directory must not be there after the
    // refusal.
    EXPECT_FALSE(FileExists(workspace("Domains/b")));
    EXPECT_EQ(Admin_FindObject(ADMIN_DOMAIN, "b.a", directory), 1);
    EXPECT_EQ(std::string(directory), workspace("Domains/a/b"));
}

// Runs the part reader over a message file's text; the lines it wrote.
std::string readPart(const std::string& file, const char* part, int maximum = 0, int* count = nullptr)
{
    // The message is read from one memory channel and the part is written to another, so the
    // result holds nothing but the reader's own output. It is taken only after the flush and the
    // close.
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

// Each line sets a trap for one rule: a field name repeated in another case, a folded field, a
// body line that looks like a header, and text after the "." that ends the message.
const std::string message = "MAIL FROM:<a@x.test>\r\n"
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
    // Each field name is listed once, as first spelled, so "received" adds nothing to "Received".
    // The folded line has no name of its own, and the Subject in the body is not a header.
    EXPECT_EQ(readPart(message, "headerfields"), "Received\r\nSubject\r\nX-A\r\n");
    EXPECT_EQ(readPart(message, "Header-SUBJECT"), "Subject: s\r\n folded\r\n");
    EXPECT_EQ(readPart(message, "Body"), "Subject: in the body\r\n");
    EXPECT_EQ(readPart(message, "Recipients"), "<b@y.test>\r\n");
    // The first "." directly before a line end is the closing line itself, so the expected text is
    // everything above it, envelope included.
    EXPECT_EQ(readPart(message, "Text"), message.substr(0, message.find(".\r\n")));
    EXPECT_EQ(readPart(message, "Unknown"), "");
    int count = 0;
    // The maximum counts lines written, and the count returned is the number that came out, here
    // the two Received lines out of five in the header.
    EXPECT_EQ(readPart(message, "Header", 2, &count), "Received: one\r\nreceived: two\r\n");
    EXPECT_EQ(count, 2);
}

// Once the envelope is broken the lines can't be sorted into header and body, so those parts are
// empty while Text still gives the file unchanged.
TEST(MessageParts, BadFilesHaveOnlyText)
{
    // DATA before the MAIL line, and a stray line in the envelope.
    for (const std::string bad :
         {"DATA\r\nSubject: x\r\n\r\nbody\r\n", "MAIL FROM:<a>\r\nHELO x\r\nDATA\r\nSubject: x\r\n"}) {
        EXPECT_EQ(readPart(bad, "Header"), "") << bad;
        EXPECT_EQ(readPart(bad, "Body"), "") << bad;
        EXPECT_EQ(readPart(bad, "Text"), bad) << bad;
    }
    // An empty sender still counts as a value: it gives one empty line, not an empty result.
    EXPECT_EQ(readPart("MAIL FROM:\r\nDATA\r\nA: 1\r\n", "ReportTarget"), "\r\n");
}

// The 2500 characters of the subject and the 1500 of the body must come back uncut and each count
// as one line. That is why the folded subject counts 2, and why a maximum of 1 still gives the
// whole first body line.
TEST(MessageParts, LongLinesComeWholeAndAnOpenLastLineIsEnded)
{
    std::string subject = "Subject: " + std::string(2500, 's');
    std::string body(1500, 'b');
    std::string file =
        "MAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\n" + subject + "\r\n\tmore\r\nX: 1\r\n\r\n" + body + "\r\nlast";
    int count = 0;
    EXPECT_EQ(readPart(file, "Header-Subject", 0, &count), subject + "\r\n\tmore\r\n");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(readPart(file, "HeaderFields"), "Subject\r\nX\r\n");
    EXPECT_EQ(readPart(file, "Body", 1), body + "\r\n");
    // The file ends in "last" with no line end; the reader adds CR LF, so the output is always
    // made of full lines.
    EXPECT_EQ(readPart(file, "Body"), body + "\r\nlast\r\n");
}

// The result tells whether the name is in the object's table, but the specification is filled in
// either way. An unknown name gets no flags and the kind that fits its object: configuration for a
// mailbox, message part for a message, environment for the environment.
TEST(Catalogue, NamesOutsideTheTableTakeTheObjectsDefaultKind)
{
    AttributeSpec info;
    EXPECT_EQ(Catalogue_Find(ADMIN_MAILBOX, "password", &info), 1);
    // The search ignores case and gives back the table's spelling, so "password" becomes
    // "Password".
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

    // Defaults are also found in any case. A setting without one gives an empty text, which a
    // later test uses to tell which settings have a default.
    char text[ADMIN_DEFAULTSIZE];
    Admin_ServerDefault("smtptimeoutdot250", text);
    EXPECT_STREQ(text, "600");
    Admin_ServerDefault("Aliases", text);
    EXPECT_STREQ(text, "");
}

// The values of "a|b" ("" none).
std::vector<std::string> valueList(const std::string& text)
{
    std::vector<std::string> values;
    std::istringstream in(text);
    // Reading an empty text yields no piece at all, so "" means no value rather than one empty
    // value.
    for (std::string v; std::getline(in, v, '|');)
        values.push_back(v);
    return values;
}

// Runs one attribute dialogue of the server with the lines given (each
// ended by CR LF here) as an administrator; the replies.
std::vector<std::string> serverDialogue(int command, const std::vector<std::string>& lines)
{
    std::string input;
    for (const std::string& line : lines)
        input += line + "\r\n";
    MemChannel peer(input);
    BufIo* channel = peer.open();
    // The dialogue returns 0 even when it refuses a line; a refusal shows only among the replies.
    // The object name is empty because there is just one server.
    EXPECT_EQ(Admin_EditAttributes(command, ADMIN_SERVER, "", &channel, "Admin", ADMIN_PRIV_ADMINISTRATION), 0);
    BufIo_Flush(&channel);
    BufIo_Close(&channel);
    std::vector<std::string> replies;
    std::istringstream out(peer.output);
    // Replies end in CR LF and getline removes only the LF, so the CR is cut off here.
    for (std::string line; std::getline(out, line);)
        replies.push_back(line.substr(0, line.find('\r')));
    return replies;
}

// Every value of a setting of the server, joined by "|".
std::string stored(const char* name)
{
    std::string values;
    char value[ATTR_BUFSIZE];
    // Values are numbered from 1, and the first number without a value ends the loop. A setting
    // that has none therefore gives "", the same form the cases use.
    for (int n = 1; Attr_Read(SharedRoot()->workspace().c_str(), CONFIG_FILE, name, n, value) > 0; n++)
        values += (n > 1 ? "|" : "") + std::string(value);
    return values;
}

// Runs real SET, ADD and REMOVE dialogues against a configuration file and checks both the replies
// and what is stored afterwards. Accepted values are stored as typed, so "+40" keeps its sign and
// "65535 " its blank.
TEST(SettingValues, SecondsCountsAndPortsTakeOnlyWhatTheirReadersUse)
{
    ASSERT_EQ(Log_Init(1), 0); // the change records
    // The services database: the platform root's file, then the system's.
    WriteFile(SharedRoot()->file("services"), "qlm-pop 2110/tcp\nqlm-datagram 2111/udp\n");
    // The two files let the cases tell the sources apart: "qlm-pop" comes from the first, "smtp"
    // and its alias "mail" from this one. "qlm-datagram" is listed for udp only and is refused as
    // a port.
    WriteFile(SharedRoot()->file("system-services"), "smtp 25/tcp mail\n");
    Services_SetSystemFile(SharedRoot()->file("system-services").c_str());
    // The three forms differ in range. Seconds may be negative, as "-1 " is taken; a count may be
    // 0 but not less; a port is 1 to 65535 or a service name in its exact case, so "QLM-POP" is
    // refused where "qlm-pop" is taken.
    const char* const seconds = "-InappropriateRequest Value must be a number of seconds";
    const char* const count = "-InappropriateRequest Value must be a whole number, 0 or more";
    const char* const port = "-InappropriateRequest Value must be a port number from 1 to 65535 or a service name";
    const std::string setPrompt = "+OK <Attribute>: <Value>?  '.' to finish";
    // The before and after columns list a setting's values joined by "|". A SET replaces them all,
    // an ADD puts one behind them ("10" becomes "10|60"), and a REMOVE takes out the one that
    // matches ("hourly|10" becomes "10"). With a refusal both columns are equal.
    const struct {
        int command;
        std::vector<std::string> lines;
        const char* refusal; // null: every line taken
        const char* name;
        const char* before;
        const char* after;
    } cases[] = {
        {ADMIN_SET, {"MessageExpiryInterval: not-a-number"}, seconds, "MessageExpiryInterval", "7200", "7200"},
        {ADMIN_SET, {"messageexpiryinterval: 12x"}, seconds, "MessageExpiryInterval", "7200", "7200"},
        {ADMIN_SET, {"MessageExpiryInterval: 1.5"}, seconds, "MessageExpiryInterval", "7200", "7200"},
        {ADMIN_SET, {"MessageExpiryInterval: -"}, seconds, "MessageExpiryInterval", "7200", "7200"},
        {ADMIN_SET, {"MessageExpiryInterval: 1 2"}, seconds, "MessageExpiryInterval", "7200", "7200"},
        // A SET is whole or nothing: a refused line keeps the values its
        // other lines would have replaced.
        {ADMIN_SET, {"SmtpTimeoutAck: 60", "SmtpTimeoutAck: soon"}, seconds, "SmtpTimeoutAck", "30", "30"},
        {ADMIN_ADD, {"CleanupInterval: hourly"}, seconds, "CleanupInterval", "10", "10"},
        {ADMIN_SET, {"RouterMaximumHops: many"}, count, "RouterMaximumHops", "20", "20"},
        // A negative hop limit would refuse every message.
        {ADMIN_SET, {"RouterMaximumHops: -5"}, count, "RouterMaximumHops", "20", "20"},
        {ADMIN_ADD, {"RouterMaximumHops: -1"}, count, "RouterMaximumHops", "20", "20"},
        {ADMIN_SET, {"RouterMaximumHops: 0"}, nullptr, "RouterMaximumHops", "20", "0"},
        // The listeners' ports, outside the table, any case.
        {ADMIN_SET, {"Pop3InboundPort: notaport"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"pop3inboundport: 0"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"Pop3InboundPort: 65536"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"Pop3InboundPort: 99999999999"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"Pop3InboundPort: -110"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"Pop3InboundPort: 2525x"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"Pop3InboundPort: qlm-pop extra"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"Pop3InboundPort: qlm-datagram"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_SET, {"Pop3InboundPort: QLM-POP"}, port, "Pop3InboundPort", "2110", "2110"},
        {ADMIN_ADD, {"SmtpInboundPort: mailport"}, port, "SmtpInboundPort", "2525", "2525"},
        {ADMIN_SET, {"ImapInboundPort: 1.43"}, port, "ImapInboundPort", "2143", "2143"},
        {ADMIN_SET, {"Pop3InboundPort: 1"}, nullptr, "Pop3InboundPort", "2110", "1"},
        {ADMIN_SET, {"Pop3InboundPort: 65535 "}, nullptr, "Pop3InboundPort", "2110", "65535 "},
        {ADMIN_SET, {"Pop3InboundPort: qlm-pop"}, nullptr, "Pop3InboundPort", "110", "qlm-pop"},
        {ADMIN_SET, {"SmtpInboundPort: smtp"}, nullptr, "SmtpInboundPort", "2525", "smtp"},
        {ADMIN_SET, {"SmtpInboundPort: mail"}, nullptr, "SmtpInboundPort", "2525", "mail"},
        {ADMIN_SET, {"ImapInboundPort: 2143"}, nullptr, "ImapInboundPort", "143", "2143"},
        {ADMIN_REMOVE, {"Pop3InboundPort: notaport"}, nullptr, "Pop3InboundPort", "notaport|2110", "2110"},
        {ADMIN_SET, {"MessageExpiryInterval: 3600"}, nullptr, "MessageExpiryInterval", "7200", "3600"},
        {ADMIN_SET, {"MessageExpiryInterval: -1 "}, nullptr, "MessageExpiryInterval", "7200", "-1 "},
        {ADMIN_SET, {"RouterMaximumHops: +40"}, nullptr, "RouterMaximumHops", "20", "+40"},
        {ADMIN_ADD, {"CleanupInterval: 60"}, nullptr, "CleanupInterval", "10", "10|60"},
        // Any value may be removed, and no value leaves the setting none.
        {ADMIN_REMOVE, {"CleanupInterval: hourly"}, nullptr, "CleanupInterval", "hourly|10", "10"},
        {ADMIN_SET, {"CleanupInterval"}, nullptr, "CleanupInterval", "10", ""},
        // Settings of text, and names outside the catalogue, take any text.
        {ADMIN_SET, {"MailServerHost: not-a-number"}, nullptr, "MailServerHost", "", "not-a-number"},
        {ADMIN_SET, {"NoteInterval: not-a-number"}, nullptr, "NoteInterval", "", "not-a-number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        std::string file;
        for (const std::string& value : valueList(c.before))
            file += std::string(c.name) + ": " + value + "\r\n";
        // Writing the whole file anew for each case keeps the cases apart: only the values in the
        // before column are there when the dialogue starts.
        WriteFile(workspace(CONFIG_FILE), file);
        std::vector<std::string> lines = c.lines;
        // The dialogue runs until this line, also after a refusal, so every case needs it.
        lines.emplace_back(".");
        std::vector<std::string> replies = serverDialogue(c.command, lines);
        // There is one prompt before each line, then the answer to the last line, then the end.
        // For "SmtpTimeoutAck: 60" and "SmtpTimeoutAck: soon" that makes prompt, prompt, refusal,
        // done: the first line is accepted when it is read, though its value is never stored.
        std::vector<std::string> wanted;
        for (size_t i = 0; i < c.lines.size(); i++)
            wanted.push_back(c.command == ADMIN_REMOVE ? "+OK <Attribute>[: <Value>]?  '.' to finish" : setPrompt);
        // A refusal stands in the place of the prompt after its line.
        wanted.push_back(c.refusal != nullptr ? c.refusal : wanted.front());
        // The dialogue closes with this reply even when a line was refused, so it doesn't tell
        // that anything was changed.
        wanted.emplace_back("+OK Done");
        EXPECT_EQ(replies, wanted);
        EXPECT_EQ(stored(c.name), c.after);
    }
    // Only the server's settings are ports.
    AttributeSpec info;
    // The same name on a mailbox is not in its table and has the form of plain text, so no port
    // check applies there.
    EXPECT_EQ(Catalogue_Find(ADMIN_MAILBOX, "Pop3InboundPort", &info), 0);
    EXPECT_EQ(info.form, CATALOGUE_TEXT);
    Services_SetSystemFile(nullptr);
    // The file lies in the root that the tests share, so it is removed to keep its service names
    // out of later tests.
    std::remove(SharedRoot()->file("services").c_str());
}

// SHOW SERVER "DefaultedAttributes": the settings whose SHOW gives their
// default, as no value is set; a value, even an empty one, takes a setting
// off the list.
TEST(SettingValues, DefaultedAttributesAreTheSettingsWithoutAValue)
{
    ASSERT_EQ(Log_Init(1), 0);
    // One setting has a value, one has an empty value, and "Note" is no setting of the table. The
    // first two must leave the list, and the third must not appear in it.
    WriteFile(workspace(CONFIG_FILE), "WorkPollInterval: 20\r\nSmtpTimeoutAck: \r\nNote: 1\r\n");
    std::vector<std::string> replies =
        serverDialogue(ADMIN_SHOW, {"DefaultedAttributes", "DefaultedAttributes: 2", "WorkPollInterval", "."});
    const std::string prompt = "+OK <Attribute>[: <MaxValues>]?  '.' to finish, 'Attributes' to list";
    std::vector<std::string> wanted = {prompt, "+OK Attribute names end with '.'"};
    // The expected names are built from the table itself, in its order, so a setting added there
    // with a default is expected here without a change to the test. Settings with no default are
    // left out.
    for (const AttributeSpec* a = Catalogue_Table(ADMIN_SERVER); a->name != nullptr; a++) {
        char text[ADMIN_DEFAULTSIZE];
        Admin_ServerDefault(a->name, text);
        if (text[0] != '\0' && strcmp(a->name, "WorkPollInterval") != 0 && strcmp(a->name, "SmtpTimeoutAck") != 0)
            wanted.emplace_back(a->name);
    }
    // Two replies come before the names, so this asks for at least eleven names. It stops the test
    // before the third and fourth elements are used below.
    ASSERT_GT(wanted.size(), 12U);
    EXPECT_EQ(wanted[2], "RouterMaximumHops");
    std::vector<std::string> firstTwo = {wanted[2], wanted[3]};
    // The rest of the dialogue: the full list ends, "DefaultedAttributes: 2" gives only the first
    // two names, and "WorkPollInterval" shows the stored 20 instead of its default.
    wanted.insert(wanted.end(), {".", prompt, "+OK Attribute names end with '.'", firstTwo[0], firstTwo[1], ".", prompt,
                                 "+OK Values end with '.'", "20", ".", prompt, "+OK Done"});
    EXPECT_EQ(replies, wanted);
    // The list is worked out from the settings and can't be set: the line is refused for its name,
    // whatever its value, and the dialogue still ends as usual.
    replies = serverDialogue(ADMIN_SET, {"DefaultedAttributes: WorkPollInterval", "."});
    EXPECT_EQ(replies, (std::vector<std::string>{"+OK <Attribute>: <Value>?  '.' to finish",
                                                 "-InappropriateRequest Non-writable attribute", "+OK Done"}));
}

} // namespace
