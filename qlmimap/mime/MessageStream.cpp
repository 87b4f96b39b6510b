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
    if (s->limit > 0 && s->limit - offset < MESSAGESTREAM_WINDOW + 1) {
        amount = s->limit - offset;
        s->end = 1;
    }
    long long got = 0;
    while (got < amount) {
        ssize_t r = pread(s->fd, s->window + got, static_cast<size_t>(amount - got), offset + got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            reportFile(IMAPFILE_OP_READ, s->path);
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

int MessageStream_Open(MessageStream* stream, const char* path, const char* mode, int* error,
                       long long limit)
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
    stream->position = stream->writing ? lseek(fd, 0, SEEK_END) : 0;
    if (stream->position < 0)
        stream->position = 0;
    return 0;
}

void MessageStream_Close(MessageStream* stream)
{
    if (stream->fd >= 0 && close(stream->fd) != 0 && errno != EINTR)
        reportFile(IMAPFILE_OP_CLOSE, stream->path);
    delete[] stream->window;
    Str_Free(&stream->path);
    MessageStream_Construct(stream);
}

int MessageStream_ReadLine(MessageStream* stream, char* buffer, int size, int* continued,
                           int* error)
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
        if (c == '\r' && n > 0 && buffer[n - 1] == '\n') {
            buffer[n - 1] = '\r';
            continue;
        }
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
    return stream->pastEnd;
}

// Text search ---------------------------------------------------------------

int Imap_ContainsText(const char* data, size_t length, const char* text)
{
    size_t n = std::strlen(text);
    if (n == 0)
        return 1;
    for (size_t at = 0; at + n <= length; at++)
        if (strncasecmp(data + at, text, n) == 0)
            return 1;
    return 0;
}

namespace {

struct SearchFile {
    int fd;
    const char* path;
    BufIo* io;
};

int searchRead(IoChannel channel, char* buffer, int n)
{
    auto* f = static_cast<SearchFile*>(channel);
    for (;;) {
        ssize_t r = read(f->fd, buffer, static_cast<size_t>(n));
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR) {
            reportFile(IMAPFILE_OP_READ, f->path);
            return -1;
        }
    }
}

// One piece of a line as the line reader gives it: at most 1023 characters,
// and whether its line ended after it (a long line comes in several pieces).
struct Piece {
    char text[BUFIO_LINESIZE];
    size_t length;
    bool lineEnded;
    bool last;    // nothing follows it
};

bool openSearch(SearchFile* f, const char* path)
{
    f->path = path;
    f->io = nullptr;
    f->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (f->fd < 0) {
        reportFile(IMAPFILE_OP_OPEN, path);
        return false;
    }
    BufIo_Open(f, nullptr, searchRead, nullptr, nullptr, &f->io);
    return true;
}

// Reads the next piece; false after the end of the file or a failure.  The
// text of a last line without a line end is a piece too.
bool nextPiece(SearchFile* f, Piece* piece)
{
    char end[BUFIO_ENDSIZE];
    int r = BufIo_ReadLine(&f->io, piece->text, end);
    if (r < 0)
        return false;
    piece->length = std::strlen(piece->text);
    piece->lineEnded = end[0] != '\0';
    piece->last = r == 0 && end[0] == '\0';
    return !(piece->last && piece->length == 0);
}

void closeSearch(SearchFile* f)
{
    BufIo_Close(&f->io);
    if (close(f->fd) != 0 && errno != EINTR)
        reportFile(IMAPFILE_OP_CLOSE, f->path);
}

// Searches a piece, and the previous piece of the same line followed by it.
// A piece that did not end its line is kept as the previous one.
struct Carry {
    char text[BUFIO_LINESIZE];
    size_t length = 0;
    bool held = false;

    bool search(const char* data, size_t count, bool lineEnded, const char* wanted)
    {
        bool found = Imap_ContainsText(data, count, wanted) != 0;
        if (!found && held) {
            char joined[2 * BUFIO_LINESIZE];
            std::memcpy(joined, text, length);
            std::memcpy(joined + length, data, count);
            found = Imap_ContainsText(joined, length + count, wanted) != 0;
        }
        held = !lineEnded;
        if (held) {
            std::memcpy(text, data, count);
            length = count;
        }
        return found;
    }
};

} // namespace

namespace {

enum { PIECE_GO_ON, PIECE_FOUND, PIECE_STOP };

// Reads the file piece by piece and hands each to visit, which answers
// PIECE_GO_ON, PIECE_FOUND or PIECE_STOP.  1 when a piece was found.
template <typename Visit> int searchFile(const char* path, Visit visit)
{
    SearchFile f;
    if (!openSearch(&f, path))
        return 0;
    Piece* piece = Alloc_Check(new (std::nothrow) Piece);
    Carry* carry = Alloc_Check(new (std::nothrow) Carry);
    int answer = PIECE_GO_ON;
    while (answer == PIECE_GO_ON && nextPiece(&f, piece)) {
        answer = visit(*piece, *carry);
        if (piece->last)
            break;
    }
    delete carry;
    delete piece;
    closeSearch(&f);
    return answer == PIECE_FOUND;
}

int found(bool yes)
{
    return yes ? PIECE_FOUND : PIECE_GO_ON;
}

} // namespace

int File_ContainsText(const char* path, const char* text)
{
    return searchFile(path, [text](const Piece& piece, Carry& carry) {
        return found(carry.search(piece.text, piece.length, piece.lineEnded, text));
    });
}

int File_BodyContainsText(const char* path, const char* text)
{
    bool inBody = false, atLineStart = true;
    return searchFile(path, [&](const Piece& piece, Carry& carry) -> int {
        if (inBody)
            return found(carry.search(piece.text, piece.length, piece.lineEnded, text));
        inBody = atLineStart && piece.length == 0 && piece.lineEnded;
        atLineStart = piece.lineEnded;
        return PIECE_GO_ON;
    });
}

int File_HeaderContainsText(const char* path, const char* fieldName, const char* text)
{
    size_t nameLength = std::strlen(fieldName);
    bool firstLine = true, atLineStart = true, wanted = false;
    return searchFile(path, [&](const Piece& piece, Carry& carry) -> int {
        const char* data = piece.text;
        size_t length = piece.length;
        if (atLineStart) {
            carry.held = false;
            // The header ends at an empty line; a header cannot begin with a
            // continuation line.
            if (length == 0 || (firstLine && Str_IsBlank(data[0])))
                return PIECE_STOP;
            if (!Str_IsBlank(data[0])) {
                wanted = length > nameLength && data[nameLength] == ':' &&
                         strncasecmp(data, fieldName, nameLength) == 0;
                if (wanted) {
                    data += nameLength + 1;
                    length -= nameLength + 1;
                }
            }
        }
        firstLine = false;
        atLineStart = piece.lineEnded;
        return wanted ? found(carry.search(data, length, piece.lineEnded, text)) : PIECE_GO_ON;
    });
}
