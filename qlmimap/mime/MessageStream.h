// Buffered random access to one folder message file through a 16384-byte
// window, line reading with a repair of stray line-end characters and a
// look-ahead for folded header lines, whole-message writing, and the two
// case-insensitive text searches of message files.
#pragma once

#include <cstddef>

enum {
    MESSAGESTREAM_WINDOW = 16384,
    MESSAGESTREAM_ALLOCATED = 16394,
};

struct MessageStream {
    int fd;             // the open file, -1 when closed
    int writing;        // opened for output
    long long position; // absolute offset of the next byte to be read
    char* window;
    int windowLength; // bytes the window holds
    int cursor;       // next byte of the window
    int reload;       // the window must be filled before the next byte
    int end;          // the last fill reached the end of the data
    int pastEnd;      // a byte beyond the data has been taken
    long long limit;  // bytes of the file that count as data; 0: all
    char* path;       // for error messages

    MessageStream();
    ~MessageStream();
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;
};

void MessageStream_Construct(MessageStream* stream);
// Closes an open file.
void MessageStream_Destruct(MessageStream* stream);

// Opens path: mode "r" reads (never creates), "w" creates or truncates, "a"
// appends (a trailing "b" is accepted).  0, or -1 with error 2 when the file
// cannot be opened; a missing file is not reported, so that callers can test
// for existence, every other failure is.
int MessageStream_Open(MessageStream* stream, const char* path, const char* mode, int* error, long long limit);
// Closes and frees what the stream holds; the record is reusable.
void MessageStream_Close(MessageStream* stream);

// Reads one line into buffer (at most size - 2 bytes, NUL-terminated) up to
// and including its CR LF; CR CR reads as CR and LF CR as CR.  After a CR LF
// the next byte is looked at: continued is 1 when it is a blank or a TAB.
// Returns the bytes stored (0 at the end of the data) or -1 with error 9.
int MessageStream_ReadLine(MessageStream* stream, char* buffer, int size, int* continued, int* error);
// Returns count, or -1 with error 9 after reporting the failure.
int MessageStream_Write(MessageStream* stream, const char* bytes, int count, int* error);
// 0, or -1 with error 9.
int MessageStream_Seek(MessageStream* stream, long long offset, int* error);
long long MessageStream_Tell(const MessageStream* stream);
// 1 once a read has gone beyond the end of the data.
int MessageStream_AtEnd(const MessageStream* stream);

// 1 when text occurs in the length bytes at data, ignoring case.
int Imap_ContainsText(const char* data, size_t length, const char* text);
// 1 when the file contains text, ignoring case.
int File_ContainsText(const char* path, const char* text);
// 1 when the body of the message file (what follows the empty line that
// ends its header) contains text, ignoring case.
int File_BodyContainsText(const char* path, const char* text);
// 1 when the value of some header field named fieldName contains text,
// ignoring case.
int File_HeaderContainsText(const char* path, const char* fieldName, const char* text);
