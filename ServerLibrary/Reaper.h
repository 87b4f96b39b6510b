// The reaper: the mail server's housekeeping loop.  Every "CleanupInterval"
// it runs the self-tests silently, non-delivers and removes message files
// that waited longer than "MessageExpiryInterval", removes stale temporary
// files and stray files, prunes empty target directories and re-creates the
// target directories of the local host, "MailServerHost" and
// "FirewallHost".  It works slowly: after each second of work it pauses.
#pragma once

#include "Settings.h"

#include <ctime>

inline constexpr long REAPER_MINIMUMEXPIRY = 3600; // shorter expiry intervals count as this
inline constexpr int REAPER_DEFAULTEXPIRY = SETTINGS_MESSAGEEXPIRYINTERVAL;
inline constexpr int REAPER_DEFAULTINTERVAL = SETTINGS_CLEANUPINTERVAL;
inline constexpr double REAPER_WORKSLICE = 1.0; // seconds of work before a pause
inline constexpr int REAPER_PAUSE = 9;          // seconds of each pause

// The work stamp: when the reaper last paused, in seconds of the reaper's
// clock (monotonic).
struct ReaperStamp {
    double lastPause;
};

// The expiry of one pass: messageExpiry is -1 when message files never
// expire, else at least REAPER_MINIMUMEXPIRY; temporaries always expire,
// after at least REAPER_MINIMUMEXPIRY.
struct ReaperExpiry {
    long messageExpiry;
    long temporaryExpiry;
};

// The expiry that a value of "MessageExpiryInterval" stands for (-1: forever).
ReaperExpiry Reaper_Expiry(long interval);

// Expires the directory's files unless it is final ("FinalDestination"
// beginning "1"), then walks its sub-directories whose names do not begin
// with "@" (nor, as every scan, with ".").  0; failures go to "Errors".
int Reaper_ExpireTree(const char* directory, ReaperStamp* stamp, const ReaperExpiry* expiry);
// One directory's files: a name without "." is removed at once; an expired
// ".821" file is taken under its lock, non-delivered to its return path
// (reports 1) and deleted; a temporary file (Temp_IsTemporary) older than
// the expiry is removed when nobody holds it.  0; failures go to "Errors".
int Reaper_ExpireDirectory(const char* directory, int reports, ReaperStamp* stamp, const ReaperExpiry* expiry);
// At start, before the listeners open: removes the temporary files that
// writers left behind (Temp_IsTemporary) in the workspace directory and
// everywhere below "Mailboxes", "Router", "Domains" and "Logs" (directories
// whose names begin with "@" belong to client programs and are left alone).
// Only those that nobody holds and that were last changed before this call
// go: whatever a live writer of any process holds stays.  The number
// removed; failures go to "Errors".
int Reaper_RemoveLeftovers();
// Pauses when more than a work slice has passed since the stamp.
void Reaper_Throttle(ReaperStamp* stamp);
// One pass, without the sleep that follows it.  0; failures go to "Errors".
int Reaper_Pass(ReaperStamp* stamp);

// ---------------------------------------------------------------------------
// For tests only (the server never calls these).  Each null restores the
// default: the monotonic clock, the wall clock (expiry), sleeping, and the
// whole self-test run silently.
typedef double (*ReaperClockFn)();
typedef time_t (*ReaperWallClockFn)();
typedef void (*ReaperSleepFn)(int seconds);
typedef void (*ReaperSelfTestFn)();
void Reaper_SetHooks(ReaperClockFn clock, ReaperWallClockFn wallClock, ReaperSleepFn sleep, ReaperSelfTestFn selfTest);
