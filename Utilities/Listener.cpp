#include "Listener.h"

#include "Config.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Sock.h"
#include "Str.h"
#include "TestHook.h"
#include "Vm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

void defaultSleep(int seconds)
{
    sleep(static_cast<unsigned>(seconds));  // NOLINT(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
}

TestHook<ListenerSleepFn> sleepHook{defaultSleep};
TestHook<ListenerBindFn> bindHook{Sock_Bind};
TestHook<ListenerAcceptFn> acceptHook{Sock_Accept};

// A listener's sessions at once, the idle threads it keeps for the next
// connections, and how long an idle one waits before it ends.
const PoolLimits SESSION_POOL{4096, 64, 60000};
std::atomic<const PoolLimits*> poolLimits{&SESSION_POOL};

// How many listeners of the process have made their first bind attempt.
std::mutex firstBindsLock;
std::condition_variable firstBindsMade;
int firstBinds = 0;

void noteFirstBind()
{
    {
        std::lock_guard<std::mutex> guard(firstBindsLock);
        firstBinds++;
    }
    firstBindsMade.notify_all();
}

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
    if (args->connection != nullptr)   // a session that left it open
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

// What the accepts of one listener share: the spare descriptor and the
// failures in a row (under the acceptors' lock where several threads
// accept), whether running out of descriptors is already reported, and the
// descriptor limit as last read (0: not yet).
struct Accepting {
    int spare = -1;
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
bool acceptFailed(const ListenerSpec* info, Accepting* a, int error, bool* spareFreed)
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
        *spareFreed = true;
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
    int allowed = info->policy != nullptr ? info->policy(peer)
                                          : Inbound_IsAllowed(&info->cache, peer);
    if (allowed < 0)
        Log_PostError();
    if (allowed != 1) {
        if (Sock_Disconnect(connection) < 0)
            Log_PostError();
        return false;
    }
    if (info->namesPeer)
        Sock_StartPeerName(connection);   // meanwhile the session starts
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

// The accept loop of one thread: until five accepts in a row fail or the
// listener stops, each connection's session is handed to a thread of the
// pool; one the pool cannot take is turned away.
void handOverLoop(ListenerSpec* info, Pool* pool, int* listener, Accepting* a)
{
    bool spareFreed = false;  // for the next accept
    while (a->failures < 5 && !stopped(info)) {
        if (a->spare < 0 && !spareFreed)
            a->spare = openSpare();
        spareFreed = false;
        char peer[64] = "";
        BufIo* connection = nullptr;
        if (acceptHook(listener, peer, &connection) != 0) {
            if (acceptFailed(info, a, errno, &spareFreed))
                sleepHook(1);
            continue;
        }
        a->failures = 0;
        if (!admit(info, a, &connection, peer))
            continue;
        ReceiverArgs* args = receiverArgs(info, connection, peer);
        int started = Pool_Run(pool, Receiver_Thread, args);
        if (started != 1) {
            ErrMsg_PostMessage(info->threadFailure);
            if (started == 0)
                ErrMsg_PostParameter("Problem", "Too many connections at once");
            ErrMsg_PostParameter("Peer address", peer);
            Log_PostError();
            Str_Free(&args->peerAddress);
            Vm_Free(&args);
            turnAway(info, &connection);
        }
    }
}

// Short sessions (ListenerSpec::servesWhereAccepted): every thread of the
// pool that accepts also serves what it accepted, so that a connection costs
// no hand-over from thread to thread (on a virtual machine, waking a thread
// is most of a short session's cost).  While one serves, another waits in
// accept: a thread that takes a connection with none left waiting first
// starts one more (or wakes an idle one of the pool).  One thread waits in
// accept at a time: a thread whose session ends while another waits goes
// back to the pool, and so does one that has waited the pool's idle time
// while another waits too.  So a crowd of connections mostly finds a thread
// coming back for the next one already in the listen queue, where a thread
// asleep in accept for each connection would have to be woken for each, in
// the time of the client that connects; and connections that come one at a
// time find a thread that was running a moment ago (measured on a virtual
// machine: with two or more waiting in turn, a client that connects again
// and again was answered up to a fifth slower).  At the pool's bound the
// connections wait in the listen queue until a session ends.
struct Acceptors {
    Acceptors(ListenerSpec* served, Pool* threads, const PoolLimits& bounds, int socket)
        : info(served), pool(threads), limits(bounds), listener(socket) {}
    ListenerSpec* info;
    Pool* pool;
    PoolLimits limits;      // the pool's
    int listener;
    Accepting accepting;
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;        // acceptor loops that have not ended
    int waiting = 0;        // of them, in accept or on their way to it
    bool leaving = false;   // the listener is to be closed: every loop ends
};

void acceptorLoop(void* argument)
{
    auto* group = static_cast<Acceptors*>(argument);
    ListenerSpec* info = group->info;
    Accepting* a = &group->accepting;
    bool spareFreed = false;
    bool pause = false;   // out of descriptors: a second for sessions to end
    // Whoever started this loop counted it as waiting; so does the loop
    // itself each time it goes round again.
    std::unique_lock<std::mutex> guard(group->lock);
    while (!group->leaving) {
        if (pause) {
            guard.unlock();
            sleepHook(1);
            guard.lock();
            pause = false;
        }
        if (a->spare < 0 && !spareFreed)
            a->spare = openSpare();
        spareFreed = false;
        guard.unlock();
        char peer[64] = "";
        BufIo* connection = nullptr;
        int accepted = acceptHook(&group->listener, peer, &connection);
        int error = errno;
        guard.lock();
        group->waiting--;
        if (group->leaving) {
            if (accepted == 0)
                turnAway(info, &connection);
            ErrMsg_Clear();
            break;
        }
        if (accepted != 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            ErrMsg_Clear();   // idle for the idle time
        } else if (accepted != 0) {
            pause = acceptFailed(info, a, error, &spareFreed);
            if (a->failures >= 5) {
                group->leaving = true;
                shutdown(group->listener, SHUT_RDWR);   // ends the others' accepts
                break;
            }
            group->waiting++;   // pausing or not, this one goes back to accept
            continue;
        } else {
            a->failures = 0;
            if (group->waiting == 0) {
                group->running++;
                group->waiting++;
                guard.unlock();
                int started = Pool_Run(group->pool, acceptorLoop, group);
                guard.lock();
                if (started != 1) {
                    group->running--;
                    group->waiting--;
                    if (started < 0)
                        Log_PostError();
                }
            }
            guard.unlock();
            if (admit(info, a, &connection, peer))
                Receiver_Thread(receiverArgs(info, connection, peer));
            // The next connection starts as on a thread of its own.
            ErrMsg_ExitThread();
            ErrMsg_InitThread();
            guard.lock();
        }
        if (group->waiting > 0)   // another waits: this one goes back to the pool
            break;
        group->waiting++;
    }
    if (--group->running == 0)
        group->changed.notify_all();
}

// Runs the acceptors on a bound listener until five accepts in a row fail
// or the listener stops; returns once every acceptor loop has ended.
void acceptorsLoop(ListenerSpec* info, Pool* pool, const PoolLimits& limits, int listener,
                   Accepting* a)
{
    timeval idle{limits.idleMilliseconds / 1000, (limits.idleMilliseconds % 1000) * 1000L};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    Acceptors group(info, pool, limits, listener);
    group.accepting.spare = a->spare;
    group.running = 1;
    group.waiting = 1;
    int started = Pool_Run(pool, acceptorLoop, &group);
    std::unique_lock<std::mutex> guard(group.lock);
    if (started != 1) {   // bound again after the pause
        ErrMsg_PostMessage(info->threadFailure);
        Log_PostError();
        group.running = 0;
        group.waiting = 0;
    }
    while (group.running > 0) {
        if (!group.leaving && stopped(info)) {
            group.leaving = true;
            shutdown(listener, SHUT_RDWR);
        }
        // The stop flag is set by tests only; it is looked at ten times a second.
        group.changed.wait_for(guard, std::chrono::milliseconds(100));
    }
    a->spare = group.accepting.spare;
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

void Listener_ChoosePort(const char* portSetting, const char* serviceName, int defaultPort,
                         const char** service, int* port)
{
    int configured = 0;
    if (portSetting != nullptr && Config_ReadNatural(portSetting, 0, &configured) < 0) {
        Log_PostError();
        configured = 0;
    }
    *service = configured >= 1 ? nullptr : serviceName;
    *port = configured >= 1 ? configured : defaultPort;
}

bool Listener_WaitFirstBinds(int count, int seconds)
{
    std::unique_lock<std::mutex> guard(firstBindsLock);
    return firstBindsMade.wait_for(guard, std::chrono::seconds(seconds),
                                   [count] { return firstBinds >= count; });
}

void Listener_Run(ListenerSpec* info)
{
    const char* service = nullptr;
    int port = 0;
    Listener_ChoosePort(info->portSetting, info->serviceName, info->defaultPort, &service, &port);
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
            if (bound != 0) {
                ErrMsg_PostMessage(info->bindFailure);
                Log_PostError();
            }
            if (firstBind) {
                firstBind = false;
                noteFirstBind();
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
        if (info->clientSpeaksFirst && Sock_AcceptWhenSpoken(&listener) < 0)
            Log_PostError();   // served all the same, accepted at once
        if (info->servesWhereAccepted)
            acceptorsLoop(info, pool, limits, listener, &accepting);
        else
            handOverLoop(info, pool, &listener, &accepting);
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
