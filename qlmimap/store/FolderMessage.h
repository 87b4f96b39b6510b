// Message records of an open folder: the record, its line in the folder
// index "_imap.idx" and its operations on its message file
// "D<uid, 7 digits>.822".  The flag word is MessageFlags.h's, its text
// forms FlagWord.h's, the INTERNALDATE text Time.h's.
#pragma once

#include "FlagWord.h"
#include "MessageStream.h"
#include "Time.h"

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
    FOLDER_ERR_FILE_ACCESS = 24, // a message file that cannot be read
    FOLDER_ERR_DATA = 25,
    FOLDER_ERR_ATTRIBUTES = 26,
    FOLDER_ERR_FILE_MISSING = 27, // a message file that is not there
    FOLDER_ERR_INDEX_WRITE = 28,
    FOLDER_ERR_INDEX_READ = 29,
    FOLDER_ERR_READ_ONLY = 31,
    FOLDER_ERR_FLAG_SYNTAX = 32,
    FOLDER_ERR_CHANNEL = 33, // the client is out of step: a write to it failed
    FOLDER_ERR_REMOVED = 34,
    FOLDER_ERR_NAME_TOO_LONG = 37,
};

enum {
    MESSAGE_TOKENMAX = 127,
    MESSAGE_DATEMAX = 255,
    MESSAGE_NAMESIZE = 16,         // "D0000000.822" (more digits above 9999999) and its NUL
    MESSAGE_KEEPOPEN = 256 * 1024, // ranges from this size on are offered to an output as a file range
};

// An output stream that FolderMessage_SendRange copies a message file's
// bytes to.  The store writes bytes to it; what the stream makes of them
// (a response, a text in memory) is its own.
class MessageOutput {
public:
    virtual ~MessageOutput() = default;
    virtual void Write(const char* bytes, size_t length) = 0;
    // A range of at least MESSAGE_KEEPOPEN bytes of the open file: true
    // when the stream takes it as a range (keeping a descriptor of its own
    // to read it later), false to have the bytes copied through Write.
    virtual bool TakeRange(int /*fd*/, long long /*offset*/, long long /*length*/) { return false; }

protected:
    MessageOutput() = default;
    MessageOutput(const MessageOutput&) = default;
    MessageOutput& operator=(const MessageOutput&) = default;
};

// An output that keeps what it is given.
class MessageBytes : public MessageOutput {
public:
    std::string text;
    void Write(const char* bytes, size_t length) override { text.append(bytes, length); }
};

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
// Copies the bytes [offset, offset + length) of the message file to
// output, within the record's size (a range past it is cut there).  0, or
// 1001 with *error 27 when the file is not there, 24 when it cannot be read
// or ends before the range does (a failure is posted; bytes written before
// it stay written).
int FolderMessage_SendRange(FolderMessage* message, const char* directory, MessageOutput* output, long long offset,
                            long long length, int* error);
// The index line: 0, or 1001.
int FolderMessage_WriteIndexLine(FolderMessage* message, ImapFile* file);
int FolderMessage_ReadIndexLine(FolderMessage* message, ImapFile* file);
// The same on a line already read (no line end), and the line as text
// (without its line end).
int FolderMessage_ParseIndexLine(FolderMessage* message, const char* line);
void FolderMessage_FormatIndexLine(const FolderMessage* message, std::string* out);
