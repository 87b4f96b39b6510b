// The text forms of a flag word: "(\Seen \Draft ...)" as IMAP and the
// folder index write it, parsed and formatted.  Results are the folder
// store's (FolderMessage.h): 0, 1001 or 1003.
#pragma once

#include "MessageFlags.h"

struct ImapFile;

enum {
    FLAGLIST_BUDGET = 1024,
    FLAGLIST_INDEX_BUDGET = 16384,
};

// Parses "(\Seen \Draft ...)" into the flag word (slot 0) or the
// changed-flags list (slot 1).  Unknown words without "\" are ignored; an
// unknown word with "\" refuses the whole list (1003).
int FlagWord_Parse(MessageFlags* flags, const char* text, int slot);
// The same into a plain word: 0 or 1003.
int FlagWord_ParseWord(const char* text, FlagWord* word);
// "(" the texts of word without exclude ")" into out (room *budget):
// 0; 1001 when a text did not fit (budget 0); 1003 without room at all.
int FlagWord_Format(FlagWord word, char* out, int* budget, FlagWord exclude);
// The two flag lists of an index line, the flag word's and the changed
// list's, with a blank between: into out (room *budget), to a file, and
// read back from *cursor (up to end; *cursor moves past them).  0, or 1001
// (and for a list that does not parse, the parser's result).
int FlagWord_FormatPair(const MessageFlags* flags, char* out, int* budget);
int FlagWord_WritePair(const MessageFlags* flags, ImapFile* file);
int FlagWord_ReadPair(MessageFlags* flags, const char** cursor, const char* end);
