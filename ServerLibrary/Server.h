// The mail server process: entry point, service host and module start-up.
#pragma once

typedef void (*ModuleFn)();

// The command line (install, remove) or the server itself.
int QlmLib_Main(int argc, char** argv);
int Service_Run();
[[noreturn]] void Console_Run();
void Service_Main(int argc, char** argv);
void Service_Control(int control);
int Server_StartModules();
int Module_Start(const char* name, ModuleFn function);

// The service that "-i" installs.
#define SERVER_SERVICE_NAME "Quillon Mail"
#define SERVER_DISPLAY_NAME "Quillon Mail SMTP and POP3 server"
