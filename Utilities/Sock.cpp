#include "Sock.h"

#include "Clock.h"
#include "Cv.h"
#include "Envmt.h"
#include "ErrMsg.h"
#include "Guard.h"
#include "HostParams.h"
#include "Log.h"
#include "Pool.h"
#include "Services.h"
#include "Str.h"
#include "Vm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const double HOSTNAME_REFRESH = 120; // seconds

enum {
    FLAG_OPEN = 1,
    FLAG_LOOKUP = 2,  // the peer-name look-up runs
    FLAG_UNNAMED = 4, // accepted: the peer's name is looked up when first asked for
    LOCAL_NAME_LIMIT = 128,
};

// The threads of the peer-name look-ups: a look-up is a short wait on the
// name service, so idle threads are kept for the next ones and the number
// at once follows the connections that want a name.
const PoolLimits LOOKUP_POOL{0, 8, 60000};

Pool* lookupPool()
{
    static Pool* pool = Pool_Create(&LOOKUP_POOL);
    return pool;
}

struct SockChannel {
    char* peerName; // null until known
    Cv* cv;         // guards peerName and flags
    int socket;
    int flags;
    int readTimeout; // seconds; below 0: none
    int writeTimeout;
    uint32_t peerAddress; // network order
    uint16_t peerPort;    // network order
    bool more;            // while set, sends leave more to follow (Sock_SendFile,
                          // and the last flush of Sock_Disconnect)
    bool nonBlocking;     // the socket is in non-blocking mode (accepted ones)
    bool answerDue;       // the last transfer was a write: the peer's answer
                          // is not there yet (see sockRead)
};

// Waits until the socket is ready for events, at most seconds (below 0:
// without limit).  1 ready, 0 not in time, -1 after posting.
int waitReady(int socket, short events, int seconds)
{
    double deadline = Clock_Monotonic() + seconds;
    for (;;) {
        int ms = -1;
        if (seconds >= 0) {
            double left = deadline - Clock_Monotonic();
            ms = left > 0 ? static_cast<int>(left * 1000.0 + 0.999) : 0;
        }
        pollfd p{socket, events, 0};
        int n = poll(&p, 1, ms);
        if (n > 0)
            return 1;
        if (n == 0)
            return 0;
        if (errno != EINTR) {
            SysErr("select", "Can't test network connection");
            return -1;
        }
    }
}

// The wait of the read and write callbacks, without limit when seconds is
// below 0.  0 ready, or -1 after posting (timedOut when the time ran out).
int awaitTurn(int socket, short events, int seconds, const char* timedOut)
{
    int r = waitReady(socket, events, seconds);
    if (r == 0)
        ErrMsg_PostMessage(timedOut);
    return r > 0 ? 0 : -1;
}

// The callbacks try the transfer first without waiting and wait for the
// socket (with the connection's time-out) only when it would block: a send
// almost always finds room, so the wait would cost a call for nothing.
// 1 done (*done bytes), 0 would block, -1 failed (errno).
int tryNow(ssize_t (*transfer)(SockChannel*, void*, size_t, int), SockChannel* c, void* data, size_t n, ssize_t* done)
{
    for (;;) {
        *done = transfer(c, data, n, MSG_DONTWAIT);
        if (*done >= 0)
            return 1;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

ssize_t sendSome(SockChannel* c, void* data, size_t n, int flags)
{
    return send(c->socket, data, n, flags | MSG_NOSIGNAL | (c->more ? MSG_MORE : 0));
}

ssize_t recvSome(SockChannel* c, void* buffer, size_t n, int flags)
{
    return recv(c->socket, buffer, n, flags);
}

void setAnswerDue(SockChannel* c, bool due)
{
    if (__atomic_load_n(&c->answerDue, __ATOMIC_RELAXED) != due)
        __atomic_store_n(&c->answerDue, due, __ATOMIC_RELAXED);
}

int sockWrite(IoChannel channel, const char* data, int n)
{
    auto* c = static_cast<SockChannel*>(channel);
    auto* bytes = const_cast<char*>(data);
    for (;;) {
        ssize_t sent = 0;
        int now = tryNow(sendSome, c, bytes, static_cast<size_t>(n), &sent);
        if (now > 0) {
            setAnswerDue(c, true);
            return static_cast<int>(sent);
        }
        if (now < 0) {
            SysErr("send", "Can't write data to network connection");
            return -1;
        }
        // Each wait for room has the whole time-out: a peer that reads
        // slowly but reads is not cut off, one that stops is.
        if (awaitTurn(c->socket, POLLOUT, c->writeTimeout, "Network write timed out") < 0)
            return -1;
    }
}

int sockRead(IoChannel channel, char* buffer, int n)
{
    auto* c = static_cast<SockChannel*>(channel);
    // Right after a write the peer has yet to answer, so the read waits
    // first; otherwise (a request that arrives with its connection, a long
    // message read piece by piece) what is wanted is mostly there already.
    bool waitFirst = __atomic_load_n(&c->answerDue, __ATOMIC_RELAXED);
    setAnswerDue(c, false);
    for (;;) {
        if (waitFirst && awaitTurn(c->socket, POLLIN, c->readTimeout, "Network read timed out") < 0)
            return -1;
        ssize_t got = 0;
        int now = tryNow(recvSome, c, buffer, static_cast<size_t>(n), &got);
        if (now > 0 && got > 0)
            return static_cast<int>(got);
        if (now > 0) {
            ErrMsg_PostMessage("Peer has closed network connection");
            return -1;
        }
        if (now < 0) {
            SysErr("recv", "Can't read data from network connection");
            return -1;
        }
        waitFirst = true;
    }
}

// Shuts the connection down and closes the socket (the close callback).
int sockClose(IoChannel channel)
{
    auto* c = static_cast<SockChannel*>(channel);
    if (c->socket < 0)
        return 0;
    // A connection the peer has already reset has nothing left to shut down.
    if (shutdown(c->socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
        SysErr("shutdown", "Can't close connection");
    int rc = close(c->socket);
    c->socket = -1;
    if (rc != 0) {
        SysErr("closesocket", "Can't close connection");
        return -1;
    }
    return 0;
}

SockChannel* newChannel()
{
    auto* c = static_cast<SockChannel*>(Vm_Alloc(sizeof(SockChannel)));
    c->socket = -1;
    c->readTimeout = -1;
    c->writeTimeout = -1;
    if (Cv_Create(&c->cv) != 0) {
        Vm_Free(&c);
        return nullptr;
    }
    return c;
}

void freeChannel(SockChannel** channel)
{
    SockChannel* c = *channel;
    if (c == nullptr)
        return;
    if (c->socket >= 0)
        close(c->socket);
    Str_Free(&c->peerName);
    Cv_Delete(&c->cv);
    Vm_Free(&c);
    *channel = nullptr;
}

void disableNagle(int socket)
{
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        SysErr("setsockopt", "Can't disable the Nagle algorithm");
        Log_PostError();
    }
}

void openHandle(SockChannel* c, BufIo** handle)
{
    BufIo_Open(c, sockWrite, sockRead, nullptr, sockClose, handle);
}

SockChannel* channelOf(BufIo** handle)
{
    if (handle == nullptr || *handle == nullptr)
        return nullptr;
    return static_cast<SockChannel*>(BufIo_IoChannel(handle));
}

// The peer-name look-up of an accepted connection, run by a thread of the
// look-up pool.  Whichever of the look-up and Sock_Disconnect comes last
// frees the channel.
void lookupPeer(void* argument)
{
    auto* c = static_cast<SockChannel*>(argument);
    std::string name;
    bool found = HostParams_LookupAddress(c->peerAddress, &name) == 0 && !name.empty();
    if (Cv_Lock(&c->cv) != 0) {
        Log_PostError();
        return;
    }
    if (c->flags & FLAG_OPEN) {
        if (found)
            c->peerName = Str_Alloc(name.c_str());
        c->flags &= ~FLAG_LOOKUP;
        if (Cv_Signal(&c->cv) != 0)
            Log_PostError();
        if (Cv_Unlock(&c->cv) != 0)
            Log_PostError();
        return;
    }
    if (Cv_Unlock(&c->cv) != 0)
        Log_PostError();
    freeChannel(&c);
}

// Starts the peer-name look-up of an accepted connection unless it has been
// started; its answer stays for the connection.  Called under the
// channel's lock.
void startLookup(SockChannel* c)
{
    if (!(c->flags & FLAG_UNNAMED))
        return;
    c->flags = (c->flags & ~FLAG_UNNAMED) | FLAG_LOOKUP;
    if (Pool_Run(lookupPool(), lookupPeer, c) != 1) {
        c->flags &= ~FLAG_LOOKUP;
        Log_PostError(); // the name stays unknown; the connection goes on
    }
}

// The shared copy of the local host's fully qualified name.
struct HostNameCache {
    std::string name;
    double readAt = 0;
    bool read = false;
};

HostNameCache hostNameCache; // guarded by the process lock

// Posts "Hostname" with the host to the newest message.
void postHost(const char* host)
{
    ErrMsg_PostParameter("Hostname", host);
}

// The addresses of host: a literal in square brackets or a name to look up.
// 1 and the addresses, or the result of Sock_Connect after posting.
int resolveTarget(const char* host, std::vector<uint32_t>* addresses)
{
    if (host[0] == '[') {
        std::string literal(host + 1);
        size_t close = literal.rfind(']');
        if (close != std::string::npos)
            literal.resize(close);
        in_addr a{};
        if (inet_pton(AF_INET, literal.c_str(), &a) != 1) {
            ErrMsg_PostMessage("Can't convert hostname to address");
            postHost(host);
            return -1;
        }
        addresses->push_back(a.s_addr);
        return 1;
    }
    HostLookup found;
    int rc = HostParams_LookupHost(host, &found);
    if (rc != 0) {
        errno = HostParams_ErrorCode(rc);
        SysErr("gethostbyname", "Can't read target host information");
        postHost(host);
        return HostParams_IsUnknownHost(rc) ? -2 : -1;
    }
    *addresses = found.addresses;
    return 1;
}

// Connects a fresh socket to address:port.  The socket, or -1 after posting.
int connectTo(uint32_t address, int port, const char* host)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        SysErr("socket", "Can't create endpoint for communication");
        postHost(host);
        return -2;
    }
    disableNagle(s);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = address;
    int rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno == EINTR) {
        // The connection goes on in the background: wait for its outcome.
        pollfd p{s, POLLOUT, 0};
        while ((rc = poll(&p, 1, -1)) < 0 && errno == EINTR) {
        }
        if (rc > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            rc = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
            if (err != 0)
                errno = err;
        } else {
            rc = -1;
        }
    }
    if (rc != 0) {
        int saved = errno;
        close(s);
        errno = saved;
        return -1;
    }
    return s;
}

} // namespace

int Sock_Init(char* output)
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        // Every connection costs a descriptor: take all the system allows.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
    });
    if (output != nullptr)
        Str_Copy(output, SOCK_NAMESIZE, Sock_HostName());
    return 0;
}

const char* Sock_HostName()
{
    thread_local char result[SOCK_NAMESIZE];
    double now = Clock_Monotonic();
    bool stale;
    {
        ProcessLockGuard guard;
        stale = !hostNameCache.read || now - hostNameCache.readAt > HOSTNAME_REFRESH;
    }
    if (stale) {
        // Read outside the lock: the look-up may wait for the name service.
        char name[ENVMT_BUFSIZE] = "";
        int found = Envmt_Read("FullyQualifiedDomainName", 0, name);
        if (found < 0)
            Log_PostError();
        // A host without a domain goes by its name alone: an empty name
        // must never reach a greeting, a field or an address.
        if (found != 1 && (found = Envmt_Read("Hostname", 0, name)) < 0)
            Log_PostError();
        if (found != 1)
            name[0] = '\0';
        ProcessLockGuard guard;
        hostNameCache.name = name;
        hostNameCache.readAt = now;
        hostNameCache.read = true;
    }
    ProcessLockGuard guard;
    Str_Copy(result, sizeof result, hostNameCache.name.c_str());
    return result;
}

int Sock_ServicePort(const char* service, const char* protocol, int* port)
{
    int p = 0;
    int r = Services_Lookup(service, protocol, &p);
    if (r < 0) {
        SysErr("getservbyname", "Can't read target service information");
        return -1;
    }
    if (r == 0)
        return 0;
    *port = htons(static_cast<uint16_t>(p));
    return 1;
}

// The port to use: the default, or the services database's for service.
// 0 and the port (host order), or -1 after posting.
static int servicePort(const char* service, int defaultPort, int* port)
{
    *port = defaultPort;
    if (service == nullptr || service[0] == '\0')
        return 0;
    int p = 0;
    int r = Sock_ServicePort(service, "tcp", &p);
    if (r < 0)
        return -1;
    if (r > 0)
        *port = ntohs(static_cast<uint16_t>(p));
    return 0;
}

int Sock_Bind(const char* service, int defaultPort, int* listener)
{
    *listener = -1;
    int port = 0;
    if (servicePort(service, defaultPort, &port) < 0)
        return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        SysErr("socket", "Can't bind as the port listener");
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    disableNagle(s); // the connections it accepts inherit it
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* failed = nullptr;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        failed = "bind";
    else if (listen(s, SOMAXCONN) != 0)
        failed = "listen";
    if (failed != nullptr) {
        SysErr(failed, "Can't bind as the port listener");
        close(s);
        return -1;
    }
    *listener = s;
    return 0;
}

int Sock_Unbind(int* listener)
{
    if (*listener < 0)
        return 0;
    if (shutdown(*listener, SHUT_RDWR) != 0 && errno != ENOTCONN)
        SysErr("shutdown", "Can't unbind as port listener");
    int rc = close(*listener);
    *listener = -1;
    if (rc != 0) {
        SysErr("closesocket", "Can't unbind as the port listener");
        return -1;
    }
    return 0;
}

int Sock_AcceptWhenSpoken(int* listener)
{
    int seconds = 1; // the kernel's first retransmission of its answer
    if (setsockopt(*listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
        SysErr("setsockopt", "Can't defer accepting connections");
        return -1;
    }
    return 0;
}

int Sock_Accept(int* listener, char* peerAddress, BufIo** handle)
{
    *handle = nullptr;
    SockChannel* c = newChannel();
    if (c == nullptr)
        return -1;
    sockaddr_in sa{};
    for (;;) {
        socklen_t len = sizeof sa;
        // Never blocking: every transfer tries first and waits in poll with
        // the connection's time-out (see sockWrite).
        c->socket = accept4(*listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c->socket >= 0 || errno != EINTR)
            break;
    }
    if (c->socket < 0) {
        int saved = errno;
        SysErr("accept", "Can't accept new inbound connection");
        freeChannel(&c);
        errno = saved; // the listener tells a lack of descriptors apart
        return -1;
    }
    c->peerAddress = sa.sin_addr.s_addr;
    c->peerPort = sa.sin_port;
    if (peerAddress != nullptr)
        inet_ntop(AF_INET, &sa.sin_addr, peerAddress, INET_ADDRSTRLEN);
    c->flags = FLAG_OPEN | FLAG_UNNAMED;
    c->nonBlocking = true;
    openHandle(c, handle);
    return 0;
}

void Sock_StartPeerName(BufIo** handle)
{
    SockChannel* c = channelOf(handle);
    if (c == nullptr)
        return;
    CvGuard guard(&c->cv);
    if (guard.locked())
        startLookup(c);
    else
        ErrMsg_Clear(); // the session's own question will say so
}

int Sock_PeerName(BufIo** handle, int seconds, char* output)
{
    output[0] = '\0';
    SockChannel* c = channelOf(handle);
    if (c == nullptr)
        return 0;
    CvGuard guard(&c->cv);
    if (!guard.locked())
        return -1;
    startLookup(c);
    double deadline = Clock_Monotonic() + seconds;
    while (c->peerName == nullptr && (c->flags & FLAG_LOOKUP) && seconds != 0) {
        int wait = 0; // without limit
        if (seconds > 0) {
            double left = deadline - Clock_Monotonic();
            if (left <= 0)
                break;
            wait = static_cast<int>(left + 0.999);
        }
        if (Cv_Wait(&c->cv, wait) != 0)
            return -1;
    }
    if (c->peerName == nullptr)
        return 0;
    Str_Copy(output, SOCK_NAMESIZE, c->peerName);
    return 1;
}

int Sock_Connect(const char* host, const char* service, int defaultPort, BufIo** handle)
{
    *handle = nullptr;
    std::string target;
    if (host != nullptr && host[0] != '\0') {
        target = host;
    } else if (HostParams_SystemHostName(&target) != 0 || target.size() > LOCAL_NAME_LIMIT) {
        if (target.size() > LOCAL_NAME_LIMIT)
            errno = ENAMETOOLONG;
        SysErr("gethostname", "Can't discover local hostname");
        return -1;
    }
    std::vector<uint32_t> addresses;
    int r = resolveTarget(target.c_str(), &addresses);
    if (r < 0)
        return r;
    int port = 0;
    if (servicePort(service, defaultPort, &port) < 0) {
        postHost(target.c_str());
        return -1;
    }
    if (addresses.empty()) {
        ErrMsg_PostMessage("No addresses found for target host");
        postHost(target.c_str());
        return -2;
    }
    int s = -1;
    uint32_t connected = 0;
    for (uint32_t address : addresses) {
        s = connectTo(address, port, target.c_str());
        if (s == -2)
            return -1; // no socket to be had
        if (s >= 0) {
            connected = address;
            break;
        }
    }
    if (s < 0) {
        SysErr("connect", "Can't connect to target host");
        postHost(target.c_str());
        return -1;
    }
    SockChannel* c = newChannel();
    if (c == nullptr) {
        close(s);
        return -1;
    }
    c->socket = s;
    c->peerAddress = connected;
    c->peerPort = htons(static_cast<uint16_t>(port));
    c->peerName = Str_Alloc(target.c_str());
    c->flags = FLAG_OPEN;
    openHandle(c, handle);
    return 0;
}

int Sock_Disconnect(BufIo** handle)
{
    SockChannel* c = channelOf(handle);
    if (c == nullptr)
        return 0;
    // What the handle still holds is held back (MSG_MORE) until the
    // shutdown, which sends it and the connection's end in one segment.
    c->more = true;
    int result = BufIo_Close(handle) < 0 ? -1 : 0;
    bool lookupRunning;
    {
        CvGuard guard(&c->cv);
        if (!guard.locked())
            return -1; // the channel is left to the look-up thread, if any
        lookupRunning = (c->flags & FLAG_LOOKUP) != 0;
        c->flags &= ~FLAG_OPEN;
    }
    if (!lookupRunning)
        freeChannel(&c);
    return result;
}

void Sock_LookupCounts(PoolCounts* counts)
{
    Pool_Counts(lookupPool(), counts);
}

int Sock_Descriptor(BufIo** handle)
{
    SockChannel* c = channelOf(handle);
    return c != nullptr ? c->socket : -1;
}

int Sock_LocalAddress(BufIo** handle, char* output)
{
    output[0] = '\0';
    SockChannel* c = channelOf(handle);
    if (c == nullptr || c->socket < 0)
        return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(c->socket, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
        SysErr("getsockname", "Can't read local address of connection");
        return -1;
    }
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    std::snprintf(output, SOCK_LITERALSIZE, "[%s]", dotted);
    return 1;
}

void Sock_HeloName(BufIo** handle, char* output)
{
    Str_Copy(output, SOCK_NAMESIZE, Sock_HostName());
    if (std::strchr(output, '.') != nullptr)
        return;
    char literal[SOCK_LITERALSIZE];
    int found = Sock_LocalAddress(handle, literal);
    if (found == 1)
        Str_Copy(output, SOCK_NAMESIZE, literal);
    else if (found < 0)
        ErrMsg_Clear();
}

void Sock_SetTimeout(BufIo** handle, int readSeconds, int writeSeconds)
{
    SockChannel* c = channelOf(handle);
    if (c == nullptr)
        return;
    c->readTimeout = readSeconds;
    c->writeTimeout = writeSeconds;
}

int Sock_Shutdown(BufIo** handle)
{
    SockChannel* c = channelOf(handle);
    if (c == nullptr || c->socket < 0)
        return 0;
    if (shutdown(c->socket, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        SysErr("shutdown", "Can't close connection");
        return -1;
    }
    return 0;
}

int Sock_HasInput(BufIo** handle)
{
    SockChannel* c = channelOf(handle);
    if (c == nullptr)
        return 0;
    if (BufIo_Held(handle) > 0)
        return 1;
    return waitReady(c->socket, POLLIN, 0);
}

int Sock_IsConnected(BufIo** handle)
{
    SockChannel* c = channelOf(handle);
    if (c == nullptr)
        return 0;
    int r = waitReady(c->socket, POLLIN, 0);
    if (r <= 0)
        return r == 0 ? 1 : -1;
    char byte;
    for (;;) {
        ssize_t got = recv(c->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0)
            return 1;
        if (got == 0)
            return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 1;
        if (errno != EINTR) {
            SysErr("recv", "Can't read data from network connection");
            return -1;
        }
    }
}

int Sock_SendFile(BufIo** handle, int fd, long long count)
{
    SockChannel* c = channelOf(handle);
    if (c == nullptr || c->socket < 0) {
        ErrMsg_PostMessage("Can't write data to network connection");
        return -1;
    }
    // What the handle holds leaves in the same segment as the file's start.
    c->more = true;
    int flushed = BufIo_Flush(handle);
    c->more = false;
    if (flushed < 0)
        return -1;
    // Without blocking, so that a peer that stops reading meets the time-out.
    int mode = c->nonBlocking ? 0 : fcntl(c->socket, F_GETFL);
    if (mode < 0 || (!c->nonBlocking && fcntl(c->socket, F_SETFL, mode | O_NONBLOCK) < 0)) {
        SysErr("fcntl", "Can't write data to network connection");
        return -1;
    }
    int result = 0;
    while (count > 0 && result == 0) {
        size_t piece = count < (1LL << 30) ? static_cast<size_t>(count) : size_t{1} << 30;
        ssize_t sent = sendfile(c->socket, fd, nullptr, piece);
        if (sent > 0) {
            count -= sent;
        } else if (sent == 0) {
            ErrMsg_PostMessage("File ended before its length was sent");
            result = -1;
        } else if (errno == EAGAIN) {
            int ready = waitReady(c->socket, POLLOUT, c->writeTimeout);
            if (ready == 0)
                ErrMsg_PostMessage("Network write timed out");
            if (ready <= 0)
                result = -1;
        } else if (errno != EINTR) {
            SysErr("sendfile", "Can't write data to network connection");
            result = -1;
        }
    }
    if (!c->nonBlocking && fcntl(c->socket, F_SETFL, mode) < 0 && result == 0) {
        SysErr("fcntl", "Can't write data to network connection");
        result = -1;
    }
    return result;
}
