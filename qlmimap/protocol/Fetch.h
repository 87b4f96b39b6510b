// FETCH: the item list a client asks for, the section data of BODY[...],
// and the untagged "* n FETCH (...)" responses with the implicit \Seen.
#pragma once
#include "Args.h"
#include "HeaderParser.h"
#include <cstdint>

struct FolderMessage;
struct FolderView;
struct ImapFolder;
struct ResponseWriter;

enum FetchKind {
    FETCH_BODY = 3,            // the structure without extension data
    FETCH_SECTION = 4,         // BODY[section]
    FETCH_BODYSTRUCTURE = 5,
    FETCH_ENVELOPE = 6,
    FETCH_FLAGS = 7,
    FETCH_INTERNALDATE = 8,
    FETCH_RFC822 = 9,
    FETCH_RFC822_HEADER = 10,
    FETCH_RFC822_SIZE = 11,
    FETCH_RFC822_TEXT = 12,
    FETCH_UID = 13,
};

enum FetchSectionKind {
    SECTION_HEADER = 1,
    SECTION_HEADER_FIELDS = 2,
    SECTION_HEADER_FIELDS_NOT = 3,
    SECTION_MIME = 4,
    SECTION_TEXT = 5,          // also every part-number element
    SECTION_WHOLE = 7,         // "[]"
};

enum { FETCH_NAMESIZE = 128, FETCH_TOKENSIZE = 128 };

// IMAP result numbers of FETCH beyond the folder store's.
enum { FETCH_ERR_WRITE = 24, FETCH_ERR_FILE = 27, FETCH_ERR_CHANNEL = 33 };

struct FetchFieldName {
    char name[FETCH_NAMESIZE];
    FetchFieldName* next = nullptr;
};

struct FetchSection {
    int word = 0;              // 0 a part number, 1 a section word
    uint32_t number = 0;
    int kind = SECTION_TEXT;
    FetchFieldName* names = nullptr;
    FetchFieldName* lastName = nullptr;
    FetchSection* next = nullptr;
};

struct FetchItem {
    int kind = 0;
    int plainBody = 0;
    FetchSection* section = nullptr;
    int peek = 0;
    int partial = 0;
    long long origin = 0;
    long long last = 0;        // origin + length - 1
    FetchItem* next = nullptr;
};

// Each deletes the record, everything it owns and every record after it.
void FetchItem_Delete(FetchItem** item);
void FetchSection_Delete(FetchSection** section);

// Parses an item list ("FLAGS", "(UID BODY.PEEK[1.MIME])", a macro...).
// 0 with the list handed out, or 1001/1003 without one.  needsFile: the
// message file must be parsed; headerOnly: its structure need not be
// measured.
int Fetch_ParseItems(const char* text, FetchItem** items, int* needsFile, int* headerOnly);

// Parses the message file of the record (limited to the record's size)
// into its parsed header, with the part tree unless headerOnly.  0, 1003
// when the file cannot be opened, or the header parse's code.
int Message_ParseStructure(FolderMessage* message, const char* path, int headerOnly, int* code);

// 1 when the name is one of the section's field names (any case).
int Fetch_IsFieldListed(const FetchSection* section, const char* name, int length);
// Whether a field's first line is selected by HEADER.FIELDS (kind 2) or
// HEADER.FIELDS.NOT (kind 3); a line without ':' never is.
int Fetch_IsFieldSelected(const FetchSection* section, const char* line, int length);

// The bytes of a section (not the whole message) of the record's parsed
// message: counted only (writer null) or also written.  0, or 1001 with
// *code 22 (no such part), 24 or 27 (file errors, posted).
int Fetch_WriteSection(FolderMessage* message, const char* directory, ResponseWriter* writer,
                       const FetchItem* item, long long* count, int* code);

// Under the folder lock: the responses for the resolved (UID) set.  uidCommand:
// every response carries the UID.  0; 1001 when nothing was written and a
// number found no message; else the first failure, with its IMAP code in
// *code (10 no message, 22, 24, 27, 33 the client is out of step).
int Fetch_WriteResponse(ImapFolder* folder, FolderView* view, const FetchItem* items,
                        const SequenceRange* set, int uidCommand, ResponseWriter* writer,
                        int needsFile, int headerOnly, int* code, bool* flagChanged);
