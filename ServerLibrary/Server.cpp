#include "Server.h"

#include "Delivery.h"
#include "Http.h"
#include "Modules.h"
#include "VolAttr.h"
#include "qlmutil.h"
#include "Scm.h"
#include "Setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct ModuleEntry {
    char* name;
    ModuleFn function;
};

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

const char* const serverLogs[] = {
    "Errors", "Security", "MessageOperations", "SmtpOperations", "Pop3Operations",
    "AdministrationOperations",
};

void Module_Thread(void* argument)
{
    auto* entry = static_cast<ModuleEntry*>(argument);
    ErrMsg_PostContext("Module", entry->name);
    for (;;) {
        entry->function();
        sleep(10);
    }
}

void reportStatus(int state, const char* text)
{
    if (Scm_ReportStatus(nullptr, state) < 0) {
        SysErr("SetServiceStatus", text);
        Log_PostError();
    }
}

} // namespace

int QlmLib_Main(int argc, char** argv)
{
    Home_SetPath(HOME_KEY);
    ErrMsg_Init();
    if (Thread_Init() != 0) {
        std::fputs("Can't initialize thread subsystem", stderr);
        std::exit(1);
    }
    if (Log_Init(1) < 0)
        ErrMsg_Print();
    int result = argc > 1 ? Setup_ParseCommandLine(argc, argv, &serverService) : Service_Run();
    if (result < 0)
        Log_PostError();
    return result;
}

int Service_Run()
{
    if (isatty(STDOUT_FILENO))
        Console_Run();
    // As a service, standard error goes to the workspace's "qlmserv.log".
    std::string logPath = std::string(Home()) + "/qlmserv.log";
    if (std::freopen(logPath.c_str(), "a+", stderr) == nullptr)
        std::freopen("/dev/null", "a", stderr);
    if (Scm_ServiceDispatcher(Service_Main, Service_Control) < 0) {
        SysErr("StartServiceCtrlDispatcher", "Can't connect to Service Control Manager");
        Log_PostError();
    }
    return 0;
}

void Console_Run()
{
    if (Server_StartModules() < 0) {
        Log_PostError();
        std::exit(1);
    }
    for (;;)
        sleep(60);
}

void Service_Main(int, char**)
{
    ErrMsg_InitThread();
    if (Server_StartModules() == 0) {
        reportStatus(SCM_RUNNING, "Can't report running status to Service Control Manager");
    } else {
        Log_PostError();
        reportStatus(SCM_STOPPED, "Can't report status to Service Control Manager");
    }
    ErrMsg_ExitThread();
}

void Service_Control(int control)
{
    reportStatus(control == SCM_CONTROL_STOP ? SCM_STOPPED : SCM_RUNNING,
                 "Can't report status to Service Control Manager");
}

int Server_StartModules()
{
    if (Home()[0] == '\0') {
        ErrMsg_PostMessage("Can't read minimum configuration information");
        return -1;
    }
    for (const char* name : serverLogs) {
        LogWrite* write = nullptr;
        if (Log_StartWrite(name, &write) == 0)
            Log_AbortWrite(&write);
    }
    if (Sock_Init(nullptr) != 0) {
        ErrMsg_PostMessage("Can't use TCP/IP socket services");
        return -1;
    }
    if (Store_Init() < 0 || VolAttr_Init() < 0 || Delivery_Init() < 0)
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
    for (const auto& m : modules)
        if (Module_Start(m.name, m.function) < 0)
            return -1;
    return 0;
}

int Module_Start(const char* name, ModuleFn function)
{
    auto* entry = static_cast<ModuleEntry*>(Vm_Alloc(sizeof(ModuleEntry)));
    entry->name = Str_Alloc(name);
    entry->function = function;
    if (Thread_Detach(Module_Thread, entry) < 0) {
        Str_Free(&entry->name);
        Vm_Free(&entry);
        ErrMsg_PostMessage("Can't start Quillon Mail module");
        ErrMsg_PostParameter("Module", name);
        return -1;
    }
    return 0;
}
