#include "Listener.h"

#include "Config.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Sock.h"
#include "Str.h"
#include "TestHook.h"
#include "Thread.h"
#include "Vm.h"

#include <cerrno>
#include <unistd.h>

namespace {

void defaultSleep(int seconds)
{
    sleep(static_cast<unsigned>(seconds));  // NOLINT(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
}

TestHook<ListenerSleepFn> sleepHook{defaultSleep};
TestHook<ListenerBindFn> bindHook{Sock_Bind};
TestHook<ListenerAcceptFn> acceptHook{Sock_Accept};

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

} // namespace

void Listener_SetHooks(ListenerSleepFn sleepFn, ListenerBindFn bindFn, ListenerAcceptFn acceptFn)
{
    sleepHook.set(sleepFn);
    bindHook.set(bindFn);
    acceptHook.set(acceptFn);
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

void Listener_Run(ListenerSpec* info)
{
    const char* service = nullptr;
    int port = 0;
    Listener_ChoosePort(info->portSetting, info->serviceName, info->defaultPort, &service, &port);

    while (!stopped(info)) {
        int listener = -1;
        int pause = 5;
        while (bindHook(service, port, &listener) != 0) {
            ErrMsg_PostMessage(info->bindFailure);
            Log_PostError();
            if (stopped(info))
                return;
            sleepHook(pause);
            pause = pause * 2 > 7200 ? 7200 : pause * 2;
        }

        int failures = 0;
        bool starved = false;   // out of descriptors, already reported
        while (failures < 5 && !stopped(info)) {
            char peer[64] = "";
            BufIo* connection = nullptr;
            if (acceptHook(&listener, peer, &connection) != 0) {
                // Out of descriptors the waiting clients are kept in the
                // queue: say so once, and wait for sessions to end instead
                // of dropping the queue with the listener.
                bool noDescriptors = errno == EMFILE || errno == ENFILE;
                if (noDescriptors && starved) {
                    ErrMsg_Clear();
                } else {
                    ErrMsg_PostMessage("Failed to accept inbound connection");
                    if (noDescriptors)
                        ErrMsg_PostParameter("Problem", "No file descriptors left");
                    Log_PostError();
                }
                if (noDescriptors) {
                    starved = true;
                    sleepHook(1);
                } else {
                    failures++;
                }
                continue;
            }
            failures = 0;
            starved = false;
            int allowed = info->policy != nullptr ? info->policy(peer)
                                                  : Inbound_IsAllowed(&info->cache, peer);
            if (allowed < 0)
                Log_PostError();
            if (allowed != 1) {
                if (Sock_Disconnect(&connection) < 0)
                    Log_PostError();
                continue;
            }
            auto* args = static_cast<ReceiverArgs*>(Vm_Alloc(sizeof(ReceiverArgs)));
            args->connection = connection;
            args->peerAddress = Str_Alloc(peer);
            args->info = info;
            if (Thread_Detach(Receiver_Thread, args) < 0) {
                ErrMsg_PostMessage(info->threadFailure);
                ErrMsg_PostParameter("Peer address", peer);
                Log_PostError();
                if (Sock_Disconnect(&args->connection) < 0) {
                    ErrMsg_PostMessage("Can't disconnect inbound link");
                    ErrMsg_PostParameter("Peer address", peer);
                    Log_PostError();
                }
                Str_Free(&args->peerAddress);
                Vm_Free(&args);
            }
        }
        if (Sock_Unbind(&listener) < 0) {
            ErrMsg_PostMessage("Can't stop listening for connections");
            Log_PostError();
        }
        if (stopped(info))
            return;
        sleepHook(5);
    }
}
