#include "ImapServer.h"

#include "Account.h"
#include "Cleanup.h"
#include "ErrMsg.h"
#include "Fetch.h"
#include "Fetcher.h"
#include "Guard.h"
#include "Home.h"
#include "Leftovers.h"
#include "List.h"
#include "Listener.h"
#include "Log.h"
#include "ServiceHost.h"
#include "Session.h"
#include "Setup.h"
#include "Sock.h"
#include "Store.h"
#include "Thread.h"
#include "Version.h"
#include "VolAttr.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

const char* const imapDependencies[] = {"Quillon Mail", nullptr};
const char* const imapClientTypes[] = {IMAP_CLIENT_TYPE, nullptr};

SetupService makeService()
{
    SetupService service = {IMAP_SERVICE_NAME, IMAP_DISPLAY_NAME, imapDependencies, imapClientTypes};
    service.keepClientTypes = true; // "-d" removes the service only
    return service;
}

const SetupService imapService = makeService();

const ServiceHost imapHost = {
    Imap_StartModules,
    "imapserv.log",
    "Can't start Quillon Mail IMAP module",
};

const char* const imapLogs[] = {"Errors", "Security", "ImapOperations"};

// In the console, SIGTERM and SIGINT are an orderly stop: the folders' logs
// are folded into their indexes before the process ends as the signal
// would have ended it.  The handler only wakes the thread that does it.
int stopPipe[2] = {-1, -1};

void onStopSignal(int signalNumber)
{
    int saved = errno;
    unsigned char c = static_cast<unsigned char>(signalNumber);
    (void)!write(stopPipe[1], &c, 1);
    errno = saved;
}

void stopWatcher(void*)
{
    unsigned char c = 0;
    while (read(stopPipe[0], &c, 1) != 1) {
    }
    AccountRegistry_Checkpoint();
    std::fflush(nullptr);
    signal(c, SIG_DFL);
    raise(c);
}

void watchConsoleStop()
{
    if (!isatty(STDOUT_FILENO) || stopPipe[0] >= 0 || pipe2(stopPipe, O_CLOEXEC) != 0)
        return;
    if (Thread_Detach(stopWatcher, nullptr) < 0) {
        ErrMsg_Clear();
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int Imap_Initialise(int argc, char** argv)
{
    // The mail server owns the logs: records travel to its administration
    // service.
    Service_InitProcess(0);
    return 0;
}

int Imap_Entry(int argc, char** argv)
{
    Imap_Initialise(argc, argv);
    int result;
    if (argc > 1) {
        result = Setup_ParseCommandLine(argc, argv, &imapService);
    } else {
        // Without a workspace there is no list to add to; start-up reports it.
        const char* home = Home();
        if (home[0] != '\0' && List_Add(home, "_ClientTypes.dat", IMAP_CLIENT_TYPE) < 0)
            ErrMsg_Clear();
        result = Service_Run(&imapHost);
        // The service was stopped: an orderly end.
        AccountRegistry_Checkpoint();
    }
    if (result < 0)
        Log_PostError();
    return result;
}

int Imap_StartModules()
{
    if (Home()[0] == '\0') {
        ErrMsg_PostMessage("Can't read minimum configuration information");
        return -1;
    }
    // Sockets first: the log records travel over TCP.
    if (Sock_Init(nullptr) != 0) {
        ErrMsg_PostMessage("Can't use TCP/IP socket services");
        return -1;
    }
    for (const char* name : imapLogs) {
        LogWrite* write = nullptr;
        if (Log_StartWrite(name, &write) == 0)
            Log_AbortWrite(&write);
    }
    ErrMsg_Clear();
    if (Store_Init() < 0 || VolAttr_Init() < 0 || AccountRegistry_Init() < 0)
        return -1;
    ImapAccount_SetFetcherStart(Fetcher_Start);
    Fetch_InstallCacheMaker();
    // What sessions of an earlier run left behind goes before the listener
    // opens.
    Imap_RemoveLeftovers();
    static const struct {
        const char* name;
        ModuleFn function;
    } modules[] = {
        {"Vevedid", Imap_CleanupThread},
        {"IMAP Listener", Imap_Listener},
    };
    for (const auto& m : modules)
        if (Module_Start(&imapHost, m.name, m.function) < 0)
            return -1;
    Listener_ReportFirstBinds(1); // the IMAP listener
    watchConsoleStop();
    return 0;
}

int Imap_InstallService(const char* workspace, const char* account, const char* password)
{
    return Setup_Install(&imapService, workspace, account, password);
}

int Imap_RemoveService()
{
    return Setup_Deinstall(&imapService);
}

void Imap_Busy(BufIo** connection)
{
    BufIo_WriteLine(connection, "* BYE #ServerResourceUnavailable Too many connections - try again later");
}

void Imap_Listener()
{
    static ListenerSpec info = {
        "ImapInboundPort",
        "imap4", // the setting, else the service (the platform root's override first)
        143,
        "Can't listen for IMAP connections: will try again later",
        "IMAP Receiver",
        "Can't create receiver",
        ImapSession_Run,
        nullptr,
        Imap_Busy,
        true, // the first record names the peer
    };
    Listener_Run(&info);
}
