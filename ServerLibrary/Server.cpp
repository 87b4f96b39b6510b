/*
 * Runs the mail server process: any command-line argument goes to the set-up code, and none hands
 * control to the service host. The host gets Server_StartModules in its table; that prepares logs,
 * sockets and store in order, then starts each module. The first step that fails with -1 ends the
 * start-up, so no module runs before the store and delivery are ready.
 */
#include "Server.h"

#include "Delivery.h"
#include "Http.h"
#include "Listener.h"
#include "Modules.h"
#include "Reaper.h"
#include "Scm.h"
#include "Setup.h"
#include "VolAttr.h"
#include "qlmutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The closing null marks the end, as no count goes with the list.
const char* const clientTypes[] = {
    "POP3: Post Office Protocol",
    "List: manually maintained mailing list",
    nullptr,
};

const SetupService serverService = {
    SERVER_SERVICE_NAME,
    SERVER_DISPLAY_NAME,
    nullptr,
    clientTypes,
};

const ServiceHost serverHost = {
    Server_StartModules,
    "qlmserv.log",
    "Can't start Quillon Mail module",
};

const char* const serverLogs[] = {
    "Errors", "Security", "MessageOperations", "SmtpOperations", "Pop3Operations", "AdministrationOperations",
};

} // namespace

int QlmLib_Main(int argc, char** argv)
{
    Service_InitProcess(1); // this process owns the log files
    int result = argc > 1 ? Setup_ParseCommandLine(argc, argv, &serverService) : Service_Run(&serverHost);
    if (result < 0)
        Log_PostError();
    return result;
}

int Server_StartModules()
{
    if (Home()[0] == '\0') {
        ErrMsg_PostMessage("Can't read minimum configuration information");
        return -1;
    }
    // A log that can't be opened here does not stop the start.
    for (const char* name : serverLogs) {
        LogWrite* write = nullptr;
        if (Log_StartWrite(name, &write) == 0)
            Log_AbortWrite(&write);
    }
    if (Sock_Init(nullptr) != 0) {
        ErrMsg_PostMessage("Can't use TCP/IP socket services");
        return -1;
    }
    if (Store_Init() < 0)
        return -1;
    // What writers of an earlier run left behind goes before anyone can
    // write again through this server.
    Reaper_RemoveLeftovers();
    if (VolAttr_Init() < 0 || Delivery_Init() < 0)
        return -1;
    struct {
        const char* name;
        ModuleFn function;
    } modules[] = {
        {"Administration Listener", Admin_Listener},
        {"Reaper", Reaper_Main},
        {"SMTP Listener", Smtp_Listener},
        {"SMTP Router", Router_Main},
        {"SMTP Sender", Sender_Main},
        {"POP3 Listener", Listener_Main},
        {"HTTP Listener", Http_Control},
    };
    int listeners = 0;
    // Modules start in table order; after a failure the rest are not started.
    for (const auto& m : modules) {
        if (Module_Start(&serverHost, m.name, m.function) < 0)
            return -1;
        // Counted by name: the suffix matches Administration, SMTP, POP3 and HTTP, so 4 is
        // reported below. A renamed listener would drop out of the count.
        listeners += std::string(m.name).ends_with(" Listener") ? 1 : 0;
    }
    Listener_ReportFirstBinds(listeners);
    return 0;
}
