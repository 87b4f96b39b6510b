// The router: the "SMTP Router" module thread, the "Router server" threads
// that make one pass each over the "Router" directory (and those that route
// the files whose routing asks the name servers, so that no pass waits for
// one), the processing of one message file, and the router's configuration
// cache, which the SMTP sender and the target-server search share.
#pragma once

#include "Attr.h"
#include "BufIo.h"
#include "Checkin.h"
#include "Split.h"

#include <atomic>
#include <cstdint>

enum {
    ROUTER_SLOTS = 16,         // at most this many router servers at once
    ROUTER_FILESPERSLOT = 16,  // one more server for every 16 waiting files
    ROUTER_LEASEPERIOD = 60,   // seconds; a server's lease is dead after twice that
    ROUTER_LOOKUPSERVERS = 16, // at most this many look-up servers at once
};

// ---------------------------------------------------------------------------
// Configuration cache, replaced as a whole under Thread_ProcessLock.

struct RouterSettings {
    char mailServerHost[ATTR_BUFSIZE]; // "" when absent
    char firewallHost[ATTR_BUFSIZE];   // "" when absent
    int configurationPollInterval;     // seconds, default 420
    int workPollInterval;              // seconds, default 15
    int maximumHops;                   // default 32
};

// Refreshes the cache when more than "ConfigurationPollInterval" seconds
// have passed since the last reading (the first call always reads).  Read
// failures are logged and the defaults apply.  Returns 0.
int Router_ReadConfiguration();
// A copy of the current settings (after Router_ReadConfiguration).
void Router_GetSettings(RouterSettings* settings);
// 1 when name is one of the local names (the host's fully qualified name,
// its first label, the "Aliases" values not beginning "["), ignoring case.
int Router_IsLocalName(const char* name);
// 1 when literal ("[" address "]") is one of the local addresses (the
// "Aliases" values beginning "[", the host's "Addresses"), ignoring case.
int Router_IsLocalAddress(const char* literal);

// ---------------------------------------------------------------------------
// Module and servers.

// The module function of "SMTP Router"; never returns.
void Router_Main();
// The module's loop over routerDirectory: a whole round (Router_StartServers)
// every "WorkPollInterval" seconds, and the first server started as soon as
// a file arrives.  Returns only when *stop (null: never) is set and the
// directory's signal raised.
void Router_Watch(const char* routerDirectory, const std::atomic<bool>* stop);
// One round of the module: scans "Router" and starts a server for every
// slot whose share of files waits and whose lease is dead.  Returns the
// number of servers started, or -1 when the directory can't be scanned.
int Router_StartServers(const char* routerDirectory);
// Woken by a few new files: starts the server of slot 1 when its lease is
// dead, without listing the directory.  1 started, 0 not needed, -1 posted.
int Router_StartFirstServer(const char* routerDirectory);
// Body of a "Router server" thread; argument is the slot number (1 to
// ROUTER_SLOTS) cast to a pointer.
void Router_ServerThread(void* slot);
// One pass over "Router" for a slot, oldest file first; when files came
// after the walk began, the module is woken for them as the pass ends.  A
// file whose routing asks the name servers (Route_NeedsLookup of a
// recipient) is not routed by the pass: it is left to the look-up servers,
// and the pass goes on with the files after it.  The number of files the
// pass handed on (0 or more) after a complete pass, -1 when the pass failed
// (a file that fails is left in place and the pass goes on; only failures
// not tied to one file stop it early).
int Router_ServePass(int slot);
// Body of a look-up server, a "Router server" thread that a pass starts
// when it leaves a file and fewer than ROUTER_LOOKUPSERVERS run: routes the
// files left to the look-up servers, one at a time in the order the passes
// left them, until none is left; a file gone or held elsewhere by then is
// passed over.  Returns the number handed on, or -1 posted.  When the last
// server ends, any file still left goes back to the passes.
int Router_ServeLookups();
// 1 the message was fully handed on (the caller deletes the file), 0 nothing
// new was written (the file stays), -1 failure (posted; the file stays).
// lease may be null.
int Router_ProcessMessage(const char* fileName, BufIo** message, CheckinLease* lease);
// Places one recipient (the text after "RCPT TO:") in the split.  0, or -1
// when the split failed and was discarded.
int Router_RouteRecipient(SplitSet** split, const char* recipient);
// Writes a "RCPT TO:<member>" line to output for each member in the
// mailbox's "_Members.dat".  1, or -1 posted.
int Router_ExpandList(const char* mailboxName, const char* mailboxDirectory, BufIo** output);
// Non-delivers the whole message with reason as the report's text (reporter
// null: the local host).  0 when a report was made or the file was moved to
// the dead-letter mailbox (the caller deletes it), -1 posted.
int Router_NonDeliverMessage(const char* fileName, const char* reason, BufIo** message, const char* reporter);

// c = (c rotated left 8) XOR b for each byte b taken as signed, then c XOR n.
void Checksum_Update(uint32_t* checksum, const char* bytes, int n);

// ---------------------------------------------------------------------------
// For tests only: the module's way of starting a server for a slot (the
// default starts Router_ServerThread with Thread_Detach; 1, or -1 posted).
// Null restores the default.
typedef int (*RouterStartFn)(int slot);
void Router_SetServerStarter(RouterStartFn start);
// For tests only: the way a pass starts a look-up server (the default runs
// Router_ServeLookups on a thread started with Thread_Detach; 1, or -1
// posted).  Null restores the default.
typedef int (*RouterLookupStartFn)();
void Router_SetLookupStarter(RouterLookupStartFn start);
// Makes the next Router_ReadConfiguration read the settings again.
void Router_ForgetConfiguration();
