// The local delivery index: user names and addresses of this host to
// mailboxes and redirections.
//
// Each mailbox lists the names it serves in its list file "_Usernames.dat":
// a user name, or "*" and a suffix that serves every address ending with
// it, optionally followed by ":" and a redirection address.  The index is
// held in memory (exact names hashed, suffix patterns sorted and linked)
// and rebuilt from the mailbox tree every "ConfigurationPollInterval" by
// the update thread, which also writes "_Usernames.idx" (loaded at the next
// start-up) and "_Mailboxes.idx" under "Mailboxes".
//
// States: until a first index has been loaded from "_Usernames.idx" or
// built by a rebuild, Delivery_LookupUser answers -1 ("Local delivery index
// not yet available"), a temporary failure, so that mail for real users is
// never refused in the seconds after start.  A present "_Usernames.idx",
// even an empty one, counts as loaded; a missing or unreadable one leaves
// the index not loaded until the first rebuild completes.
#pragma once

#include "BufIo.h"

enum { DELIVERY_BUFSIZE = 1024 };

struct DeliveryMailbox; // one mailbox of an index, with its entries as read
struct DeliveryIndex;   // user table, pattern table and mailbox list
struct DeliveryScan;    // one rebuild in progress

// Creates the index lock, loads "_Usernames.idx" (a failure goes to the
// "Errors" log) and starts the update thread.  0, or -1 posted.
int Delivery_Init();

// 1 when a mailbox serves the address (outputs filled: mailbox name,
// mailbox directory, redirection or ""), 0 when none does, -1 posted
// (also while no index has been loaded yet).  Each output may be null and
// otherwise holds DELIVERY_BUFSIZE characters; a result that does not fit
// is a failure, never a cut name.
int Delivery_LookupUser(const char* address, char* mailboxName, char* mailboxDirectory, char* redirection);

// The rebuild loop of the update thread; never returns.
void Delivery_UpdateThread(void* argument);

// Builds a new index from the mailbox tree and installs it, writing the
// index lines to the writers given (either may be null).  lastPause is the
// monotonic time in milliseconds of the last pause, updated by the scan's
// pauses.  0, or -1 when writing to a writer failed (posted and logged; the
// new index is installed all the same).  "Mailboxes" missing and
// uncreatable ends the process with exit status 1.
int Delivery_RebuildIndex(BufIo** mailboxIndex, BufIo** userIndex, long long* lastPause);

// Rebuilds the index in memory at once, without the rebuild's pauses, so
// that a change to the mailbox tree or its user lists is known to every
// look-up when this returns (after a rebuild already running).  Failures
// go to the "Errors" log as in any rebuild.
void Delivery_Refresh();

// Adds the mailboxes in directory and below (mailboxName is directory's
// own mailbox name, null for "Mailboxes") to the scan, depth first, the
// sub-directories in order of their names ignoring case.  Failures go to
// the "Errors" log and the scan goes on; a list or a directory listing that
// cannot be read keeps the previous index's entries of the mailboxes
// concerned.
void Delivery_ScanMailboxTree(DeliveryScan* scan, const char* mailboxName, const char* directory);

// 1 added; 0 when the name is already served (by the same mailbox, or by
// another one: then "Found user served by multiple mailboxes" is logged and
// the first keeps it).
int Delivery_AddUser(const char* user, const char* redirection, DeliveryMailbox* mailbox, DeliveryIndex* index);
// Appends a suffix pattern (the text after "*").
void Delivery_AddPattern(const char* suffix, const char* redirection, DeliveryMailbox* mailbox, DeliveryIndex* index);
// Sorts the pattern table and links each pattern to the longest other one
// whose text is a proper prefix of its own.
void Delivery_LinkPatterns(DeliveryIndex* index);

// Loads and installs "_Usernames.idx" of "Mailboxes".  1 loaded, 0 when
// there is no such file (the index stays as it is), -1 posted.
int Delivery_LoadUserIndex();

// For tests only.  sleep replaces the pauses of the rebuild (4 seconds
// after each second of work) and of the update thread (the poll interval;
// negative: for ever); report replaces writing the error stack to the
// "Errors" log.  Null members (or a null hooks) restore the defaults.
struct DeliveryTestHooks {
    void (*sleep)(int seconds);
    void (*report)();
};
void Delivery_SetTestHooks(const DeliveryTestHooks* hooks);
// For tests only: drops the installed index; look-ups answer "not yet
// available" again until the next load or rebuild.
void Delivery_Forget();
