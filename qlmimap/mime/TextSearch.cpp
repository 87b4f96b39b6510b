/*
 * Searches messages for text by walking their bytes in line pieces and giving each piece to a
 * visitor that says whether to go on, stop or report a match. The whole-message and body searches
 * use the piece walk directly, while the header functions go through a second walk that also
 * tracks line starts and stops at the header's end. A small carry object keeps the preceding piece
 * so that a match may straddle a cut in a long line. The file versions read a message into a
 * per-thread buffer and run the same searches on it.
 */
#include "TextSearch.h"

#include "BufIo.h"
#include "ImapFile.h"
#include "MessageStream.h"
#include "Str.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

bool LinePieceReader::next(LinePiece* piece)
{
    if (done_)
        return false;
    // Reading resumes at at_, and start records that offset so that callers can get back from a
    // piece to the original bytes.
    size_t from = at_, n = 0;
    while (at_ < end_ && data_[at_] != '\r' && data_[at_] != '\n' && n < BUFIO_LINEMAX) {
        at_++;
        n++;
    }
    piece->text = data_ + from;
    // The length stops at a NUL, but at_ has already moved over the whole piece, so the bytes
    // behind the NUL are skipped rather than returned as another piece.
    piece->length = strnlen(piece->text, n);
    piece->start = from;
    piece->lineEnded = false;
    piece->last = false;
    // A full piece is returned before its line end is looked at. A line of exactly BUFIO_LINEMAX
    // characters therefore yields a second, empty piece that carries lineEnded.
    if (n == BUFIO_LINEMAX)
        return true;
    if (at_ >= end_) {
        done_ = true;
        piece->last = true;
        return piece->length > 0;
    }
    char c = data_[at_++];
    piece->lineEnded = true;
    // Only two different characters pair up as one line end; "\n\n" is two line ends, and so gives
    // an empty line.
    if (at_ < end_ && ((c == '\r' && data_[at_] == '\n') || (c == '\n' && data_[at_] == '\r')))
        at_++;
    return true;
}

namespace {

unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Searches a piece, and the previous piece of the same line followed by it.
struct Carry {
    const LinePiece* held = nullptr;
    LinePiece previous{};

    bool search(const LinePiece& piece, const char* data, size_t count, const char* wanted)
    {
        // The piece is tried alone first, and the joined copy is built only when that fails. With
        // "hel" held and "lo" arriving, "hello" is found in the joined text. Only one earlier
        // piece is kept, so a match spread over three pieces is not found.
        bool found = Text_Contains(data, count, wanted) != 0;
        if (!found && held != nullptr) {
            std::string joined(previous.text, previous.length);
            joined.append(data, count);
            found = Text_Contains(joined.data(), joined.size(), wanted) != 0;
        }
        held = nullptr;
        if (!piece.lineEnded) {
            previous = piece;
            // The searched range is stored instead of the piece's own, so a field name that the
            // caller stripped stays out of the next join. It points into the caller's data, which
            // must outlive the walk.
            previous.text = data;
            previous.length = count;
            held = &previous;
        }
        return found;
    }
};

enum { PIECE_GO_ON, PIECE_FOUND, PIECE_STOP };

template <typename Visit> int searchPieces(const char* data, size_t length, Visit visit)
{
    LinePieceReader reader(data, length);
    LinePiece piece;
    Carry carry;
    int answer = PIECE_GO_ON;
    while (answer == PIECE_GO_ON && reader.next(&piece)) {
        answer = visit(piece, carry);
        if (piece.last)
            break;
    }
    // PIECE_STOP and running out of pieces both give 0; only PIECE_FOUND gives 1.
    return answer == PIECE_FOUND;
}

int found(bool yes)
{
    return yes ? PIECE_FOUND : PIECE_GO_ON;
}

// Whether a header line's first piece starts a field named name.
bool startsField(const LinePiece& piece, const char* name, size_t nameLength)
{
    // The length test comes first because it keeps the index inside the piece. For the name
    // "Subject" the colon must be at index 7, so "Subject-X: a" does not match.
    return piece.length > nameLength && piece.text[nameLength] == ':' && strncasecmp(piece.text, name, nameLength) == 0;
}

// The header search's walk: visit(piece, lineStart) for each piece up to
// the end of the header (an empty line; a first line that is a
// continuation line ends it at once).  lineStart: the piece begins a line.
template <typename Visit> int walkHeader(const char* data, size_t length, Visit visit, size_t* stop = nullptr)
{
    bool firstLine = true, atLineStart = true;
    return searchPieces(data, length, [&](const LinePiece& piece, Carry& carry) -> int {
        bool lineStart = atLineStart;
        if (lineStart) {
            carry.held = nullptr;
            // The length is tested before the first character is read, so visitors can rely on
            // text[0] at a line start. A line beginning with NUL has length 0 too and also ends
            // the header.
            if (piece.length == 0 || (firstLine && Str_IsBlank(piece.text[0]))) {
                if (stop != nullptr)
                    *stop = piece.start;
                return PIECE_STOP;
            }
        }
        firstLine = false;
        // A piece that was cut by its size leaves this false, so the rest of a long line is never
        // taken for a new field or for the empty line.
        atLineStart = piece.lineEnded;
        return visit(piece, lineStart, carry);
    });
}

} // namespace

int Text_Contains(const char* data, size_t length, const char* text)
{
    size_t n = std::strlen(text);
    if (n == 0)
        return 1;
    // This must precede the subtraction below, which is unsigned and would wrap. With length 10
    // and n 3 the last start tried is 7.
    if (n > length)
        return 0;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
    unsigned char first = fold(t[0]);
    for (size_t at = 0, stop = length - n; at <= stop; at++) {
        if (fold(d[at]) != first)
            continue;
        size_t i = 1;
        while (i < n && fold(d[at + i]) == fold(t[i]))
            i++;
        if (i == n)
            return 1;
    }
    return 0;
}

int Text_MessageContains(const char* data, size_t length, const char* text)
{
    return searchPieces(data, length, [text](const LinePiece& piece, Carry& carry) {
        return found(carry.search(piece, piece.text, piece.length, text));
    });
}

int Text_BodyContains(const char* data, size_t length, const char* text)
{
    bool inBody = false, atLineStart = true;
    return searchPieces(data, length, [&](const LinePiece& piece, Carry& carry) -> int {
        if (inBody)
            return found(carry.search(piece, piece.text, piece.length, text));
        // Body searching begins with the piece after the empty line. An empty piece that merely
        // finishes a long line does not count, since it is not at a line start.
        inBody = atLineStart && piece.length == 0 && piece.lineEnded;
        atLineStart = piece.lineEnded;
        return PIECE_GO_ON;
    });
}

int Text_HeaderContains(const char* data, size_t length, const char* field, const char* text)
{
    size_t nameLength = std::strlen(field);
    bool wanted = false;
    return walkHeader(data, length, [&](const LinePiece& piece, bool lineStart, Carry& carry) -> int {
        const char* at = piece.text;
        size_t count = piece.length;
        // A continuation line starts with a blank and leaves wanted as it was, so it is searched
        // or passed over together with its field.
        if (lineStart && !Str_IsBlank(piece.text[0])) {
            wanted = startsField(piece, field, nameLength);
            if (wanted) {
                // The name and its colon are left out of the search: "Subject: hi" leaves the 3
                // characters " hi".
                at += nameLength + 1;
                count -= nameLength + 1;
            }
        }
        return wanted ? found(carry.search(piece, at, count, text)) : PIECE_GO_ON;
    });
}

void Text_HeaderSearchLines(const char* data, size_t length, const char* const* names, size_t count, std::string* out)
{
    bool keep = false, pending = false;
    size_t lineFrom = 0;
    walkHeader(data, length, [&](const LinePiece& piece, bool lineStart, Carry&) -> int {
        if (lineStart) {
            lineFrom = piece.start;
            if (!Str_IsBlank(piece.text[0])) {
                keep = false;
                for (size_t i = 0; i < count && !keep; i++)
                    keep = startsField(piece, names[i], std::strlen(names[i]));
            }
            // Set afresh at each line start, since a continuation line inherits keep. A line cut
            // into pieces stays pending until the piece that ends it.
            pending = keep;
        }
        if (pending && piece.lineEnded) {
            // The line whole, its line end included.
            size_t to = piece.start;
            // The scan starts at the piece's offset and not at its length, which a NUL may have
            // shortened. It needs no bound because lineEnded guarantees a CR or LF ahead.
            while (data[to] != '\r' && data[to] != '\n')
                to++;
            size_t next = to + 1;
            if (next < length && ((data[to] == '\r' && data[next] == '\n') || (data[to] == '\n' && data[next] == '\r')))
                next++;
            out->append(data + lineFrom, next - lineFrom);
            pending = false;
        }
        return PIECE_GO_ON;
    });
    // A kept line that the data ends inside.
    if (pending)
        out->append(data + lineFrom, length - lineFrom);
}

size_t Text_HeaderLength(const char* data, size_t length)
{
    // The walk sets stop only when it meets the header's end, so this start value is the answer
    // when the data runs out first.
    size_t stop = length;
    walkHeader(
        data, length, [&](const LinePiece&, bool, Carry&) { return PIECE_GO_ON; }, &stop);
    return stop;
}

// The message files ----------------------------------------------------------

namespace {

enum { HEADER_READ = 65536 };

// The file into *bytes (with headerOnly: up to its header's end, read in
// steps, the first of HEADER_READ bytes); false (reported) when it cannot
// be read.
bool readFile(const char* path, std::string* bytes, bool headerOnly, bool report = true, size_t limit = 0)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (report)
            ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_MESSAGE_FILE, path, nullptr);
        return false;
    }
    struct stat status;
    // The size is only a first guess for the buffer; the loop reads until the file ends, even when
    // fstat fails or the file grows.
    size_t want = fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<size_t>(status.st_size) : 0;
    if (headerOnly && want > HEADER_READ)
        want = HEADER_READ;
    // The extra byte leaves room after the expected size, so the read that reports the end of the
    // file needs no larger buffer.
    bytes->resize(want + 1);
    size_t got = 0;
    bool ok = true;
    for (;;) {
        if (got == bytes->size()) {
            // The header's end, with room for the line end after it, ends
            // the read: what follows changes nothing of its pieces.
            if (headerOnly && Text_HeaderLength(bytes->data(), got) + BUFIO_ENDSIZE < got)
                break;
            // The limit is tested only when the buffer is full, so more than limit bytes may be
            // returned.
            if (limit > 0 && got >= limit)
                break;
            // Doubling keeps the number of rounds low, for example 65537 bytes and then 135170.
            bytes->resize(bytes->size() * 2 + 4096);
        }
        ssize_t r = read(fd, &(*bytes)[got], bytes->size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            if (report)
                ImapFile_ReportError(IMAPFILE_OP_READ, IMAPFILE_MESSAGE_FILE, path, nullptr);
            ok = false;
            break;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    // Cuts off the unused room, so the string holds just the bytes read, also after a read error.
    bytes->resize(got);
    if (close(fd) != 0 && errno != EINTR && report)
        ImapFile_ReportError(IMAPFILE_OP_CLOSE, IMAPFILE_MESSAGE_FILE, path, nullptr);
    return ok;
}

// One buffer a thread, kept between the messages of a search (and freed
// at its end, File_ReleaseSearchBuffer).
thread_local std::string searchBytes;

template <typename Search> int searchFile(const char* path, Search search, bool headerOnly = false)
{
    std::string& bytes = searchBytes;
    // A file that cannot be read gives 0, the same answer as one without the text.
    int answer = readFile(path, &bytes, headerOnly) ? search(bytes.data(), bytes.size()) : 0;
    // A buffer that has grown beyond 1 MiB is given back at once, so one large message does not
    // hold its memory for the rest of the search.
    if (bytes.capacity() > (1u << 20))
        std::string().swap(bytes);
    return answer;
}

} // namespace

bool File_ReadMessage(const char* path, bool headerOnly, std::string* bytes, size_t limit)
{
    return readFile(path, bytes, headerOnly, false, limit);
}

int Imap_ContainsText(const char* data, size_t length, const char* text)
{
    return Text_Contains(data, length, text);
}

void File_ReleaseSearchBuffer()
{
    std::string().swap(searchBytes);
}

int File_ContainsText(const char* path, const char* text)
{
    return searchFile(path, [text](const char* d, size_t n) { return Text_MessageContains(d, n, text); });
}

int File_BodyContainsText(const char* path, const char* text)
{
    return searchFile(path, [text](const char* d, size_t n) { return Text_BodyContains(d, n, text); });
}

int File_HeaderContainsText(const char* path, const char* fieldName, const char* text)
{
    // Reading just the header is enough, since the walk stops at its end and never looks at the
    // body.
    return searchFile(
        path, [&](const char* d, size_t n) { return Text_HeaderContains(d, n, fieldName, text); }, true);
}
