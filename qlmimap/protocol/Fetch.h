// FETCH: the item list a client asks for, the section data of BODY[...],
// and the untagged "* n FETCH (...)" responses with the implicit \Seen.
#pragma once
#include "Args.h"
#include "FolderView.h"
#include "HeaderParser.h"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct FolderMessage;
struct FolderView;
struct ImapFolder;
struct ResponseWriter;

enum FetchKind {
    FETCH_BODY = 3,    // the structure without extension data
    FETCH_SECTION = 4, // BODY[section]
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
    SECTION_TEXT = 5,  // also every part-number element
    SECTION_WHOLE = 7, // "[]"
};

enum { FETCH_NAMESIZE = 128, FETCH_TOKENSIZE = 128 };

// IMAP result numbers of FETCH beyond the folder store's.
enum { FETCH_ERR_WRITE = 24, FETCH_ERR_FILE = 27, FETCH_ERR_CHANNEL = FOLDER_ERR_CHANNEL };

struct FetchFieldName {
    char name[FETCH_NAMESIZE];
    FetchFieldName* next = nullptr;
};

struct FetchSection {
    int word = 0; // 0 a part number, 1 a section word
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
    long long last = 0; // origin + length - 1
    FetchItem* next = nullptr;
    mutable int cachedSection = -1; // Fetch_IsCachedSection, once known
    mutable std::string name;       // "BODY[...]" as answered, once made
};

// Each deletes the record, everything it owns and every record after it.
void FetchItem_Delete(FetchItem** item);
void FetchSection_Delete(FetchSection** section);

// Parses an item list ("FLAGS", "(UID BODY.PEEK[1.MIME])", a macro...).
// 0 with the list handed out, or 1001/1003 without one.  needsFile: the
// message file must be parsed; headerOnly: its structure need not be
// measured.
int Fetch_ParseItems(const char* text, FetchItem** items, int* needsFile, int* headerOnly);

// A parsed item list that owns its items, with what the parse found.
struct FetchItemsDelete {
    void operator()(FetchItem* items) const { FetchItem_Delete(&items); }
};
using FetchItemList = std::unique_ptr<FetchItem, FetchItemsDelete>;
struct FetchRequest {
    FetchItemList items;
    int needsFile = 0;
    int headerOnly = 1;
    int parsed = 0; // Fetch_ParseItems's result
};
// Parses the item list text once, for Fetch_Run.
FetchRequest Fetch_ParseRequest(const char* text);

// FETCH and UID FETCH (the set's uidFlag) in the view: the set resolved
// by the store, then the responses written piece by piece under the
// folder's lock and sent after it.  A request that did not parse fails
// with 23 once the set named a message.  0, or -1 with the IMAP result
// number in *code (33: the client is out of step).
int Fetch_Run(FolderView* view, const SequenceRange* set, const FetchRequest& request, ResponseWriter* writer,
              int* code);
// The same with the item list text (parsed here).
int Fetch_Run(FolderView* view, const SequenceRange* set, const char* itemsText, ResponseWriter* writer, int* code);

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
int Fetch_WriteSection(FolderMessage* message, const char* directory, ResponseWriter* writer, const FetchItem* item,
                       long long* count, int* code);

// A section's bytes: in memory, or a range of the open message file (its
// own descriptor), as FolderMessage_SendRange gives them.
struct SectionData : MessageOutput {
    std::string bytes;
    int fd = -1;
    long long offset = 0;
    long long length = 0; // of the bytes, or of the range
    SectionData() = default;
    SectionData(const SectionData&) = delete;
    SectionData& operator=(const SectionData&) = delete;
    ~SectionData() override;
    void Write(const char* data, size_t size) override;
    bool TakeRange(int file, long long from, long long size) override;
    void write(ResponseWriter* writer) const;
};
struct CachedMessage;
// The section of the record's message (its parsed part tree), within the
// partial range; with cached, HEADER.FIELDS of the message's own header of
// cached fields comes from the record.  0, or 1001 with *code as above.
int Fetch_ReadSection(FolderMessage* message, const char* directory, const FetchItem* item, const CachedMessage* cached,
                      SectionData* data, int* code);

// Under the folder lock: the responses for the resolved (UID) set.  uidCommand:
// every response carries the UID.  0; 1001 when nothing was written and a
// number found no message; else the first failure, with its IMAP code in
// *code (10 no message, 22, 24, 27, 33 the client is out of step).
// The records whose implicit \Seen it set are added to *seenMarked, each
// with its word before remembered (MessageFlags_Snapshot).
// With progress, one chunk from where it says (progress->done once the
// set is answered); the result is then the whole FETCH's only when done.
struct FetchProgress;
int Fetch_WriteResponse(ImapFolder* folder, FolderView* view, const FetchItem* items, const SequenceRange* set,
                        int uidCommand, ResponseWriter* writer, int needsFile, int headerOnly, int* code,
                        std::vector<FolderMessage*>* seenMarked, FetchProgress* progress = nullptr);

// The lines of a header block (size bytes) that HEADER.FIELDS or
// HEADER.FIELDS.NOT with the selector's names sends, and its empty line,
// appended to out.  A field's first line decides for its continuation
// lines.
void Fetch_FilterHeader(const char* header, size_t size, const FetchSection* selector, std::string* out);

struct CachedMessage;
// The message cache's record of a message (MessageCache.h holds the file):
// the header search lines of the cached fields, and when the header parses,
// the ENVELOPE, BODYSTRUCTURE and BODY data with their writers' results,
// the lines HEADER.FIELDS of the cached fields sends, the address texts of
// the address searches (From, To, Cc, Bcc) and the part tree's types,
// offsets and sizes.  The views point into the record.
struct CachedMessage {
    bool parsed = false; // the header parses
    bool hasRoot = false;
    bool hasSearch = false;   // the search lines are kept (a header of reasonable size)
    bool hasFields = false;   // the HEADER.FIELDS lines are kept
    bool wholeHeader = false; // and they are the whole header
    std::string_view search;
    int envelopeResult = 0, structureResult = 0, bodyResult = 0;
    std::string_view envelope, structure, body;
    std::string_view fields;
    std::string_view addresses[4];
    std::string_view tree;
};
enum { CACHED_FROM = 0, CACHED_TO = 1, CACHED_CC = 2, CACHED_BCC = 3 };

// 1 when the field is one the cache keeps (any case); 1 when a section is
// answered from the cache record alone (HEADER.FIELDS of the message's own
// header with only such fields).
int Fetch_IsCachedField(const char* name);
int Fetch_IsCachedSection(const FetchItem* item);
// 1 when the record answers the section: HEADER.FIELDS of cached fields,
// and HEADER and HEADER.FIELDS.NOT of a header of cached fields alone (all
// of the message's own header).
int Fetch_RecordAnswers(const FetchItem* item, const CachedMessage* record);
// Makes the record of a message file (its first size bytes for the
// parsers): false when the file cannot be read as its size says.
bool Fetch_BuildCacheRecord(const char* path, long long size, std::string* payload);
// Makes Fetch_BuildCacheRecord the maker of the records the folders' caches
// take at each append (ImapFolder_SetCacheMaker); the server does it at its
// start-up.
void Fetch_InstallCacheMaker();
bool Fetch_ReadCacheRecord(const char* data, size_t length, CachedMessage* out);
// The part tree of a record as a chain holding its content record, for the
// section reader (HeaderValue_Delete frees it).
HeaderValue* Fetch_CachedTree(const CachedMessage& record);
// Under the folder lock: the record of a message from the folder's cache,
// or made from its file and kept (holder then holds it); false when the
// file cannot be read (the caller reads it, for its errors).  The views stay
// valid until the next call on the folder's cache.
bool Fetch_CachedMessage(ImapFolder* folder, const FolderMessage* message, std::string* holder, CachedMessage* out);

// Where a chunked FETCH goes on: the range of the set and the first UID in
// it still to answer.  A FETCH answers the messages of a chunk under the
// folder lock into the writer's spool, and stops after the message that
// fills it to budget bytes (or FETCH_CHUNK_FILES file descriptors); the
// budget grows from FETCH_CHUNK_FIRST to FETCH_CHUNK_BYTES.
enum {
    FETCH_CHUNK_FILES = 16,
    FETCH_CHUNK_FIRST = VIEW_PIECE_FIRST,
    FETCH_CHUNK_BYTES = VIEW_PIECE_BYTES,
};
struct FetchProgress {
    size_t range = 0;
    uint32_t fromUid = 0;
    bool done = false;
    bool wrote = false;
    int skipCode = 0;
    long long budget = 0; // 0: no limit
};
