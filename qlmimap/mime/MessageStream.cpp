/*
 * Reads a message file byte by byte through a window refilled with pread, or writes one straight
 * through with write; the mode chosen at opening allows only one of the two. Reading goes through
 * take, which calls fill when the window is used up, and line reading and seeking build on both.
 * While a window is loaded, position minus cursor is the file offset of its first byte, so the two
 * must move together. Meeting the end sets a flag that stops further reading until a seek clears
 * it.
 */
#include "MessageStream.h"

#include "Alloc.h"
#include "BufIo.h"
#include "ImapFile.h"
#include "Str.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// Values stored through the error pointers: 2 comes from opening alone, 9 from a failed or refused
// read, write or seek.
enum {
    OPEN_FAILED = 2,
    STREAM_FAILED = 9,
};

// Results of taking one byte besides the byte itself.
enum { BEYOND_END = -1, TAKE_FAILED = -2 };

void reportFile(int operation, const char* path)
{
    ImapFile_ReportError(operation, IMAPFILE_MESSAGE_FILE, path, nullptr);
}

// Fills the window with the data from offset on.
int fill(MessageStream* s, long long offset, int* error)
{
    if (offset < 0 || (s->limit > 0 && offset > s->limit)) {
        s->end = 1;
        *error = STREAM_FAILED;
        return -1;
    }
    s->position = offset;
    long long amount = MESSAGESTREAM_WINDOW;
    s->end = 0;
    // Keeps bytes past the limit out of the window: with limit 20000, offset 0 loads 16384 bytes,
    // while offset 10000 loads the remaining 10000 and sets end.
    if (s->limit > 0 && s->limit - offset < MESSAGESTREAM_WINDOW + 1) {
        amount = s->limit - offset;
        s->end = 1;
    }
    long long got = 0;
    // pread may deliver less than asked: after 4000 of 16384 bytes the next call asks for 12384 at
    // offset + 4000. Only a result of 0 means the file has ended.
    while (got < amount) {
        ssize_t r = pread(s->fd, s->window + got, static_cast<size_t>(amount - got), offset + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            reportFile(IMAPFILE_OP_READ, s->path);
            // Part of the window may be overwritten by now, so neither take nor Seek may use it
            // again.
            s->reload = 1;
            *error = STREAM_FAILED;
            return -1;
        }
        if (r == 0) {
            s->end = 1;
            break;
        }
        got += r;
    }
    s->windowLength = static_cast<int>(got);
    s->cursor = 0;
    s->reload = 0;
    return 0;
}

// The next byte, BEYOND_END once the data is used up, or TAKE_FAILED.
int take(MessageStream* s, int* error)
{
    if (s->fd < 0 || s->writing) {
        *error = STREAM_FAILED;
        s->pastEnd = 1;
        return TAKE_FAILED;
    }
    if (s->reload || s->cursor >= s->windowLength) {
        if (s->pastEnd)
            return BEYOND_END;
        if (fill(s, s->position, error) < 0) {
            s->pastEnd = 1;
            return TAKE_FAILED;
        }
        if (s->windowLength == 0) {
            s->pastEnd = 1;
            return BEYOND_END;
        }
    }
    s->position++;
    return static_cast<unsigned char>(s->window[s->cursor++]);
}

// Puts back the byte just taken (it is still in the window).
void untake(MessageStream* s)
{
    // Valid only directly after a successful take, which leaves cursor at 1 or more even when it
    // has just refilled the window.
    s->cursor--;
    s->position--;
}

} // namespace

MessageStream::MessageStream()
{
    MessageStream_Construct(this);
}

MessageStream::~MessageStream()
{
    MessageStream_Destruct(this);
}

void MessageStream_Construct(MessageStream* stream)
{
    stream->fd = -1;
    stream->writing = 0;
    stream->position = 0;
    stream->window = nullptr;
    stream->windowLength = 0;
    stream->cursor = 0;
    stream->reload = 1;
    stream->end = 0;
    stream->pastEnd = 0;
    stream->limit = 0;
    stream->path = nullptr;
}

void MessageStream_Destruct(MessageStream* stream)
{
    MessageStream_Close(stream);
}

int MessageStream_Open(MessageStream* stream, const char* path, const char* mode, int* error, long long limit)
{
    MessageStream_Close(stream);
    int flags = O_RDONLY;
    if (mode[0] == 'w')
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else if (mode[0] == 'a')
        flags = O_WRONLY | O_CREAT | O_APPEND;
    int fd = open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            reportFile(flags == O_RDONLY ? IMAPFILE_OP_OPEN : IMAPFILE_OP_CREATE, path);
        *error = OPEN_FAILED;
        return -1;
    }
    stream->fd = fd;
    stream->writing = flags != O_RDONLY;
    stream->window = Alloc_Check(new (std::nothrow) char[MESSAGESTREAM_ALLOCATED]);
    stream->path = Str_Alloc(path);
    stream->limit = limit > 0 ? limit : 0;
    // O_APPEND leaves the file offset at 0 until the first write, so the existing length has to be
    // sought.
    stream->position = stream->writing ? lseek(fd, 0, SEEK_END) : 0;
    if (stream->position < 0)
        stream->position = 0;
    return 0;
}

void MessageStream_Close(MessageStream* stream)
{
    if (stream->fd >= 0 && close(stream->fd) != 0 && errno != EINTR)
        reportFile(IMAPFILE_OP_CLOSE, stream->path);
    // The path goes only after the report that needs it, and Construct comes last because it
    // overwrites the pointers without freeing anything.
    delete[] stream->window;
    Str_Free(&stream->path);
    MessageStream_Construct(stream);
}

int MessageStream_ReadLine(MessageStream* stream, char* buffer, int size, int* continued, int* error)
{
    *continued = 0;
    if (size < 3) {
        *error = STREAM_FAILED;
        return -1;
    }
    int n = 0;
    while (n < size - 2) {
        int c = take(stream, error);
        if (c == TAKE_FAILED)
            return -1;
        if (c == BEYOND_END)
            break;
        if (c == '\r' && n > 0 && buffer[n - 1] == '\r')
            continue;
        // The stray LF is overwritten, so "a LF CR LF" is stored as "a CR LF". An LF without a CR
        // before it does not end the line.
        if (c == '\r' && n > 0 && buffer[n - 1] == '\n') {
            buffer[n - 1] = '\r';
            continue;
        }
        // With size 10 at most 8 bytes are stored, so a CR arriving after 7 would take the last
        // place.
        if (c == '\r' && n == size - 3) {
            // The LF would not fit: the line end is left whole for the next read.
            untake(stream);
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n' && n >= 2 && buffer[n - 2] == '\r') {
            long long here = stream->position;
            int next = take(stream, error);
            if (next == TAKE_FAILED)
                return -1;
            if (Str_IsBlank(next))
                *continued = 1;
            // Seeking back also clears pastEnd, which the look-ahead sets after the last line. No
            // new read is needed: if take refilled the window, it starts at here.
            if (MessageStream_Seek(stream, here, error) < 0)
                return -1;
            break;
        }
    }
    buffer[n] = '\0';
    return n;
}

int MessageStream_Write(MessageStream* stream, const char* bytes, int count, int* error)
{
    if (stream->fd < 0 || !stream->writing) {
        *error = STREAM_FAILED;
        return -1;
    }
    int done = 0;
    while (done < count) {
        ssize_t r = write(stream->fd, bytes + done, static_cast<size_t>(count - done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            reportFile(IMAPFILE_OP_WRITE, stream->path);
            *error = STREAM_FAILED;
            return -1;
        }
        done += static_cast<int>(r);
    }
    off_t at = lseek(stream->fd, 0, SEEK_CUR);
    if (at >= 0)
        stream->position = at;
    return count;
}

int MessageStream_Seek(MessageStream* stream, long long offset, int* error)
{
    if (stream->fd < 0 || stream->writing) {
        *error = STREAM_FAILED;
        return -1;
    }
    stream->pastEnd = 0;
    long long start = stream->position - stream->cursor;
    // The offset just behind the window is accepted too: a window of 100 bytes from 16384 serves
    // 16384 to 16484, and at 16484 the next take refills.
    if (!stream->reload && offset >= start && offset <= start + stream->windowLength) {
        stream->cursor = static_cast<int>(offset - start);
        stream->position = offset;
        return 0;
    }
    return fill(stream, offset, error);
}

long long MessageStream_Tell(const MessageStream* stream)
{
    return stream->position;
}

int MessageStream_AtEnd(const MessageStream* stream)
{
    // Also 1 after a failed take. After a last line ending in CR LF it is still 0, and the next
    // read sets it.
    return stream->pastEnd;
}
