#include "Listener.h"
#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE();

// A scripted run of the listener loop: bind results, accept results, and
// the pauses the loop asks for.
struct Script {
    std::vector<int> bindResults;     // consumed in order; then success
    std::vector<int> acceptResults;   // consumed in order (-n: fails with errno n); then the loop stops
    std::vector<std::string> events;  // "bind", "bind-fail", "accept-fail", "unbind", "sleep N"
    std::atomic<bool> stop{false};
    size_t binds = 0, accepts = 0;
};

Script* script = nullptr;

void recordSleep(int seconds)
{
    script->events.push_back("sleep " + std::to_string(seconds));
    if (script->events.size() > 400)
        script->stop = true;
}

int scriptedBind(const char*, int, int* listener)
{
    int r = script->binds < script->bindResults.size() ? script->bindResults[script->binds] : 0;
    script->binds++;
    script->events.push_back(r == 0 ? "bind" : "bind-fail");
    *listener = r == 0 ? 1000 : -1;   // a descriptor number Sock_Unbind may close harmlessly
    return r;
}

int scriptedAccept(int*, char* peer, BufIo** handle)
{
    if (script->accepts >= script->acceptResults.size()) {
        script->stop = true;
        script->events.push_back("accept-fail");
        return -1;
    }
    int r = script->acceptResults[script->accepts++];
    if (r != 0) {
        script->events.push_back("accept-fail");
        errno = r < -1 ? -r : EIO;
        return -1;
    }
    // An accepted connection that the policy refuses: it is closed at once.
    script->events.push_back("accept");
    std::snprintf(peer, 64, "%s", "192.0.2.1");
    *handle = nullptr;
    return 0;
}

int refuseAll(const char*)
{
    return 0;
}

int noSession(BufIo**, const char*)
{
    return 0;
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        ASSERT_EQ(Log_Init(1), 0);
        script = &s;
        Listener_SetHooks(recordSleep, scriptedBind, scriptedAccept);
        info.portSetting = nullptr;
        info.serviceName = nullptr;
        info.defaultPort = 1;
        info.bindFailure = "Can't listen for connections: will try again later";
        info.receiverName = "Test Receiver";
        info.threadFailure = "Can't create receiver";
        info.session = noSession;
        info.policy = refuseAll;
        info.stop = &s.stop;
        testing::internal::CaptureStderr();   // the logged failures
    }
    void TearDown() override
    {
        testing::internal::GetCapturedStderr();
        Listener_SetHooks(nullptr, nullptr, nullptr);
        script = nullptr;
    }
    std::vector<std::string> sleeps() const
    {
        std::vector<std::string> out;
        for (const std::string& e : s.events)
            if (e.rfind("sleep ", 0) == 0)
                out.push_back(e);
        return out;
    }
    Script s;
    ListenerSpec info{};
};

} // namespace

TEST_F(ListenerTest, BindBackOffDoublesToAtMost7200Seconds)
{
    s.bindResults.assign(14, -1);
    s.acceptResults = {};
    Listener_Run(&info);
    std::vector<std::string> expected;
    for (int pause : {5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 7200, 7200, 7200})
        expected.push_back("sleep " + std::to_string(pause));
    std::vector<std::string> got = sleeps();
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.binds, 15u);   // 14 failures, then bound
}

TEST_F(ListenerTest, FiveFailedAcceptsInARowRebindAfterFiveSeconds)
{
    // Four failures, an accepted connection, four failures: still bound.
    // Then a fifth failure in a row: unbind, pause 5 s, bind again.
    s.acceptResults = {-1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0};
    Listener_Run(&info);
    std::vector<std::string> expected = {
        "bind", "accept-fail", "accept-fail", "accept-fail", "accept-fail", "accept",
        "accept-fail", "accept-fail", "accept-fail", "accept-fail", "accept-fail", "sleep 5",
        "bind", "accept", "accept-fail"};
    EXPECT_EQ(s.events, expected);
}

TEST_F(ListenerTest, BackOffStartsAgainAfterARebind)
{
    s.bindResults = {-1, -1, 0, -1, 0};
    s.acceptResults = {-1, -1, -1, -1, -1};
    Listener_Run(&info);
    std::vector<std::string> expected = {"sleep 5", "sleep 10", "sleep 5", "sleep 5"};
    std::vector<std::string> got = sleeps();
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
}

// How often the "Errors" log of the shared workspace holds problem.
static size_t ErrorsWithProblem(const std::string& problem)
{
    std::filesystem::path dir = SharedRoot()->workspace() + "/Logs/Errors";
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        for (size_t at = all.find(problem); at != std::string::npos; at = all.find(problem, at + 1))
            n++;
    }
    return n;
}

TEST_F(ListenerTest, OutOfDescriptorsKeepsTheListenerAndIsReportedOnce)
{
    // Waiting for descriptors is no accept failure: the listener stays
    // bound however long it lasts.  A failed accept frees the descriptor
    // kept in reserve for the next try at once (that client is then told
    // to come back); the one after it, without the reserve, pauses a
    // second while sessions give descriptors back.
    s.acceptResults = {-EMFILE, -EMFILE, -EMFILE, -EMFILE, -EMFILE, -ENFILE, -EMFILE, 0, -1};
    size_t before = ErrorsWithProblem("No file descriptors left");
    Listener_Run(&info);
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "bind"), 1);
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "sleep 1"), 3);
    EXPECT_EQ(ErrorsWithProblem("No file descriptors left") - before, 1u);
}
