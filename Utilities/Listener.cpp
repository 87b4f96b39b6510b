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
bool leavesReserve(BufIo** connection, int* limit)
{
    int descriptor = Sock_Descriptor(connection);
    if (descriptor < 0)
        return true;
    if (*limit <= 0 || descriptor >= *limit - Listener_Reserve(*limit))
        *limit = descriptorLimit();
    return descriptor < *limit - Listener_Reserve(*limit);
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
    Pool* pool = Pool_Create(poolLimits.load());
    info->pool = pool;
    int spare = openSpare();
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

        int failures = 0;
        int fileLimit = 0;        // the descriptor limit, as last read
        bool starved = false;     // out of descriptors, already reported
        bool spareFreed = false;  // for the next accept
        while (failures < 5 && !stopped(info)) {
            if (spare < 0 && !spareFreed)
                spare = openSpare();
            spareFreed = false;
            char peer[64] = "";
            BufIo* connection = nullptr;
            if (acceptHook(&listener, peer, &connection) != 0) {
                bool noDescriptors = errno == EMFILE || errno == ENFILE;
                if (noDescriptors && starved) {
                    ErrMsg_Clear();
                } else {
                    ErrMsg_PostMessage("Failed to accept inbound connection");
                    if (noDescriptors)
                        ErrMsg_PostParameter("Problem", "No file descriptors left");
                    Log_PostError();
                }
                if (!noDescriptors) {
                    failures++;
                    continue;
                }
                // Out of descriptors: the spare one takes the next waiting
                // client, which is told to come back.  Without a spare (it
                // could not be had again), wait for sessions to end.
                starved = true;
                if (spare >= 0) {
                    close(spare);
                    spare = -1;
                    spareFreed = true;
                } else {
                    sleepHook(1);
                }
                continue;
            }
            failures = 0;
            bool served = false;
            if (connection == nullptr || leavesReserve(&connection, &fileLimit)) {
                starved = false;
                served = true;
                int allowed = info->policy != nullptr ? info->policy(peer)
                                                      : Inbound_IsAllowed(&info->cache, peer);
                if (allowed < 0)
                    Log_PostError();
                if (allowed != 1) {
                    if (Sock_Disconnect(&connection) < 0)
                        Log_PostError();
                    continue;
                }
                if (info->namesPeer)
                    Sock_StartPeerName(&connection);   // meanwhile the session starts
                auto* args = static_cast<ReceiverArgs*>(Vm_Alloc(sizeof(ReceiverArgs)));
                args->connection = connection;
                args->peerAddress = Str_Alloc(peer);
                args->info = info;
                int started = Pool_Run(pool, Receiver_Thread, args);
                if (started != 1) {
                    ErrMsg_PostMessage(info->threadFailure);
                    if (started == 0)
                        ErrMsg_PostParameter("Problem", "Too many connections at once");
                    ErrMsg_PostParameter("Peer address", peer);
                    Log_PostError();
                    Str_Free(&args->peerAddress);
                    Vm_Free(&args);
                    served = false;
                }
            } else if (!starved) {
                ErrMsg_PostMessage("Failed to accept inbound connection");
                ErrMsg_PostParameter("Problem", "No file descriptors left");
                ErrMsg_PostParameter("Peer address", peer);
                Log_PostError();
                starved = true;
            }
            if (!served)
                turnAway(info, &connection);
        }
        if (Sock_Unbind(&listener) < 0) {
            ErrMsg_PostMessage("Can't stop listening for connections");
            Log_PostError();
        }
        if (stopped(info))
            break;
        sleepHook(5);
    }
    if (spare >= 0)
        close(spare);
    info->pool = nullptr;
    Pool_Delete(&pool);
}
