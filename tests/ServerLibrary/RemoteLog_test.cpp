// WRITE LOG and READ LOG over loopback sessions, with the server as the
// owner of the log files.
#include "AdminFixture.h"

#include <chrono>

using namespace adminfixture;

namespace {

QLM_SHARED_WORKSPACE();
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

const char* const WRITE_OK = "+OK Send '.'-separated log records - disconnect when done";
const char* const READ_OK = "+OK '.'-separated log records follow - disconnect when done";

// The records of a log that hold a line with the text.
std::vector<std::vector<std::string>> recordsHolding(const std::string& log, const std::string& text)
{
    // A record is added once however many of its lines match, because the inner loop stops at the
    // first hit. The size of the result therefore counts records, and the tests use it to find
    // duplicates.
    std::vector<std::vector<std::string>> out;
    for (auto& r : logRecords(log))
        for (const std::string& l : r)
            if (l.find(text) != std::string::npos) {
                out.push_back(r);
                break;
            }
    return out;
}

// Writes straight through the log functions, without a session. A failed ASSERT leaves only this
// function, so the calling test goes on.
void writeRecord(const char* log, const std::string& event)
{
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite(log, &w), 0);
    Log_WriteField(w, "Event", event.c_str());
    ASSERT_EQ(Log_EndWrite(&w), 0);
}

// Waits until the session has ended, writing a record now and then so that
// a streaming session notices the vanished client.
int finishStream(Session& s, const char* log)
{
    // Shared by both threads: this one sets it, the writing thread polls it about every 50 ms.
    std::atomic<bool> done{false};
    std::thread poke([&] {
        while (!done) {
            writeRecord(log, "poke");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // The records must keep coming until finish() returns, so the flag is set only afterwards. The
    // join has to come before the return because the thread uses this function's locals by
    // reference.
    int r = s.finish();
    done = true;
    poke.join();
    return r;
}

TEST(AdminWriteLog, RecordsFromALocalPeerGetDateAndEventId)
{
    Session s;
    ASSERT_EQ(s.ask("Write log Security"), WRITE_OK);
    std::string longValue(1500, 'v');
    s.send("Event: remote one\r\nDetail: " + longValue + "\r\n.\r\n");
    // The second line begins with a dot and the third ends with one after 1023 characters. If a
    // long line were handed on in pieces of 1023, that last dot would stand alone and end the
    // record too early.
    s.send("Event: remote two\r\n.x is no end\r\n" + std::string(1023, 'w') + ".\r\n.\r\n");
    s.send("Event: never completed\r\nMore: ");
    // Both complete records are in, the incomplete one never appears.
    for (int i = 0; i < 200 && recordsHolding("Security", "Event: remote two").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.closeClient();
    EXPECT_EQ(s.finish(), 0);

    auto one = recordsHolding("Security", "Event: remote one");
    ASSERT_EQ(one.size(), 1u);
    // The client sent two lines; the server puts "Date" and "Event-ID" before them, which makes
    // four.
    ASSERT_EQ(one[0].size(), 4u);
    EXPECT_EQ(one[0][0].compare(0, 6, "Date: "), 0);
    EXPECT_EQ(one[0][1].compare(0, 10, "Event-ID: "), 0);
    EXPECT_EQ(one[0][3], "Detail: " + longValue);
    auto two = recordsHolding("Security", "Event: remote two");
    ASSERT_EQ(two.size(), 1u);
    ASSERT_EQ(two[0].size(), 5u);
    // A leading dot followed by more text is stored unchanged, dot included.
    EXPECT_EQ(two[0][3], ".x is no end");
    EXPECT_EQ(two[0][4], std::string(1023, 'w') + ".");
    EXPECT_TRUE(recordsHolding("Security", "never completed").empty());
    // Dropping the connection is the normal way to end this command, so it must not be logged as
    // an error.
    EXPECT_TRUE(recordsHolding("Errors", "Peer has closed").empty());
}

TEST(AdminWriteLog, OnlyTheLogsOfTheSystem)
{
    Session s;
    // A path in place of a log name gets the reply for a log that does not exist, and the session
    // still ends with 0.
    EXPECT_EQ(s.ask("WRITE LOG ../../etc"), "-NoSuchObject Log does not exist");
    EXPECT_EQ(s.finish(), 0);
    // The name is taken ignoring case (the server makes its logs at start-up).
    writeRecord("Errors", "start-up");
    Session t;
    EXPECT_EQ(t.ask("WRITE LOG errors"), WRITE_OK);
    t.send("Event: lower-case name\r\n.\r\n");
    for (int i = 0; i < 200 && recordsHolding("Errors", "lower-case name").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(recordsHolding("Errors", "lower-case name").size(), 1u);
}

TEST(AdminWriteLog, AnOversizedRecordIsDroppedAndEndsTheStream)
{
    Session s;
    ASSERT_EQ(s.ask("WRITE LOG SmtpOperations"), WRITE_OK);
    s.send("Event: small\r\n.\r\nEvent: huge\r\n");
    // One line is 8 + 1000 + 2 = 1010 bytes, so the 80 lines sent below make a record of 80800
    // bytes, enough to pass the limit.
    std::string line = "Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 80; i++)
        s.send(line);
    s.send(".\r\n");
    // Nothing is sent to the client about the dropped record: the next thing it sees is the closed
    // connection. The record completed earlier stays in the log, and the reason goes to "Errors".
    EXPECT_EQ(s.line(), "(closed)");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(recordsHolding("SmtpOperations", "Event: small").size(), 1u);
    EXPECT_TRUE(recordsHolding("SmtpOperations", "Event: huge").empty());
    auto errors = recordsHolding("Errors", "Log record too long");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(field(errors[0], "Log name"), "SmtpOperations");
}

TEST(AdminReadLog, OlderRecordsThenLiveOnesWithoutLossOrDuplication)
{
    makeMailbox("Watcher", {"watcher"}, "Password: Clear: watchpw\r\nPrivileges: Monitor\r\n");
    for (int i = 0; i < 5; i++)
        writeRecord("MessageOperations", "old " + std::to_string(i));
    Session s;
    ASSERT_EQ(s.ask("LOGIN CLEAR watcher watchpw"), "+OK Watcher");
    EXPECT_EQ(s.ask("READ LOG MessageOperations 3600"), READ_OK);
    std::vector<std::string> events;
    // Takes one record from the stream and appends its "Event" to the list compared at the end, so
    // each call moves the stream on by one record.
    auto readRecord = [&] {
        std::vector<std::string> r = s.lines();
        events.push_back(field(r, "Event"));
        return r;
    };
    for (int i = 0; i < 5; i++) {
        auto r = readRecord();
        EXPECT_EQ(r.back(), ".");
        EXPECT_EQ(r[0].compare(0, 6, "Date: "), 0);
    }
    // Writes while the session is streaming, so that records arrive during the change from old
    // records to live ones.
    std::thread writer([] {
        for (int i = 0; i < 20; i++)
            writeRecord("MessageOperations", "new " + std::to_string(i));
    });
    for (int i = 0; i < 20; i++)
        readRecord();
    writer.join();
    std::vector<std::string> expected;
    for (int i = 0; i < 5; i++)
        expected.push_back("old " + std::to_string(i));
    for (int i = 0; i < 20; i++)
        expected.push_back("new " + std::to_string(i));
    // Comparing the whole list in order shows a lost, repeated or misplaced record at once.
    EXPECT_EQ(events, expected);
    s.closeClient();
    EXPECT_EQ(finishStream(s, "MessageOperations"), 0);
}

TEST(AdminReadLog, AgeZeroGivesOnlyNewRecords)
{
    makeMailbox("Admin0", {"admin0"}, "Password: Clear: adminpw\r\nPrivileges: Administration\r\n");
    writeRecord("Pop3Operations", "before");
    Session s;
    ASSERT_EQ(s.ask("LOGIN CLEAR admin0 adminpw"), "+OK Admin0");
    EXPECT_EQ(s.ask("READ LOG Pop3Operations"), READ_OK);
    // Written only after the reply has arrived, so this record is sure to be newer than the
    // command, while "before" is older.
    writeRecord("Pop3Operations", "after");
    auto r = s.lines();
    EXPECT_EQ(field(r, "Event"), "after");
    s.closeClient();
    EXPECT_EQ(finishStream(s, "Pop3Operations"), 0);
}

} // namespace
