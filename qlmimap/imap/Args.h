// The structured arguments of IMAP commands: sequence and UID sets, the
// STORE item with its flag list, the STATUS item list and the APPEND
// date-time, parsed into the records of MessageSet.h.
#pragma once

#include "KeyedList.h"
#include "MessageSet.h"

#include <cstdint>

// Parses a set into ranges (SEQUENCE_MAXRANGES entries).  limit is the
// value of "*": the highest UID in UID mode, else the message count.
// 1 parsed; 0 when the set holds "*" and the limit is 0 (an empty folder);
// -1 for a syntax error, a number 0 or above 4294967295, or more than
// SEQUENCE_MAXRANGES elements.
int SequenceSet_Parse(uint32_t limit, int uidFlag, const char* text, SequenceRange* ranges);

// The system flags named; the keyword lists stay empty (the store keeps
// no keywords).
struct FlagList {
    int answered, flagged, deleted, seen, draft;
    KeyedListNode keywords[2];
};

// "[+|-]FLAGS[.SILENT]" (any case) with its flag list (\Recent refused).
// 0, or -1.
int StoreItem_Parse(const char* item, const char* flagList, StoreItem* out);
// "(\Flag ...)" or the flags without parentheses; an empty list is
// accepted.  A keyword (an atom, RFC 3501 flag-keyword) is valid and
// ignored.  0, or -1 for an unknown "\" flag or a word that is no atom.
int FlagList_Parse(const char* text, FlagList* out, int allowRecent);
int FlagList_Bits(const FlagList* list);

enum {
    STATUS_MESSAGES = 1,
    STATUS_RECENT = 2,
    STATUS_UIDNEXT = 4,
    STATUS_UIDVALIDITY = 8,
    STATUS_UNSEEN = 16,
};

// "(MESSAGES UNSEEN ...)" into STATUS_ bits.  0, or -1.
int StatusItems_Parse(const char* text, int* bits);

// 1 when text (quoted or not) is an APPEND date-time
// "dd-Mon-yyyy hh:mm:ss +zzzz" (the day may be a blank and a digit; the
// month an English abbreviation in any case), else 0.
int Imap_CheckDateTime(const char* text);
