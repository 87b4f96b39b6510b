// Retry state of the SMTP sender: per server and per target, in the
// volatile attributes of their directories under "Domains", and the
// process-wide activity counters that let a target whose servers had a
// success elsewhere be tried again early.
#pragma once

#include "Settings.h"

// Volatile attributes of a server's directory.
#define RETRY_TIME "RetryTime"            // date text: not tried before
#define RETRY_INTERVAL "RetryInterval"    // seconds last applied
#define RETRY_LATESTSTATUS "LatestStatus" // "%d" of the latest failure
// Volatile attributes of a target's directory.
#define RETRY_EARLIESTTIME "EarliestRetryTime" // date text
#define RETRY_ACTIVITYMAP "ActivityMap"        // "%01X=%04X" per server

enum {
    RETRY_SLOTS = 256,
    RETRY_DEFAULTMINIMUM = SETTINGS_SENDERMINIMUMRETRYINTERVAL,
    RETRY_DEFAULTMAXIMUM = SETTINGS_SENDERMAXIMUMRETRYINTERVAL,
    RETRY_LIFETIMEEXTRA = 500, // attributes live the maximum interval + this
};

// The retry bounds "SenderMinimumRetryInterval" and
// "SenderMaximumRetryInterval", re-read once "ConfigurationPollInterval"
// (default 420 s) has passed since the last reading.  0, or -1 posted when a
// setting could not be read (the bounds held are kept).  The maximum is
// never below the minimum.
int Retry_ReadBounds(int* minimum, int* maximum);

// Records the outcome of trying name (a server or target name): status 0
// or more is a success, below 0 a failure.  0, or -1 posted.
int Retry_RecordOutcome(const char* name, int status);

// The activity slot of a host name (0 to 255) and that slot's counter (0 to
// 65535; each success for a name of the slot adds 1, wrapping to 0).
int Retry_ActivitySlot(const char* name);
int Retry_ActivityCounter(int slot);

// ---------------------------------------------------------------------------
// Due test and the iteration over a target's servers.

// Where an iteration stands; private to Retry_NextServer.
struct RetryCursor;

// Whether the target whose directory is given may be tried now: 1 due,
// 0 waiting (its "EarliestRetryTime" lies ahead and no server of its
// "ActivityMap" had a success since), -1 posted.  A corrupt map is removed
// and counts as due.
int Retry_IsDue(const char* directory);

// The next server of target that may be tried now, into server
// (SOCK_NAMESIZE).  1 with a server; 0 when none is left (the target's
// "ActivityMap" and "EarliestRetryTime" are written and the cursor freed);
// -1 posted (the cursor is freed); -2 when the target does not exist.  With
// server null the iteration ends early and the cursor is freed; when the
// current server had a success meanwhile, the target is made due at once.
// *cursor starts null.
int Retry_NextServer(const char* target, char* server, RetryCursor** cursor);
