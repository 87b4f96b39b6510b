#include "FreePort.h"
#include "Listener.h"
#include "SharedWorkspace.h"
#include "WaitUntil.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE();

// A scripted run of the listener loop: bind results, accept results, and
// the pauses the loop asks for.
struct Script {
    std::vector<int> bindResults;    // consumed in order; then success
    std::vector<int> acceptResults;  // consumed in order (-n: fails with errno n); then the loop stops
    std::vector<std::string> events; // "bind", "bind-fail", "accept-fail", "unbind", "sleep N"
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
    *listener = r == 0 ? 1000 : -1; // a descriptor number Sock_Unbind may close harmlessly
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
        testing::internal::CaptureStderr(); // the logged failures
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
    EXPECT_EQ(s.binds, 15u); // 14 failures, then bound
}

TEST_F(ListenerTest, FiveFailedAcceptsInARowRebindAfterFiveSeconds)
{
    // Four failures, an accepted connection, four failures: still bound.
    // Then a fifth failure in a row: unbind, pause 5 s, bind again.
    s.acceptResults = {-1, -1, -1, -1, 0, -1, -1, -1, -1, -1, 0};
    Listener_Run(&info);
    std::vector<std::string> expected = {"bind",        "accept-fail", "accept-fail", "accept-fail", "accept-fail",
                                         "accept",      "accept-fail", "accept-fail", "accept-fail", "accept-fail",
                                         "accept-fail", "sleep 5",     "bind",        "accept",      "accept-fail"};
    EXPECT_EQ(s.events, expected);
}

TEST_F(ListenerTest, FiveFailedAcceptsInARowRebindWhereThreadsServeWhatTheyAccept)
{
    info.servesWhereAccepted = true;
    s.acceptResults = {-1, -1, -1, -1, -1};
    Listener_Run(&info);
    std::vector<std::string> expected = {"bind",        "accept-fail", "accept-fail", "accept-fail", "accept-fail",
                                         "accept-fail", "sleep 5",     "bind",        "accept-fail"};
    std::vector<std::string> got = s.events;
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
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

// A pause between binds that lasts until the test lets it end.
std::mutex pauseLock;
std::condition_variable pauseEnded;
bool pauseOver = false;

void heldPause(int)
{
    std::unique_lock<std::mutex> guard(pauseLock);
    pauseEnded.wait(guard, [] { return pauseOver; });
    script->stop = true;
}

TEST_F(ListenerTest, AFirstBindIsAwaitedWhetherItBindsOrFails)
{
    // As in a new process, whatever listeners ran before in this program.
    Listener_ForgetFirstBinds();
    // Nothing has tried to bind: a wait runs out after its time.
    EXPECT_FALSE(Listener_WaitFirstBinds(1, 0));
    // A listener whose bind fails, held in its pause: its attempt counts,
    // though it has not bound.
    s.bindResults = {-1};
    Listener_SetHooks(heldPause, scriptedBind, scriptedAccept);
    std::thread failing([this] { Listener_Run(&info); });
    EXPECT_TRUE(Listener_WaitFirstBinds(1, 30));
    EXPECT_EQ(s.events, std::vector<std::string>{"bind-fail"});
    EXPECT_FALSE(Listener_WaitFirstBinds(2, 0));
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        pauseOver = true;
    }
    pauseEnded.notify_all();
    failing.join();
    // Its later binds are no first ones; a second listener that binds is.
    EXPECT_FALSE(Listener_WaitFirstBinds(2, 0));
    Script second;
    script = &second;
    info.stop = &second.stop;
    Listener_Run(&info);
    EXPECT_EQ(second.events, (std::vector<std::string>{"bind", "accept-fail"}));
    EXPECT_TRUE(Listener_WaitFirstBinds(2, 0));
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

namespace {

// Sessions of a real listener on loopback: each records its thread and what
// it found of the error stack, greets, may hold until released, and leaves
// a context and a message behind.
struct Sessions {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    int running = 0;
    std::vector<long> threads;
    std::vector<int> messages;
    std::vector<std::string> leftovers; // the "Leftover" context each found
    std::vector<std::string> modules;   // the "Module" context each found
    std::vector<int> descriptors;       // the descriptor each was served on
};

Sessions* sessions = nullptr;

struct Contexts {
    std::string leftover;
    std::string module;
};

int readContext(void* out, const char* name, const char* value)
{
    auto* c = static_cast<Contexts*>(out);
    if (std::string(name) == "Leftover")
        c->leftover = value;
    if (std::string(name) == "Module")
        c->module = value;
    return 0;
}

int recordingSession(BufIo** connection, const char*)
{
    Contexts found;
    ErrMsg_Write(readContext, &found);
    {
        std::unique_lock<std::mutex> guard(sessions->lock);
        sessions->threads.push_back(static_cast<long>(syscall(SYS_gettid)));
        sessions->messages.push_back(ErrMsg_Count());
        sessions->leftovers.push_back(found.leftover);
        sessions->modules.push_back(found.module);
        sessions->descriptors.push_back(Sock_Descriptor(connection));
        sessions->running++;
        sessions->changed.notify_all();
    }
    BufIo_WriteLine(connection, "hello");
    BufIo_Flush(connection);
    {
        std::unique_lock<std::mutex> guard(sessions->lock);
        sessions->changed.wait(guard, [] { return !sessions->hold; });
        sessions->running--;
    }
    ErrMsg_PostContext("Leftover", "from the session before");
    ErrMsg_PostMessage("Left on the stack");
    return 0;
}

void busyLine(BufIo** connection)
{
    BufIo_WriteLine(connection, "busy");
}

// Connects a socket made beforehand (closed when the connection is
// refused) to the loopback port, from the loopback address from (null: the
// system's choice); the socket, or -1 when refused.
int connectSocket(int c, int port, const char* from = nullptr)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != nullptr) {
        inet_pton(AF_INET, from, &a.sin_addr);
        if (bind(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            return -1;
        }
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// A loopback connection to the port; -1 when refused.
int connectTo(int port, const char* from = nullptr)
{
    return connectSocket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), port, from);
}

// Sends what to say (if anything) on a connection and reads everything up
// to the server's close (at most 20 s of silence), then closes it:
// "hello\r\n" for a served connection, "" for one closed without a word.
std::string talk(int c, const char* say = nullptr)
{
    std::string all;
    if (say != nullptr)
        send(c, say, std::strlen(say), MSG_NOSIGNAL);
    pollfd p{c, POLLIN, 0};
    char buffer[256];
    ssize_t n = 0;
    while (poll(&p, 1, 20000) == 1 && (n = recv(c, buffer, sizeof buffer, 0)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    if (n > 0)
        all += "(no close)";
    close(c);
    return all;
}

// Connects to the port and talks (talk); "refused" when the connection is.
std::string exchange(int port, const char* say = nullptr, const char* from = nullptr)
{
    int c = connectTo(port, from);
    return c < 0 ? "refused" : talk(c, say);
}

class ListenerPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        ASSERT_EQ(Log_Init(1), 0);
        Sock_Init(nullptr);
        sessions = &log;
        port = freePort();
        info.defaultPort = port;
        info.bindFailure = "Can't listen for connections: will try again later";
        info.receiverName = "Test Receiver";
        info.threadFailure = "Can't create receiver";
        info.session = recordingSession;
        info.policy = allowAll;
        info.busy = busyLine;
        info.stop = &stop;
    }
    void TearDown() override
    {
        release();
        if (listener.joinable()) {
            stop = true;
            exchange(port, "x"); // wakes the accept, wherever the client speaks first
            listener.join();
        }
        Listener_SetPoolLimits(nullptr);
        Listener_SetHooks(nullptr, nullptr, nullptr);
        sessions = nullptr;
    }
    static int allowAll(const char*) { return 1; }
    void start(const PoolLimits& limits)
    {
        Listener_SetPoolLimits(&limits);
        listener = std::thread([this] {
            ErrMsg_InitThread();
            Listener_Run(&info);
            ErrMsg_ExitThread();
        });
        // Connections are made only once the port takes them: bound,
        // listening and, where the client speaks first, set so.  A bind is
        // one step, given a minute.
        ASSERT_TRUE(WaitUntil([this] { return info.listening.load() >= 1; }, std::chrono::minutes(1)));
        ASSERT_NE(info.pool.load(), nullptr);
    }
    // What the listener's pool and sessions have done so far: a wait goes
    // on while it changes.
    std::tuple<int, int, long, long, int, size_t> progress()
    {
        PoolCounts c{};
        Pool_Counts(info.pool.load(), &c);
        std::lock_guard<std::mutex> guard(log.lock);
        return {c.threads, c.idle, c.created, c.tasks, log.running, log.threads.size()};
    }
    // Waits until wanted holds, for as long as the pool or the sessions
    // make a step at least every 20 s.
    template <typename Wanted> bool meanwhile(Wanted wanted)
    {
        return WaitWhileProgressing(
            wanted, [this] { return progress(); }, std::chrono::seconds(20));
    }
    // Waits until every thread of the listener's pool is idle.
    bool allIdle()
    {
        return meanwhile([this] {
            PoolCounts c{};
            Pool_Counts(info.pool.load(), &c);
            return c.idle == c.threads;
        });
    }
    // Waits until n sessions run at once.
    bool runningAtOnce(int n)
    {
        return meanwhile([this, n] {
            std::lock_guard<std::mutex> guard(log.lock);
            return log.running == n;
        });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(log.lock);
        log.hold = false;
        log.changed.notify_all();
    }
    // n clients served at once (each session held until all run), then gone.
    void crowd(int n)
    {
        log.hold = true;
        std::vector<std::thread> clients;
        for (int i = 0; i < n; i++)
            clients.emplace_back([&] { exchange(port); });
        EXPECT_TRUE(runningAtOnce(n));
        release();
        for (std::thread& t : clients)
            t.join();
    }
    // Waits until the pool's counts meet wanted; the last seen.
    template <typename Wanted> PoolCounts poolUntil(Wanted wanted)
    {
        PoolCounts c{};
        meanwhile([&] {
            Pool_Counts(info.pool.load(), &c);
            return wanted(c);
        });
        return c;
    }
    Sessions log;
    ListenerSpec info{};
    std::atomic<bool> stop{false};
    std::thread listener;
    int port = 0;
};

} // namespace

TEST_F(ListenerPoolTest, ConnectionsReuseAWaitingThreadEachAsOnANewThread)
{
    start(PoolLimits{4, 4, 60000});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(exchange(port), "hello\r\n") << i;
        ASSERT_TRUE(allIdle()) << i;
    }
    PoolCounts c{};
    Pool_Counts(info.pool.load(), &c);
    EXPECT_EQ(c.created, 1); // three connections, one thread started
    std::lock_guard<std::mutex> guard(log.lock);
    ASSERT_EQ(log.threads.size(), 3u);
    EXPECT_EQ(log.threads[1], log.threads[0]);
    EXPECT_EQ(log.threads[2], log.threads[0]);
    // The stack was empty and only the receiver's contexts were there,
    // although each session left a context and a message behind.
    EXPECT_EQ(log.messages, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(log.leftovers, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(log.modules, (std::vector<std::string>(3, "Test Receiver")));
}

TEST_F(ListenerPoolTest, AConnectionBeyondThePoolsBoundIsTurnedAwayAtOnce)
{
    log.hold = true;
    start(PoolLimits{1, 1, 60000});
    std::string first;
    std::thread holder([&] { first = exchange(port); });
    ASSERT_TRUE(runningAtOnce(1));
    // The one thread is busy: the next client hears so and is closed.
    EXPECT_EQ(exchange(port), "busy\r\n");
    release();
    holder.join();
    EXPECT_EQ(first, "hello\r\n");
    ASSERT_TRUE(allIdle());
    EXPECT_EQ(exchange(port), "hello\r\n"); // served again once it is free
}

// A listener whose threads serve what they accept: a connection that
// arrives while others are being served is accepted and served beside
// them, each session as on a thread of its own.
TEST_F(ListenerPoolTest, ServedWhereAcceptedSessionsRunSideBySideEachAsOnANewThread)
{
    info.servesWhereAccepted = true;
    log.hold = true;
    start(PoolLimits{8, 8, 60000});
    std::vector<std::string> got(3);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < got.size(); i++)
        clients.emplace_back([&, i] { got[i] = exchange(port); });
    EXPECT_TRUE(runningAtOnce(3));
    release();
    for (std::thread& t : clients)
        t.join();
    for (int i = 0; i < 2; i++)
        got.push_back(exchange(port));
    EXPECT_EQ(got, std::vector<std::string>(5, "hello\r\n"));
    std::lock_guard<std::mutex> guard(log.lock);
    EXPECT_EQ(log.messages, std::vector<int>(5, 0));
    EXPECT_EQ(log.leftovers, std::vector<std::string>(5, ""));
    EXPECT_EQ(log.modules, std::vector<std::string>(5, "Test Receiver"));
}

// After a crowd, the threads left waiting for connections end once idle
// (here 200 ms), down to the one that waits for the next connection.
TEST_F(ListenerPoolTest, ServedWhereAcceptedTheCrowdsThreadsEndWhenIdle)
{
    info.servesWhereAccepted = true;
    start(PoolLimits{8, 8, 200});
    crowd(4);
    PoolCounts c = poolUntil([](const PoolCounts& now) { return now.threads == 1; });
    EXPECT_EQ(c.threads, 1);
    EXPECT_GE(c.created, 4);
    EXPECT_EQ(exchange(port), "hello\r\n"); // and it serves
}

// At the pool's bound a connection waits to be accepted until a session
// ends; it is then served, not lost.
TEST_F(ListenerPoolTest, ServedWhereAcceptedAConnectionBeyondTheBoundWaitsItsTurn)
{
    info.servesWhereAccepted = true;
    log.hold = true;
    start(PoolLimits{1, 1, 60000});
    std::string first;
    std::thread holder([&] { first = exchange(port); });
    ASSERT_TRUE(runningAtOnce(1));
    std::string second;
    std::thread waiter([&] { second = exchange(port); });
    release();
    holder.join();
    waiter.join();
    EXPECT_EQ(first, "hello\r\n");
    EXPECT_EQ(second, "hello\r\n");
}

// After a crowd, one thread goes back to waiting in accept; the others go
// back to the pool, whose idle threads the one that takes the next
// connection wakes.
TEST_F(ListenerPoolTest, ServedWhereAcceptedOneThreadWaitsInAcceptAfterACrowd)
{
    info.servesWhereAccepted = true;
    start(PoolLimits{16, 16, 60000});
    crowd(6);
    // The pool counts a thread in accept as busy, an idle one as idle.
    PoolCounts c = poolUntil([](const PoolCounts& now) { return now.threads - now.idle == 1; });
    EXPECT_EQ(c.threads - c.idle, 1) << c.threads << " threads, " << c.idle << " idle";
    EXPECT_GE(c.threads, 7);
    // A crowd again: served by the threads kept, each as on a new thread.
    std::vector<std::string> got(4);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < got.size(); i++)
        clients.emplace_back([&, i] { got[i] = exchange(port); });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(got, std::vector<std::string>(4, "hello\r\n"));
    std::lock_guard<std::mutex> guard(log.lock);
    EXPECT_EQ(log.leftovers, std::vector<std::string>(10, ""));
}

namespace {

// The state ("01" established, "03" handshake answered, not yet taken by
// the listening socket) of the listening side of a loopback connection, as
// /proc/net/tcp shows it; "" when it shows none.
std::string listeningSideState(int serverPort, int clientPort)
{
    char local[32];
    char remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state;
        fields >> slot >> from >> to >> state;
        if (from == local && to == remote)
            return state;
    }
    return "";
}

int localPort(int socket)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(socket, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

} // namespace

// A listener whose client speaks first takes a connection only once its
// first bytes are there (the system keeps a silent one for a second before
// it hands it over all the same); without the setting, at once.
TEST_F(ListenerPoolTest, AConnectionIsTakenOnceItsClientSpeaksWhereTheClientSpeaksFirst)
{
    info.servesWhereAccepted = true;
    info.clientSpeaksFirst = true;
    start(PoolLimits{8, 8, 60000});
    // The system hands a silent connection over after a second: a look
    // made later than that tells nothing, and is made again.
    bool seen = false;
    for (int round = 0; round < 20 && !seen; round++) {
        auto connected = std::chrono::steady_clock::now();
        int c = connectTo(port);
        ASSERT_GE(c, 0);
        std::string state = listeningSideState(port, localPort(c));
        size_t sessionsSoFar;
        {
            std::lock_guard<std::mutex> guard(log.lock);
            sessionsSoFar = log.threads.size();
        }
        if (std::chrono::steady_clock::now() - connected < std::chrono::milliseconds(800)) {
            EXPECT_EQ(state, "03");
            EXPECT_EQ(sessionsSoFar, static_cast<size_t>(round));
            seen = true;
        }
        ASSERT_EQ(send(c, "x", 1, MSG_NOSIGNAL), 1);
        pollfd p{c, POLLIN, 0};
        char buffer[16] = "";
        ASSERT_EQ(poll(&p, 1, 20000), 1);
        EXPECT_EQ(recv(c, buffer, sizeof buffer - 1, 0), 7);
        EXPECT_STREQ(buffer, "hello\r\n");
        close(c);
    }
    EXPECT_TRUE(seen);
    // One that never speaks is served all the same.
    EXPECT_EQ(exchange(port), "hello\r\n");
}

TEST_F(ListenerPoolTest, AConnectionIsTakenAtOnceWhereTheServerSpeaksFirst)
{
    info.servesWhereAccepted = true;
    start(PoolLimits{8, 8, 60000});
    int c = connectTo(port);
    ASSERT_GE(c, 0);
    pollfd p{c, POLLIN, 0};
    char buffer[16] = "";
    ASSERT_EQ(poll(&p, 1, 20000), 1); // greeted without a word from the client
    EXPECT_EQ(recv(c, buffer, sizeof buffer - 1, 0), 7);
    EXPECT_STREQ(buffer, "hello\r\n");
    close(c);
}

namespace {

std::vector<int> statesAtAccept; // Listener_PortState of the port, at each accept
int acceptedPort = 0;

int acceptNotingState(int* listener, char* peer, BufIo** handle)
{
    statesAtAccept.push_back(Listener_PortState(acceptedPort));
    return scriptedAccept(listener, peer, handle);
}

// The pause after a failed bind, held until the test ends it; the loop
// then binds again.
void pauseUntilOver(int)
{
    std::unique_lock<std::mutex> guard(pauseLock);
    pauseEnded.wait(guard, [] { return pauseOver; });
}

// What the policy of the next connections answers: 1 allowed, 0 refused,
// -1 a setting that could not be read (posted).
std::atomic<int> verdict{1};

int policyVerdict(const char*)
{
    int v = verdict.load();
    if (v < 0)
        ErrMsg_PostMessage("Can't read the policy's settings");
    return v;
}

size_t sessionsServed()
{
    std::lock_guard<std::mutex> guard(sessions->lock);
    return sessions->threads.size();
}

} // namespace

TEST_F(ListenerTest, APortIsClaimedWhileTheLoopRunsAndBoundOnlyWhileListening)
{
    // As in a new process, whatever listeners and pauses ran before.
    Listener_ForgetFirstBinds();
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        pauseOver = false;
    }
    statesAtAccept.clear();
    acceptedPort = info.defaultPort = 47123;
    EXPECT_EQ(Listener_PortState(47123), LISTENER_PORT_NONE);
    // The first bind fails (another program holds the port) and the loop
    // waits in its pause: the port is wanted, not listened on.
    s.bindResults = {-1};
    s.acceptResults = {0};
    Listener_SetHooks(pauseUntilOver, scriptedBind, acceptNotingState);
    std::thread loop([this] { Listener_Run(&info); });
    ASSERT_TRUE(Listener_WaitFirstBinds(1, 30));
    EXPECT_EQ(Listener_PortState(47123), LISTENER_PORT_TRYING);
    EXPECT_EQ(Listener_PortState(47124), LISTENER_PORT_NONE);
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        pauseOver = true;
    }
    pauseEnded.notify_all();
    loop.join();
    // Bound for its accepts; nothing once the loop has ended.
    EXPECT_EQ(statesAtAccept, (std::vector<int>{LISTENER_PORT_BOUND, LISTENER_PORT_BOUND}));
    EXPECT_EQ(Listener_PortState(47123), LISTENER_PORT_NONE);
}

TEST(ListenerPorts, ASettingNamesAPortByNumberOrServiceName)
{
    ErrMsg_InitThread();
    ASSERT_EQ(Log_Init(1), 0);
    WriteFile(SharedRoot()->file("services"), "qlm-pop 2110/tcp\nqlm-datagram 2111/udp\n");
    const struct {
        const char* value; // null: no setting
        int parsed;        // Listener_ParsePort: 1 a port, 0 none
        const char* service;
        int port;
    } cases[] = {
        {nullptr, 0, "pop3", 110},
        {"2525", 1, nullptr, 2525},
        {"65535 ", 1, nullptr, 65535},
        {"qlm-pop", 1, nullptr, 2110},
        // Not ports: the setting counts as absent...
        {"notaport", 0, "pop3", 110},
        {"qlm-datagram", 0, "pop3", 110},
        {"0", 0, "pop3", 110},
        {"-25", 0, "pop3", 110},
        {"70000", 0, "pop3", 110},
        {"", 0, "pop3", 110},
        // ...unless it begins with a port, as read before settings were
        // checked.
        {"2525x", 0, nullptr, 2525},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(none)");
        WriteFile(SharedRoot()->workspace() + "/" CONFIG_FILE,
                  c.value != nullptr ? std::string("Pop3InboundPort: ") + c.value + "\r\n" : "");
        if (c.value != nullptr) {
            int port = -1;
            EXPECT_EQ(Listener_ParsePort(c.value, &port), c.parsed);
            if (c.parsed == 1) {
                EXPECT_EQ(port, c.port);
            }
        }
        const char* service = "unset";
        int port = -1;
        Listener_ChoosePort("Pop3InboundPort", "pop3", 110, &service, &port);
        EXPECT_STREQ(service, c.service);
        EXPECT_EQ(port, c.port);
    }
    std::remove(SharedRoot()->file("services").c_str());
    std::remove((SharedRoot()->workspace() + "/" CONFIG_FILE).c_str());
}

// A peer the policy refuses, or whose verdict could not be made, is closed
// without a word and no session runs for it; an allowed one is served.
TEST_F(ListenerPoolTest, APeerThePolicyDoesNotAllowIsClosedUnserved)
{
    info.policy = policyVerdict;
    start(PoolLimits{4, 4, 60000});
    struct Row {
        int verdict;
        const char* heard;
    } rows[] = {{0, ""}, {-1, ""}, {1, "hello\r\n"}, {0, ""}};
    size_t served = 0;
    for (const Row& row : rows) {
        verdict = row.verdict;
        EXPECT_EQ(exchange(port), row.heard) << row.verdict;
        served += row.verdict == 1 ? 1 : 0;
        EXPECT_EQ(sessionsServed(), served) << row.verdict;
    }
}

// With "DisableRemoteInboundConnections" set, a listener of the default
// policy serves only the host's own addresses: 127.0.0.2, on the loopback
// network but none of them, gets no service; 127.0.0.1 does.
TEST_F(ListenerPoolTest, WithRemoteConnectionsDisabledOnlyTheHostsOwnAddressesAreServed)
{
    std::string settings = SharedRoot()->workspace() + "/" CONFIG_FILE;
    WriteFile(settings, "DisableRemoteInboundConnections: 1\r\n");
    info.policy = nullptr; // Inbound_IsAllowed
    Inbound_Forget();      // read from the first connection on
    start(PoolLimits{4, 4, 60000});
    EXPECT_EQ(exchange(port, nullptr, "127.0.0.2"), "");
    EXPECT_EQ(sessionsServed(), 0u);
    EXPECT_EQ(exchange(port, nullptr, "127.0.0.1"), "hello\r\n");
    EXPECT_EQ(sessionsServed(), 1u);
    std::filesystem::remove(settings);
}

namespace {

// Takes every free descriptor below the one given, so that the next one
// the system hands out is it (the lowest free one); false (none taken)
// while some thread holds that one.
bool takeAllBelow(int descriptor, std::vector<int>* taken)
{
    for (int d = open("/dev/null", O_RDONLY | O_CLOEXEC); d >= 0; d = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        taken->push_back(d);
        if (d >= descriptor - 1)
            break;
    }
    if (!taken->empty() && taken->back() == descriptor - 1)
        return true;
    for (int d : *taken)
        close(d);
    taken->clear();
    return false;
}

// Talks on a connection that the listener accepts on the descriptor given:
// every lower one is taken first, and given back after.
std::string exchangeOnDescriptor(int port, int descriptor)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> taken;
    // A session's descriptor is closed just after its client has seen the
    // end, and a thread may hold one a moment: wait for them.
    if (c < 0 || c >= descriptor ||
        !WaitUntil([&] { return takeAllBelow(descriptor, &taken); }, std::chrono::seconds(20))) {
        if (c >= 0)
            close(c);
        return "descriptor " + std::to_string(descriptor) + " not to be had";
    }
    int connected = connectSocket(c, port);
    std::string heard = connected < 0 ? "refused" : talk(connected);
    for (int d : taken)
        close(d);
    return heard;
}

// Accepts once a connection is there.  A thread waiting in accept holds
// the descriptor that was the lowest free one when it began to wait; this
// one takes the lowest free one when the connection has come.
int acceptWhenThere(int* listener, char* peer, BufIo** handle)
{
    pollfd p{*listener, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return Sock_Accept(listener, peer, handle);
}

// The answer to a connection that the listener accepts on the descriptor
// given.  Another thread's descriptor, closed meanwhile, can leave a lower
// one free for the connection: a served one says where it was, and is
// tried again when elsewhere (at most 20 tries).
std::string answerOnDescriptor(int port, int descriptor)
{
    std::string heard;
    for (int round = 0; round < 20; round++) {
        heard = exchangeOnDescriptor(port, descriptor);
        std::lock_guard<std::mutex> guard(sessions->lock);
        if (heard != "hello\r\n" || sessions->descriptors.back() == descriptor)
            break;
    }
    return heard;
}

} // namespace

// Of a limit of 256 descriptors the listener keeps the last 16 for the
// server's own files and connections out: a connection on descriptor 239
// is served, one on 240, the first of the reserve, is told to come back.
TEST_F(ListenerPoolTest, AConnectionIsTurnedAwayFromTheFirstDescriptorOfTheReserveOn)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(saved.rlim_max, 256u);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Listener_SetHooks(nullptr, nullptr, acceptWhenThere);
    start(PoolLimits{4, 4, 60000});
    EXPECT_EQ(answerOnDescriptor(port, 239), "hello\r\n");
    EXPECT_EQ(answerOnDescriptor(port, 240), "busy\r\n");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

namespace {

std::atomic<bool>* stopAtPause = nullptr;

void stopInPause(int)
{
    stopAtPause->store(true);
}

} // namespace

// A listener whose first bind fails says so in the console's words, and
// the report of the first binds holds the line: the listener's module, the
// port it wanted (its service's, from the services database, in the
// host's byte order), the system's reason, and that it keeps trying.
TEST_F(ListenerPoolTest, AFirstBindThatFailsIsToldWithItsPortAndReason)
{
    int wanted = port; // one whose two bytes differ, so that a swapped port would show
    while (htons(static_cast<uint16_t>(wanted)) == wanted)
        wanted = freePort();
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(wanted));
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    std::string services = SharedRoot()->file("services");
    WriteFile(services, ReadFile(services) + "qlm-held\t" + std::to_string(wanted) + "/tcp\n");
    info.serviceName = "qlm-held";
    info.defaultPort = 1; // not the one wanted: the service's port is
    std::string report = SharedRoot()->path() + "/first-binds";
    setenv("QLM_FIRST_BINDS", report.c_str(), 1);
    Listener_ForgetFirstBinds();
    Listener_ReportFirstBinds(1);
    stopAtPause = &stop;
    Listener_SetHooks(stopInPause, nullptr, nullptr);
    std::thread failing([this] {
        ErrMsg_InitThread();
        ErrMsg_PostContext("Module", "SMTP Listener");
        Listener_Run(&info);
        ErrMsg_ExitThread();
    });
    failing.join();
    Listener_SetHooks(nullptr, nullptr, nullptr);
    unsetenv("QLM_FIRST_BINDS");
    close(held);
    EXPECT_EQ(ReadFile(report), "SMTP Listener: can't listen on port " + std::to_string(wanted) +
                                    " (Address already in use); still trying\n");
}
