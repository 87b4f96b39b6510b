#include "RunProgram.h"
#include "Scm.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool waitFor(const std::function<bool()>& done, int ms = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gone, or a zombie that only waits for its parent.
bool processGone(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

using Outcome = ProgramOutcome;

class ScmTest : public ::testing::Test {
protected:
    TempRoot root;
    const std::string child = TestBinDir() + "/scm_child";
    const std::string tool = TestBinDir() + "/qlmsc";

    // Ends every scm_child process a service of this root recorded, so that
    // no test leaves one running.
    void TearDown() override
    {
        std::vector<std::string> names;
        Scm_List(&names);
        for (const std::string& n : names) {
            std::string status = ReadFile(root.file("services.d/" + n + "/status"));
            size_t at = status.find("Pid=");
            pid_t pid = at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 4);
            char exe[4096];
            std::string link = "/proc/" + std::to_string(pid) + "/exe";
            ssize_t len = pid > 0 ? readlink(link.c_str(), exe, sizeof exe - 1) : -1;
            if (len > 0 && std::string(exe, static_cast<size_t>(len)) == child) {
                kill(pid, SIGKILL);
                EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
                ADD_FAILURE() << "service " << n << " was left running";
            }
        }
    }

    ScmConfig service(const std::string& name, std::vector<std::string> deps = {})
    {
        ScmConfig c;
        c.name = name;
        c.program = child;
        c.dependencies = std::move(deps);
        return c;
    }

    pid_t pidOf(const char* name)
    {
        ScmStatus st;
        return Scm_QueryStatus(name, &st) == 1 ? st.pid : -1;
    }

    int state(const char* name)
    {
        ScmStatus st;
        return Scm_QueryStatus(name, &st) == 1 ? st.state : -1;
    }

    std::vector<std::string> childLog() { return lines(ReadFile(root.file("child.log"))); }

    // Stops the service and waits for its process to end.
    void stopAndReap(const char* name)
    {
        pid_t pid = pidOf(name);
        ASSERT_GT(pid, 0) << name;
        ASSERT_EQ(Scm_Stop(name), 1) << name << ": " << std::strerror(errno);
        EXPECT_EQ(state(name), SCM_STOPPED);
        EXPECT_TRUE(waitFor([&] { return processGone(pid); })) << name;
    }

    // Runs a program with an argument vector; its output lands in files.
    Outcome run(const std::vector<std::string>& args, bool withMarker = false)
    {
        return RunProgram(args, root.path(), "", withMarker);
    }
};

TEST_F(ScmTest, ConfigurationRoundTripsIgnoringCase)
{
    ScmConfig c = service("Quillon Mail", {"Base"});
    c.displayName = "Quillon Mail SMTP and POP3 server";
    c.startType = SCM_START_AUTO;
    c.account = ".\\qlm";
    ASSERT_EQ(Scm_Create(c, "Pw-first-1"), 1);

    std::string spelled;
    EXPECT_EQ(Scm_Exists("QUILLON MAIL", &spelled), 1);
    EXPECT_EQ(spelled, "Quillon Mail");
    EXPECT_EQ(Scm_Exists("Other", nullptr), 0);
    ScmConfig q;
    ASSERT_EQ(Scm_QueryConfig("quillon mail", &q), 1);
    EXPECT_EQ(q.name, "Quillon Mail");
    EXPECT_EQ(q.displayName, c.displayName);
    EXPECT_EQ(q.program, child);
    EXPECT_EQ(q.startType, SCM_START_AUTO);
    EXPECT_EQ(q.dependencies, std::vector<std::string>{"Base"});
    EXPECT_EQ(q.account, ".\\qlm");
    EXPECT_FALSE(q.deletePending);
    EXPECT_EQ(state("Quillon Mail"), SCM_STOPPED);

    EXPECT_EQ(Scm_Create(service("qUILLON mAIL"), nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
    std::vector<std::string> names;
    ASSERT_EQ(Scm_List(&names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"Quillon Mail"});

    ScmChange ch;
    ch.displayName = "Changed";
    ch.program = "/usr/bin/true";
    ch.startType = SCM_START_DISABLED;
    ch.dependencies = std::vector<std::string>{"X", "Y"};
    ch.account = "DOMAIN\\svc";
    ch.password = "Pw-second-2";
    ASSERT_EQ(Scm_ChangeConfig("QUILLON mail", ch), 1);
    ASSERT_EQ(Scm_QueryConfig("Quillon Mail", &q), 1);
    EXPECT_EQ(q.displayName, "Changed");
    EXPECT_EQ(q.program, "/usr/bin/true");
    EXPECT_EQ(q.startType, SCM_START_DISABLED);
    EXPECT_EQ(q.dependencies, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(q.account, "DOMAIN\\svc");

    // Only the account changes: the rest stays.
    ScmChange one;
    one.account = "LocalSystem";
    ASSERT_EQ(Scm_ChangeConfig("Quillon Mail", one), 1);
    ASSERT_EQ(Scm_QueryConfig("Quillon Mail", &q), 1);
    EXPECT_EQ(q.account, "LocalSystem");
    EXPECT_EQ(q.displayName, "Changed");

    std::string dir = root.file("services.d/Quillon Mail");
    struct stat st;
    ASSERT_EQ(stat((dir + "/password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(dir + "/password"), "Pw-second-2");
    EXPECT_EQ(ReadFile(dir + "/config").find("Pw-"), std::string::npos);

    EXPECT_EQ(Scm_Delete("quillon MAIL"), 1);
    EXPECT_EQ(Scm_Exists("Quillon Mail", nullptr), 0);
    EXPECT_FALSE(FileExists(dir));
    EXPECT_EQ(Scm_Delete("Quillon Mail"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Scm_ChangeConfig("Quillon Mail", one), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ScmTest, RefusesBadNamesAndValues)
{
    struct Case {
        const char* what;
        std::function<void(ScmConfig&)> spoil;
    } cases[] = {
        {"empty name", [](ScmConfig& c) { c.name = ""; }},
        {"slash", [](ScmConfig& c) { c.name = "a/b"; }},
        {"backslash", [](ScmConfig& c) { c.name = "a\\b"; }},
        {"dot name", [](ScmConfig& c) { c.name = ".."; }},
        {"leading dot", [](ScmConfig& c) { c.name = ".hidden"; }},
        {"line end in name", [](ScmConfig& c) { c.name = "a\nb"; }},
        {"long name", [](ScmConfig& c) { c.name = std::string(300, 'n'); }},
        {"relative program", [](ScmConfig& c) { c.program = "bin/prog"; }},
        {"empty program", [](ScmConfig& c) { c.program = ""; }},
        {"line end in program", [](ScmConfig& c) { c.program = "/bin/x\nProgram=/bin/y"; }},
        {"line end in display", [](ScmConfig& c) { c.displayName = "x\rDeletePending=1"; }},
        {"line end in account", [](ScmConfig& c) { c.account = "a\nb"; }},
        {"bad dependency",
         [](ScmConfig& c) {
             c.dependencies = {"ok", "../x"};
         }},
        {"start type", [](ScmConfig& c) { c.startType = 7; }},
    };
    for (const Case& k : cases) {
        ScmConfig c = service("Good");
        k.spoil(c);
        errno = 0;
        EXPECT_EQ(Scm_Create(c, "pw"), -1) << k.what;
        EXPECT_EQ(errno, EINVAL) << k.what;
    }
    std::vector<std::string> names;
    ASSERT_EQ(Scm_List(&names), 0);
    EXPECT_TRUE(names.empty());

    ASSERT_EQ(Scm_Create(service("Good"), nullptr), 1);
    EXPECT_FALSE(FileExists(root.file("services.d/Good/password")));
    ScmChange ch;
    ch.program = "relative";
    EXPECT_EQ(Scm_ChangeConfig("Good", ch), -1);
    EXPECT_EQ(errno, EINVAL);
    ScmConfig q;
    ASSERT_EQ(Scm_QueryConfig("Good", &q), 1);
    EXPECT_EQ(q.program, child);
    EXPECT_EQ(q.displayName, "Good"); // an empty display name is the name
}

TEST_F(ScmTest, RefusesCircularDependencies)
{
    ASSERT_EQ(Scm_Create(service("A", {"B"}), nullptr), 1);
    EXPECT_EQ(Scm_Create(service("b", {"a"}), nullptr), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(Scm_Create(service("Self", {"SELF"}), nullptr), -1);
    EXPECT_EQ(errno, ELOOP);
    ASSERT_EQ(Scm_Create(service("B", {"C"}), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("C"), nullptr), 1);
    ScmChange ch;
    ch.dependencies = std::vector<std::string>{"D", "a"};
    EXPECT_EQ(Scm_ChangeConfig("c", ch), -1);
    EXPECT_EQ(errno, ELOOP);
    ScmConfig q;
    ASSERT_EQ(Scm_QueryConfig("C", &q), 1);
    EXPECT_TRUE(q.dependencies.empty());
}

TEST_F(ScmTest, DependentsComeBeforeWhatTheyDependOn)
{
    ASSERT_EQ(Scm_Create(service("N"), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("A", {"n"}), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("B", {"N", "A"}), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("C", {"b"}), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("Other"), nullptr), 1);

    std::vector<std::string> deps;
    ASSERT_EQ(Scm_Dependents("n", &deps, false), 0);
    ASSERT_EQ(deps.size(), 3u);
    auto at = [&](const char* n) { return std::find(deps.begin(), deps.end(), n) - deps.begin(); };
    EXPECT_LT(at("C"), at("B"));
    EXPECT_LT(at("B"), at("A"));
    ASSERT_EQ(Scm_Dependents("A", &deps, false), 0);
    EXPECT_EQ(deps, (std::vector<std::string>{"C", "B"}));
    ASSERT_EQ(Scm_Dependents("N", &deps, true), 0);
    EXPECT_TRUE(deps.empty());
    EXPECT_EQ(Scm_Dependents("Missing", &deps, false), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(ScmTest, StartRunsDependenciesFirstAndStopEndsEach)
{
    ASSERT_EQ(Scm_Create(service("Base"), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("Mid", {"base"}), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("Top", {"MID"}), nullptr), 1);

    std::string failed;
    ASSERT_EQ(Scm_Start("top", &failed), 1) << failed << ": " << std::strerror(errno);
    ScmStatus st;
    ASSERT_EQ(Scm_WaitStatus("Top", &st, 10000), 1);
    EXPECT_EQ(st.state, SCM_RUNNING);
    EXPECT_EQ(state("Base"), SCM_RUNNING);
    EXPECT_EQ(state("Mid"), SCM_RUNNING);
    EXPECT_EQ(childLog(), (std::vector<std::string>{"Base started argc=1 stdin=null", "Mid started argc=1 stdin=null",
                                                    "Top started argc=1 stdin=null"}));
    // Each runs in a session of its own.
    EXPECT_NE(getsid(pidOf("Top")), getsid(0));
    EXPECT_NE(getsid(pidOf("Top")), getsid(pidOf("Base")));

    EXPECT_EQ(Scm_Start("Top", nullptr), 0); // already running
    EXPECT_EQ(Scm_Stop("Base"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(state("Base"), SCM_RUNNING);

    stopAndReap("TOP");
    stopAndReap("Mid");
    stopAndReap("base");
    std::vector<std::string> log = childLog();
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[3], "Top stop");
    EXPECT_EQ(log[4], "Top exit");
    EXPECT_EQ(log[8], "Base exit");
    EXPECT_EQ(Scm_Stop("Top"), 0); // not active
}

TEST_F(ScmTest, ProcessThatIsGoneReadsAsStopped)
{
    ASSERT_EQ(Scm_Create(service("Svc"), nullptr), 1);
    ASSERT_EQ(Scm_Start("Svc", nullptr), 1);
    ScmStatus st;
    ASSERT_EQ(Scm_WaitStatus("Svc", &st, 10000), 1);
    ASSERT_EQ(st.state, SCM_RUNNING);
    ASSERT_EQ(kill(st.pid, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return processGone(st.pid); }));
    EXPECT_EQ(state("Svc"), SCM_STOPPED);
    EXPECT_EQ(pidOf("Svc"), 0);
    EXPECT_EQ(Scm_Stop("Svc"), 0);

    // A recorded id now used by another process (this one) is not the service.
    WriteFile(root.file("services.d/Svc/status"), "State=running\nPid=" + std::to_string(getpid()) + "\nStart=1\n");
    EXPECT_EQ(state("Svc"), SCM_STOPPED);

    // A program that ends at once never reports: stopped, and a service that
    // depends on it fails to start, naming it.
    ScmConfig quick = service("Quick");
    quick.program = "/bin/true";
    ASSERT_EQ(Scm_Create(quick, nullptr), 1);
    ASSERT_EQ(Scm_Create(service("Needs", {"Quick"}), nullptr), 1);
    std::string failed;
    EXPECT_EQ(Scm_Start("Needs", &failed), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(failed, "Quick");
    EXPECT_EQ(state("Quick"), SCM_STOPPED);
    EXPECT_EQ(state("Needs"), SCM_STOPPED);
}

// A program that ignores the stop request and never reports: the stop waits
// only as long as it is told, and the service stays stop pending.
TEST_F(ScmTest, StopOfAServiceThatDoesNotAnswerEndsInTime)
{
    const char* python = std::getenv("QLM_TEST_PYTHON");
    if (python == nullptr || python[0] == '\0')
        python = "/usr/bin/python3";
    std::string script = root.file("stubborn.py");
    WriteFile(script, std::string("#!") + python +
                          "\nimport os, signal, sys, time\n"
                          "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                          "env = os.environ\n"
                          "open(os.path.join(env['QLM_ROOT'], 'ready.tmp'), 'w').write(\n"
                          "    '%s|%s|%d|%s' % (env.get('QLM_SERVICE'), os.getcwd(), len(sys.argv),\n"
                          "                     '100' in os.listdir('/proc/self/fd')))\n"
                          "os.rename(os.path.join(env['QLM_ROOT'], 'ready.tmp'),\n"
                          "          os.path.join(env['QLM_ROOT'], 'ready'))\n"
                          "time.sleep(60)\n");
    chmod(script.c_str(), 0700);
    ScmConfig c = service("Stubborn");
    c.program = script;
    ASSERT_EQ(Scm_Create(c, nullptr), 1);
    // Neither the starter's own marker nor its descriptors are passed on.
    setenv("QLM_SERVICE", "Wrong", 1);
    int leak = fcntl(0, F_DUPFD, 100);
    ASSERT_EQ(leak, 100);
    ASSERT_EQ(Scm_Start("stubborn", nullptr), 1);
    unsetenv("QLM_SERVICE");
    close(leak);
    pid_t pid = pidOf("Stubborn");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return FileExists(root.file("ready")); }));
    EXPECT_EQ(ReadFile(root.file("ready")), "Stubborn|/|1|False");
    EXPECT_EQ(state("Stubborn"), SCM_START_PENDING);

    EXPECT_EQ(Scm_Stop("Stubborn", 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(state("Stubborn"), SCM_STOP_PENDING);
    EXPECT_EQ(Scm_Stop("Stubborn", 100), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    kill(pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return processGone(pid); }));
    EXPECT_EQ(state("Stubborn"), SCM_STOPPED);
}

TEST_F(ScmTest, StartFailuresNameTheService)
{
    ScmConfig missing = service("NoProgram");
    missing.program = root.file("no-such-program");
    ScmConfig off = service("Off");
    off.startType = SCM_START_DISABLED;
    ASSERT_EQ(Scm_Create(missing, nullptr), 1);
    ASSERT_EQ(Scm_Create(off, nullptr), 1);
    ASSERT_EQ(Scm_Create(service("NeedsOff", {"off"}), nullptr), 1);
    ASSERT_EQ(Scm_Create(service("NeedsGhost", {"Ghost"}), nullptr), 1);

    struct Case {
        const char* name;
        int err;
        const char* failed;
    } cases[] = {
        {"noprogram", ENOENT, "noprogram"}, {"Off", EPERM, "Off"},          {"NeedsOff", EPERM, "off"},
        {"NeedsGhost", ENOENT, "Ghost"},    {"Nothing", ENOENT, "Nothing"},
    };
    for (const Case& k : cases) {
        std::string failed;
        EXPECT_EQ(Scm_Start(k.name, &failed), -1) << k.name;
        EXPECT_EQ(errno, k.err) << k.name;
        EXPECT_EQ(failed, k.failed) << k.name;
    }
    EXPECT_EQ(state("NoProgram"), SCM_STOPPED);
    EXPECT_FALSE(FileExists(root.file("child.log")));
}

TEST_F(ScmTest, DeletingAnActiveServiceMarksItUntilItStops)
{
    ASSERT_EQ(Scm_Create(service("Busy"), "pw"), 1);
    ASSERT_EQ(Scm_Start("Busy", nullptr), 1);
    ScmStatus st;
    ASSERT_EQ(Scm_WaitStatus("Busy", &st, 10000), 1);
    pid_t pid = st.pid;

    EXPECT_EQ(Scm_Delete("busy"), 2);
    EXPECT_EQ(Scm_Delete("Busy"), 2);
    ScmConfig q;
    ASSERT_EQ(Scm_QueryConfig("Busy", &q), 1);
    EXPECT_TRUE(q.deletePending);
    EXPECT_EQ(Scm_Start("Busy", nullptr), -1);
    EXPECT_EQ(errno, EIDRM);
    EXPECT_EQ(Scm_ChangeConfig("Busy", ScmChange{}), -1);
    EXPECT_EQ(errno, EIDRM);
    EXPECT_EQ(Scm_Create(service("BUSY"), nullptr), -1);
    EXPECT_EQ(errno, EEXIST);

    EXPECT_EQ(Scm_Stop("Busy"), 1);
    EXPECT_EQ(Scm_Exists("Busy", nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
    ASSERT_TRUE(FileExists(root.file("services.d")));
    EXPECT_EQ(FilesIn(root.file("services.d")), std::vector<std::string>{});

    // A marked service whose process died without reporting goes as well.
    ASSERT_EQ(Scm_Create(service("Crash"), nullptr), 1);
    ASSERT_EQ(Scm_Start("Crash", nullptr), 1);
    ASSERT_EQ(Scm_WaitStatus("Crash", &st, 10000), 1);
    EXPECT_EQ(Scm_Delete("Crash"), 2);
    kill(st.pid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return processGone(st.pid); }));
    EXPECT_EQ(Scm_Exists("Crash", nullptr), 0);
}

TEST_F(ScmTest, StatusReportsAndTheDispatcherOutsideTheManager)
{
    ASSERT_EQ(Scm_Create(service("Self"), nullptr), 1);
    ASSERT_EQ(Scm_ReportStatus("self", SCM_RUNNING), 0);
    ScmStatus st;
    ASSERT_EQ(Scm_QueryStatus("Self", &st), 1);
    EXPECT_EQ(st.state, SCM_RUNNING);
    EXPECT_EQ(st.pid, getpid());
    ASSERT_EQ(Scm_ReportStatus("Self", SCM_STOPPED), 0);
    EXPECT_EQ(state("Self"), SCM_STOPPED);
    EXPECT_EQ(Scm_ReportStatus("Ghost", SCM_RUNNING), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Scm_ReportStatus("Self", 9), -1);
    EXPECT_EQ(errno, EINVAL);

    unsetenv("QLM_SERVICE");
    EXPECT_EQ(Scm_RunningAsService(nullptr), 0);
    EXPECT_EQ(Scm_ReportStatus(nullptr, SCM_RUNNING), -1);
    EXPECT_EQ(Scm_ServiceDispatcher([](int, char**) {}, [](int) {}), -1);
    EXPECT_EQ(errno, ENOTSUP);

    // The program started by hand, without a console: its dispatcher fails.
    Outcome r = run({child});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("can't run as a service"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(root.file("child.log")));
}

TEST_F(ScmTest, ConcurrentCreatesOfOneNameMakeOneService)
{
    const char* spellings[] = {"Race", "RACE", "race", "rAcE", "RaCe", "raCE"};
    for (const char* s : spellings) {
        if (fork() == 0) {
            ScmConfig c;
            c.name = s;
            c.program = "/bin/true";
            _exit(Scm_Create(c, nullptr) == 1 ? 0 : errno == EEXIST ? 1 : 2);
        }
    }
    int created = 0, existed = 0;
    for (size_t i = 0; i < std::size(spellings); i++) {
        int status = 0;
        wait(&status);
        ASSERT_TRUE(WIFEXITED(status));
        created += WEXITSTATUS(status) == 0;
        existed += WEXITSTATUS(status) == 1;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(existed, 5);
    std::vector<std::string> names;
    ASSERT_EQ(Scm_List(&names), 0);
    EXPECT_EQ(names.size(), 1u);
}

TEST_F(ScmTest, ToolCommandsEndToEnd)
{
    const std::string secret = "Tool-Secret-77";
    WriteFile(root.file("pw.txt"), secret + "\n");
    std::vector<Outcome> runs;
    auto sc = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool);
        runs.push_back(run(args));
        return runs.back();
    };

    EXPECT_EQ(sc({"create", "Base", child}).status, 0);
    Outcome r = sc({"create", "Client", child, "--display", "Client service", "--depend", "base", "--account", ".\\qlm",
                    "--password-file", root.file("pw.txt"), "--start", "auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(root.file("services.d/Client/password")), secret);

    r = sc({"query", "client"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Name: Client\nDisplayName: Client service\nProgram: " + child +
                         "\nStartType: auto\nAccount: .\\qlm\nDependency: base\nState: stopped\n");

    r = sc({"start", "CLIENT"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(state("Base"), SCM_RUNNING);
    EXPECT_EQ(state("Client"), SCM_RUNNING);
    r = sc({"list"});
    EXPECT_EQ(r.out, "Base\trunning\nClient\trunning\n");
    r = sc({"query", "Client"});
    EXPECT_NE(r.out.find("State: running\nPid: " + std::to_string(pidOf("Client")) + "\n"), std::string::npos);

    r = sc({"stop", "Base"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("depend on it are active: Client"), std::string::npos) << r.err;
    pid_t client = pidOf("Client"), base = pidOf("Base");
    EXPECT_EQ(sc({"stop", "Client"}).status, 0);
    EXPECT_EQ(sc({"stop", "base"}).status, 0);
    EXPECT_TRUE(waitFor([&] { return processGone(client) && processGone(base); }));
    EXPECT_EQ(sc({"stop", "base"}).status, 0);

    r = sc({"create", "client", child});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists"), std::string::npos);
    EXPECT_EQ(sc({"delete", "Client"}).status, 0);
    EXPECT_EQ(sc({"delete", "Base"}).status, 0);
    r = sc({"query", "Client"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlmsc: can't query Client: no such service\n");
    EXPECT_EQ(sc({"list"}).out, "");

    EXPECT_EQ(sc({"start"}).status, 2);
    EXPECT_EQ(sc({"create", "X", child, "--start", "sometimes"}).status, 2);
    EXPECT_EQ(sc({"create", "X", child, "--password-file", root.file("missing")}).status, 1);
    EXPECT_EQ(Scm_Exists("X", nullptr), 0);
    EXPECT_EQ(sc({"frobnicate", "X"}).status, 2);

    for (const Outcome& each : runs) {
        EXPECT_EQ(each.out.find(secret), std::string::npos);
        EXPECT_EQ(each.err.find(secret), std::string::npos);
    }
}

} // namespace
