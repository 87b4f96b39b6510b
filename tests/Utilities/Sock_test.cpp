#include "FreePort.h"
#include "HostParams.h"
#include "PeerNameCount.h"
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// The socket clients the tests drive: "echo" sends a line, answers the
// server's line with "got:" and that line, then closes; "hold" waits for
// the server to close; "two" sends two lines in one write, then waits
// like "hold"; "reset" closes at once with a reset.
const char* const clientScript = R"(import socket, struct, sys
mode, port = sys.argv[1], int(sys.argv[2])
s = socket.create_connection(('127.0.0.1', port), timeout=30)
if mode == 'echo':
    s.sendall(b'hello\r\n')
    data = b''
    while not data.endswith(b'\n'):
        chunk = s.recv(1024)
        if not chunk:
            sys.exit(2)
        data += chunk
    s.sendall(b'got:' + data)
    s.close()
elif mode in ('hold', 'two'):
    if mode == 'two':
        s.sendall(b'one\r\ntwo\r\n')
    while s.recv(1024):
        pass
elif mode == 'reset':
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()
)";

int boundPort(int listener)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

std::string newestText()
{
    const char* t = ErrMsg_Text(0);
    return t != nullptr ? t : "";
}

std::string newestParameter(const char* name)
{
    const char* v = ErrMsg_Parameter(0, name);
    return v != nullptr ? v : "";
}

// A reverse look-up that hangs until released (the one that names the
// loopback peer is PeerNameCount.h's).

std::mutex hangLock;
std::condition_variable hangCond;
bool hangReleased = false;
bool hangEntered = false;

int hangingLookup(uint32_t, std::string* name)
{
    std::unique_lock<std::mutex> lock(hangLock);
    hangEntered = true;
    hangCond.notify_all();
    hangCond.wait(lock, [] { return hangReleased; });
    *name = "late.example";
    return 0;
}

// Forward look-ups that must not happen, or that fail with a chosen code.
int lookupCalls = 0;
int lookupFailure = 0;
std::vector<uint32_t> lookupAnswer;

int countingLookup(const char*, HostLookup* result)
{
    lookupCalls++;
    if (lookupFailure != 0)
        return lookupFailure;
    result->addresses = lookupAnswer;
    return 0;
}

// Hooks outlive the tests: a detached look-up thread may still read them.
const HostParamsHooks hangingHooks{nullptr, nullptr, hangingLookup, nullptr};
const HostParamsHooks countingHooks{nullptr, countingLookup, nullptr, nullptr};

class SockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_InitThread();
        ErrMsg_Clear();
        Sock_Init(nullptr);
        port = freePort();
        WriteFile(root.file("services"), "# test ports\nqlm-test " + std::to_string(port) + "/tcp\n");
        WriteFile(root.file("client.py"), clientScript);
        ASSERT_EQ(Sock_Bind("qlm-test", 1, &listener), 0);
    }

    void TearDown() override
    {
        if (client > 0) {
            kill(client, SIGKILL);
            waitpid(client, nullptr, 0);
        }
        Sock_Unbind(&listener);
        HostParams_SetHooks(nullptr);
    }

    void startClient(const char* mode)
    {
        const char* python = std::getenv("QLM_TEST_PYTHON");
        std::string exe = python != nullptr && python[0] != '\0' ? python : "/usr/bin/python3";
        std::string script = root.file("client.py");
        std::string portText = std::to_string(port);
        char* argv[] = {exe.data(), script.data(), const_cast<char*>(mode), portText.data(), nullptr};
        ASSERT_EQ(posix_spawn(&client, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    }

    // The client's exit status.
    int waitClient()
    {
        int status = 0;
        waitpid(client, &status, 0);
        client = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    // Accepts the next connection, giving up after 20 s.
    int accept(BufIo** handle, char* peer = nullptr)
    {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return -100;
        return Sock_Accept(&listener, peer, handle);
    }

    TempRoot root;
    int port = 0;
    int listener = -1;
    pid_t client = 0;
};

TEST_F(SockTest, LineServerExchangesLinesAndSeesThePeerClose)
{
    HostParams_SetHooks(CountingPeerNameHooks());
    startClient("echo");
    BufIo* h = nullptr;
    char peer[INET_ADDRSTRLEN] = "";
    ASSERT_EQ(accept(&h, peer), 0);
    EXPECT_STREQ(peer, "127.0.0.1");

    char line[BUFIO_LINESIZE];
    ASSERT_EQ(BufIo_ReadLine(&h, line, nullptr), 5);
    EXPECT_STREQ(line, "hello");
    char name[SOCK_NAMESIZE];
    EXPECT_EQ(Sock_PeerName(&h, -1, name), 1);
    EXPECT_STREQ(name, "client.example");
    EXPECT_EQ(Sock_IsConnected(&h), 1);

    ASSERT_EQ(BufIo_WriteLine(&h, "echo hello"), 10);
    ASSERT_EQ(BufIo_Flush(&h), 12);
    ASSERT_GE(BufIo_ReadLine(&h, line, nullptr), 0);
    EXPECT_STREQ(line, "got:echo hello");
    EXPECT_EQ(waitClient(), 0);

    EXPECT_EQ(Sock_IsConnected(&h), 0);
    EXPECT_EQ(BufIo_ReadLine(&h, line, nullptr), -1);
    EXPECT_EQ(newestText(), "Peer has closed network connection");
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(h, nullptr);
}

// What a transmitter asks of an idle connection before it sends on it: has
// the server said anything, or hung up?
TEST_F(SockTest, HasInputSeesHeldBytesWaitingBytesAndThePeersEnd)
{
    startClient("echo");
    BufIo* h = nullptr;
    ASSERT_EQ(accept(&h), 0);
    char line[BUFIO_LINESIZE];
    ASSERT_EQ(BufIo_ReadLine(&h, line, nullptr), 5);
    EXPECT_EQ(Sock_HasInput(&h), 0); // the client waits for our line
    ASSERT_EQ(BufIo_WriteLine(&h, "x"), 1);
    ASSERT_EQ(BufIo_Flush(&h), 3);
    EXPECT_EQ(waitClient(), 0); // it answered and closed
    EXPECT_EQ(Sock_HasInput(&h), 1);
    ASSERT_EQ(BufIo_ReadLine(&h, line, nullptr), 5);
    EXPECT_STREQ(line, "got:x");
    EXPECT_EQ(Sock_HasInput(&h), 1); // the end of the connection
    EXPECT_EQ(Sock_Disconnect(&h), 0);

    // Two lines in one segment: the second is read ahead with the first,
    // and nothing is left on the socket.
    startClient("two");
    ASSERT_EQ(accept(&h), 0);
    ASSERT_EQ(BufIo_ReadLine(&h, line, nullptr), 3);
    EXPECT_STREQ(line, "one");
    EXPECT_EQ(Sock_HasInput(&h), 1);
    ASSERT_EQ(BufIo_ReadLine(&h, line, nullptr), 3);
    EXPECT_STREQ(line, "two");
    EXPECT_EQ(Sock_HasInput(&h), 0);
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(waitClient(), 0);

    EXPECT_EQ(Sock_HasInput(&h), 0); // no connection
}

TEST_F(SockTest, ReadTimesOut)
{
    startClient("hold");
    BufIo* h = nullptr;
    ASSERT_EQ(accept(&h), 0);
    char line[BUFIO_LINESIZE];
    for (int seconds : {0, 1}) {
        ErrMsg_Clear();
        Sock_SetTimeout(&h, seconds, -1);
        EXPECT_EQ(BufIo_ReadLine(&h, line, nullptr), -1) << seconds;
        EXPECT_EQ(newestText(), "Network read timed out") << seconds;
    }
    EXPECT_EQ(Sock_IsConnected(&h), 1);
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(waitClient(), 0); // the client saw the close
}

// Replies are sent at once, not held back for more (Nagle's algorithm): the
// listener's setting is what its connections inherit.
TEST_F(SockTest, AcceptedConnectionsSendWithoutDelay)
{
    startClient("hold");
    BufIo* h = nullptr;
    ASSERT_EQ(accept(&h), 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(Sock_Descriptor(&h), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(waitClient(), 0);
}

TEST_F(SockTest, WritingToAResetConnectionFailsWithoutEndingTheProcess)
{
    startClient("reset");
    BufIo* h = nullptr;
    ASSERT_EQ(accept(&h), 0);
    EXPECT_EQ(waitClient(), 0);
    std::string block(65536, 'x');
    int r = 0;
    for (int i = 0; i < 50 && r >= 0; i++)
        r = BufIo_Write(&h, block.data(), static_cast<int>(block.size()));
    EXPECT_LT(r, 0);
    EXPECT_EQ(newestText(), "Can't write data to network connection");
    EXPECT_EQ(newestParameter("Failed service"), "send");
    Sock_Disconnect(&h);
    EXPECT_EQ(h, nullptr);
}

TEST_F(SockTest, DisconnectWhileThePeerNameLookUpHangs)
{
    hangReleased = false;
    hangEntered = false;
    HostParams_SetHooks(&hangingHooks);
    startClient("hold");
    BufIo* h = nullptr;
    ASSERT_EQ(accept(&h), 0);
    char name[SOCK_NAMESIZE] = "x";
    EXPECT_EQ(Sock_PeerName(&h, 0, name), 0); // starts the look-up, without waiting
    EXPECT_STREQ(name, "");
    {
        std::unique_lock<std::mutex> lock(hangLock);
        hangCond.wait(lock, [] { return hangEntered; });
    }
    EXPECT_EQ(Sock_PeerName(&h, 1, name), 0); // gives up after its second
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(waitClient(), 0);
    {
        std::lock_guard<std::mutex> lock(hangLock);
        hangReleased = true;
    }
    hangCond.notify_all();
    // The look-up now frees the channel: the memory checkers see that once
    // it has ended.
    EXPECT_TRUE(PeerNameLookUpsEnded()) << "the look-up did not end";
}

TEST_F(SockTest, ThePeerNameIsLookedUpOnceAndOnlyWhenAskedFor)
{
    HostParams_SetHooks(CountingPeerNameHooks());
    PeerNameLookups() = 0;
    PoolCounts before{};
    Sock_LookupCounts(&before);
    // A connection whose name nobody asks for: no look-up is started at all.
    startClient("hold");
    BufIo* h = nullptr;
    ASSERT_EQ(accept(&h), 0);
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(waitClient(), 0);
    PoolCounts after{};
    Sock_LookupCounts(&after);
    EXPECT_EQ(after.tasks, before.tasks);
    EXPECT_EQ(PeerNameLookups().load(), 0);

    // Asked three times, in every way of waiting: one look-up.
    startClient("hold");
    ASSERT_EQ(accept(&h), 0);
    char name[SOCK_NAMESIZE];
    EXPECT_EQ(Sock_PeerName(&h, -1, name), 1);
    EXPECT_STREQ(name, "client.example");
    EXPECT_EQ(Sock_PeerName(&h, 10, name), 1);
    EXPECT_EQ(Sock_PeerName(&h, 0, name), 1);
    EXPECT_STREQ(name, "client.example");
    EXPECT_EQ(PeerNameLookups().load(), 1);
    Sock_LookupCounts(&after);
    EXPECT_EQ(after.tasks, before.tasks + 1);
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(waitClient(), 0);
}

TEST_F(SockTest, ConnectToAnAddressLiteralNeedsNoLookUp)
{
    lookupCalls = 0;
    lookupFailure = EAI_FAIL;
    HostParams_SetHooks(&countingHooks);

    BufIo* out = nullptr;
    ASSERT_EQ(Sock_Connect("[127.0.0.1]", "qlm-test", 1, &out), 0);
    EXPECT_EQ(lookupCalls, 0);
    BufIo* in = nullptr;
    ASSERT_EQ(accept(&in), 0);
    char name[SOCK_NAMESIZE];
    EXPECT_EQ(Sock_PeerName(&out, 0, name), 1);
    EXPECT_STREQ(name, "[127.0.0.1]");

    ASSERT_EQ(BufIo_WriteLine(&out, "ping"), 4);
    ASSERT_EQ(BufIo_Flush(&out), 6);
    char line[BUFIO_LINESIZE];
    EXPECT_EQ(BufIo_ReadLine(&in, line, nullptr), 4);
    EXPECT_STREQ(line, "ping");
    EXPECT_EQ(Sock_Disconnect(&out), 0);
    EXPECT_EQ(BufIo_ReadLine(&in, line, nullptr), -1);
    EXPECT_EQ(newestText(), "Peer has closed network connection");
    EXPECT_EQ(Sock_Disconnect(&in), 0);
}

TEST_F(SockTest, ConnectWithoutHostReachesTheLocalHost)
{
    BufIo* out = nullptr;
    ASSERT_EQ(Sock_Connect(nullptr, "qlm-test", 1, &out), 0) << newestText();
    BufIo* in = nullptr;
    ASSERT_EQ(accept(&in), 0);
    char host[256];
    gethostname(host, sizeof host);
    char name[SOCK_NAMESIZE];
    EXPECT_EQ(Sock_PeerName(&out, 0, name), 1);
    EXPECT_STREQ(name, host);
    EXPECT_EQ(Sock_Disconnect(&out), 0);
    EXPECT_EQ(Sock_Disconnect(&in), 0);
}

TEST_F(SockTest, ConnectFailures)
{
    BufIo* h = reinterpret_cast<BufIo*>(&port); // must be cleared
    EXPECT_EQ(Sock_Connect("[1.2.3]", "qlm-test", 1, &h), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(newestText(), "Can't convert hostname to address");
    EXPECT_EQ(newestParameter("Hostname"), "[1.2.3]");

    ErrMsg_Clear();
    EXPECT_EQ(Sock_Connect("no-such-host.invalid", "qlm-test", 1, &h), -2);
    EXPECT_EQ(newestText(), "Can't read target host information");
    EXPECT_EQ(newestParameter("Hostname"), "no-such-host.invalid");
    EXPECT_EQ(newestParameter("Failed service"), "gethostbyname");

    ErrMsg_Clear();
    EXPECT_EQ(Sock_Connect("[127.0.0.1]", nullptr, freePort(), &h), -1);
    EXPECT_EQ(newestText(), "Can't connect to target host");
    EXPECT_EQ(newestParameter("Failed service"), "connect");
    EXPECT_EQ(newestParameter("Hostname"), "[127.0.0.1]");
    EXPECT_EQ(newestParameter("Failure text"), "Connection refused");
    EXPECT_EQ(h, nullptr);
}

TEST_F(SockTest, ResolverAnswersDecideBetweenUnknownHostAndFailure)
{
    struct Case {
        int failure;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {EAI_NONAME, -2, "HOST_NOT_FOUND"},
        {EAI_NODATA, -2, "NO_DATA"},
        {EAI_AGAIN, -1, "TRY_AGAIN"},
        {EAI_FAIL, -1, "NO_RECOVERY"},
    };
    HostParams_SetHooks(&countingHooks);
    for (const Case& c : cases) {
        ErrMsg_Clear();
        lookupFailure = c.failure;
        BufIo* h = nullptr;
        EXPECT_EQ(Sock_Connect("mail.example", "qlm-test", 1, &h), c.result) << c.text;
        EXPECT_EQ(newestText(), "Can't read target host information") << c.text;
        EXPECT_EQ(newestParameter("Failure text"), c.text);
    }

    ErrMsg_Clear();
    lookupFailure = 0;
    lookupAnswer.clear();
    BufIo* h = nullptr;
    EXPECT_EQ(Sock_Connect("mail.example", "qlm-test", 1, &h), -2);
    EXPECT_EQ(newestText(), "No addresses found for target host");
    EXPECT_EQ(newestParameter("Hostname"), "mail.example");

    lookupAnswer = {htonl(INADDR_LOOPBACK)};
    ASSERT_EQ(Sock_Connect("mail.example", "qlm-test", 1, &h), 0);
    BufIo* in = nullptr;
    ASSERT_EQ(accept(&in), 0);
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    EXPECT_EQ(Sock_Disconnect(&in), 0);
}

TEST_F(SockTest, BindUsesTheServicesDatabaseElseTheDefaultPort)
{
    EXPECT_EQ(boundPort(listener), port); // "qlm-test" from the services file

    int other = -1;
    int fallback = freePort();
    ASSERT_EQ(Sock_Bind("qlm-unlisted", fallback, &other), 0);
    EXPECT_EQ(boundPort(other), fallback);
    EXPECT_EQ(Sock_Unbind(&other), 0);
    EXPECT_EQ(other, -1);

    int second = 7;
    EXPECT_EQ(Sock_Bind("qlm-test", 1, &second), -1); // the port is taken
    EXPECT_EQ(second, -1);
    EXPECT_EQ(newestText(), "Can't bind as the port listener");
    EXPECT_EQ(newestParameter("Failed service"), "bind");

    int p = 0;
    EXPECT_EQ(Sock_ServicePort("qlm-test", "tcp", &p), 1);
    EXPECT_EQ(p, htons(static_cast<uint16_t>(port))); // network order
    EXPECT_EQ(Sock_ServicePort("qlm-unlisted", "tcp", &p), 0);
}

TEST_F(SockTest, NoHandleMeansNotConnected)
{
    BufIo* h = nullptr;
    EXPECT_EQ(Sock_IsConnected(&h), 0);
    EXPECT_EQ(Sock_Disconnect(&h), 0);
    char name[SOCK_NAMESIZE];
    EXPECT_EQ(Sock_PeerName(&h, 0, name), 0);
}

int dottedName(std::string* name)
{
    *name = "mailhost.corp.example";
    return 0;
}

const HostParamsHooks dottedHooks{dottedName, nullptr, nullptr, nullptr};

TEST_F(SockTest, HostNameIsTheFullyQualifiedNameForEveryThread)
{
    HostParams_SetHooks(&dottedHooks);
    char name[SOCK_NAMESIZE] = "";
    EXPECT_EQ(Sock_Init(name), 0);
    EXPECT_STREQ(name, "mailhost.corp.example");
    std::string other;
    std::thread t([&other] { other = Sock_HostName(); });
    t.join();
    EXPECT_EQ(other, "mailhost.corp.example");
}

} // namespace
