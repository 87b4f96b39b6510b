/*
 * Carries response bytes to the client, either at once or held back in a spool and replayed later.
 * The text and byte writers meet in emit, which hands a write to deliver or stores it as a piece;
 * file ranges take their own way through deliverFile or a duplicated descriptor. In deliver the
 * client, the trace, the line state and the counts are updated together, so a spooled write takes
 * effect on them only when it is sent. The failed flag is shared by all paths: once set, later
 * writes do nothing. A spooled response must be sent before the writer is closed, or it is lost.
 */
#include "Response.h"

#include "ImapFile.h"
#include "TextBuffer.h"
#include "Vm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// Writes held back: memory pieces in one buffer (a line's CRLF included),
// and ranges of open files.
struct SpoolPiece {
    size_t length; // bytes (a line's without its CRLF)
    int style;
    long counter;
    int fd; // a file range: its descriptor, else -1
    // Used for file ranges only; a memory piece lies in the spool's bytes right after the memory
    // pieces before it.
    long long offset;
};

// Owns the descriptors in its pieces and closes them when deleted. It is handled by pointer, since
// a copy would close them twice.
struct ResponseSpool {
    std::string bytes;
    std::vector<SpoolPiece> pieces;
    int descriptors = 0;
    ~ResponseSpool()
    {
        for (const SpoolPiece& p : pieces)
            if (p.fd >= 0)
                ::close(p.fd);
    }
};

// Allocated with Vm_Alloc, so no constructor runs and the fields must stay plain types. The client
// and the trace are borrowed; the spool is owned.
struct ResponseWriter {
    BufIo** client;
    ResponseSpool* spool; // writes are held back while set
    ImapFile* trace;
    int column; // characters on the trace's current line
    // Also set when a file range cannot be read in full.
    int failed; // a write to the client failed
    int atLineStart;
    long byteCount; // bytes sent to the client
    long dataCount; // the sum of the counter arguments
};

namespace {

// To the client, only TRACE_LINE differs, by its added CRLF. In the trace, TRACE_WRAP breaks lines
// past 100 characters with a marker and TRACE_PRINTF past 250 without one.
enum TraceStyle { TRACE_WRAP, TRACE_PRINTF, TRACE_LINE };

bool endsLine(const char* bytes, size_t length)
{
    return length >= 2 && bytes[length - 2] == '\r' && bytes[length - 1] == '\n';
}

void traceBytes(ResponseWriter* w, const char* bytes, size_t length, TraceStyle style)
{
    if (w->trace == nullptr)
        return;
    long column = w->column;
    // At column 90 a write of 20 bytes would reach 110, so the marker goes out first and the
    // column ends at 20. A long write at column 0 gets no marker.
    if (style == TRACE_WRAP && column > 0 && column + static_cast<long>(length) > 100)
        ImapFile_Write(w->trace, "!wrap!\r\n", 8), column = 0;
    else if (style == TRACE_PRINTF && column + static_cast<long>(length) > 250)
        ImapFile_Write(w->trace, "\r\n", 2), column = 0;
    if (style == TRACE_LINE) {
        ImapFile_Write(w->trace, bytes, length);
        ImapFile_Write(w->trace, "\r\n", 2);
        column = 0;
    } else {
        ImapFile_Write(w->trace, bytes, length);
        column = length > 0 && bytes[length - 1] == '\n' ? 0 : column + static_cast<long>(length);
    }
    // Clamped so that the value fits the int field however long a line without a newline grows.
    w->column = column > 1000000 ? 1000000 : static_cast<int>(column);
    ImapFile_Flush(w->trace);
}

// One write of the writer: the client, the line-start flag, the trace and
// the counts.  A line (asLine) gets its CRLF.
void deliver(ResponseWriter* w, const char* bytes, size_t length, long counter, TraceStyle style)
{
    if (w->failed)
        return;
    bool asLine = style == TRACE_LINE;
    if (length == 0 && !asLine) { // nothing to send: the line state stays
        w->dataCount += counter;
        return;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        // BufIo_Write takes an int length, so a larger write is split into pieces of at most 1
        // GiB.
        size_t piece = length - done > (1u << 30) ? (1u << 30) : length - done;
        ok = BufIo_Write(w->client, bytes + done, static_cast<int>(piece)) >= 0;
        done += piece;
    }
    if (ok && asLine)
        ok = BufIo_Write(w->client, "\r\n", 2) >= 0;
    if (!ok) {
        // The flag stops later writes at the top of this function, so the failure is posted once
        // per writer. The failed write is neither traced nor counted.
        w->failed = 1;
        Imap_PostClientWriteFailure();
        return;
    }
    w->atLineStart = asLine || endsLine(bytes, length);
    traceBytes(w, bytes, length, style);
    w->byteCount += static_cast<long>(length) + (asLine ? 2 : 0);
    w->dataCount += counter;
}

void emit(ResponseWriter* w, const char* bytes, size_t length, long counter, TraceStyle style)
{
    if (w == nullptr || w->failed)
        return;
    if (w->spool == nullptr) {
        deliver(w, bytes, length, counter, style);
        return;
    }
    ResponseSpool* spool = w->spool;
    // With a trace, a line's CRLF is in the bytes but not in its piece's length: "OK" is stored as
    // 4 bytes with length 2, and Response_SendSpool adds the 2 again.
    spool->bytes.append(bytes, length);
    if (style == TRACE_LINE)
        spool->bytes.append("\r\n", 2);
    if (w->trace == nullptr) {
        // Without a trace the memory between two file ranges goes out as
        // one run: one piece holds it, its line ends in its bytes.
        if (spool->pieces.empty() || spool->pieces.back().fd >= 0)
            spool->pieces.push_back({0, TRACE_WRAP, 0, -1, 0});
        spool->pieces.back().length += length + (style == TRACE_LINE ? 2 : 0);
        spool->pieces.back().counter += counter;
        return;
    }
    spool->pieces.push_back({length, style, counter, -1, 0});
}

enum { FILE_PIECE = 1 << 20 };

// A file range to the client, in large reads: false when a read fails
// (reported; the writer is then failed, for the literal is cut).
bool deliverFile(ResponseWriter* w, int fd, long long offset, long long length, long counter)
{
    std::string chunk;
    while (length > 0 && !w->failed) {
        size_t want = length < FILE_PIECE ? static_cast<size_t>(length) : static_cast<size_t>(FILE_PIECE);
        chunk.resize(want);
        ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // At the end of the file pread returns 0 without setting errno, so the report is given
            // an error of its own.
            if (n == 0)
                errno = EIO;
            ImapFile_ReportError(IMAPFILE_OP_READ, IMAPFILE_MESSAGE_FILE, "", nullptr);
            w->failed = 1;
            return false;
        }
        // The shares add up to the counter: for 1500000 bytes with an equal counter, full reads
        // count 1048576 and then 451424. With counter 0 the last share is negative and brings the
        // sum back to 0.
        long share = length == n ? counter : static_cast<long>(n);
        counter -= share;
        deliver(w, chunk.data(), static_cast<size_t>(n), share, TRACE_WRAP);
        offset += n;
        length -= n;
    }
    return true;
}

} // namespace

int Imap_NeedsLiteral(const void* bytes, size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; i++) {
        unsigned char c = p[i];
        if ((c < 32 && c != '\t') || c == '"' || c == '\\' || c >= 127)
            return 1;
    }
    return 0;
}

void Response_Open(ResponseWriter** writer, BufIo** client, ImapFile* trace)
{
    auto* w = static_cast<ResponseWriter*>(Vm_Alloc(sizeof(ResponseWriter)));
    w->client = client;
    w->spool = nullptr;
    w->trace = trace;
    // A writer that sent nothing counts as being at a line start, so closing it adds no CRLF.
    w->atLineStart = 1;
    *writer = w;
}

void Response_Close(ResponseWriter** writer, long* byteCount, long* dataCount)
{
    ResponseWriter* w = *writer;
    if (w == nullptr)
        return;
    // Done before the counts are handed out, so this CRLF is included in the byte count.
    if (!w->atLineStart)
        emit(w, "\r\n", 2, 0, TRACE_WRAP);
    // Whatever is still held is dropped here, unsent.
    delete w->spool;
    w->spool = nullptr;
    if (byteCount != nullptr)
        *byteCount = w->byteCount;
    if (dataCount != nullptr)
        *dataCount = w->dataCount;
    Vm_Free(writer);
}

void Response_WriteLine(ResponseWriter* writer, const char* text, long counter)
{
    emit(writer, text, std::strlen(text), counter, TRACE_LINE);
}

void Response_WriteText(ResponseWriter* writer, const char* text, long counter)
{
    emit(writer, text, std::strlen(text), counter, TRACE_WRAP);
}

void Response_Write(ResponseWriter* writer, const void* bytes, size_t length, long counter)
{
    emit(writer, static_cast<const char*>(bytes), length, counter, TRACE_WRAP);
}

void Response_Printf(ResponseWriter* writer, long counter, const char* format, ...)
{
    if (writer == nullptr || writer->failed)
        return;
    char buffer[IMAP_PRINTFSIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    // The terminator needs a byte too: 2047 characters fit the buffer, 2048 do not. vsnprintf
    // returns the full length even when it cut the text.
    if (n < IMAP_PRINTFSIZE) {
        emit(writer, buffer, static_cast<size_t>(n), counter, TRACE_PRINTF);
        return;
    }
    // Longer texts are formatted whole: a cut response would put the
    // client out of step.
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up the argument list, so it is started again.
    va_start(args, format);
    std::vsnprintf(whole.data(), whole.size(), format, args);
    va_end(args);
    emit(writer, whole.data(), static_cast<size_t>(n), counter, TRACE_PRINTF);
}

void Response_WriteLiteral(ResponseWriter* writer, const void* bytes, size_t length, long counter)
{
    // The length prefix is written with counter 0; the caller's counter goes with the bytes alone.
    Response_Printf(writer, 0, "{%zu}\r\n", length);
    Response_Write(writer, bytes, length, counter);
}

void Response_WriteString(ResponseWriter* writer, const void* bytes, size_t length, long counter)
{
    if (Imap_NeedsLiteral(bytes, length)) {
        Response_WriteLiteral(writer, bytes, length, counter);
        return;
    }
    std::string quoted;
    quoted.reserve(length + 2);
    quoted += '"';
    quoted.append(static_cast<const char*>(bytes), length);
    quoted += '"';
    Response_Write(writer, quoted.data(), quoted.size(), counter);
}

int Response_Failed(const ResponseWriter* writer)
{
    return writer != nullptr && writer->failed ? 1 : 0;
}

void Response_OpenBuffer(ResponseWriter** writer)
{
    // With no client, the spool set next is what keeps emit from reaching deliver.
    Response_Open(writer, nullptr, nullptr);
    (*writer)->spool = new ResponseSpool;
}

std::string Response_TakeBuffer(ResponseWriter* writer)
{
    std::string out;
    if (writer != nullptr && writer->spool != nullptr)
        out.swap(writer->spool->bytes);
    return out;
}

void Response_StartSpool(ResponseWriter* writer)
{
    if (writer != nullptr && writer->spool == nullptr)
        writer->spool = new ResponseSpool;
}

long long Response_SpoolSize(const ResponseWriter* writer, int* descriptors)
{
    if (writer == nullptr || writer->spool == nullptr) {
        if (descriptors != nullptr)
            *descriptors = 0;
        return 0;
    }
    if (descriptors != nullptr)
        *descriptors = writer->spool->descriptors;
    // Memory only: the lengths of held file ranges are not included.
    return static_cast<long long>(writer->spool->bytes.size());
}

void Response_SendSpool(ResponseWriter* writer)
{
    if (writer == nullptr || writer->spool == nullptr || writer->client == nullptr)
        return;
    ResponseSpool* spool = writer->spool;
    // Ends the spooling, so writes after this call go straight to the client.
    writer->spool = nullptr;
    const char* bytes = spool->bytes.data();
    size_t at = 0, runFrom = 0;
    long runCounter = 0;
    // Without a trace, the memory between two file ranges goes out in one
    // write; with one, piece by piece as it was written.
    auto flushRun = [&] {
        // A counter without bytes is passed on too, so that the data count comes out right.
        if (at > runFrom || runCounter != 0)
            deliver(writer, bytes + runFrom, at - runFrom, runCounter, TRACE_WRAP);
        runFrom = at;
        runCounter = 0;
    };
    for (const SpoolPiece& p : spool->pieces) {
        if (p.fd >= 0) {
            // The memory written before the file range has to leave first to keep the order.
            flushRun();
            deliverFile(writer, p.fd, p.offset, static_cast<long long>(p.length), p.counter);
            continue;
        }
        size_t stored = p.length + (p.style == TRACE_LINE ? 2 : 0);
        if (writer->trace != nullptr) {
            deliver(writer, bytes + at, p.length, p.counter, static_cast<TraceStyle>(p.style));
            at += stored;
            // Leaves nothing for flushRun, as the piece has already been delivered.
            runFrom = at;
        } else {
            at += stored;
            runCounter += p.counter;
        }
    }
    flushRun();
    delete spool;
}

void Response_WriteFile(ResponseWriter* writer, int fd, long long offset, long long length, long counter)
{
    if (writer == nullptr || writer->failed)
        return;
    if (writer->spool == nullptr) {
        deliverFile(writer, fd, offset, length, counter);
        return;
    }
    // The duplicate lets the caller close its own descriptor before the spool is sent. pread takes
    // an explicit offset, so the file position they share does not matter.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        // No descriptor to keep: the bytes are read now.
        std::string chunk(static_cast<size_t>(length), '\0');
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
        // A short read latches the failure, since the range could not be supplied whole.
        if (n != static_cast<ssize_t>(chunk.size())) {
            writer->failed = 1;
            return;
        }
        emit(writer, chunk.data(), chunk.size(), counter, TRACE_WRAP);
        return;
    }
    // From here the spool owns the duplicate and closes it.
    writer->spool->pieces.push_back({static_cast<size_t>(length), TRACE_WRAP, counter, copy, offset});
    writer->spool->descriptors++;
}

void TextBuffer_Write(TextBuffer* buffer, ResponseWriter* writer)
{
    // Chunks go out as separate writes, and an empty one sends nothing.
    for (TextChunk* chunk = buffer->first; chunk != nullptr; chunk = chunk->next)
        Response_Write(writer, chunk->data, static_cast<size_t>(chunk->used), chunk->used);
}
