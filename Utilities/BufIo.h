// Buffered reader and writer over a channel word and four callbacks; the one
// line reader of the system.  Input lines end with CR, LF, CR LF or LF CR;
// WriteLine ends lines with CR LF.
#pragma once

#include <cstddef>

typedef void* IoChannel;
typedef int (*BufIoWriteFn)(IoChannel channel, const char* data, int n);
typedef int (*BufIoReadFn)(IoChannel channel, char* buffer, int n);
typedef int (*BufIoRewindFn)(IoChannel channel);
typedef int (*BufIoCloseFn)(IoChannel channel);

struct BufIo;

enum {
    BUFIO_BUFSIZE = 16384,
    BUFIO_LINESIZE = 1024, // line buffers hold at least this many bytes
    BUFIO_LINEMAX = 1023,  // longest piece of a line one call returns
    BUFIO_ENDSIZE = 3,     // line-end buffers hold at least this many
};

void BufIo_Open(IoChannel channel, BufIoWriteFn write, BufIoReadFn read, BufIoRewindFn rewind, BufIoCloseFn close,
                BufIo** handle);
int BufIo_Read(BufIo** handle, char* buffer, int n);
int BufIo_ReadLine(BufIo** handle, char* line, char* lineEnd);
int BufIo_Write(BufIo** handle, const char* data, int n);
int BufIo_WriteLine(BufIo** handle, const char* text);
int BufIo_Flush(BufIo** handle);
// Whether BufIo_ReadLine would return a line (or a piece of one) from what
// has already been read, without reading the channel: a protocol that
// answers each line flushes its replies only before a read that would wait,
// so that the answers to lines a client sent together leave together.
bool BufIo_LineBuffered(BufIo** handle);
// How many bytes have been read from the channel and not yet taken.
int BufIo_Held(BufIo** handle);
int BufIo_Rewind(BufIo** handle);
int BufIo_Close(BufIo** handle);
IoChannel BufIo_IoChannel(BufIo** handle);

// Writes text (null counts as empty) without a line end; returns its length
// or the negative result of the write.
int BufIo_WriteText(BufIo** handle, const char* text);
