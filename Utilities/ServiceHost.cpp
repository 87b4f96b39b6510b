#include "ServiceHost.h"

#include "ErrMsg.h"
#include "Fatal.h"
#include "Home.h"
#include "Log.h"
#include "Scm.h"
#include "Str.h"
#include "Thread.h"
#include "Vm.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct ModuleEntry {
    char* name;
    ModuleFn function;
};

// The host of this process, set once by Service_Run before the dispatcher
// can call back.
const ServiceHost* activeHost = nullptr;

void Module_Thread(void* argument)
{
    auto* entry = static_cast<ModuleEntry*>(argument);
    ErrMsg_PostContext("Module", entry->name);
    for (;;) {
        entry->function();
        sleep(10); // NOLINT(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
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

void Service_InitProcess(int logMode)
{
    Home_SetPath(HOME_KEY);
    ErrMsg_Init();
    if (Thread_Init() != 0) {
        Fatal_Exit([] { std::fputs("Can't initialize thread subsystem", stderr); });
    }
    if (Log_Init(logMode) < 0)
        ErrMsg_Print();
}

bool Service_InConsole()
{
    return isatty(STDOUT_FILENO) == 1;
}

int Service_Run(const ServiceHost* host)
{
    if (Service_InConsole())
        Console_Run(host);
    activeHost = host;
    // As a service, standard error goes to the workspace's log file.
    std::string logPath = std::string(Home()) + "/" + host->logFile;
    if (std::freopen(logPath.c_str(), "a+", stderr) == nullptr && std::freopen("/dev/null", "a", stderr) == nullptr) {
        // Standard error stays closed; the service runs on without it.
    }
    if (Scm_ServiceDispatcher(Service_Main, Service_Control) < 0) {
        SysErr("StartServiceCtrlDispatcher", "Can't connect to Service Control Manager");
        Log_PostError();
    }
    return 0;
}

void Console_Run(const ServiceHost* host)
{
    if (host->start() < 0)
        Fatal_Exit(nullptr);
    for (;;)
        sleep(60); // NOLINT(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
}

void Service_Main(int, char**)
{
    ErrMsg_InitThread();
    if (activeHost != nullptr && activeHost->start() == 0) {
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

int Module_Start(const ServiceHost* host, const char* name, ModuleFn function)
{
    auto* entry = static_cast<ModuleEntry*>(Vm_Alloc(sizeof(ModuleEntry)));
    entry->name = Str_Alloc(name);
    entry->function = function;
    if (Thread_Detach(Module_Thread, entry) < 0) {
        Str_Free(&entry->name);
        Vm_Free(&entry);
        ErrMsg_PostMessage(host->moduleFailure);
        ErrMsg_PostParameter("Module", name);
        return -1;
    }
    return 0;
}
