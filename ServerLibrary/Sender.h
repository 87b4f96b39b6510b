// The SMTP sender: the "SMTP Sender" module thread that walks the target
// directories under "Domains", and the "SMTP Transmitter" threads, one per
// target with due work, that send a target's message files over one SMTP
// connection to the first of its servers that is due and answers.
#pragma once

#include "BufIo.h"
#include "Checkin.h"
#include "Retry.h"
#include "Sock.h"
#include "Uid.h"

#include <atomic>
#include <functional>
#include <string>

struct SmtpEnvelope;

enum {
    SENDER_TRANSMITTERS = 16, // at most this many transmitters at once
    SENDER_LEASEPERIOD = 240, // seconds; a lease is dead after twice that
    SENDER_BUSYPAUSE = 10,    // seconds between scans once a transmitter started
    SENDER_LINGER = 2,        // seconds a run waits for more files before its QUIT
};

// One transmitter's place in the module's running list.
struct SenderRunning {
    SenderRunning* next;
    char* directory; // the target directory it works on
};

// One run of a transmitter over a target directory.
struct SenderTransmission {
    const char* target;             // the target name
    RetryCursor* cursor;            // the iteration over the target's servers
    CheckinLease* lease;            // the target's lease, renewed while replies are awaited
    BufIo* connection;              // null while not connected
    char connectionId[UID_BUFSIZE]; // "" while not connected
    char server[SOCK_NAMESIZE];     // the server connected to last
    bool pipelining;                // the server offered PIPELINING to EHLO
    // With PIPELINING, the group of the next message goes out behind a
    // message's "." (RFC 2920 lets the message text begin a group), so that
    // a message costs one round trip: while the reply to "." is awaited,
    // takeNext (when set) holds the next file that can be sent, with its
    // envelope, and is true; the next file sent is that one.
    std::function<bool(SmtpEnvelope* envelope)> takeNext;
    bool groupAhead; // the next message's group is written, its replies awaited
    int sent;        // messages finished in this run
    int refused;     // messages kept in this run
};

// The module function of "SMTP Sender"; never returns.
void Sender_Main();
// The module's loop over domains: a whole scan (Sender_ScanDomains), then
// until the next one ("WorkPollInterval" seconds, SENDER_BUSYPAUSE after a
// scan that started a transmitter) each target where a file is queued
// looked at as soon as it is.  Counts the whole scans in *scans (or null);
// returns only when *stop (null: never) is set and the signal raised.
void Sender_Watch(const char* domains, const std::atomic<bool>* stop, std::atomic<int>* scans);

// One pass of the module over "Domains" (names beginning "@" skipped).
// 1 when at least one transmitter was started, else 0 (failures are
// written to "Errors").
int Sender_ScanDomains(const char* domains, SenderRunning** running);

// Scans directory, depth first, as the target name (literal set for an
// address literal), starting a transmitter for each due target with message
// files while fewer than limit run.  1 when at least one transmitter was
// started below this directory, 0 when none, -1 posted.
int Sender_ScanTargets(const char* name, const char* directory, int literal, int limit, SenderRunning** running);
// A directory where a file was queued: the target it stands for gets a
// transmitter as a scan would give it one.  1 started, 0 not, -1 (logged).
int Sender_StartArrived(const char* domains, const char* directory, SenderRunning** running);
// The target name of a directory below domains ("Domains/com/example":
// "example.com"; "Domains/[10/1/2/3]": "[10.1.2.3]"), "" for none.
std::string Sender_TargetOfDirectory(const char* domains, const char* directory);
// Drops the entries of transmitters whose lease is no longer alive.  The
// number of entries left.
int Sender_PruneRunning(SenderRunning** running);
void Sender_FreeRunning(SenderRunning** running);

// Body of a transmitter thread; argument is an allocated copy of the target
// name (Str_Alloc), freed by the thread.
void Sender_TransmitterThread(void* target);

// Sends the target's queued message files, oldest first; files queued while
// it runs go over the same connection.  With a connection open and fewer
// than half of SENDER_TRANSMITTERS runs going, the run waits up to
// SENDER_LINGER seconds after its last file for a file queued in its
// directory before it ends, so that mail that comes one message at a time
// does not cost a connection a message.  *connection (null for none) is
// used first and is closed at the end.  0 or more; -1 when the run failed
// (that failure is already written to "Errors") or its ending failed
// (posted).
int Sender_TransmitTarget(BufIo** connection, const char* target);
// 1 connected, 0 no server can be tried now, -1 posted, -2 the target domain
// does not exist.  The lease is renewed after each server that failed.
int Sender_EnsureConnection(SenderTransmission* t, CheckinLease* lease);
// Connects to t->server and greets it with "EHLO", or with "HELO" when
// EHLO is refused with a 5xx reply.  1 connected, 0 refused or unreachable
// (recorded in the retry state), -1 posted.
int Sender_Connect(SenderTransmission* t);
// "QUIT", logging, and the retry iteration ended.  0 or -1 posted.
int Sender_Disconnect(SenderTransmission* t);
// Non-delivers every queued file of the target with reason.  0 or -1.
int Sender_NonDeliverTarget(const char* target, const char* reason);

// ---------------------------------------------------------------------------
// For tests only (the server never calls these).  Each null restores the
// default.
//
// How the module waits (default: sleep for that many seconds).
typedef void (*SenderSleepFn)(int seconds);
void Sender_SetSleep(SenderSleepFn sleep);
// How a transmitter is started for a target (default: a detached
// Sender_TransmitterThread).  1 started, -1 posted.
typedef int (*SenderStartFn)(const char* target);
void Sender_SetStarter(SenderStartFn start);
// How long a run waits for more files (below 0: SENDER_LINGER).
void Sender_SetLinger(int seconds);
// Called in a run each time a walk of its directory has come to its end
// with nothing queued since it began: the instant before the run lingers
// (or ends).  Null: nothing.
typedef void (*SenderWalkEndFn)(const char* directory);
void Sender_SetWalkEnd(SenderWalkEndFn hook);
