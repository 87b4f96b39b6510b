// The service host shared by the server programs.  Without arguments a
// server runs under the service control dispatcher, or in the console when
// its standard output is a terminal; either way it calls its start function,
// which starts the modules: threads that each run their function for ever.
#pragma once

typedef void (*ModuleFn)();

// The start of a server process: the workspace key, the error stacks,
// threads (a failure ends the process with exit status 1) and the logs
// (Log_Init with logMode; a failure is printed and start-up goes on).
void Service_InitProcess(int logMode);

struct ServiceHost {
    int (*start)();            // starts the modules: 0, or -1 posted
    const char* logFile;       // the service's standard error, in the workspace
    const char* moduleFailure; // posted when a module thread can't start
};

// Returns 0 when the dispatcher returns (the service reported itself
// stopped) or at once when the dispatcher can't run (logged); in a console
// it never returns.  As a service, standard error is appended to the
// workspace's host->logFile.  The host must live as long as the process.
int Service_Run(const ServiceHost* host);
// Whether the process runs in a console (its standard output is a terminal)
// rather than as a service.
bool Service_InConsole();
// Starts the modules and sleeps for ever; a failed start is logged and ends
// the process with exit status 1.
[[noreturn]] void Console_Run(const ServiceHost* host);
// The dispatcher's service main and control handler for the host that
// Service_Run registered.
void Service_Main(int argc, char** argv);
void Service_Control(int control);
// Starts a module thread: the error context "Module" is set to name and
// function runs in a loop, 10 s between returns.  0, or -1 with
// host->moduleFailure and the parameter "Module" posted.
int Module_Start(const ServiceHost* host, const char* name, ModuleFn function);
