// A POP3 mailbox held for one connection: the lock file "_Lock.tmp" keeps
// it to one connection at a time; its message list, in arrival order, is
// loaded from the mailbox's "_Messages.idx" at once and completed by a
// scanner thread, which measures the files that the index does not hold
// as they are now (Pop3Measure.h); the messages marked by DELE are deleted here at QUIT.
// The list and its counters are used under the hold's mutex only.
#pragma once

#include "Pop3Measure.h"

#include <ctime>
#include <string>

struct Cv;

enum {
    POP3_UNCONFIRMED = 1, // read from the index, not yet seen by the scanner
    POP3_HIDDEN = 2,      // found by the scanner, not yet published
    POP3_DELETED = 4,     // marked by DELE
};

enum {
    POP3_WAITSECONDS = 20, // how long a command waits for the scan
    POP3_SCANBATCH = 512,  // file names the scanner reads at a time
};

struct Pop3Message {
    Pop3Message* next;
    char* fileName;
    char* receivedId;
    unsigned long long arrival; // ascending: the older message first
    int size;
    int flags;
};

struct Pop3Hold {
    char* mailboxName;
    char* directory;
    // In arrival order: a store name by the creation time it carries,
    // another name by its file's modification time; equal times by file
    // name ignoring case.
    Pop3Message* messages;
    Cv* cv;         // guards the list and the fields below
    int references; // the connection's and the scanner's
    int scanComplete;
    unsigned removals;              // advanced whenever entries leave the list
    int lockFd;                     // the held "_Lock.tmp"; -1 when none
    unsigned long long arrivalBase; // arrival keys count from here
    // The index holds what its files held before this second: a file whose
    // status changed since then is measured again.  -1 with no index read.
    time_t indexSince;
    time_t since; // the same for the index this hold writes
};

// 1 held (*hold set, the scanner started), 0 the mailbox is held elsewhere,
// -1 failure posted.
int Pop3_LockMailbox(const char* mailboxName, const char* directory, Pop3Hold** hold);
// Drops one reference and clears *hold; the last one writes the index,
// removes and releases the lock file and frees the hold.  0, or -1 posted.
int Pop3_UnlockMailbox(Pop3Hold** hold);
// Takes the list's mutex and waits until the scan is complete or
// POP3_WAITSECONDS have passed; then every hidden entry is published.  0
// with the mutex held (the caller unlocks it), or -1 posted without it.
int Pop3_WaitForScan(Pop3Hold* hold);
// The scanner thread: Pop3_ScanMailbox, then drops its reference.
void Pop3_ScannerThread(void* hold);
// Merges the mailbox's message files into the list and completes the scan.
// 0, or -1 posted (the scan is still declared complete).
int Pop3_ScanMailbox(Pop3Hold* hold);

// Deletes the files of the entries marked deleted and takes every marked
// entry off the list.  0, or -1 when a file could not be deleted (posted).
int Pop3_DeleteMarked(const char* peerHostName, const char* peerAddress, const char* userName, const char* mailbox,
                      const char* connectionId, Pop3Hold* hold);

// The wall clock in whole seconds that the index's time stamps are read
// from, as the file system stamps a change; null puts the system's back.
typedef time_t (*Pop3ClockFn)();
void Pop3_SetClock(Pop3ClockFn now);

// The text of "_Messages.idx" for these entry lines ("size: file name:
// Received-ID", each with its line end) as they hold before the second
// since: the lines and the check line that vouches for them.
std::string Pop3_IndexText(const std::string& entries, time_t since);
