#include "Pop3.h"

#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

QLM_SHARED_WORKSPACE();

namespace {

const std::string received =
    "Received: from client [127.0.0.1]\r\n\tby host (Quillon Mail 2.0 DO23 listener)\r\n"
    "\tid 0001_0002_0003_0004_0005;\r\n\tMon, 01 Jan 2024 10:00:00 +0000\r\n";

class Pop3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = SharedRoot()->workspace() + "/Mailboxes/" + info->name();
        ASSERT_EQ(Store_CreateDirectory(dir_.c_str()), 0);
    }
    void put(const std::string& name, const std::string& content)
    {
        WriteFile(dir_ + "/" + name, content);
    }
    std::string envelope(const std::string& message)
    {
        return "MAIL FROM:<a@b.c>\r\nRCPT TO:<u@d>\r\nDATA\r\n" + message + ".\r\n";
    }
    // Locks the mailbox and waits for its scan: the hold with the list.
    Pop3Hold* lockAndScan()
    {
        Pop3Hold* hold = nullptr;
        EXPECT_EQ(Pop3_LockMailbox("box", dir_.c_str(), &hold), 1);
        if (hold != nullptr) {
            EXPECT_EQ(Pop3_WaitForScan(hold), 0);
            Cv_Unlock(&hold->cv);
        }
        return hold;
    }
    // "name size flags" of each entry.
    std::vector<std::string> entries(Pop3Hold* hold)
    {
        std::vector<std::string> out;
        for (Pop3Message* m = hold->messages; m != nullptr; m = m->next)
            out.push_back(std::string(m->fileName) + " " + std::to_string(m->size) + " " +
                          m->receivedId + (m->flags ? " " + std::to_string(m->flags) : ""));
        return out;
    }
    // Releases the connection's reference and waits for the scanner's.
    void unlock(Pop3Hold** hold)
    {
        ASSERT_EQ(Pop3_UnlockMailbox(hold), 0);
        for (int i = 0; i < 2000 && FileExists(dir_ + "/_Lock.tmp"); i++)
            usleep(5000);
        ASSERT_FALSE(FileExists(dir_ + "/_Lock.tmp"));
    }
    std::string dir_;
};

} // namespace

TEST(Pop3Parse, CommandWordsByTheirFirstLetters)
{
    const std::vector<std::pair<const char*, int>> cases = {
        {"USER ann", POP3_USER}, {"pass x", POP3_PASS},   {"Quit", POP3_QUIT},
        {"STAT", POP3_STAT},     {"list 1", POP3_LIST},   {"RETR 2", POP3_RETR},
        {"dele 1", POP3_DELE},   {"NOOP", POP3_NOOP},     {"rset", POP3_RSET},
        {"UIDL", POP3_UIDL},     {"APOP a b", POP3_APOP}, {"TOP 1 2", POP3_TOP},
        {"top", POP3_TOP},       {"STATUS", POP3_STAT},   {"QUI", POP3_UNKNOWN},
        {"", POP3_UNKNOWN},      {"TO", POP3_UNKNOWN},    {"CAPA", POP3_UNKNOWN},
        {" USER", POP3_UNKNOWN},
    };
    for (const auto& [line, command] : cases)
        EXPECT_EQ(Pop3_ParseCommand(line), command) << '"' << line << '"';
}

TEST(Pop3Challenge, PidTimeAndACounterUpTo999)
{
    char first[POP3_CHALLENGESIZE], next[POP3_CHALLENGESIZE];
    Pop3_MakeChallenge(first);
    int pid = 0, counter = -1, rest = 0;
    long t = 0;
    ASSERT_EQ(std::sscanf(first, "<%d.%ld.%d@%n", &pid, &t, &counter, &rest), 3) << first;
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(first[std::strlen(first) - 1], '>');
    for (int i = 0; i < 1000; i++)
        Pop3_MakeChallenge(next);
    int again = -1;
    long ignored = 0;
    std::sscanf(next, "<%d.%ld.%d@", &pid, &ignored, &again);
    EXPECT_EQ(again, counter);   // 1000 later it has come round
}

// The size is what RETR sends: the Return-Path line and the message with
// CR LF line ends, the transparency undone.
TEST_F(Pop3Test, MeasureCountsTheOctetsRetrSends)
{
    const std::string longLine(3000, 'L');
    struct Case {
        std::string file;
        int size;
        const char* id;
    };
    const std::vector<Case> cases = {
        {envelope(received + "Subject: x\r\n\r\nbody\r\n"),
         static_cast<int>(std::string("Return-Path: <a@b.c>\r\n").size() + received.size() + 12 + 2 + 6),
         "0001_0002_0003_0004_0005"},
        // Doubled dots count once; a long line gets one line end.
        {envelope("S: y\r\n\r\n..dot\r\n" + longLine + "\r\n"), 22 + 6 + 2 + 6 + 3002, ""},
        // Any line end counts as CR LF; an unfinished last line gets one.
        {"MAIL FROM:<a@b.c>\nDATA\rS: y\n\r\nbody\nend", 22 + 6 + 2 + 6 + 5, ""},
        // The identifier of the first Received: field that has one.
        {envelope("Received: from x\r\n\tby y\r\nReceived: from z\r\n\tid abc; now\r\n\r\n"),
         22 + 18 + 7 + 18 + 14 + 2, "abc"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "M" + std::to_string(i++) + ".821";
        put(name, c.file);
        char id[POP3_IDSIZE] = "x";
        EXPECT_EQ(Pop3_MeasureMessage(dir_.c_str(), name.c_str(), id), c.size) << name;
        EXPECT_STREQ(id, c.id) << name;
        EXPECT_TRUE(FileExists(dir_ + "/" + name));
    }
}

TEST_F(Pop3Test, MeasureMovesBadFilesToTheDeadLetters)
{
    const std::string dead = SharedRoot()->workspace() + "/Mailboxes/DeadLetters";
    const std::vector<std::string> bad = {
        "RCPT TO:<u@d>\r\nDATA\r\nS: x\r\n\r\n.\r\n",   // no MAIL line
        "MAIL FROM:<a@b>\r\nRCPT TO:<u@d>\r\n",        // no DATA line
        "",
    };
    for (size_t i = 0; i < bad.size(); i++) {
        std::string name = "B" + std::to_string(i) + ".821";
        put(name, bad[i] + "marker " + std::to_string(i) + "\r\n");
        char id[POP3_IDSIZE];
        EXPECT_EQ(Pop3_MeasureMessage(dir_.c_str(), name.c_str(), id), 0);
        EXPECT_FALSE(FileExists(dir_ + "/" + name)) << name;
    }
    ScanCursor* cursor = nullptr;
    char file[STORE_NAMESIZE];
    std::string moved;
    while (Store_ScanFiles(dead.c_str(), STORE_SCAN_PREFIX, ".821", file, nullptr, &cursor) == 1)
        moved += ReadFile(dead + "/" + file);
    for (size_t i = 0; i < bad.size(); i++)
        EXPECT_NE(moved.find("marker " + std::to_string(i)), std::string::npos) << i;
}

TEST_F(Pop3Test, MeasureSkipsAFileHeldElsewhere)
{
    put("H.821", envelope("S: x\r\n\r\nb\r\n"));
    int fd = open((dir_ + "/H.821").c_str(), O_RDWR);
    ASSERT_EQ(FLock_Lock("H.821", fd, 0), 1);
    char id[POP3_IDSIZE];
    EXPECT_EQ(Pop3_MeasureMessage(dir_.c_str(), "H.821", id), 0);
    EXPECT_EQ(Pop3_MeasureMessage(dir_.c_str(), "Gone.821", id), 0);
    close(fd);
    EXPECT_TRUE(FileExists(dir_ + "/H.821"));
    EXPECT_GT(Pop3_MeasureMessage(dir_.c_str(), "H.821", id), 0);
}

TEST_F(Pop3Test, OneHoldAtATimeAndTheLockFileGoesWithIt)
{
    Pop3Hold* first = lockAndScan();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(FileExists(dir_ + "/_Lock.tmp"));
    Pop3Hold* second = nullptr;
    EXPECT_EQ(Pop3_LockMailbox("box", dir_.c_str(), &second), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(FileExists(dir_ + "/_Lock.tmp"));
    unlock(&first);
    EXPECT_EQ(first, nullptr);
    Pop3Hold* third = lockAndScan();
    ASSERT_NE(third, nullptr);
    unlock(&third);
}

// Sessions that come and go at once never hold one mailbox together, and the
// lock file a releaser removes is never taken as a lock.
TEST_F(Pop3Test, HoldsExcludeEachOtherUnderContention)
{
    std::atomic<int> holders{0}, overlaps{0}, taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&] {
            ErrMsg_InitThread();
            for (int i = 0; i < 150; i++) {
                Pop3Hold* hold = nullptr;
                int r = Pop3_LockMailbox("box", dir_.c_str(), &hold);
                if (r != 1)
                    continue;
                if (holders.fetch_add(1) != 0)
                    overlaps++;
                taken++;
                Pop3_WaitForScan(hold);
                Cv_Unlock(&hold->cv);
                holders.fetch_sub(1);
                // The scanner's reference may outlive ours; the lock file
                // goes with the last one.
                Pop3_UnlockMailbox(&hold);
            }
            ErrMsg_ExitThread();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(taken.load(), 0);
    for (int i = 0; i < 2000 && FileExists(dir_ + "/_Lock.tmp"); i++)
        usleep(5000);
    EXPECT_FALSE(FileExists(dir_ + "/_Lock.tmp"));
}

TEST_F(Pop3Test, IndexIsWrittenAtReleaseAndTrustedForListedFiles)
{
    put("B.821", envelope(received + "\r\nbody b\r\n"));
    put("a.821", envelope(received + "\r\nbody a, longer\r\n"));
    put("C.821", envelope("\r\nno id\r\n"));
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    const int sizeA = 22 + static_cast<int>(received.size()) + 2 + 16;
    const int sizeB = 22 + static_cast<int>(received.size()) + 2 + 8;
    const std::string id = "0001_0002_0003_0004_0005";
    EXPECT_EQ(entries(hold),
              (std::vector<std::string>{"a.821 " + std::to_string(sizeA) + " " + id,
                                        "B.821 " + std::to_string(sizeB) + " " + id,
                                        "C.821 31 "}));
    unlock(&hold);
    // A line without a Received-ID is skipped when read: C is measured again.
    EXPECT_EQ(ReadFile(dir_ + "/_Messages.idx"),
              std::to_string(sizeA) + ": a.821: " + id + "\r\n" + std::to_string(sizeB) +
                  ": B.821: " + id + "\r\n31: C.821: \r\n");
    EXPECT_FALSE(FileExists(dir_ + "/_Messages.tmp"));

    // Listed files are not read again; unusable index lines are skipped; an
    // indexed file that is gone leaves the list.
    put("a.821", envelope(received + "\r\nreplaced by a much longer body\r\n"));
    put("C.821", envelope("\r\nno id, longer\r\n"));
    WriteFile(dir_ + "/_Messages.idx",
              ReadFile(dir_ + "/_Messages.idx") +
                  "0: C.821: zero\r\n"
                  "7: : noname\r\n"
                  "7: ../../x.821: outside\r\n"
                  "9: Gone.821:\t gone-id\r\n"
                  "junk\r\n"
                  "5 D.821 x\r\n");
    hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(entries(hold),
              (std::vector<std::string>{"a.821 " + std::to_string(sizeA) + " " + id,
                                        "B.821 " + std::to_string(sizeB) + " " + id,
                                        "C.821 39 "}));
    unlock(&hold);
}

TEST_F(Pop3Test, DeleteMarkedRemovesFilesAndEveryMarkedEntry)
{
    put("A.821", envelope("\r\na\r\n"));
    put("B.821", envelope("\r\nb\r\n"));
    put("C.821", envelope("\r\nc\r\n"));
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    int fd = open((dir_ + "/C.821").c_str(), O_RDWR);
    ASSERT_EQ(FLock_Lock("C.821", fd, 0), 1);
    for (Pop3Message* m = hold->messages; m != nullptr; m = m->next)
        if (std::strcmp(m->fileName, "B.821") != 0)
            m->flags |= POP3_DELETED;
    EXPECT_EQ(Pop3_DeleteMarked("", "127.0.0.1", "u", "box", "cid", hold), 0);
    EXPECT_FALSE(FileExists(dir_ + "/A.821"));
    EXPECT_TRUE(FileExists(dir_ + "/B.821"));
    EXPECT_TRUE(FileExists(dir_ + "/C.821"));   // held elsewhere: left in place
    EXPECT_EQ(entries(hold), (std::vector<std::string>{"B.821 27 "}));
    close(fd);
    unlock(&hold);
}
