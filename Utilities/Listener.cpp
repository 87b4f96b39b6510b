#include "Listener.h"

#include "Attr.h"
#include "Config.h"
#include "ErrMsg.h"
#include "Log.h"
#include "ServiceHost.h"
#include "Sock.h"
#include "Str.h"
#include "TestHook.h"
#include "Vm.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void defaultSleep(int seconds)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
    sleep(static_cast<unsigned>(seconds));
}

TestHook<ListenerSleepFn> sleepHook{defaultSleep};
TestHook<ListenerBindFn> bindHook{Sock_Bind};
TestHook<ListenerAcceptFn> acceptHook{Sock_Accept};

// A listener's sessions at once, the idle threads it keeps for the next
// connections, and how long an idle one waits before it ends.
const PoolLimits SESSION_POOL{4096, 64, 60000};
std::atomic<const PoolLimits*> poolLimits{&SESSION_POOL};

// The first bind attempts of the process's listeners: how many have been
// made, how many the process runs (-1: not said yet), and what the console
// was told of those that failed.
struct FirstBinds {
    std::mutex lock;
    std::condition_variable made;
    int count = 0;
    int expected = -1;
    bool reported = false;
    std::vector<std::string> failures;
};

FirstBinds firstBinds;

// Writes the failures of the first binds to the file that QLM_FIRST_BINDS
// names (if any), one a line, whole or not at all: a file of another name
// is written and renamed to it.  Under the lock.
void reportFirstBinds(FirstBinds* f)
{
    f->reported = true;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment once threads run
    const char* path = getenv("QLM_FIRST_BINDS");
    if (path == nullptr || path[0] == '\0')
        return;
    std::string text;
    for (const std::string& line : f->failures)
        text += line + "\n";
    std::string part = std::string(path) + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    if (out == nullptr)
        return;
    bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written || std::rename(part.c_str(), path) != 0)
        std::remove(part.c_str());
}

// A listener's first attempt made; failure is what the console was told
// (empty when it bound).
void noteFirstBind(const std::string& failure)
{
    {
        std::lock_guard<std::mutex> guard(firstBinds.lock);
        firstBinds.count++;
        if (!failure.empty())
            firstBinds.failures.push_back(failure);
        if (!firstBinds.reported && firstBinds.expected >= 0 && firstBinds.count >= firstBinds.expected)
            reportFirstBinds(&firstBinds);
    }
    firstBinds.made.notify_all();
}

struct BindFailure {
    std::string module;
    std::string reason;
};

int readBindFailure(void* argument, const char* name, const char* value)
{
    auto* f = static_cast<BindFailure*>(argument);
    if (strcmp(name, "Module") == 0)
        f->module = value;
    else if (strcmp(name, "Failure text") == 0 && f->reason.empty())
        f->reason = value;
    return 0;
}

// The port number a listener binds: the service's in the services
// database, when it has one there, else port.
int portNumber(const char* service, int port)
{
    int p = 0;
    if (service != nullptr && Sock_ServicePort(service, "tcp", &p) == 1)
        return ntohs(static_cast<uint16_t>(p));
    return port;
}

// The console's line for a first bind that failed (the failure is on the
// stack): which listener, which port, why, and that it keeps trying.
std::string bindFailureLine(const ListenerSpec* info, const char* service, int port)
{
    BindFailure f;
    ErrMsg_Write(readBindFailure, &f);
    if (f.module.empty())
        f.module = info->receiverName;
    port = portNumber(service, port);
    std::string line = f.module + ": can't listen on port " + std::to_string(port);
    if (!f.reason.empty())
        line += " (" + f.reason + ")";
    return line + "; still trying";
}

// The ports that this process's listeners want, each with whether it is
// listening there now.
struct PortClaims {
    std::mutex lock;
    std::vector<std::pair<int, bool>> claims;
};

PortClaims portClaims;

// One listener's claim of its port, from the start of its loop to its end.
class PortClaim {
public:
    explicit PortClaim(int port) : port_(port)
    {
        std::lock_guard<std::mutex> guard(portClaims.lock);
        portClaims.claims.emplace_back(port, false);
    }
    ~PortClaim()
    {
        std::lock_guard<std::mutex> guard(portClaims.lock);
        auto& claims = portClaims.claims;
        auto mine = std::find(claims.begin(), claims.end(), std::make_pair(port_, bound_));
        if (mine != claims.end())
            claims.erase(mine);
    }
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;

    void bound(bool listening)
    {
        std::lock_guard<std::mutex> guard(portClaims.lock);
        auto& claims = portClaims.claims;
        auto mine = std::find(claims.begin(), claims.end(), std::make_pair(port_, bound_));
        if (mine != claims.end())
            mine->second = listening;
        bound_ = listening;
    }

private:
    int port_;
    bool bound_ = false;
};

struct ReceiverArgs {
    BufIo* connection;
    char* peerAddress;
    const ListenerSpec* info;
};

void Receiver_Thread(void* argument)
{
    auto* args = static_cast<ReceiverArgs*>(argument);
    ErrMsg_PostContext("Module", args->info->receiverName);
    ErrMsg_PostContext("Partner address", args->peerAddress);
    if (args->info->session(&args->connection, args->peerAddress) < 0) {
        ErrMsg_PostMessage("Inbound connection failed");
        ErrMsg_PostParameter("Peer address", args->peerAddress);
        Log_PostError();
    }
    if (args->connection != nullptr) // a session that left it open
        Sock_Disconnect(&args->connection);
    Str_Free(&args->peerAddress);
    Vm_Free(&args);
}

bool stopped(const ListenerSpec* info)
{
    return info->stop != nullptr && info->stop->load();
}

int descriptorLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
}

// A descriptor held in reserve, so that a connection that arrives with no
// descriptor left can still be accepted and told to come back later.
int openSpare()
{
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Tells the peer the service cannot take it now and closes the connection.
// Nothing waits: what the peer has sent is read as far as it is there (so
// that the close does not reset the answer away), and the answer is written
// only as far as the socket takes it at once.
void turnAway(const ListenerSpec* info, BufIo** connection)
{
    Sock_SetTimeout(connection, 0, 0);
    if (info->busy != nullptr) {
        char scrap[BUFIO_LINESIZE];
        for (int i = 0; i < 16 && BufIo_Read(connection, scrap, sizeof scrap) > 0; i++) {
        }
        info->busy(connection);
        BufIo_Flush(connection);
    }
    ErrMsg_Clear();
    if (Sock_Disconnect(connection) < 0)
        ErrMsg_Clear();
}

// Whether the connection leaves the process its reserve of descriptors:
// descriptors are handed out lowest first, so every one below the
// connection's is in use.  *limit is the process's limit as last read; it is
// read again only for a descriptor that would break into the reserve, so a
// raised limit counts at once and a quiet listener asks nothing.
bool leavesReserve(BufIo** connection, std::atomic<int>* limit)
{
    int descriptor = Sock_Descriptor(connection);
    if (descriptor < 0)
        return true;
    int known = limit->load(std::memory_order_relaxed);
    if (known <= 0 || descriptor >= known - Listener_Reserve(known)) {
        known = descriptorLimit();
        limit->store(known, std::memory_order_relaxed);
    }
    return descriptor < known - Listener_Reserve(known);
}

// What the accepts of one listener share: the spare descriptor, whether it
// was just given up for the next accept, the failures in a row, whether
// running out of descriptors is already reported, and the descriptor limit
// as last read (0: not yet).  The spare, its flag and the failures belong to
// whoever holds the turn to accept (AcceptTurn): one thread at a time.
struct Accepting {
    int spare = -1;
    bool spareFreed = false;
    int failures = 0;
    std::atomic<bool> starved{false};
    std::atomic<int> fileLimit{0};
};

// The record of a connection that could not be taken: the peer's address
// where the connection was accepted (may be null).
void reportAcceptFailure(bool noDescriptors, const char* peer)
{
    ErrMsg_PostMessage("Failed to accept inbound connection");
    if (noDescriptors)
        ErrMsg_PostParameter("Problem", "No file descriptors left");
    if (peer != nullptr)
        ErrMsg_PostParameter("Peer address", peer);
    Log_PostError();
}

// A failed accept: reported (a lack of descriptors once until the next
// connection is served) and counted.  Out of descriptors, the spare one is
// given up so that the next accept takes the waiting client, which is told
// to come back; true when there is no spare to give up, and the caller
// waits a second for sessions to end.
bool acceptFailed(Accepting* a, int error)
{
    bool noDescriptors = error == EMFILE || error == ENFILE;
    if (noDescriptors && a->starved.load())
        ErrMsg_Clear();
    else
        reportAcceptFailure(noDescriptors, nullptr);
    if (!noDescriptors) {
        a->failures++;
        return false;
    }
    a->starved = true;
    if (a->spare >= 0) {
        close(a->spare);
        a->spare = -1;
        a->spareFreed = true;
        return false;
    }
    return true;
}

// Whether an accepted connection is to be served: within the reserve of
// descriptors and allowed by the policy.  A refused one is closed; one that
// breaks into the reserve is turned away (told so).
bool admit(ListenerSpec* info, Accepting* a, BufIo** connection, const char* peer)
{
    if (*connection != nullptr && !leavesReserve(connection, &a->fileLimit)) {
        if (!a->starved.exchange(true))
            reportAcceptFailure(true, peer);
        turnAway(info, connection);
        return false;
    }
    a->starved = false;
    int allowed = info->policy != nullptr ? info->policy(peer) : Inbound_IsAllowed(peer);
    if (allowed < 0)
        Log_PostError();
    if (allowed != 1) {
        if (Sock_Disconnect(connection) < 0)
            Log_PostError();
        return false;
    }
    if (info->namesPeer)
        Sock_StartPeerName(connection); // meanwhile the session starts
    return true;
}

ReceiverArgs* receiverArgs(const ListenerSpec* info, BufIo* connection, const char* peer)
{
    auto* args = static_cast<ReceiverArgs*>(Vm_Alloc(sizeof(ReceiverArgs)));
    args->connection = connection;
    args->peerAddress = Str_Alloc(peer);
    args->info = info;
    return args;
}

struct Acceptors;

// The turn to wait in accept on one bound listener.  One holder at a time:
// a thread in the accept loop, or a task on its way to a thread of the pool
// that is to take it up.  Taking it and letting it go happen only here, so
// no count of waiting threads can go out of step with the threads.
class AcceptTurn {
public:
    AcceptTurn() = default;
    // The turn when nobody holds it and the listener is not ending; empty
    // otherwise.
    static AcceptTurn take(const std::shared_ptr<Acceptors>& group);
    AcceptTurn(AcceptTurn&& other) noexcept : group_(std::move(other.group_)) {}
    AcceptTurn& operator=(AcceptTurn&& other) noexcept
    {
        if (this != &other) {
            release();
            group_ = std::move(other.group_);
        }
        return *this;
    }
    AcceptTurn(const AcceptTurn&) = delete;
    AcceptTurn& operator=(const AcceptTurn&) = delete;
    ~AcceptTurn() { release(); }
    explicit operator bool() const { return group_ != nullptr; }
    const std::shared_ptr<Acceptors>& group() const { return group_; }

private:
    void release();
    std::shared_ptr<Acceptors> group_;
};

// Serves an admitted connection; the turn (held on the call) is held on
// return, or given up where another thread accepts now.
typedef void (*ServeFn)(AcceptTurn* turn, BufIo* connection, const char* peer);

// One bound listener and the threads that accept on it.  It lives as long
// as any of them (threads serving what they accepted may outlive the bind).
struct Acceptors {
    Acceptors(ListenerSpec* served, Pool* threads, int socket, Accepting* shared, ServeFn how)
        : info(served), pool(threads), listener(socket), accepting(shared), serve(how)
    {}
    ListenerSpec* info;
    Pool* pool;
    int listener;
    Accepting* accepting;
    ServeFn serve;
    std::mutex lock;
    std::condition_variable changed;
    bool turnHeld = false;
    bool leaving = false; // the listener is to be closed: no turn is taken again

    bool ending()
    {
        std::lock_guard<std::mutex> guard(lock);
        return leaving || stopped(info);
    }
    // Ends the accepts: the one waiting in accept returns from it.
    void leave()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!leaving) {
            leaving = true;
            shutdown(listener, SHUT_RDWR);
        }
        changed.notify_all();
    }
    // Returns once the accepts have ended and nobody holds the turn; the
    // stop flag (tests) is looked at ten times a second meanwhile.
    void waitEnd()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!leaving || turnHeld) {
            if (!leaving && stopped(info)) {
                leaving = true;
                shutdown(listener, SHUT_RDWR);
            }
            changed.wait_for(guard, std::chrono::milliseconds(100));
        }
    }
};

AcceptTurn AcceptTurn::take(const std::shared_ptr<Acceptors>& group)
{
    AcceptTurn turn;
    std::lock_guard<std::mutex> guard(group->lock);
    if (!group->turnHeld && !group->leaving) {
        group->turnHeld = true;
        turn.group_ = group;
    }
    return turn;
}

void AcceptTurn::release()
{
    if (group_ == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(group_->lock);
        group_->turnHeld = false;
        group_->changed.notify_all();
    }
    group_.reset();
}

// The one accept path: while this thread holds the turn and the listener
// is not ending, accept, admit and serve.  Five failed accepts in a row end
// the listener (it is bound again).
void acceptLoop(AcceptTurn turn)
{
    std::shared_ptr<Acceptors> group = turn.group();
    ListenerSpec* info = group->info;
    Accepting* a = group->accepting;
    while (turn && !group->ending()) {
        if (a->spare < 0 && !a->spareFreed)
            a->spare = openSpare();
        a->spareFreed = false;
        char peer[64] = "";
        BufIo* connection = nullptr;
        int accepted = acceptHook(&group->listener, peer, &connection);
        int error = errno;
        if (group->ending()) {
            if (accepted == 0)
                turnAway(info, &connection);
            ErrMsg_Clear();
            break;
        }
        if (accepted != 0) {
            if (acceptFailed(a, error))
                sleepHook(1);
            if (a->failures >= 5)
                group->leave();
            continue;
        }
        a->failures = 0;
        if (admit(info, a, &connection, peer))
            group->serve(&turn, connection, peer);
    }
}

void acceptorTask(void* argument)
{
    std::unique_ptr<AcceptTurn> turn(static_cast<AcceptTurn*>(argument));
    acceptLoop(std::move(*turn));
}

// Hands the turn to a thread of the pool, which accepts from now on: as
// Pool_Run, 1, or 0 or -1 (posted) when no thread could take it; the turn
// is then free.
int passTurn(AcceptTurn* turn)
{
    Pool* pool = turn->group()->pool;
    auto* next = new AcceptTurn(std::move(*turn));
    int started = Pool_Run(pool, acceptorTask, next);
    if (started != 1)
        delete next;
    return started;
}

// Long sessions: the connection's session runs on a thread of the pool,
// and this thread goes on accepting.  One the pool cannot take is turned
// away.
void handOver(AcceptTurn* turn, BufIo* connection, const char* peer)
{
    const ListenerSpec* info = turn->group()->info;
    ReceiverArgs* args = receiverArgs(info, connection, peer);
    int started = Pool_Run(turn->group()->pool, Receiver_Thread, args);
    if (started == 1)
        return;
    ErrMsg_PostMessage(info->threadFailure);
    if (started == 0)
        ErrMsg_PostParameter("Problem", "Too many connections at once");
    ErrMsg_PostParameter("Peer address", peer);
    Log_PostError();
    Str_Free(&args->peerAddress);
    Vm_Free(&args);
    turnAway(info, &connection);
}

// Short sessions (ListenerSpec::servesWhereAccepted): the thread that
// accepted serves, so that a connection costs no hand-over from thread to
// thread (on a virtual machine, waking a thread is most of a short
// session's cost).  It first hands the turn to another thread of the pool
// (an idle one, or a new one), and takes the turn back after the session
// unless another thread holds it: then it goes back to the pool.  So a
// crowd of connections mostly finds a thread coming back for the next one
// already in the listen queue, where a thread asleep in accept for each
// connection would have to be woken for each, in the time of the client
// that connects; and connections that come one at a time find a thread
// that was running a moment ago.  At the pool's bound nobody accepts until
// a session ends: the connections wait in the listen queue.
void serveHere(AcceptTurn* turn, BufIo* connection, const char* peer)
{
    std::shared_ptr<Acceptors> group = turn->group();
    if (passTurn(turn) < 0)
        Log_PostError();
    Receiver_Thread(receiverArgs(group->info, connection, peer));
    // The next connection starts as on a thread of its own.
    ErrMsg_ExitThread();
    ErrMsg_InitThread();
    *turn = AcceptTurn::take(group);
}

// Accepts on a bound listener until five accepts in a row fail or the
// listener stops; returns once nobody accepts on it any more.
void acceptOn(ListenerSpec* info, Pool* pool, int listener, Accepting* a)
{
    auto group = std::make_shared<Acceptors>(info, pool, listener, a, info->servesWhereAccepted ? serveHere : handOver);
    AcceptTurn turn = AcceptTurn::take(group);
    if (!info->servesWhereAccepted) {
        acceptLoop(std::move(turn));
    } else if (passTurn(&turn) != 1) { // bound again after the pause
        ErrMsg_PostMessage(info->threadFailure);
        Log_PostError();
        group->leave();
    }
    group->waitEnd();
}

} // namespace

void Listener_SetHooks(ListenerSleepFn sleepFn, ListenerBindFn bindFn, ListenerAcceptFn acceptFn)
{
    sleepHook.set(sleepFn);
    bindHook.set(bindFn);
    acceptHook.set(acceptFn);
}

void Listener_SetPoolLimits(const PoolLimits* limits)
{
    poolLimits.store(limits != nullptr ? limits : &SESSION_POOL);
}

int Listener_Reserve(int descriptorLimit)
{
    return std::clamp(descriptorLimit / 16, 8, 64);
}

int Listener_ParsePort(const char* text, int* port)
{
    const char* p = text;
    long number = 0;
    while (*p >= '0' && *p <= '9' && number <= 65535)
        number = number * 10 + (*p++ - '0');
    if (p > text) {
        p += std::strspn(p, " \t");
        if (*p != '\0' || number < 1 || number > 65535)
            return 0;
        *port = static_cast<int>(number);
        return 1;
    }
    // A service name: one word.
    size_t length = std::strcspn(text, " \t");
    if (length == 0 || text[length + std::strspn(text + length, " \t")] != '\0')
        return 0;
    std::string name(text, length);
    int found = 0;
    int r = Sock_ServicePort(name.c_str(), "tcp", &found);
    if (r <= 0)
        return r;
    *port = ntohs(static_cast<uint16_t>(found));
    return 1;
}

void Listener_ChoosePort(const char* portSetting, const char* serviceName, int defaultPort, const char** service,
                         int* port)
{
    *service = serviceName;
    *port = defaultPort;
    if (portSetting == nullptr)
        return;
    char text[ATTR_BUFSIZE];
    int r = Config_ReadString(portSetting, text);
    int configured = 0;
    if (r == 1)
        r = Listener_ParsePort(text, &configured);
    if (r < 0) {
        Log_PostError();
        return;
    }
    if (r == 0) {
        // A value stored before settings were checked: its leading number.
        char* end = nullptr;
        long number = std::strtol(text, &end, 10);
        if (end == text || number < 1 || number > 65535)
            return;
        configured = static_cast<int>(number);
    }
    *service = nullptr;
    *port = configured;
}

int Listener_FailHeldElsewhere(TestStep** step, const char* service, int port, BufIo** connection)
{
    int number = portNumber(service, port);
    ErrMsg_Clear(); // a database that can't be read: the probe connected by it all the same
    if (Listener_PortState(number) != LISTENER_PORT_TRYING)
        return 0;
    if (Sock_Disconnect(connection) < 0)
        ErrMsg_Clear();
    std::string held = "Another program holds port " + std::to_string(number) + ":";
    Test_Comment(*step, held.c_str());
    Test_Comment(*step, "this server can't listen there; it tries again until the port is free.");
    Test_End(step, -1);
    return 1;
}

int Listener_PortState(int port)
{
    std::lock_guard<std::mutex> guard(portClaims.lock);
    int state = LISTENER_PORT_NONE;
    for (const auto& [claimed, bound] : portClaims.claims)
        if (claimed == port)
            state = std::max(state, bound ? static_cast<int>(LISTENER_PORT_BOUND) : LISTENER_PORT_TRYING);
    return state;
}

bool Listener_WaitFirstBinds(int count, int seconds)
{
    std::unique_lock<std::mutex> guard(firstBinds.lock);
    return firstBinds.made.wait_for(guard, std::chrono::seconds(seconds),
                                    [count] { return firstBinds.count >= count; });
}

void Listener_ReportFirstBinds(int count)
{
    std::lock_guard<std::mutex> guard(firstBinds.lock);
    firstBinds.expected = count;
    if (!firstBinds.reported && firstBinds.count >= count)
        reportFirstBinds(&firstBinds);
}

void Listener_ForgetFirstBinds()
{
    std::lock_guard<std::mutex> guard(firstBinds.lock);
    firstBinds.count = 0;
    firstBinds.expected = -1;
    firstBinds.reported = false;
    firstBinds.failures.clear();
}

void Listener_Run(ListenerSpec* info)
{
    const char* service = nullptr;
    int port = 0;
    Listener_ChoosePort(info->portSetting, info->serviceName, info->defaultPort, &service, &port);
    PortClaim claim(portNumber(service, port));
    ErrMsg_Clear(); // a database that can't be read: the bind says so
    const PoolLimits limits = *poolLimits.load();
    Pool* pool = Pool_Create(&limits);
    info->pool = pool;
    Accepting accepting;
    accepting.spare = openSpare();
    bool firstBind = true;

    while (!stopped(info)) {
        int listener = -1;
        int pause = 5;
        for (;;) {
            int bound = bindHook(service, port, &listener);
            std::string told; // the console's word on a first bind that failed
            if (bound != 0) {
                if (firstBind) {
                    told = bindFailureLine(info, service, port);
                    if (Service_InConsole())
                        std::fprintf(stderr, "%s\n", told.c_str());
                }
                ErrMsg_PostMessage(info->bindFailure);
                Log_PostError();
            }
            if (firstBind) {
                firstBind = false;
                noteFirstBind(told);
            }
            if (bound == 0)
                break;
            if (stopped(info))
                break;
            sleepHook(pause);
            pause = pause * 2 > 7200 ? 7200 : pause * 2;
        }
        if (listener < 0)
            break;

        accepting.failures = 0;
        accepting.starved = false;
        claim.bound(true);
        if (info->clientSpeaksFirst && Sock_AcceptWhenSpoken(&listener) < 0)
            Log_PostError(); // served all the same, accepted at once
        info->listening++;
        acceptOn(info, pool, listener, &accepting);
        claim.bound(false);
        if (Sock_Unbind(&listener) < 0) {
            ErrMsg_PostMessage("Can't stop listening for connections");
            Log_PostError();
        }
        if (stopped(info))
            break;
        sleepHook(5);
    }
    if (accepting.spare >= 0)
        close(accepting.spare);
    info->pool = nullptr;
    Pool_Delete(&pool);
}
