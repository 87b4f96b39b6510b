// The mail server process: entry point, service host and module start-up.
#pragma once

#include "ServiceHost.h"

// The command line (install, remove) or the server itself, run by the
// service host.
int QlmLib_Main(int argc, char** argv);
int Server_StartModules();

// The service that "-i" installs.
#define SERVER_SERVICE_NAME "Quillon Mail"
#define SERVER_DISPLAY_NAME "Quillon Mail SMTP and POP3 server"
