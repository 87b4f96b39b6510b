// Message records of an open folder: the flag word and its text forms, the
// record's line in the folder index "_imap.idx", the INTERNALDATE text and
// the record's operations on its message file "D<uid, 7 digits>.822".
#pragma once

#include "MessageStream.h"

#include <cstdint>
#include <ctime>
#include <string>

struct HeaderValue;
struct ImapFile;
struct TextBuffer;

// Result codes of the folder store.
enum {
    FOLDER_OK = 0,
    FOLDER_FAILED = 1001,  // input ended, a field would overflow, a read or open failed
    FOLDER_REFUSED = 1003, // not possible, bad syntax
};

// The IMAP result numbers the folder store gives.
enum {
    FOLDER_ERR_NOT_FOUND = 10,
    FOLDER_ERR_PARAMETERS = 22,
    FOLDER_ERR_SYNTAX = 23,
    FOLDER_ERR_COPY = 24,
    FOLDER_ERR_DATA = 25,
    FOLDER_ERR_ATTRIBUTES = 26,
    FOLDER_ERR_INDEX_WRITE = 28,
    FOLDER_ERR_INDEX_READ = 29,
    FOLDER_ERR_READ_ONLY = 31,
    FOLDER_ERR_FLAG_SYNTAX = 32,
    FOLDER_ERR_CHANNEL = 33, // the client is out of step: a write to it failed
    FOLDER_ERR_REMOVED = 34,
    FOLDER_ERR_NAME_TOO_LONG = 37,
};

// FlagWord bits.
enum : uint32_t {
    MSGFLAG_ANSWERED = 1,
    MSGFLAG_FLAGGED = 2,
    MSGFLAG_DELETED = 4,
    MSGFLAG_SEEN = 8,
    MSGFLAG_DRAFT = 16,
    MSGFLAG_STAR = 32, // written as "\*", never set by a command
    MSGFLAG_RECENT = 64,
    MSGFLAG_STAR_READ = 128, // what "\*" reads back as; never written
    MSGFLAG_EXPUNGED = 256,  // "X-Expunged": expunged, not yet removed
    MSGFLAG_CLIENT = 31,     // \Answered to \Draft: what a client may set
};

typedef uint32_t FlagWord;

enum {
    FLAGLIST_BUDGET = 1024,
    FLAGLIST_INDEX_BUDGET = 16384,
    MESSAGE_TOKENMAX = 127,
    MESSAGE_DATEMAX = 255,
    MESSAGE_NAMESIZE = 16, // "D0000000.822" (more digits above 9999999) and its NUL
};

struct MessageFlags {
    FlagWord word;        // the message's flags
    FlagWord remembered;  // taken before an EXPUNGE or STORE pass
    FlagWord changedMask; // bits touched since then
    FlagWord changedList; // every bit touched since the message was loaded
};

void MessageFlags_Init(MessageFlags* flags);
// The word (\Recent kept when it was set); mask and list get every bit.
void MessageFlags_Set(MessageFlags* flags, FlagWord word);
void MessageFlags_Add(MessageFlags* flags, FlagWord bits);
void MessageFlags_Clear(MessageFlags* flags, FlagWord bits);
FlagWord MessageFlags_Get(const MessageFlags* flags);
FlagWord MessageFlags_Test(const MessageFlags* flags, FlagWord bits);
void MessageFlags_Snapshot(MessageFlags* flags);
int MessageFlags_Changed(const MessageFlags* flags);
void MessageFlags_Restore(MessageFlags* flags);
int MessageFlags_Format(const MessageFlags* flags, char* out, int* budget, FlagWord exclude);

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

// The local offset from UTC in minutes at the given time (now for null),
// daylight saving included.
int Time_LocalZoneMinutes(const time_t* when);
// The INTERNALDATE text of a time: "dd-Mon-yyyy hh:mm:ss +hhmm" (out holds
// at least 64 bytes).
void Time_InternalDate(time_t when, char* out);

// A message record.  The INTERNALDATE text and the token are read through
// date and token (set with FolderMessage_SetDate and _SetToken); short ones
// (all that APPEND and delivery give) live in the record itself, so that a
// folder of many messages stays small in memory.
struct FolderMessage {
    int valid = 0;
    uint32_t uid = 0;
    uint32_t number = 0; // position as last written to the index
    int field = 0;
    long long size = 0;
    MessageFlags flags{};
    const char* date;              // at most 255 characters
    const char* token;             // at most 127 characters
    TextBuffer* header = nullptr;  // the cached header of FETCH, freed with the record
    HeaderValue* parsed = nullptr; // header chain and part tree while FETCH writes the message

    FolderMessage();
    ~FolderMessage();
    FolderMessage(const FolderMessage&) = delete;
    FolderMessage& operator=(const FolderMessage&) = delete;

    // Where date and token point unless they are longer than these.
    char shortDate[28];
    char shortToken[8];
};

// The INTERNALDATE text (its first 255 characters) and the token (its first
// 127), length bytes of text.
void FolderMessage_SetDate(FolderMessage* message, const char* text, size_t length);
void FolderMessage_SetToken(FolderMessage* message, const char* text, size_t length);

// A new record: zeroed, valid, token "NIL" ("Can't allocate object" and the
// end of the process when there is no memory).  Freed with delete.
FolderMessage* FolderMessage_Construct();

// Token: "NIL" for null, else its first 127 characters.  Date: copied when
// given and shorter than 256 characters, else now.  0, or 1003.
int FolderMessage_SetAttributes(FolderMessage* message, uint32_t uid, uint32_t number, const char* dateText,
                                long long size, int field, const char* token);
uint32_t FolderMessage_Uid(const FolderMessage* message);
uint32_t FolderMessage_Number(const FolderMessage* message);
long long FolderMessage_Size(const FolderMessage* message);
int FolderMessage_Field(const FolderMessage* message);
void FolderMessage_SetNumber(FolderMessage* message, uint32_t number);

// "D%7.7u.822" of a UID into name (MESSAGE_NAMESIZE): seven digits, more
// for a UID above 9999999.
void FolderMessage_FileName(uint32_t uid, char* name);
// Writes the message file: with append, at its end; else a new file, never
// replacing one that exists.  The data is on disk when this returns 0;
// 1003 the file could not be made, 1001 a write failed (a new file is
// removed again).
int FolderMessage_WriteFile(FolderMessage* message, const char* data, long long count, int append,
                            const char* directory);
int FolderMessage_DeleteFile(FolderMessage* message, const char* directory);
int FolderMessage_FileExists(FolderMessage* message, const char* directory);
// The header of the message file (up to and including its empty line)
// appended to buffer.  0, or 1001 when the file cannot be opened.
int FolderMessage_ReadHeader(FolderMessage* message, const char* directory, TextBuffer* buffer, int* error);
// The index line: 0, or 1001.
int FolderMessage_WriteIndexLine(FolderMessage* message, ImapFile* file);
int FolderMessage_ReadIndexLine(FolderMessage* message, ImapFile* file);
// The same on a line already read (no line end), and the line as text
// (without its line end).
int FolderMessage_ParseIndexLine(FolderMessage* message, const char* line);
void FolderMessage_FormatIndexLine(const FolderMessage* message, std::string* out);
