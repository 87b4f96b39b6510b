// Login lock-out: failed logins counted per client address and mailbox, as
// volatile attributes of workspace directory paths, under a name prefix per
// protocol ("Administration", "Pop3").  After `limit` counted failures
// within `window` seconds the mailbox is locked for that address for `lock`
// seconds.  Everything is lost when the process ends.
//
// Per prefix P the records hold P + "NumberOfAttacks", P + "LatestAttack"
// and P + "LockedOutUntil" (date text) and P + "AttackParameterHash": a
// salted digest of the password of the latest counted failure (MD5 of a
// per-process random salt and the password, as hexadecimal text), so that
// retrying the same wrong password is not counted again and the store never
// holds anything from which the password could be guessed cheaply.
//
// Keys: the address key is the target directory path of "[" + address +
// "]" (Target_NamePath: nothing is created or looked at); the address-and-mailbox key is that, "/" and the
// mailbox name as a store directory name; the mailbox key is the mailbox's
// directory.  A record's read-count-write runs under one lock, so parallel
// failures each count.
#pragma once

#include <ctime>

enum { LOCKOUT_ADDRESSSIZE = 1027 }; // bracketed address buffers

// 1 when this failure set a lock, 0 when it was counted (or not counted)
// without one, -1 when a volatile read or write failed (every step is still
// tried).  address, mailbox and password may each be null.
int Lockout_RecordAttack(const char* prefix, const char* address, const char* mailbox, const char* password, int window,
                         int limit, int lock);
// 1 locked, 0 not, -1 failure.
int Lockout_IsLockedOut(const char* prefix, const char* address, const char* mailbox);
// Deletes the records (with an address and a mailbox the counters only; the
// lock entry stays).  0, or -1 when a deletion failed (all are tried).
int Lockout_Clear(const char* prefix, const char* address, const char* mailbox);

// "[" + address + "]", or the address unchanged when it already begins
// with "["; output of LOCKOUT_ADDRESSSIZE (longer addresses are cut).
void Address_Bracket(const char* address, char* output);

// For tests only: the clock of the counting and lock times (seconds since
// 1970).  Null restores the system clock.  The server never calls it.
typedef time_t (*LockoutClockFn)();
void Lockout_SetClock(LockoutClockFn now);
