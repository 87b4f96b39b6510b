// LOGIN of the IMAP server: the login name is resolved to a mailbox by the
// mail server's administration service (LOOKUP, as a local peer), the clear
// password in the mailbox's "_Configuration.dat" is checked, and failures
// are counted per client address and mailbox.  A lock ends at the time the
// mailbox attribute "ImapLockedOutUntil" holds, which the administration
// service can reset; the counters live in this process's volatile store.
#pragma once

#include "Auth.h"
#include "BufIo.h"

enum {
    LOGIN_NAMESIZE = 1024,
    LOGIN_WINDOW = AUTH_WINDOW, // seconds in which failures count
    LOGIN_LIMIT = AUTH_LIMIT,   // counted failures that lock
    LOGIN_LOCK = AUTH_LOCK,     // seconds of a lock
    LOGIN_FETCH_WAIT = 20,      // seconds a LOGIN waits for the fetcher's pass
};

// 0 with the mailbox name (LOGIN_NAMESIZE), or -1 with *code 15 (unknown
// name) or 16 (the service could not be asked; logged).
int AdminLookup_Resolve(const char* loginName, char* mailboxName, const char* peerAddress, int* code);
// Flushes, then reads one reply line within seconds: 0 with its first
// character and the line (BUFIO_LINESIZE), -1 on a read error or end of
// input.  Empty lines are skipped.
int AdminLookup_ReadReply(BufIo** channel, int seconds, char* first, char* text);

// 1 accepted, 0 refused with *code (15 or 16) and *reason (a static text,
// or null).  *clientTypeError is 1 when the mailbox's client type is not
// "IMAP:".
int Login_CheckPassword(const char* peerAddress, const char* mailboxName, const char* password, int* code,
                        const char** reason, int* clientTypeError);

// 1 counted and now locked, 0 counted or not counted, -1 posted.
int ImapLockout_RecordAttack(const char* peerAddress, const char* mailboxName, const char* password, int window,
                             int limit, int lock);
int ImapLockout_Clear(const char* peerAddress, const char* mailboxName);
// 1 locked, 0 not, -1 posted.
int ImapLockout_IsLockedOut(const char* peerAddress, const char* mailboxName);

// 1 when a login name may be looked up: not empty, no byte below 32 nor 127.
int Login_NameIsValid(const char* name);

// The login challenge that the greeting carries: "<pid.seconds.n@host>"
// with n counting 0 to 999 across the process.  output of at least
// IMAP_CHALLENGESIZE bytes.
enum { IMAP_CHALLENGESIZE = 400 };
void Imap_MakeChallenge(char* output);
