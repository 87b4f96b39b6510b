// Results and responses of the IMAP server.  Every refusal is a result
// code (0 to IMAP_RESULT_MAX); the table maps it to the response kind (NO,
// BAD, BYE), a category word and a text.  Responses go out through a
// ResponseWriter: a small stream over the session's channel that echoes
// everything into the session trace, counts what it sent and latches the
// first write failure.
#pragma once

#include "BufIo.h"

#include <cstddef>
#include <string>

struct ImapFile;

enum {
    IMAP_RESULT_MAX = 42,
    IMAP_LINESIZE = 1024,   // the session's response line
    IMAP_PRINTFSIZE = 2048, // Response_Printf's usual buffer
};

// Result codes that the server's own code names.
enum ImapResult {
    IMAP_EMPTY_LINE = 0,
    IMAP_COMMAND_MISSING = 1,
    IMAP_COMMAND_UNRECOGNIZED = 2,
    IMAP_BAD_STATE = 3,
    IMAP_NOT_SUPPORTED = 4,
    IMAP_MALFORMED = 5,
    IMAP_BAD_SET = 6,
    IMAP_BAD_FOLDER_NAME = 7,
    IMAP_NO_FOLDER = 8,
    IMAP_FOLDER_EXISTS = 9,
    IMAP_NO_MESSAGES = 10,
    IMAP_SERVER_FAILURE = 13,
    IMAP_LOGIN_REFUSED = 15,
    IMAP_TOO_MANY_LEVELS = 36,
    IMAP_NAME_TOO_LONG = 37,
    IMAP_CHANNEL_LOST = 33,
    IMAP_ACCOUNT_DELETED = 39,
    IMAP_NOT_SELECTED = 40,
    IMAP_NOT_LOGGED_IN = 41,
};

// Response kinds of the table.
enum { IMAP_KIND_NO = 0, IMAP_KIND_BAD = 1, IMAP_KIND_BYE = 2 };

struct ImapResultEntry {
    unsigned code;
    int kind;
    int category;
    const char* text;
};

// Appends " NO|BAD|BYE[ extra] <category> <text>" to line (a buffer of
// IMAP_LINESIZE holding a C string), cut to fit.  A code outside the table
// answers as code 13: a bare tag is no response.
void Imap_FormatResult(unsigned code, char* line, const char* extra);
// The row's text, or null for a code outside the table.
const char* Imap_ResultText(unsigned code);
// The row of a code, or null.
const ImapResultEntry* Imap_ResultEntry(unsigned code);
// The category word of an index ("?UnknownError" for others).
const char* Imap_CategoryWord(int category);
// Appends text to line (IMAP_LINESIZE), cutting what does not fit.
void Imap_AppendLine(char* line, const char* text);

// 1 when bytes must go out as a literal rather than a quoted string: a
// control character other than TAB, a double quote, a backslash, or a byte
// of 127 or more.
int Imap_NeedsLiteral(const void* bytes, size_t count);

struct ResponseWriter;

void Response_Open(ResponseWriter** writer, BufIo** client, ImapFile* trace);
// Ends an unfinished line with CRLF, hands out the byte count and the data
// counter (either may be null) and frees the writer; *writer is null after.
void Response_Close(ResponseWriter** writer, long* byteCount, long* dataCount);
void Response_WriteLine(ResponseWriter* writer, const char* text, long counter);
void Response_WriteText(ResponseWriter* writer, const char* text, long counter);
void Response_Write(ResponseWriter* writer, const void* bytes, size_t length, long counter);
// Formats the whole text however long it is, then writes it.
void Response_Printf(ResponseWriter* writer, long counter, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// An IMAP string: quoted, or a literal when Imap_NeedsLiteral says so.
void Response_WriteString(ResponseWriter* writer, const void* bytes, size_t length, long counter);
// "{<length>}" CRLF and the bytes.
void Response_WriteLiteral(ResponseWriter* writer, const void* bytes, size_t length, long counter);
// 1 once a write to the client failed; 0 for no writer.
int Response_Failed(const ResponseWriter* writer);

// Spooling: from Response_StartSpool on, writes are held in the writer's
// own memory (file ranges as descriptors of the open files) and reach the
// client at Response_SendSpool, in order and as they would have gone out
// then (trace, counts, the latched failure), which also ends the spooling.
// So a response can be made under a lock and sent after it.
void Response_StartSpool(ResponseWriter* writer);
// The bytes held, and the descriptors.
long long Response_SpoolSize(const ResponseWriter* writer, int* descriptors);
void Response_SendSpool(ResponseWriter* writer);
// length bytes of an open file from offset on (counter: as for
// Response_Write); spooled, the file is read when sent.
void Response_WriteFile(ResponseWriter* writer, int fd, long long offset, long long length, long counter);
// A writer without a client that keeps everything written: the bytes are
// taken out with Response_TakeBuffer; Response_Close frees it.
void Response_OpenBuffer(ResponseWriter** writer);
std::string Response_TakeBuffer(ResponseWriter* writer);

// Sends every chunk's used bytes of a text buffer to the writer, each
// chunk's length counted as data.
struct TextBuffer;
void TextBuffer_Write(TextBuffer* buffer, ResponseWriter* writer);
