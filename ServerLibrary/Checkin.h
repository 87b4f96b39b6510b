// Work leases: which thread works on a directory, as the volatile attribute
// "LastServer<n>Checkin" (slot n) or "LastServerCheckin" (slot 0) of that
// directory, holding the date text of the holder's last renewal.  Leases
// coordinate, they don't exclude: two threads that both find a lease dead
// may both take it, so the work itself is guarded by the files' own locks.
//
// Clocks: a lease's own renewals are timed on the monotonic clock
// (VolAttr_Now); the stamp is date text, so Checkin_IsAlive compares it with
// the time of day (VolAttr_WallTime).  The stamp's lifetime runs on the
// monotonic clock, so a step of the system's date makes a dead lease look
// alive for no longer than that lifetime.
#pragma once

#include <ctime>

enum { CHECKIN_LIFETIME = 300 }; // seconds a stamp lives

struct CheckinLease {
    char* directory;    // a copy of the directory path
    int slot;           // 0 for none
    int period;         // seconds
    time_t lastRenewal; // VolAttr_Now seconds
};

// Writes the lease attribute with the current time.  0 or -1.
int Checkin_Stamp(const char* directory, int slot);
// Makes a lease and stamps it, without looking whether somebody else holds
// it (ask Checkin_IsAlive first).  0, or -1 (*lease stays null).
int Checkin_Begin(const char* directory, int period, int slot, CheckinLease** lease);
// Renews after more than a quarter of the period.  1 while held, 0 when the
// lease went more than twice the period without renewal (lost, though it is
// stamped again), -1 on failure.
int Checkin_Refresh(CheckinLease* lease);
// Deletes the lease attribute and frees the lease (*lease cleared).  0 or -1.
int Checkin_End(CheckinLease** lease);
// 1 when a holder renewed within twice the period, 0 when not or when there
// is no lease, -1 on failure.
int Checkin_IsAlive(const char* directory, int period, int slot);
