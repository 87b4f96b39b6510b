#include "Pop3.h"
#include "Pop3Mailbox.h"

#include "SharedWorkspace.h"
#include "SteppedCalls.h"
#include "WaitUntil.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

QLM_SHARED_WORKSPACE();

namespace {

const std::string received = "Received: from client [127.0.0.1]\r\n\tby host (Quillon Mail 2.0 DO23 listener)\r\n"
                             "\tid 0001_0002_0003_0004_0005;\r\n\tMon, 01 Jan 2024 10:00:00 +0000\r\n";

// The POP3 clock at a given second while it lives.
std::atomic<time_t> clockSecond{0};
time_t clockAt()
{
    return clockSecond.load();
}
struct ClockAt {
    explicit ClockAt(time_t second)
    {
        clockSecond = second;
        Pop3_SetClock(clockAt);
    }
    ~ClockAt() { Pop3_SetClock(nullptr); }
    ClockAt(const ClockAt&) = delete;
    ClockAt& operator=(const ClockAt&) = delete;
};

// The message files opened in a directory since the counter was made, seen
// through the kernel's notices (queued as each open happens).
class OpenCounter {
public:
    explicit OpenCounter(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
    }
    ~OpenCounter() { close(fd_); }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    // Each open of a ".821" file since the last call, by name, sorted.
    std::vector<std::string> messagesOpened()
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[65536];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                EXPECT_FALSE(e->mask & IN_Q_OVERFLOW);
                std::string name = e->len > 0 ? e->name : "";
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".821") == 0)
                    names.push_back(name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    int fd_;
};

std::string storeName(time_t second, unsigned counter)
{
    char name[16];
    Store_FormatName(second, counter, name);
    return std::string(name) + ".821";
}

std::vector<std::string> sortedNames(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

class Pop3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = SharedRoot()->workspace() + "/Mailboxes/" + info->name();
        ASSERT_EQ(Store_CreateDirectory(dir_.c_str()), 0);
    }
    void put(const std::string& name, const std::string& content) { WriteFile(dir_ + "/" + name, content); }
    // Waits (a few seconds at most) until the clock is seconds past the last
    // status change of the files.
    void waitForSecondsAfterChanges(std::initializer_list<std::string> names, time_t seconds)
    {
        time_t last = 0;
        for (const std::string& name : names) {
            struct stat st;
            ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0);
            last = std::max(last, st.st_ctim.tv_sec);
        }
        timespec now{};
        for (clock_gettime(CLOCK_REALTIME_COARSE, &now); now.tv_sec < last + seconds;
             clock_gettime(CLOCK_REALTIME_COARSE, &now))
            usleep(20000);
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
            out.push_back(std::string(m->fileName) + " " + std::to_string(m->size) + " " + m->receivedId +
                          (m->flags ? " " + std::to_string(m->flags) : ""));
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
        {"USER ann", POP3_USER}, {"pass x", POP3_PASS},  {"Quit", POP3_QUIT},     {"STAT", POP3_STAT},
        {"list 1", POP3_LIST},   {"RETR 2", POP3_RETR},  {"dele 1", POP3_DELE},   {"NOOP", POP3_NOOP},
        {"rset", POP3_RSET},     {"UIDL", POP3_UIDL},    {"APOP a b", POP3_APOP}, {"TOP 1 2", POP3_TOP},
        {"top", POP3_TOP},       {"STATUS", POP3_STAT},  {"QUI", POP3_UNKNOWN},   {"", POP3_UNKNOWN},
        {"TO", POP3_UNKNOWN},    {"CAPA", POP3_UNKNOWN}, {" USER", POP3_UNKNOWN},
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
    EXPECT_EQ(again, counter); // 1000 later it has come round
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
        {envelope("Received: from x\r\n\tby y\r\nReceived: from z\r\n\tid abc; now\r\n\r\n"), 22 + 18 + 7 + 18 + 14 + 2,
         "abc"},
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
        "RCPT TO:<u@d>\r\nDATA\r\nS: x\r\n\r\n.\r\n", // no MAIL line
        "MAIL FROM:<a@b>\r\nRCPT TO:<u@d>\r\n",       // no DATA line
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

namespace {

// The hold of the stepped holder below, in its own thread.
Pop3Hold* steppedHold = nullptr;

// how 0: holds the mailbox of directory until only this hold's reference
// is left (the scan done); how 1: lets it go.  true when done.
bool holdOrLetGo(const std::string& directory, int how)
{
    if (how == 1) {
        bool released = Pop3_UnlockMailbox(&steppedHold) == 0;
        ErrMsg_ExitThread();
        return released;
    }
    ErrMsg_InitThread();
    if (Pop3_LockMailbox("box", directory.c_str(), &steppedHold) != 1 || Pop3_WaitForScan(steppedHold) != 0)
        return false;
    Cv_Unlock(&steppedHold->cv);
    return WaitUntil(
        [] {
            Cv_Lock(&steppedHold->cv);
            bool alone = steppedHold->references == 1;
            Cv_Unlock(&steppedHold->cv);
            return alone;
        },
        std::chrono::seconds(60));
}

} // namespace

// A holder that lets the mailbox go lets no second session in beside a
// third: the holder stands still before each of its lock changes and
// removals while it lets go, and at each a session tries to hold the
// mailbox.  Whoever got in holds it alone: once the holder is done, no
// further session gets in.
TEST_F(Pop3Test, WhileAHolderLetsGoNoTwoSessionsGetIn)
{
    SteppedWorker holder;
    ASSERT_TRUE(
        holder.start(SteppedWorker::HERE, dir_, holdOrLetGo, SteppedWorker::LOCK_CHANGES | SteppedWorker::REMOVALS))
        << "no seccomp listener for the holder's calls: " << std::strerror(errno);
    ASSERT_EQ(holder.go(0, [] {}), 1);
    std::vector<Pop3Hold*> gotIn;
    int steps = 0;
    EXPECT_EQ(holder.go(1,
                        [&] {
                            steps++;
                            Pop3Hold* hold = nullptr;
                            if (Pop3_LockMailbox("box", dir_.c_str(), &hold) == 1)
                                gotIn.push_back(hold);
                        }),
              1);
    EXPECT_GE(steps, 2); // the lock file's removal and its unlock
    EXPECT_LE(gotIn.size(), 1U);
    Pop3Hold* another = nullptr;
    if (!gotIn.empty()) {
        EXPECT_EQ(Pop3_LockMailbox("box", dir_.c_str(), &another), 0) << "a second session got in";
        if (another != nullptr)
            gotIn.push_back(another);
    }
    for (Pop3Hold* hold : gotIn) {
        Pop3_WaitForScan(hold);
        Cv_Unlock(&hold->cv);
        Pop3_UnlockMailbox(&hold);
    }
    Pop3Hold* last = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return Pop3_LockMailbox("box", dir_.c_str(), &last) == 1; }, std::chrono::seconds(60)));
    if (last != nullptr)
        unlock(&last);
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

// The index names each file with what STAT and LIST say of it, in arrival
// order, and ends with the second it holds before and its checksum.
TEST_F(Pop3Test, IndexIsWrittenAtReleaseWithItsCheckLine)
{
    ClockAt clock(1700000000);
    put(storeName(1700000000, 2), envelope(received + "\r\nbody a, longer\r\n"));
    put(storeName(1700000001, 0), envelope("\r\nno id\r\n"));
    put(storeName(1700000000, 1), envelope(received + "\r\nbody b\r\n"));
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    const std::string id = "0001_0002_0003_0004_0005";
    EXPECT_EQ(entries(hold),
              (std::vector<std::string>{"ZK9CAAAB.821 175 " + id, "ZK9CAAAC.821 183 " + id, "ZK9CAJAA.821 31 "}));
    unlock(&hold);
    EXPECT_EQ(ReadFile(dir_ + "/_Messages.idx"),
              "175: ZK9CAAAB.821: " + id + "\r\n183: ZK9CAAAC.821: " + id +
                  "\r\n31: ZK9CAJAA.821: \r\n0: _Check: 1699999999 38be53d22d3ec8ba\r\n");
    EXPECT_FALSE(FileExists(dir_ + "/_Messages.tmp"));
}

// With a current index a login opens no message file and takes no lock but
// the mailbox's own: a message held elsewhere is listed as the index says.
TEST_F(Pop3Test, LoginWithACurrentIndexOpensNoMessageFile)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < 40; i++) {
        names.push_back(storeName(1700000000 + static_cast<time_t>(i), i));
        // One in four has no Received-ID.
        put(names.back(), envelope((i % 4 == 0 ? "" : received) + "\r\nbody " + std::string(i, 'x') + "\r\n"));
    }
    ClockAt clock(time(nullptr) + 100); // everything here is older than the index
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    std::vector<std::string> measured = entries(hold);
    ASSERT_EQ(measured.size(), names.size());
    unlock(&hold);

    int held = open((dir_ + "/" + names[7]).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(FLock_Lock(names[7].c_str(), held, 0), 1);
    OpenCounter opens(dir_);
    hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(entries(hold), measured);
    unlock(&hold);
    EXPECT_EQ(opens.messagesOpened(), std::vector<std::string>{});
    close(held);

    // Without the index every file is read: the count sees the opens.
    ASSERT_EQ(unlink((dir_ + "/_Messages.idx").c_str()), 0);
    hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(entries(hold), measured);
    unlock(&hold);
    EXPECT_EQ(opens.messagesOpened(), sortedNames(names));
}

// Files added, removed or changed since the index was written are listed as
// they are now; only they are read.
TEST_F(Pop3Test, ListingFollowsTheFilesWhenTheIndexIsStale)
{
    const std::string a = storeName(1700000000, 1), b = storeName(1700000001, 1), c = storeName(1700000002, 1),
                      d = storeName(1700000003, 1), e = storeName(1700000004, 1);
    const std::string body = envelope(received + "\r\nbody\r\n");
    for (const std::string& name : {a, b, c, d})
        put(name, body);
    // The index holds what its files held before the second its hold
    // began (less one): begin it after their last change.
    waitForSecondsAfterChanges({a, b, c, d}, 2);
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    const int size = 22 + static_cast<int>(received.size()) + 2 + 6;
    unlock(&hold);

    const std::string longer = envelope(received + "\r\nreplaced by a much longer body\r\n");
    WriteFile(dir_ + "/" + b + ".part", longer); // replaced by a rename
    ASSERT_EQ(rename((dir_ + "/" + b + ".part").c_str(), (dir_ + "/" + b).c_str()), 0);
    ASSERT_EQ(unlink((dir_ + "/" + c).c_str()), 0);
    put(d, envelope("\r\nrewritten in place\r\n"));
    put(e, body);
    OpenCounter opens(dir_);
    hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    const std::string id = " 0001_0002_0003_0004_0005";
    EXPECT_EQ(entries(hold),
              (std::vector<std::string>{a + " " + std::to_string(size) + id, b + " " + std::to_string(size + 26) + id,
                                        d + " 44 ", e + " " + std::to_string(size) + id}));
    unlock(&hold);
    EXPECT_EQ(opens.messagesOpened(), sortedNames({b, d, e}));
}

// A file changed in the very second from which the index was true may have
// changed after it was measured: it is measured again.  (The index is made
// with the hold's clock a second ahead, so that it is true from the second
// now; a round whose change fell into the next second is made again.)
TEST_F(Pop3Test, AFileChangedInTheSecondTheIndexIsTrueFromIsMeasuredAgain)
{
    const std::string name = storeName(1700000000, 1);
    const std::string shorter = envelope(received + "\r\nbody\r\n");
    const std::string longer = envelope(received + "\r\nreplaced by a much longer body\r\n");
    bool sameSecond = false;
    for (int round = 0; round < 20 && !sameSecond; round++) {
        put(name, shorter);
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        {
            ClockAt clock(now.tv_sec + 1); // the index is true from now.tv_sec
            Pop3Hold* hold = lockAndScan();
            ASSERT_NE(hold, nullptr);
            unlock(&hold);
        }
        WriteFile(dir_ + "/" + name + ".part", longer);
        ASSERT_EQ(rename((dir_ + "/" + name + ".part").c_str(), (dir_ + "/" + name).c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0);
        sameSecond = st.st_ctim.tv_sec == now.tv_sec;
    }
    ASSERT_TRUE(sameSecond) << "no change fell into the second of its index in 20 rounds";
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    const int size = 22 + static_cast<int>(received.size()) + 2 + 6 + 26; // as RETR sends the longer one
    EXPECT_EQ(entries(hold),
              (std::vector<std::string>{name + " " + std::to_string(size) + " 0001_0002_0003_0004_0005"}));
    unlock(&hold);
}

// A damaged index, or one that does not say when it was true, lists nothing
// from it: every file is measured.
TEST_F(Pop3Test, ADamagedIndexGivesNoWrongListing)
{
    const std::string a = storeName(1700000000, 1), b = storeName(1700000001, 1);
    put(a, envelope(received + "\r\nbody a\r\n"));
    put(b, envelope(received + "\r\nbody b, longer\r\n"));
    ClockAt clock(time(nullptr) + 100);
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    const std::vector<std::string> measured = entries(hold);
    unlock(&hold);
    const std::string good = ReadFile(dir_ + "/_Messages.idx");
    const size_t check = good.find("0: _Check: ");
    ASSERT_NE(check, std::string::npos);
    const std::string sizeA = measured[0].substr(a.size() + 1, 3);
    auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        std::string index;
    } cases[] = {
        {"a size changed", replaced(sizeA + ": " + a, "9" + sizeA.substr(1) + ": " + a)},
        {"a name changed", replaced(": " + b, ": " + a)},
        {"a line lost", good.substr(good.find('\n') + 1)},
        {"no check line", good.substr(0, check)},
        {"cut in its check line", good.substr(0, good.size() - 5)},
        {"a line after the check line", good + "99: " + b + ": other\r\n"},
        {"the second changed", replaced("_Check: ", "_Check: 9")},
    };
    for (const Case& c : cases) {
        WriteFile(dir_ + "/_Messages.idx", c.index);
        OpenCounter opens(dir_);
        hold = lockAndScan();
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(entries(hold), measured) << c.what;
        unlock(&hold);
        EXPECT_EQ(opens.messagesOpened(), sortedNames({a, b})) << c.what;
    }
}

// An index that its check line vouches for, with lines that are damaged or
// name a file more than once (as a hand-edited or restored one may): the
// files those lines would speak for are measured again, every file is
// listed once with the size it measures, and the index is written back
// whole.  So is every file under an index dated ahead of the clock, or whose
// check line is itself damaged.
TEST_F(Pop3Test, AMalformedOrRepeatedEntryIsMeasuredAgain)
{
    const time_t t0 = time(nullptr) - 3600;
    const std::string a = storeName(t0, 1), b = storeName(t0 + 1, 1), c = storeName(t0 + 2, 1), z = "zeta.821";
    put(a, envelope(received + "\r\nbody a\r\n"));
    put(b, envelope("\r\nbody b, longer\r\n"));
    put(c, envelope(received + "\r\nbody c, longer still\r\n"));
    put(z, envelope("\r\nzeta\r\n"));
    const timespec times[2] = {{t0 + 3, 0}, {t0 + 3, 0}}; // the last to arrive
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + z).c_str(), times, 0), 0);
    ClockAt clock(time(nullptr) + 100);
    const time_t since = clockSecond - 1; // what a hold now writes
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    const std::vector<std::string> measured = entries(hold);
    ASSERT_EQ(measured.size(), 4u);
    unlock(&hold);
    const std::string index = dir_ + "/_Messages.idx";
    const std::string clean = ReadFile(index);

    // The clean index's entry lines by name, and indexes made of them.
    const std::vector<std::string> names = {a, b, c, z};
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = clean.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(clean.substr(at, end + 2 - at));
    ASSERT_EQ(lines.size(), names.size() + 1);
    auto line = [&](const std::string& name) {
        return lines[static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin())];
    };
    const std::string all = line(a) + line(b) + line(c) + line(z);
    auto vouched = [since](const std::string& entries) { return Pop3_IndexText(entries, since); };
    // Every line but the one of name, which is text instead.
    auto replacing = [&](const std::string& name, const std::string& text) {
        std::string entries;
        for (const std::string& n : names)
            entries += n == name ? text : line(n);
        return vouched(entries);
    };
    // Sizes that no file here measures.
    std::string wrong;
    for (const std::string& n : names)
        wrong += "999: " + n + ": \r\n";
    const std::string zero(1, '\0');
    const std::string box = dir_.substr(dir_.rfind('/') + 1);

    struct Case {
        const char* what;
        std::string index;
        std::vector<std::string> measured; // the files read again
    };
    const std::vector<Case> cases = {
        // Repeated names, the other line with another size.
        {"the first file named twice, on the first line", vouched("999: " + a + ": x\r\n" + all), {a}},
        {"a file named twice, in the middle",
         vouched(line(a) + line(b) + "999: " + b + ": \r\n" + line(c) + line(z)),
         {b}},
        {"the last file named twice, on the last line", vouched(all + "999: " + z + ": \r\n"), {z}},
        {"a line twice", vouched(line(a) + line(b) + line(c) + line(c) + line(z)), {c}},
        {"a name three times", vouched(line(a) + all + "999: " + a + ": \r\n"), {a}},
        {"every line twice", vouched(all + all), names},
        // Fields missing or too many.
        {"no Received-ID", replacing(b, "999: " + b + "\r\n"), {b}},
        {"a size alone", replacing(b, "999\r\n"), {b}},
        {"no name", replacing(b, "999: : x\r\n"), {b}},
        {"a field after the Received-ID", replacing(a, "999: " + a + ": 0001_0002 more\r\n"), {a}},
        {"a field after the name", replacing(a, "999: " + a + ": x: y z\r\n"), {a}},
        // Sizes.
        {"a size of letters", replacing(a, "abc: " + a + ": \r\n"), {a}},
        {"a size with letters after it", replacing(a, "9x9: " + a + ": \r\n"), {a}},
        {"a negative size", replacing(a, "-999: " + a + ": \r\n"), {a}},
        {"a size of 0", replacing(a, "0: " + a + ": \r\n"), {a}},
        {"a size beyond an int", replacing(a, "2147483648: " + a + ": \r\n"), {a}},
        {"a size beyond any number", replacing(a, std::string(40, '9') + ": " + a + ": \r\n"), {a}},
        // Names of no file here, or of no message file.
        {"a path to the file", replacing(a, "999: ../" + box + "/" + a + ": \r\n"), {a}},
        {"a name in a directory", replacing(a, "999: sub/" + a + ": \r\n"), {a}},
        {"a name longer than a file's", replacing(b, "999: " + std::string(300, 'B') + ".821: \r\n"), {b}},
        {"names of no message file",
         vouched(all + "999: _Lock.tmp: \r\n999: .hidden.821: \r\n999: ..: \r\n999: " + storeName(t0 + 9, 1) +
                 ": \r\n"),
         {}},
        // The whole file.
        {"an empty file", "", names},
        {"no line end at the end", vouched(all).substr(0, vouched(all).size() - 2), {}},
        {"line ends of every kind",
         vouched(line(a) + "\n" + line(b).substr(0, line(b).size() - 2) + "\r" + line(c) + line(z)),
         {}},
        // The check line.
        {"dated when the index would be written", vouched(all), {}},
        {"dated a second ahead of that", Pop3_IndexText(wrong, since + 1), names},
        {"dated a day ahead", Pop3_IndexText(wrong, since + 86400), names},
        {"dated ahead of any clock", Pop3_IndexText(wrong, 999999999999999999), names},
        {"a check line of letters", wrong + "0: _Check: abc 0123456789abcdef\r\n", names},
        {"a check line without its checksum", wrong + "0: _Check: " + std::to_string(since) + "\r\n", names},
        {"a check line with a negative second", wrong + "0: _Check: -1 0123456789abcdef\r\n", names},
        {"a check line alone", Pop3_IndexText("", since), names},
        // Long lines and zero bytes.
        {"a very long Received-ID", replacing(a, "999: " + a + ": " + std::string(100000, 'i') + "\r\n"), {a}},
        {"a very long line of nothing", vouched(all + std::string(100000, 'x') + "\r\n"), {}},
        {"a zero byte in the size", replacing(a, "9" + zero + "99: " + a + ": \r\n"), {a}},
        {"a zero byte in the name", replacing(a, "999: " + a + zero + ".821: \r\n"), {a}},
        {"a zero byte in the Received-ID", replacing(a, "999: " + a + ": id" + zero + "x\r\n"), {a}},
        {"a zero byte in the check line", wrong + "0: _Check: " + zero + "\r\n", names},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        WriteFile(index, k.index);
        OpenCounter opens(dir_);
        hold = lockAndScan();
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(entries(hold), measured);
        unlock(&hold);
        EXPECT_EQ(opens.messagesOpened(), sortedNames(k.measured));
        EXPECT_EQ(ReadFile(index), clean);
    }
}

// A clock set back after an index was written: the index is dated ahead of
// the files changed since, and is measured again (else their old sizes
// would be trusted and written back at every logout); the index written
// then is dated by the clock as it is now, and trusted at the next login.
TEST_F(Pop3Test, AnIndexDatedAheadOfTheClockIsMeasuredAgain)
{
    const time_t now = time(nullptr);
    const std::string a = storeName(now - 60, 1), b = storeName(now - 59, 1);
    put(a, envelope("\r\nbody a\r\n"));
    put(b, envelope("\r\nbody b\r\n"));
    ClockAt clock(now + 1000);
    Pop3Hold* hold = lockAndScan();
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(entries(hold), (std::vector<std::string>{a + " 32 ", b + " 32 "}));
    unlock(&hold);

    clockSecond = now + 100; // set back, still ahead of the files' changes
    put(b, envelope("\r\nbody b, rewritten longer\r\n"));
    const std::vector<std::string> listing = {a + " 32 ", b + " 50 "};
    for (int login = 0; login < 2; login++) { // measured, then from the index
        OpenCounter opens(dir_);
        hold = lockAndScan();
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(entries(hold), listing) << login;
        unlock(&hold);
        EXPECT_EQ(opens.messagesOpened(), login == 0 ? sortedNames({a, b}) : std::vector<std::string>{}) << login;
        EXPECT_EQ(ReadFile(dir_ + "/_Messages.idx"), Pop3_IndexText("32: " + a + ": \r\n50: " + b + ": \r\n", now + 99))
            << login;
    }
}

// Message numbers follow arrival: a store name by the creation second and
// counter it carries (its letters come before its digits), another name by
// its file's modification time, across the wrap of the name's second.
TEST_F(Pop3Test, ListIsInArrivalOrder)
{
    const time_t wrap = time_t{1} << 27;
    const time_t base = (time(nullptr) / wrap + 1) * wrap; // a wrap ahead
    struct File {
        std::string name;
        time_t modified; // for a name not of the store's form
    };
    // In arrival order.
    const std::vector<File> files = {
        {storeName(base - 100, 0), 0},  {"zeta.821", base - 50},
        {storeName(base - 4, 8191), 0},                          // 'Z...' before the wrap
        {storeName(base - 3, 0), 0},    {storeName(base, 0), 0}, // 'AAAA...' after it
        {storeName(base, 1), 0},        {"alpha.821", base + 2},
        {"Alpha2.821", base + 2}, // the same time: by name
        {storeName(base + 3, 5), 0},    {storeName(base + 40, 0), 0},
    };
    for (size_t i : {4, 0, 9, 6, 2, 1, 8, 3, 7, 5}) {
        put(files[i].name, envelope("\r\nm\r\n"));
        if (files[i].modified != 0) {
            timespec times[2] = {{files[i].modified, 0}, {files[i].modified, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + files[i].name).c_str(), times, 0), 0);
        }
    }
    ClockAt clock(base + 60);
    std::vector<std::string> expected;
    for (const File& f : files)
        expected.push_back(f.name + " 27 ");
    for (int login = 0; login < 2; login++) { // measured, then from the index
        Pop3Hold* hold = lockAndScan();
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(entries(hold), expected) << login;
        unlock(&hold);
    }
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
    EXPECT_TRUE(FileExists(dir_ + "/C.821")); // held elsewhere: left in place
    EXPECT_EQ(entries(hold), (std::vector<std::string>{"B.821 27 "}));
    close(fd);
    unlock(&hold);
}
