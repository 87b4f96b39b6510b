#include "MemChannel.h"
#include "SharedWorkspace.h"
#include "TempRoot.h"
#include "qlmutil.h"

#include "LogRecords.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <map>
#include <string>
#include <sys/resource.h>
#include <vector>

// The workspace and the host name are read once per process: one platform
// root and workspace serve every case; each case starts with empty message
// directories.
QLM_SHARED_MAIL_HOST("example.org");

namespace {

TempRoot*& shared = SharedRoot();

using Record = LogRecord;

// The records of a log whose "Event" is event, oldest first.
std::vector<Record> logRecords(const char* log, const std::string& event)
{
    std::string directory = shared->workspace() + "/Logs/" + log;
    std::string text;
    for (const std::string& name : FilesIn(directory))
        text += ReadFile(directory + "/" + name);
    return ParseLogRecords(text, event);
}

// The newest record of a log whose "Event" is event; empty with a failure
// when there is none.
Record lastRecord(const char* log, const std::string& event)
{
    std::vector<Record> records = logRecords(log, event);
    if (records.empty()) {
        ADD_FAILURE() << "no record \"" << event << "\" in " << log;
        return {};
    }
    return records.back();
}

class Rfc821Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        ErrMsg_Clear();
        home = shared->workspace();
        RemoveTree(home + "/Router");
        RemoveTree(home + "/Mailboxes");
        source = home + "/Mailboxes/alice";
        ASSERT_EQ(Store_CreateDirectory(source.c_str()), 0);
    }
    void TearDown() override { Store_CloseFile(&message); }

    // Writes a message file into the source mailbox and opens it.
    void open(const std::string& contents)
    {
        WriteFile(source + "/ABCDEFGH.821", contents);
        ASSERT_EQ(Store_OpenFile(source.c_str(), "ABCDEFGH.821", &message), 1);
    }

    // The one file of a directory, or "" with a failure.
    std::string onlyFile(const std::string& directory)
    {
        std::vector<std::string> names = FilesIn(directory);
        EXPECT_EQ(names.size(), 1u) << directory;
        if (names.size() != 1)
            return "";
        EXPECT_EQ(names[0].size(), 12u);
        EXPECT_EQ(names[0].substr(8), ".821");
        return ReadFile(directory + "/" + names[0]);
    }

    std::string home;
    std::string source;
    BufIo* message = nullptr;
};

// ---------------------------------------------------------------------------
// Command words.

TEST(Rfc821, CommandFromLine)
{
    struct {
        const char* line;
        int command;
    } const cases[] = {
        {"HELO x", RFC821_HELO},        {"mail from:<a@b>", RFC821_MAIL},
        {"MAIL", RFC821_MAIL},          {"RCPT TO:<c@d>", RFC821_RCPT},
        {"data", RFC821_DATA},          {"DATAX", RFC821_DATA},
        {"SEND FROM:<a>", RFC821_SEND}, {"SoMl", RFC821_SOML},
        {"SAML", RFC821_SAML},          {"RSET", RFC821_RSET},
        {"VRFY bob", RFC821_VRFY},      {"EXPN list", RFC821_EXPN},
        {"HELP", RFC821_HELP},          {"NOOP", RFC821_NOOP},
        {"QUIT", RFC821_QUIT},          {"TURN", RFC821_TURN},
        {"DEBUG", RFC821_DEBUG},        {"debugging", RFC821_DEBUG},
        {"Wizard", RFC821_DEBUG},       {"WIZ", RFC821_DEBUG},
        {"DEBU", RFC821_OTHER},         {"WI", RFC821_OTHER},
        {"HEL", RFC821_OTHER},          {"", RFC821_OTHER},
        {" MAIL", RFC821_OTHER},        {"EHLO x", RFC821_OTHER},
        {"Subject: x", RFC821_OTHER},   {nullptr, RFC821_OTHER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Rfc821_CommandFromLine(c.line), c.command) << (c.line ? c.line : "(null)");
}

// ---------------------------------------------------------------------------
// Re-processing.

// The administrator's "Received:" field that re-processing writes.
std::string adminField(const std::string& name, const std::string& id, const std::string& date)
{
    std::string h = Sock_HostName();
    return "Received: from " + h + "\r\n\tby " + h + " (" + Version_Name() + " administrator " + name + "@" + h +
           ")\r\n\tid " + id + ";\r\n\t" + date + "\r\n";
}

// The date line of the field in a copy: "\tDATE" after the "id" line.
std::string dateOf(const std::string& copy)
{
    size_t id = copy.find("\r\n\tid ");
    size_t start = copy.find("\r\n\t", id + 2);
    if (id == std::string::npos || start == std::string::npos)
        return "";
    start += 3;
    return copy.substr(start, copy.find("\r\n", start) - start);
}

TEST_F(Rfc821Test, ReprocessWritesCopyForTheRouter)
{
    std::string longLine(1500, 'z');
    open("MAIL FROM:<a@b>\r\n"
         "RCPT TO:<c@d>\n"
         "rcpt to:<e@f>\r\n"
         "DATA\r\n"
         "Received: from x\r\n"
         "\tby y; Mon, 1 Jan 2024\r\n"
         "Received: from p\n"
         "\tby q\r\n"
         "\tid OLD_1234; Mon, 1 Jan 2024\r\n"
         "Subject: test\r\n"
         "\r\n" +
         longLine +
         "\r\n"
         "..stuffed\r\n"
         ".\r\n"
         "after the end\r\n");
    time_t before = time(nullptr);
    ASSERT_EQ(Rfc821_ReprocessMessage("ABCDEFGH.821", "alice", &message), 0);
    time_t after = time(nullptr);

    Record record = lastRecord("MessageOperations", "Message sent for reprocessing");
    EXPECT_EQ(record["Received-ID"], "OLD_1234");
    EXPECT_EQ(record["Administrator name"], "alice");
    std::string id = record["New Received-ID"];
    EXPECT_EQ(id.size(), 24u);

    std::string copy = onlyFile(home + "/Router");
    std::string date = dateOf(copy);
    time_t when = TimeCnv_TimeTFromRfc821Time(date.c_str());
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
    EXPECT_EQ(copy, "MAIL FROM:<a@b>\r\n"
                    "RCPT TO:<c@d>\r\n"
                    "rcpt to:<e@f>\r\n"
                    "DATA\r\n" +
                        adminField("alice", id, date) +
                        "Received: from x\r\n"
                        "\tby y; Mon, 1 Jan 2024\r\n"
                        "Received: from p\r\n"
                        "\tby q\r\n"
                        "\tid OLD_1234; Mon, 1 Jan 2024\r\n"
                        "Subject: test\r\n"
                        "\r\n" +
                        longLine +
                        "\r\n"
                        "..stuffed\r\n"
                        ".\r\n");
    // The caller's file is untouched and still held.
    EXPECT_EQ(FilesIn(source), std::vector<std::string>{"ABCDEFGH.821"});
    EXPECT_TRUE(FilesIn(home + "/Mailboxes/DeadLetters").empty());
}

TEST_F(Rfc821Test, ReprocessWithoutDataNamesPostmaster)
{
    for (const char* admin : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(admin == nullptr ? "null" : "empty");
        RemoveTree(home + "/Router");
        Store_CloseFile(&message);
        open("MAIL FROM:<>\r\nRCPT TO:<c@d>\r\nSubject: x\r\n\tReceived: id NOPE\r\n\r\nbody");
        ASSERT_EQ(Rfc821_ReprocessMessage("ABCDEFGH.821", admin, &message), 0);
        Record record = lastRecord("MessageOperations", "Message sent for reprocessing");
        EXPECT_EQ(record["Received-ID"], ""); // a continuation line is no field
        EXPECT_EQ(record["Administrator name"], "Postmaster");
        std::string copy = onlyFile(home + "/Router");
        // The line that ended the RCPT lines comes right after the new field;
        // the missing last line end and "." are added.
        EXPECT_EQ(copy, "MAIL FROM:<>\r\nRCPT TO:<c@d>\r\nDATA\r\n" +
                            adminField("Postmaster", record["New Received-ID"], dateOf(copy)) +
                            "Subject: x\r\n\tReceived: id NOPE\r\n\r\nbody\r\n.\r\n");
    }
}

TEST_F(Rfc821Test, ReprocessFirstLineReceivedIdCounts)
{
    open("MAIL FROM:<a@b>\r\nReceived: from a id FIRST;\r\n\r\n.\r\n");
    ASSERT_EQ(Rfc821_ReprocessMessage("ABCDEFGH.821", "bob", &message), 0);
    EXPECT_EQ(lastRecord("MessageOperations", "Message sent for reprocessing")["Received-ID"], "FIRST");
}

TEST_F(Rfc821Test, ReprocessMovesFileWithoutMailToDeadLetters)
{
    const std::string bad = "RCPT TO:<c@d>\r\nMAIL FROM:<a@b>\nDATA\r\nx\r\n.\r\n";
    open(bad);
    ASSERT_EQ(Rfc821_ReprocessMessage("ABCDEFGH.821", "alice", &message), 0);
    EXPECT_EQ(onlyFile(home + "/Mailboxes/DeadLetters"), bad);
    EXPECT_TRUE(FilesIn(home + "/Router").empty());
    Record moved = lastRecord("MessageOperations", "Bad message moved to DeadLetters directory");
    EXPECT_EQ(moved["Reason"], "MAIL command not found");
    // The problem was written to the "Errors" log, and the stack is empty.
    std::string errors = shared->workspace() + "/Logs/Errors";
    std::string all;
    for (const std::string& name : FilesIn(errors))
        all += ReadFile(errors + "/" + name);
    EXPECT_NE(all.find("Bad message found in store"), std::string::npos);
    EXPECT_NE(all.find("MAIL command not found"), std::string::npos);
    EXPECT_NE(all.find("RCPT TO:<c@d>"), std::string::npos);
    EXPECT_EQ(ErrMsg_Count(), 0);
}

TEST_F(Rfc821Test, ReprocessReadFailureDeletesTheNewFile)
{
    std::string text = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n" + std::string(20000, 'q') + "\r\n.\r\n";
    MemChannel channel(text, 4096);
    channel.failReadAt = 8192;
    BufIo* memory = channel.open();
    EXPECT_EQ(Rfc821_ReprocessMessage("MEMORY.821", "alice", &memory), -1);
    EXPECT_GT(ErrMsg_Count(), 0);
    EXPECT_TRUE(FilesIn(home + "/Router").empty());
    EXPECT_TRUE(FilesIn(home + "/Mailboxes/DeadLetters").empty());
    BufIo_Close(&memory);
}

TEST_F(Rfc821Test, ReprocessRewindFailureKeepsTheFile)
{
    MemChannel channel("MAIL FROM:<a@b>\r\nDATA\r\n.\r\n");
    channel.rewindResult = -1;
    BufIo* memory = channel.open();
    EXPECT_EQ(Rfc821_ReprocessMessage("MEMORY.821", "alice", &memory), -1);
    EXPECT_TRUE(FilesIn(home + "/Router").empty());
    EXPECT_TRUE(FilesIn(home + "/Mailboxes/DeadLetters").empty());
    BufIo_Close(&memory);
}

// ---------------------------------------------------------------------------
// Discarding.

TEST_F(Rfc821Test, DiscardCopiesByteForByte)
{
    std::string contents;
    for (int i = 0; contents.size() < 30000; i++)
        contents += "line " + std::to_string(i) + (i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r" : "\r\n");
    contents += std::string("\0binary\0", 8);
    open(contents);
    char line[BUFIO_LINESIZE];
    BufIo_ReadLine(&message, line, nullptr); // the discard starts at the beginning anyway
    ASSERT_EQ(Rfc821_DiscardMessage("ABCDEFGH.821", "DATA command not found", &message), 0);
    EXPECT_EQ(onlyFile(home + "/Mailboxes/DeadLetters"), contents);
    Record moved = lastRecord("MessageOperations", "Bad message moved to DeadLetters directory");
    EXPECT_EQ(moved["Reason"], "DATA command not found");
}

TEST_F(Rfc821Test, DiscardReadFailureLeavesNothing)
{
    MemChannel channel(std::string(30000, 'r'), 8192);
    channel.failReadAt = 16384;
    BufIo* memory = channel.open();
    EXPECT_EQ(Rfc821_DiscardMessage("MEMORY.821", "MAIL command not found", &memory), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't finish moving bad message to DeadLetters directory");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), "MEMORY.821");
    EXPECT_TRUE(FilesIn(home + "/Mailboxes/DeadLetters").empty());
    BufIo_Close(&memory);
}

TEST_F(Rfc821Test, DiscardWriteFailureLeavesNothing)
{
    open(std::string(40000, 'w'));
    // Files of this process may not grow beyond 1000 bytes for a moment.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int r = Rfc821_DiscardMessage("ABCDEFGH.821", "MAIL command not found", &message);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(r, -1);
    EXPECT_GT(ErrMsg_Count(), 0);
    EXPECT_TRUE(FilesIn(home + "/Mailboxes/DeadLetters").empty());
    EXPECT_EQ(ReadFile(source + "/ABCDEFGH.821"), std::string(40000, 'w'));
}

TEST_F(Rfc821Test, DiscardRewindFailure)
{
    MemChannel channel("x");
    channel.rewindResult = -1;
    BufIo* memory = channel.open();
    EXPECT_EQ(Rfc821_DiscardMessage("MEMORY.821", "MAIL command not found", &memory), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't move bad message to DeadLetters directory");
    EXPECT_TRUE(FilesIn(home + "/Mailboxes/DeadLetters").empty());
    BufIo_Close(&memory);
}

} // namespace
