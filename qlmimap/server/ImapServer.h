// The IMAP server process: start-up, the command line that installs and
// removes its service "QLM-IMAP", its modules and listener, and the error
// posts that every part of the server uses.
#pragma once

#include "BufIo.h"

#define IMAP_SERVICE_NAME "QLM-IMAP"
#define IMAP_DISPLAY_NAME "Quillon Mail IMAP Server"
#define IMAP_CLIENT_TYPE "IMAP: Internet Message Access Protocol"

// The program's main function: 0 success, -1 failure (logged).
int Imap_Entry(int argc, char** argv);
// The process set-up before the command line runs: the workspace key, the
// error stacks, threads (a failure ends the process, status 1) and the log
// client.  0.
int Imap_Initialise(int argc, char** argv);
// The service host's start function: checks the workspace, starts sockets,
// the logs, the store and the volatile attributes, then the modules.  0, or
// -1 posted.
int Imap_StartModules();
// "-i" and "-d".  0, or -1 posted (never the password).
int Imap_InstallService(const char* workspace, const char* account, const char* password);
int Imap_RemoveService();

// The "IMAP Listener" module.
void Imap_Listener();
// The listener's answer to a connection it cannot serve now.
void Imap_Busy(BufIo** connection);
