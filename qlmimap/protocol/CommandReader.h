// The command reader of an IMAP session: reads one command line from the
// client with its literals (a "+" continuation before each synchronizing
// one; large ones spooled to a file), splits it into tokens and finds the
// command.  Passwords are masked in the session trace.
#pragma once

#include "Session.h"

struct ImapAccount;

// A reader result besides the command codes: a line refused whole
// (answered with code 5).
enum { CMD_REFUSED = 100 };

// One command: an ImapCommandCode; the arguments are tokens[0..*argc-1].
int ImapSession_ReadCommand(ImapAccount* account, ImapSession* session, int* argc, char** tokens, int* tokenCount);
