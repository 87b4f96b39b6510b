#include "HostParams.h"
#include "LogRecords.h"
#include "Reaper.h"
#include "Registry.h"
#include "ServerEnvironment.h"
#include "TempRoot.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// The reaper's clock and pauses, under the test's control.
double fakeClock = 0;
std::vector<int> sleeps;
int selfTests = 0;
double clockStep = 0; // added at every reading

double readClock()
{
    fakeClock += clockStep;
    return fakeClock;
}

void recordSleep(int seconds)
{
    sleeps.push_back(seconds);
    fakeClock += seconds;
}

void countSelfTest()
{
    selfTests++;
}

const long kExpiry = 3600;

std::string message(const std::string& returnPath)
{
    return "MAIL FROM:<" + returnPath +
           ">\r\n"
           "RCPT TO:<bob@mx.example.test>\r\n"
           "DATA\r\n"
           "Subject: waiting\r\n"
           "\r\n"
           "Still here.\r\n"
           ".\r\n";
}

std::string errorsText()
{
    std::string text, directory = ServerRoot()->workspace() + "/Logs/Errors";
    for (const std::string& name : FilesIn(directory, ".log"))
        text += ReadFile(directory + "/" + name);
    return text;
}

std::vector<LogRecord> errorRecords()
{
    return ParseLogRecords(errorsText());
}

class ReaperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
        fakeClock = 0;
        clockStep = 0;
        sleeps.clear();
        selfTests = 0;
        Reaper_SetHooks(readClock, nullptr, recordSleep, countSelfTest);
        for (const char* tree : {"Mailboxes", "Router", "Domains"}) {
            RemoveTree(path(tree));
            mkdir(path(tree).c_str(), 0700);
        }
        WriteFile(path(CONFIG_FILE), "");
    }
    void TearDown() override { Reaper_SetHooks(nullptr, nullptr, nullptr, nullptr); }

    static std::string path(const std::string& relative) { return ServerRoot()->workspace() + "/" + relative; }
    // A file of the given age in seconds.
    static void put(const std::string& relative, const std::string& data, long age)
    {
        std::string full = path(relative);
        std::string directory = full.substr(0, full.rfind('/'));
        Store_CreateDirectory(directory.c_str());
        WriteFile(full, data);
        timeval times[2];
        gettimeofday(&times[0], nullptr);
        times[0].tv_sec -= age;
        times[1] = times[0];
        utimes(full.c_str(), times);
    }
    int expireDirectory(const std::string& relative, int reports, long interval = kExpiry)
    {
        ReaperStamp stamp{fakeClock};
        ReaperExpiry expiry = Reaper_Expiry(interval);
        return Reaper_ExpireDirectory(path(relative).c_str(), reports, &stamp, &expiry);
    }
};

TEST(ReaperExpiry, ShortIntervalsCountAsAnHourAndForeverKeepsMessages)
{
    struct {
        long interval, messages, temporaries;
    } cases[] = {
        {60, 3600, 3600}, {0, 3600, 3600}, {3600, 3600, 3600}, {172800, 172800, 172800}, {-1, -1, 3600},
    };
    for (const auto& c : cases) {
        ReaperExpiry e = Reaper_Expiry(c.interval);
        EXPECT_EQ(e.messageExpiry, c.messages) << c.interval;
        EXPECT_EQ(e.temporaryExpiry, c.temporaries) << c.interval;
    }
}

TEST_F(ReaperTest, OneDirectoryByNameAndAge)
{
    // Each file with its age and whether it survives a pass with reports.
    struct Case {
        const char* name;
        long age;
        bool stays;
    } cases[] = {
        {"AAAAAAA1.821", kExpiry + 5, false}, // expired: reported, deleted
        {"AAAAAAA2.821", kExpiry - 60, true},
        {"AAAAAAA3.TMP", kExpiry + 5, false},
        {"AAAAAAA4.tmp", 10, true},
        {"_Configuration.dat.tmp.Ab3dEf", kExpiry + 5, false},
        {"_Configuration.dat.tmp.Ab3dEf9", kExpiry + 5, true}, // not an attribute temporary
        {"_Messages.idx", kExpiry * 10, true},
        {"Stray", 0, false},
    };
    for (const Case& c : cases)
        put(std::string("Mailboxes/ann/") + c.name, message("carol@mx.example.test"), c.age);
    EXPECT_EQ(expireDirectory("Mailboxes/ann", 1), 0);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.stays)
            expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(path("Mailboxes/ann")), expected);

    // The expired message went back to its sender through the router.
    std::vector<std::string> reports = FilesIn(path("Router"));
    ASSERT_EQ(reports.size(), 1u);
    std::string report = ReadFile(path("Router/" + reports[0]));
    EXPECT_NE(report.find("RCPT TO:<carol@mx.example.test>"), std::string::npos);
    EXPECT_NE(report.find("Message has spent too much time being processed at this host"), std::string::npos);
}

TEST_F(ReaperTest, FilesHeldByOthersStayUntilReleased)
{
    put("Router/AAAAAAA1.821", message("carol@mx.example.test"), kExpiry + 5);
    put("Router/AAAAAAA2.tmp", "partial", kExpiry + 5);
    put("Mailboxes/ann/_Lock.tmp", "", kExpiry * 2);
    std::vector<int> held;
    for (const char* file : {"Router/AAAAAAA1.821", "Router/AAAAAAA2.tmp", "Mailboxes/ann/_Lock.tmp"}) {
        int fd = open(path(file).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(FLock_Lock(file, fd, 0), 1);
        held.push_back(fd);
    }
    EXPECT_EQ(expireDirectory("Router", 1), 0);
    EXPECT_EQ(expireDirectory("Mailboxes/ann", 1), 0);
    EXPECT_EQ(FilesIn(path("Router")), (std::vector<std::string>{"AAAAAAA1.821", "AAAAAAA2.tmp"}));
    EXPECT_EQ(FilesIn(path("Mailboxes/ann")), std::vector<std::string>{"_Lock.tmp"});

    for (int fd : held)
        close(fd);
    EXPECT_EQ(expireDirectory("Mailboxes/ann", 1), 0);
    EXPECT_EQ(expireDirectory("Router", 0), 0);
    EXPECT_TRUE(FilesIn(path("Mailboxes/ann")).empty());
    EXPECT_TRUE(FilesIn(path("Router")).empty()); // and no report without reports
}

TEST_F(ReaperTest, ForeverKeepsMessagesButNotTemporaries)
{
    put("Router/AAAAAAA1.821", message("carol@mx.example.test"), 400L * 24 * 3600);
    put("Router/AAAAAAA2.tmp", "partial", kExpiry + 5);
    put("Router/AAAAAAA3.tmp", "partial", kExpiry - 60);
    EXPECT_EQ(expireDirectory("Router", 1, -1), 0);
    EXPECT_EQ(FilesIn(path("Router")), (std::vector<std::string>{"AAAAAAA1.821", "AAAAAAA3.tmp"}));
}

TEST_F(ReaperTest, MessageWhoseReportCannotBeWrittenStays)
{
    put("Mailboxes/ann/AAAAAAA1.821", message("carol@mx.example.test"), kExpiry + 5);
    // Reports are created in "Router": a file in its place makes that fail.
    RemoveTree(path("Router"));
    WriteFile(path("Router"), "");
    size_t before = errorRecords().size();
    EXPECT_EQ(expireDirectory("Mailboxes/ann", 1), 0);
    EXPECT_EQ(FilesIn(path("Mailboxes/ann")), std::vector<std::string>{"AAAAAAA1.821"});
    EXPECT_EQ(errorRecords().size(), before + 1);
    EXPECT_NE(errorsText().find("Error: Can't report expired message: it stays for the next pass"), std::string::npos);
    unlink(path("Router").c_str());
}

TEST_F(ReaperTest, ThrottlePausesAfterEachSecondOfWork)
{
    ReaperStamp stamp{0};
    fakeClock = 1.0;
    Reaper_Throttle(&stamp);
    EXPECT_TRUE(sleeps.empty());
    fakeClock = 1.5;
    Reaper_Throttle(&stamp);
    EXPECT_EQ(sleeps, std::vector<int>{9});
    EXPECT_DOUBLE_EQ(stamp.lastPause, 10.5);
    Reaper_Throttle(&stamp);
    EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(ReaperTest, TreeWalkSkipsFinalFilesAndClientDirectories)
{
    long old = kExpiry + 5;
    put("Mailboxes/Users/AAAAAAA1.821", message("carol@mx.example.test"), old);
    put("Mailboxes/Users/_Configuration.dat", "FinalDestination: 1\r\n", 0);
    put("Mailboxes/Users/sub/AAAAAAA2.tmp", "x", old); // below a final directory
    put("Mailboxes/ann/@folders/AAAAAAA3.tmp", "x", old);
    put("Mailboxes/ann/@folders/Stray", "x", 0);
    put("Mailboxes/ann/AAAAAAA4.tmp", "x", old);

    // Every reading of the clock is two seconds on: each directory and each
    // file is followed by a pause.
    clockStep = 2;
    ReaperStamp stamp{0};
    ReaperExpiry expiry = Reaper_Expiry(kExpiry);
    EXPECT_EQ(Reaper_ExpireTree(path("Mailboxes").c_str(), &stamp, &expiry), 0);

    EXPECT_EQ(FilesIn(path("Mailboxes/Users")),
              (std::vector<std::string>{"AAAAAAA1.821", "_Configuration.dat", "sub"}));
    EXPECT_TRUE(FilesIn(path("Mailboxes/Users/sub")).empty());
    EXPECT_EQ(FilesIn(path("Mailboxes/ann/@folders")), (std::vector<std::string>{"AAAAAAA3.tmp", "Stray"}));
    EXPECT_EQ(FilesIn(path("Mailboxes/ann")), std::vector<std::string>{"@folders"});
    // Directories Mailboxes, Users, sub, ann; files sub/AAAAAAA2.tmp and
    // ann/AAAAAAA4.tmp.
    EXPECT_EQ(sleeps, std::vector<int>(6, 9));
}

TEST_F(ReaperTest, PassTidiesDeadLettersAndTargets)
{
    // The dead letters are made when missing, final from the first pass on.
    ReaperStamp stamp{0};
    EXPECT_EQ(Reaper_Pass(&stamp), 0);
    EXPECT_EQ(selfTests, 1);
    EXPECT_EQ(ReadFile(path("Mailboxes/DeadLetters/_Configuration.dat")), "FinalDestination: 1\r\n");
    EXPECT_TRUE(FileExists(path("Domains/test/example/mx"))); // the local host's target

    RemoveTree(path("Domains"));
    mkdir(path("Domains").c_str(), 0700);
    WriteFile(path(CONFIG_FILE), "MessageExpiryInterval: 3600\r\nMailServerHost: relay.example.test\r\n"
                                 "FirewallHost: [10.0.0.1]\r\n");
    put("Mailboxes/DeadLetters/_Configuration.dat", "FinalDestination: 0\r\nOther: x\r\nFinalDestination: 0\r\n", 0);
    put("Mailboxes/DeadLetters/AAAAAAA1.821", message(""), kExpiry + 5);
    put("Mailboxes/DeadLetters/AAAAAAA2.821", message(""), 10);
    Store_CreateDirectory(path("Domains/org/empty").c_str());
    put("Domains/org/busy/AAAAAAA3.821", message("carol@mx.example.test"), 10);

    EXPECT_EQ(Reaper_Pass(&stamp), 0);
    EXPECT_EQ(selfTests, 2);
    EXPECT_EQ(FilesIn(path("Mailboxes/DeadLetters")), (std::vector<std::string>{"AAAAAAA2.821", "_Configuration.dat"}));
    EXPECT_EQ(ReadFile(path("Mailboxes/DeadLetters/_Configuration.dat")), "FinalDestination: 1\r\nOther: x\r\n");
    EXPECT_TRUE(FilesIn(path("Router")).empty()); // no report of dead letters

    EXPECT_FALSE(FileExists(path("Domains/org/empty")));
    EXPECT_TRUE(FileExists(path("Domains/org/busy/AAAAAAA3.821")));
    for (const char* target : {"Domains/test/example/mx", "Domains/test/example/relay", "Domains/[10/0/0/1]"})
        EXPECT_TRUE(FileExists(path(target))) << target;
}

} // namespace

TEST_F(ReaperTest, AtStartWhatWritersLeftGoesAndWhatIsHeldOrNotTemporaryStays)
{
    // Leftovers of writers that were killed seconds ago, younger than any
    // expiry, in every directory the mail server owns (final ones too).
    const std::vector<std::string> leftovers = {"_Configuration.dat.tmp.AbCdEf",
                                                "_ClientTypes.tmp",
                                                "Router/AAAAAAA1.tmp",
                                                "Domains/test/example/BBBBBBB1.tmp",
                                                "Mailboxes/_Usernames.tmp",
                                                "Mailboxes/ann/_Lock.tmp",
                                                "Mailboxes/ann/_Messages.tmp",
                                                "Mailboxes/ann/_Members.tmp",
                                                "Mailboxes/ann/_Configuration.dat.tmp.x1Y2z3",
                                                "Mailboxes/Users/CCCCCCC1.tmp",
                                                "Logs/Errors/_Configuration.dat.tmp.q1w2e3"};
    const std::vector<std::string> kept = {"Router/AAAAAAA2.821",
                                           "Mailboxes/ann/_Members.bak",
                                           "Mailboxes/ann/_Members.dat",
                                           "Mailboxes/ann/_Configuration.dat",
                                           "Mailboxes/ann/@folders/l0000001.tmp",
                                           "Mailboxes/ann/@folders/_folders.new",
                                           "Router/HHHHHHH1.tmp"};
    put("Mailboxes/Users/" CONFIG_FILE, "FinalDestination: 1\r\n", 10);
    for (const std::string& file : leftovers)
        put(file, "left behind", 10);
    for (const std::string& file : kept)
        put(file, "wanted", 10);
    int held = open(path("Router/HHHHHHH1.tmp").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(FLock_Lock("HHHHHHH1.tmp", held, 0), 1);

    size_t errors = errorRecords().size();
    EXPECT_EQ(Reaper_RemoveLeftovers(), static_cast<int>(leftovers.size()));
    for (const std::string& file : leftovers)
        EXPECT_FALSE(FileExists(path(file))) << file;
    for (const std::string& file : kept)
        EXPECT_TRUE(FileExists(path(file))) << file;
    EXPECT_EQ(errorRecords().size(), errors) << errorsText();

    // Released, the writer's file is a leftover at the next start.
    close(held);
    EXPECT_EQ(Reaper_RemoveLeftovers(), 1);
    EXPECT_FALSE(FileExists(path("Router/HHHHHHH1.tmp")));
}
