// The installer's service layer over the service stand-in, with the
// partner stubs as services, and program runs.
#include "Exceptions.h"
#include "FakeUi.h"
#include "PathName.h"
#include "Registry.h"
#include "Resources.h"
#include "Scm.h"
#include "ServiceManager.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>

namespace {

// Builds a stub's full path from the test program's own folder, so the tests do not depend on the
// current directory.
std::string stub(const char* name)
{
    return CPathName(ProgramPath()).GetDir() + "/partner/" + name;
}

// Gives each test its own temporary root, recording user interface, clock and service manager.
// Members are built in the order written, so the root exists before the manager, and TearDown runs
// while all of them are still alive.
class ServiceManagerTest : public ::testing::Test {
protected:
    TempRoot root;
    FakeUi ui;
    FakeClock clock;
    CServiceManager sm;
    // Names in order of creation. TearDown goes through them backwards, so a service that depends
    // on an earlier one is stopped before it.
    std::vector<std::string> made;

    void SetUp() override
    {
        AfxResources().Load(CPathName(ProgramPath()).GetDir() + "/cqnuires");
        ASSERT_TRUE(sm.Open());
    }
    void TearDown() override
    {
        // Ends what the tests started, stubborn ones included.
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            ScmStatus st;
            // The check on pid is essential: kill with 0 would signal the whole process group of
            // the test program. Killing comes before Scm_Stop because some stubs are told to
            // ignore a stop.
            if (Scm_QueryStatus(it->c_str(), &st) == 1 && st.pid > 0)
                kill(st.pid, SIGKILL);
            Scm_Stop(it->c_str(), 5000);
        }
    }
    void Create(const std::string& name, const char* program, std::vector<std::string> depends = {})
    {
        // A failed ASSERT leaves only this helper, not the calling test. The name is noted after
        // success, so TearDown sees only services that were made.
        ASSERT_TRUE(sm.CreateOrUpdate(name, name + " display", stub(program), 3, 1, depends, "", ""));
        made.push_back(name);
    }
    // Writes the instruction for one stub program. The tests that use it make the stubs folder
    // first and call it before the service is started.
    void Behave(const char* program, const char* what) { WriteFile(root.file(std::string("stubs/") + program), what); }
    int State(const std::string& name)
    {
        ScmStatus st;
        // A service that cannot be queried gives -1, so the unfilled state is not read.
        return Scm_QueryStatus(name.c_str(), &st) == 1 ? st.state : -1;
    }
};

TEST_F(ServiceManagerTest, StartReachesRunningAndARunningServiceCountsAsStarted)
{
    mkdir(root.file("stubs").c_str(), 0700);
    Create("Kernel", "nutkserv");
    EXPECT_TRUE(sm.StartByName("Kernel"));
    EXPECT_EQ(sm.LastError(), 0);
    EXPECT_EQ(State("Kernel"), SCM_RUNNING);
    EXPECT_TRUE(sm.StartByName("Kernel", 10000));
    // Even when the service is already running, the time passed as second argument is waited: the
    // last recorded sleep is 10000.
    EXPECT_EQ(clock.sleeps.back(), 10000);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_NE(ReadFile(root.file("partner.log")).find("nutkserv\t/\tservice\tKernel\n"), std::string::npos);
}

TEST_F(ServiceManagerTest, AServiceThatEndsAtOnceIsStoppedWithCode1067)
{
    mkdir(root.file("stubs").c_str(), 0700);
    Behave("cqdsm", "end-at-once\n");
    Create("Monitor", "cqdsm");
    // Start returns true because the launch itself worked; the early end shows only in LastError.
    // StartByName treats the same outcome as a failure and shows the one message expected below.
    EXPECT_TRUE(sm.Start("Monitor", nullptr, 0));
    EXPECT_EQ(sm.LastError(), ERROR_PROCESS_ABORTED);
    EXPECT_FALSE(sm.StartByName("Monitor"));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], FormatResource(47320, "Monitor", 1067));
}

TEST_F(ServiceManagerTest, StartOfAMissingServiceShows47305)
{
    EXPECT_FALSE(sm.StartByName("Nowhere"));
    EXPECT_EQ(sm.LastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].find("Nowhere"), std::string::npos);
}

TEST_F(ServiceManagerTest, StoppingAStoppedServiceSucceedsWithoutWaiting)
{
    Create("Kernel", "nutkserv");
    EXPECT_TRUE(sm.StopByName("Kernel"));
    // The service was created but not started, so the first look at its state is enough and no
    // wait may be recorded.
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ServiceManagerTest, DependentsAreStoppedFirstEachWithItsStatusWindow)
{
    Create("Directory", "orvexserv");
    Create("Router", "cqlrsvr", {"Directory"});
    Create("Monitor", "cqdsm", {"Directory"});
    // Directory is not started by name anywhere here. Starting Router must bring it up first, as
    // the state check after these calls confirms.
    ASSERT_TRUE(sm.StartByName("Router"));
    ASSERT_TRUE(sm.StartByName("Monitor"));
    ASSERT_EQ(State("Directory"), SCM_RUNNING);
    // Drops the windows shown while starting, so the count of three below belongs to the stop
    // alone.
    ui.statuses.clear();

    EXPECT_TRUE(sm.StopByName("Directory"));
    for (const char* name : {"Directory", "Router", "Monitor"})
        EXPECT_EQ(State(name), SCM_STOPPED) << name;
    // The directory's window first, then one for each dependent.
    ASSERT_EQ(ui.statuses.size(), 3u);
    EXPECT_NE(ui.statuses[0].find("Directory display"), std::string::npos);
    EXPECT_TRUE(ui.messages.empty());

    // The quiet form stops dependents without any window.
    ASSERT_TRUE(sm.StartByName("Router"));
    ui.statuses.clear();
    // Monitor was not started again, so Router is the only running dependent this time.
    EXPECT_TRUE(sm.StopQuietly("Directory"));
    EXPECT_EQ(State("Router"), SCM_STOPPED);
    EXPECT_TRUE(ui.statuses.empty());
}

TEST_F(ServiceManagerTest, AStopThatNeverEndsFailsAfterTheFurtherPolls)
{
    mkdir(root.file("stubs").c_str(), 0700);
    Behave("cqlrsvr", "ignore-stop\n");
    Create("Router", "cqlrsvr");
    ASSERT_TRUE(sm.StartByName("Router"));
    // Forgets the waits made while starting, so that only those of the stop are counted.
    clock.sleeps.clear();

    EXPECT_FALSE(sm.StopByName("Router"));
    EXPECT_EQ(sm.LastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    // The further polls are ten waits of 3000, or 30000 in all, before the stop is given up.
    EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 3000), 10);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0],
              "Setup cannot stop Router display Service; " + ErrorText(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));

    ui.messages.clear();
    // The quiet form fails in the same way but shows no message. The stubborn process is still
    // running here and is ended in TearDown.
    EXPECT_FALSE(sm.StopQuietly("Router"));
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ServiceManagerTest, DeleteOfAMissingServiceSucceeds)
{
    EXPECT_TRUE(sm.Delete("Nowhere"));
    Create("Kernel", "nutkserv");
    EXPECT_TRUE(sm.Delete("Kernel"));
    EXPECT_EQ(Scm_Exists("Kernel"), 0);
    bool stopped = false;
    // A deleted service counts as stopped. The variable starts as false, so the result proves that
    // the call filled it in.
    EXPECT_TRUE(sm.IsStopped("Kernel", &stopped));
    EXPECT_TRUE(stopped);
}

TEST_F(ServiceManagerTest, CreateOrUpdateChangesAnExistingService)
{
    Create("Router", "cqlrsvr");
    // The lower-case name must find the existing Router and change it. Directory does not exist as
    // a service in this test, and the dependency is stored all the same.
    ASSERT_TRUE(sm.CreateOrUpdate("router", "Message Router", stub("cqdsm"), 2, 1, {"Directory"}, "DOM\\acct", "pw"));
    ScmConfig c;
    ASSERT_EQ(Scm_QueryConfig("Router", &c), 1);
    EXPECT_EQ(c.displayName, "Message Router");
    EXPECT_EQ(c.program, stub("cqdsm"));
    EXPECT_EQ(c.startType, 2);
    EXPECT_EQ(c.dependencies, std::vector<std::string>{"Directory"});
    EXPECT_EQ(c.account, "DOM\\acct");

    ASSERT_TRUE(sm.ChangeDisplayName("Router", "Other"));
    ASSERT_EQ(Scm_QueryConfig("Router", &c), 1);
    EXPECT_EQ(c.displayName, "Other");
    // Changing the display name must leave the rest of the configuration as the update set it.
    EXPECT_EQ(c.program, stub("cqdsm"));
    EXPECT_FALSE(sm.ChangeDisplayName("Nowhere", "x"));
    EXPECT_TRUE(ui.Said("Changing the Nowhere service configuration failed, "));
}

TEST_F(ServiceManagerTest, RunProcessReportsTheExitStatusNamingOnlyTheProgram)
{
    // The exit status of 3 appears as 0x3 and the call returns 0 for failure. The exact comparison
    // below shows that no argument gets into the message, since arguments may hold passwords.
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", "exit 3", "secret-argument"}, nullptr, true), 0);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0], "Process /bin/sh failed;0x3");

    ui.messages.clear();
    // A program that cannot be run at all gives the same return value, with a message that names
    // it.
    EXPECT_EQ(RunProcess({"/nonexistent/program", "x"}, nullptr, true), 0);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].find("/nonexistent/program"), std::string::npos);
}

TEST_F(ServiceManagerTest, RunProcessFeedsStandardInputAndRunsInTheFolder)
{
    std::string input = "s3cret";
    // The semicolon after read lets the comparison run whatever read returns, which is non-zero
    // when input ends without a newline. The file name out is relative, so finding it in the root
    // shows that the process ran in the given folder.
    EXPECT_EQ(
        RunProcess({"/bin/sh", "-c", "read x; test \"$x\" = s3cret && pwd > out"}, root.path().c_str(), true, &input),
        1);
    EXPECT_EQ(ReadFile(root.file("out")), root.path() + "\n");
    std::string wrong = "other";
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", "read x; test \"$x\" = s3cret"}, nullptr, true, &wrong), 0);
    // Text passed on standard input must not show up in a failure message either.
    for (const std::string& m : ui.messages)
        EXPECT_EQ(m.find("other"), std::string::npos);
}

TEST_F(ServiceManagerTest, EventSourceIsRegistered)
{
    ASSERT_TRUE(RegisterEventLogSource("orvex", "/x/orvexerr.dll", 7));
    std::string file;
    uint32_t types = 0;
    // Windows keeps event sources of the Application log under this key, with the source name as
    // the last part.
    const char* key = "System\\CurrentControlSet\\Services\\EventLog\\Application\\orvex";
    EXPECT_EQ(Reg_GetString(key, "EventMessageFile", &file), 1);
    EXPECT_EQ(file, "/x/orvexerr.dll");
    EXPECT_EQ(Reg_GetDword(key, "TypesSupported", &types), 1);
    EXPECT_EQ(types, 7u);
}

} // namespace
