// Where the objects of the administration commands are: whether a name may
// name a mailbox, domain or log, the directory of an object of any kind, the
// message file that a file identifier names, and a message file's status
// and opening under its lock.  Every answer is 1 found, 0 not there (or
// named by nothing), -1 failure (posted); nothing here replies to the
// session or writes a log record.
#pragma once

#include "Admin.h"
#include "BufIo.h"

#include <ctime>

// Whether a mailbox, domain or log name may name an object: no level of it
// is empty, "." or ".." (the empty name stands for the root directory of
// the kind: "Mailboxes", "Domains", "Logs").  1 or 0.
int Admin_IsValidName(int object, const char* name);

// The directory (STORE_PATHSIZE) of an object, from the operand as it
// stands: 1 it exists, 0 it does not (or the name can name nothing), -1
// failure (posted).  A domain's target directory is created when missing,
// and so is "Logs"; MESSAGE gives the directory of the message file.
int Admin_FindObject(int object, const char* name, char* directory);

// The message file that a file identifier names: "Router" and a file name,
// or a path below "Mailboxes" or "Domains" ending in a file name, the parts
// separated by "/" or "\" and ended by the first ":" (so that a line of a
// message listing may be pasted whole).  Only message files count: the file
// name ends ".821", and no part is empty, ".", ".." or begins with "." or
// "@".  1 with directory (STORE_PATHSIZE, the full path) and file
// (STORE_NAMESIZE) set, 0 when it names no message file, -1 when the
// workspace is unknown (posted).
int Admin_ParseFileIdentifier(const char* identifier, char* directory, char* file);

// The status of a message file: 1 a regular file (*modified set when not
// null), 0 missing or not a regular file, -1 posted ("Can't get file
// information").
int Admin_MessageStatus(const char* directory, const char* file, time_t* modified);
// Opens a message file with its lock: 1 open, 0 missing, not a regular file
// or held by another thread or process, -1 posted.
int Admin_OpenMessage(const char* directory, const char* file, BufIo** message);
// The directory (STORE_PATHSIZE) of the logged-in administrator's own
// mailbox: 1, or -1 posted.
int Admin_OwnDirectory(const char* mailboxName, char* directory);
