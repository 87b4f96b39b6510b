// The split of one message file into its new files: one output per mailbox,
// remote target, redirection and mailing list that its recipients lead to, a
// re-queue file in "Router" for recipients to be tried later, and a
// non-delivery report.  The message text is copied to all of them in one
// pass; they are published together (Split_Commit) or deleted together
// (Split_Abort).  None of them is visible under a ".821" name before the
// commit.
//
// Every operation that fails on a file discards the whole split (the
// caller's pointer becomes null) before returning -1; every operation given
// a discarded split does nothing and returns 0.
#pragma once

#include "BufIo.h"
#include "Guard.h"
#include "Uid.h"

enum {
    SPLIT_MAILBOX = 1,     // a mailbox directory
    SPLIT_REMOTE = 2,      // a target directory under "Domains"
    SPLIT_REDIRECTION = 3, // a new message in "Router" for a redirection address
    SPLIT_LIST = 4,        // a new message in "Router" for a list's members
    SPLIT_MAXOUTPUTS = 64,
};

struct SplitMirror;

struct SplitAddress {
    SplitAddress* next;
    char* address;
};

struct SplitOutput {
    int kind;
    char* target;            // kind 2: the target; the others: the address that made it
    char* mailbox;           // kinds 1, 3 and 4: the mailbox name
    char* newReturnPath;     // kinds 3 and 4 when the mailbox's "ReportTarget" was used
    SplitAddress* addresses; // the recipients it serves, the latest first
    int count;
    BufIo* file;
    char receivedId[UID_BUFSIZE]; // kinds 3 and 4: the copy's own Received-ID
    SplitMirror* mirror;          // or null: see Split_SetSource
};

struct SplitReported {
    SplitReported* next;
    char* address;
    char* term;   // or null
    char* reason; // or null
};

struct SplitReport {
    char* reporter;
    char* text;                // the paragraph, or null
    SplitReported* recipients; // the latest first
    BufIo* file;
    int deadLetters; // 1: written into "Mailboxes/DeadLetters"
    char receivedId[UID_BUFSIZE];
};

struct SplitSet {
    char* returnPath; // normalised
    SplitOutput outputs[SPLIT_MAXOUTPUTS];
    int outputCount;
    int full;            // set once a recipient found the outputs used up
    BufIo* requeue;      // or null
    SplitReport* report; // or null
    BufIo** source;      // the message file being split (Split_SetSource), or null
};

// What a new output is (Split_OpenOutput).
struct SplitOutputSpec {
    int kind;
    const char* directory;        // where its file is created
    const char* target;           // kind 2: the target name
    const char* address;          // the recipient address it is made for
    const char* mailbox;          // kinds 1, 3 and 4
    const char* mailboxDirectory; // kind 4: where "_Members.dat" lies
    const char* redirection;      // kind 3
    const char* reportTarget;     // kinds 3 and 4: the mailbox's "ReportTarget" or null
};

// The return path as the split writes it: blanks skipped, one opening "<"
// dropped, blanks skipped, trailing blanks removed and, when it was opened
// with "<", everything from its last ">" on.  Allocated (Str_Free).
char* Split_NormaliseReturnPath(const char* returnPath);

int Split_Begin(const char* returnPath, SplitSet** split);
// The message file being split, an open store file (Store_OpenFile) read
// from its start: while the first output (of kind 1 or 2) gets exactly the
// file's bytes, no copy is written; when it is the split's only file and
// holds the whole file, Split_Commit hands the message file itself on into
// the output's directory (Store_MoveFile) and *message becomes null.
void Split_SetSource(SplitSet** split, BufIo** message);
// Split_Begin, then the report opened.  0 or -1.
int Split_BeginReport(const char* returnPath, const char* reporter, const char* text, SplitSet** split);
// Each opens its file once.  0 or -1.
int Split_OpenRequeue(SplitSet** split);
int Split_OpenReport(SplitSet** split, const char* reporter, const char* text);
// Adds a recipient to the report, opening it when needed.  0 or -1.
int Split_ReportRecipient(SplitSet** split, const char* recipient, const char* term, const char* reason);
// Writes "RCPT TO:" and the recipient text unchanged to the re-queue file,
// opening it when needed.  0 or -1.
int Split_RequeueRecipient(SplitSet** split, const char* recipient);

// The output of that kind whose target (kinds 1 and 2, ignoring case) or
// mailbox (mailbox not null, ignoring case) matches, or null.
SplitOutput* Split_FindOutput(SplitSet* split, int kind, const char* target, const char* mailbox);
// Adds a recipient address to an output (kinds 1 and 2 write its RCPT line;
// a list is expanded only once).  0 or -1.
int Split_AddAddress(SplitSet** split, SplitOutput* output, const char* address);
// Makes a new output with its MAIL line and first RCPT line(s).  1 made;
// 0 when the outputs are used up (the split is marked full and recipient,
// the text as read, is re-queued); -1 ("Can't split message" posted).
int Split_OpenOutput(SplitSet** split, const SplitOutputSpec* info, const char* recipient);

// "DATA" and the new "Received:" fields of the copies.  0 or -1.
int Split_WriteData(SplitSet** split);
// The text (length bytes) and then the line end (null or "": none) to every
// file of the split.  0 or -1.
int Split_WriteLine(SplitSet** split, const char* text, int length, const char* lineEnd);
// Publishes the files and writes their "MessageOperations" records; frees
// the split.  1 published (or nothing needed re-queueing), 0 when only a
// re-queue file would have been made (it was dropped), -1 when a file could
// not be published (files not yet published at that moment are deleted).
int Split_Commit(SplitSet** split, const char* receivedId);
// Deletes every file and frees the split.  0, or -1 when a deletion failed.
int Split_Abort(SplitSet** split);
// A split that is aborted at the end of the scope unless committed.
using SplitHandle = ScopedHandle<SplitSet, Split_Abort>;
