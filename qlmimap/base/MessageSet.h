// The records a command hands the folder store: a sequence or UID set as
// ranges, the STORE item with its flag bits; and the UID-set builder, which
// writes a list of UIDs as the compact set text that COPYUID and GETUIDS
// send.  Parsing them from command text is imap/Args.h's.
#pragma once

#include <cstdint>

enum { SEQUENCE_MAXRANGES = 1000 };

// One element of a sequence or UID set.  Numbers are 1 to 4294967295.
struct SequenceRange {
    int lastRange;   // 1 on the final entry
    int inUids;      // the numbers are UIDs (the view sets it once it mapped them)
    int uidFlag;     // the set was given as UIDs
    int isRange;     // two ends joined by ":"
    uint32_t first;  // the first number, or the limit for "*"
    uint32_t second; // the second number, or the limit for "*"; 0 for a single number
};

enum {
    FLAG_ANSWERED = 1,
    FLAG_FLAGGED = 2,
    FLAG_DELETED = 4,
    FLAG_SEEN = 8,
    FLAG_DRAFT = 16,
};

enum { STORE_REPLACE = 0, STORE_ADD = 1, STORE_REMOVE = 2 };

struct StoreItem {
    int lastItem; // 1: a STORE carries one item
    int mode;     // STORE_REPLACE, STORE_ADD, STORE_REMOVE
    int silent;
    int flags; // FLAG_ bits
};

struct UidSetBuilder;

void UidSet_Create(UidSetBuilder** builder);
// UIDs in ascending order; runs of consecutive UIDs become "a:b".
void UidSet_Add(UidSetBuilder* builder, uint32_t uid);
// Frees the builder and hands out the text ("" without UIDs), which the
// caller frees with Str_Free.
void UidSet_Finish(UidSetBuilder** builder, char** text);
