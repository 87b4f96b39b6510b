// Responses of the IMAP server (its result table is ImapResult.h).  They
// go out through a ResponseWriter: a small stream over the session's
// channel that echoes everything into the session trace, counts what it
// sent and latches the first write failure.
#pragma once

#include "BufIo.h"
#include "ImapResult.h"

#include <cstddef>
#include <string>

struct ImapFile;

enum {
    IMAP_PRINTFSIZE = 2048, // Response_Printf's usual buffer
};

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
