/*
 * Turns result codes into the words of an IMAP answer and sends response data to the client. The
 * first half is a table of codes with lookups and a formatter that appends to a caller's line
 * buffer. The second half is the ResponseWriter: its public write calls all end in emit(), which
 * sends the bytes, copies them to the trace and keeps the counts. The first failed write marks the
 * writer, after which further writes do nothing, so a caller may write a whole response and ask
 * Response_Failed once at the end. Response_Open comes first, and Response_Close completes an
 * unfinished line and frees the writer.
 */
#include "Response.h"

#include "ImapFile.h"
#include "ImapServer.h"
#include "Vm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each value is an index into categories, so the two lists must keep the same order and length.
enum {
    LINK_FAILED = 0, ACCESS_FAILED = 1, RESOURCE = 2, CONGESTED = 3, NO_SUBSCRIPTION = 4,
    NO_RIGHT = 5, OUTSIDE_SCHEDULE = 6, INAPPROPRIATE = 7, NO_SUCH_OBJECT = 8,
    NO_MORE_OBJECTS = 9, WRONG_STATE = 10, TOO_LOW = 11, TOO_HIGH = 12,
};

const char* const categories[] = {
    "#ServerLinkFailed", "#ObjectAccessFailed", "#ServerResourceUnavailable",
    "#ObjectCongested", "-NoSubscription", "-NoRight", "-OutsideSchedule",
    "-InappropriateRequest", "-NoSuchObject", "-NoMoreObjects", "-WrongObjectState",
    "<TooLow", ">TooHigh",
};

const char serverProblem[] = "Operation failed due to problem at server system";

// Rows are found by their code and not by their position, so a code must appear once; of two equal
// ones the later would never be reached. Login.cpp's code 15, for example, answers NO with
// "-NoSubscription", its code 16 NO with "#ServerResourceUnavailable".
const ImapResultEntry results[] = {
    {0, IMAP_KIND_BAD, INAPPROPRIATE, "Empty command line"},
    {1, IMAP_KIND_BAD, INAPPROPRIATE, "Command missing"},
    {2, IMAP_KIND_BAD, INAPPROPRIATE, "Command unrecognized"},
    {3, IMAP_KIND_BAD, INAPPROPRIATE, "Command not valid in this state"},
    {4, IMAP_KIND_NO, INAPPROPRIATE, "Command not supported"},
    {5, IMAP_KIND_BAD, INAPPROPRIATE, "Command is malformed"},
    {6, IMAP_KIND_BAD, INAPPROPRIATE, "Message set specifier not valid"},
    {7, IMAP_KIND_NO, INAPPROPRIATE, "folder name is not valid"},
    {8, IMAP_KIND_NO, NO_SUCH_OBJECT, "Folder does not exist"},
    {9, IMAP_KIND_NO, WRONG_STATE, "Folder already exists"},
    {10, IMAP_KIND_NO, INAPPROPRIATE, "Specified message(s) not found"},
    {11, IMAP_KIND_BAD, INAPPROPRIATE, "INBOX may not be deleted"},
    {12, IMAP_KIND_BAD, INAPPROPRIATE, "INBOX may not be created"},
    {13, IMAP_KIND_NO, RESOURCE, serverProblem},
    {14, IMAP_KIND_NO, RESOURCE, serverProblem},
    {15, IMAP_KIND_NO, NO_SUBSCRIPTION, "Login refused"},
    {16, IMAP_KIND_NO, RESOURCE, serverProblem},
    {17, IMAP_KIND_NO, RESOURCE, serverProblem},
    {18, IMAP_KIND_NO, RESOURCE, serverProblem},
    {19, IMAP_KIND_NO, RESOURCE, serverProblem},
    {20, IMAP_KIND_NO, WRONG_STATE, "Subscription list entry already exists"},
    {21, IMAP_KIND_NO, INAPPROPRIATE, "Subscription list entry does not exist"},
    {22, IMAP_KIND_BAD, INAPPROPRIATE, "Command parameters not valid"},
    {23, IMAP_KIND_BAD, INAPPROPRIATE, "Command syntax error"},
    {24, IMAP_KIND_NO, ACCESS_FAILED, serverProblem},
    {25, IMAP_KIND_NO, RESOURCE, serverProblem},
    {26, IMAP_KIND_NO, RESOURCE, serverProblem},
    {27, IMAP_KIND_NO, NO_SUCH_OBJECT, serverProblem},
    {28, IMAP_KIND_NO, RESOURCE, serverProblem},
    {29, IMAP_KIND_NO, ACCESS_FAILED, serverProblem},
    {30, IMAP_KIND_NO, RESOURCE, serverProblem},
    {31, IMAP_KIND_NO, NO_RIGHT, "Cannot modify read-only folder"},
    {32, IMAP_KIND_NO, INAPPROPRIATE, "Command syntax error"},
    {33, IMAP_KIND_BYE, LINK_FAILED, "Disconnect after 30 minutes idle, or channel read error"},
    {34, IMAP_KIND_NO, NO_SUCH_OBJECT, "Folder has been removed"},
    {35, IMAP_KIND_NO, INAPPROPRIATE, "Operation not supported"},
    {36, IMAP_KIND_NO, INAPPROPRIATE, "Too many levels of hierarchy in folder name"},
    {37, IMAP_KIND_NO, INAPPROPRIATE, "Folder name too long"},
    {38, IMAP_KIND_NO, RESOURCE, serverProblem},
    {39, IMAP_KIND_BYE, LINK_FAILED, "Account has been deleted"},
    {40, IMAP_KIND_BAD, INAPPROPRIATE, "No folder selected"},
    {41, IMAP_KIND_BAD, INAPPROPRIATE, "Command not allowed before LOGIN"},
    {42, IMAP_KIND_NO, INAPPROPRIATE,
     "This folder may not be deleted because it has one or more sub-folders"},
};

// Unused categories keep their indexes for the words above.
static_assert(CONGESTED == 3 && OUTSIDE_SCHEDULE == 6 && NO_MORE_OBJECTS == 9 &&
              TOO_LOW == 11 && TOO_HIGH == 12);

} // namespace

// Must remain a plain struct: it is set up in raw memory from Vm_Alloc, and no constructor or
// destructor runs.
struct ResponseWriter {
    BufIo** client;
    ImapFile* trace;
    int column;          // characters on the trace's current line
    int failed;          // a write to the client failed
    int atLineStart;
    long byteCount;      // bytes sent to the client
    long dataCount;      // the sum of the counter arguments
};

namespace {

enum TraceStyle { TRACE_WRAP, TRACE_PRINTF, TRACE_LINE };

// Judges a single write only, so a CR and LF sent in two separate writes do not count as a line
// end.
bool endsLine(const char* bytes, size_t length)
{
    return length >= 2 && bytes[length - 2] == '\r' && bytes[length - 1] == '\n';
}

// Breaks long lines for the reader of the trace; the client's bytes are not touched. The style
// picks the limit: 100 columns with a visible mark, 250 with a bare line break, or no limit for a
// whole line.
void traceBytes(ResponseWriter* w, const char* bytes, size_t length, TraceStyle style)
{
    if (w->trace == nullptr)
        return;
    long column = w->column;
    // At column 90 a text of 20 bytes would reach 110, so the mark and a line break go first and
    // the column becomes 20. A long text at column 0 is left whole, as a break before it would
    // gain nothing.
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
        // Only a final newline resets the column; one in the middle of the bytes is not looked
        // for, so the column is an estimate there.
        column = length > 0 && bytes[length - 1] == '\n' ? 0 : column + static_cast<long>(length);
    }
    // The cap keeps the sum within an int after very long writes, and is far above both limits, so
    // the wrapping is not affected.
    w->column = column > 1000000 ? 1000000 : static_cast<int>(column);
    ImapFile_Flush(w->trace);
}

// One write of the writer: the client, the line-start flag, the trace and
// the counts.  A line (asLine) gets its CRLF.
void emit(ResponseWriter* w, const char* bytes, size_t length, long counter, TraceStyle style)
{
    // A null writer is accepted and ignored, like one that has failed before.
    if (w == nullptr || w->failed)
        return;
    bool asLine = style == TRACE_LINE;
    if (length == 0 && !asLine) {   // nothing to send: the line state stays
        w->dataCount += counter;
        return;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < length) {
        // BufIo_Write takes an int length, so larger data is sent in pieces of at most 1 GiB.
        size_t piece = length - done > (1u << 30) ? (1u << 30) : length - done;
        ok = BufIo_Write(w->client, bytes + done, static_cast<int>(piece)) >= 0;
        done += piece;
    }
    if (ok && asLine)
        ok = BufIo_Write(w->client, "\r\n", 2) >= 0;
    if (!ok) {
        // Set on the first failure, which is therefore reported only once. The failed write enters
        // neither the trace nor the counts.
        w->failed = 1;
        Imap_PostClientWriteFailure();
        return;
    }
    w->atLineStart = asLine || endsLine(bytes, length);
    traceBytes(w, bytes, length, style);
    w->byteCount += static_cast<long>(length) + (asLine ? 2 : 0);
    w->dataCount += counter;
}

} // namespace

const ImapResultEntry* Imap_ResultEntry(unsigned code)
{
    for (const auto& row : results)
        if (row.code == code)
            return &row;
    return nullptr;
}

const char* Imap_ResultText(unsigned code)
{
    const ImapResultEntry* row = Imap_ResultEntry(code);
    return row != nullptr ? row->text : nullptr;
}

// Takes any integer: a category outside the table gives a fallback word instead of a read past its
// end.
const char* Imap_CategoryWord(int category)
{
    if (category < 0 || category >= static_cast<int>(sizeof categories / sizeof categories[0]))
        return "?UnknownError";
    return categories[category];
}

// The line must be a terminated string in a buffer of IMAP_LINESIZE bytes. Text that does not fit
// is cut without notice: with room for 3 characters, "hello" adds "hel".
void Imap_AppendLine(char* line, const char* text)
{
    size_t used = std::strlen(line);
    // Also keeps the unsigned subtraction for room from wrapping round.
    if (used >= IMAP_LINESIZE - 1)
        return;
    size_t room = IMAP_LINESIZE - 1 - used;
    size_t n = std::strlen(text);
    if (n > room)
        n = room;
    std::memcpy(line + used, text, n);
    line[used + n] = '\0';
}

// Appends to what the line already holds, normally the tag. With "a7" in it, code 8 and no extra
// it becomes "a7 NO -NoSuchObject Folder does not exist"; an extra text would stand right after
// NO. The line end is left to the caller.
void Imap_FormatResult(unsigned code, char* line, const char* extra)
{
    const ImapResultEntry* row = Imap_ResultEntry(code);
    // IMAP_SERVER_FAILURE itself must have a row, because the second lookup is not checked.
    if (row == nullptr)   // a failure without its own code still answers
        row = Imap_ResultEntry(IMAP_SERVER_FAILURE);
    Imap_AppendLine(line, row->kind == IMAP_KIND_NO ? " NO" : row->kind == IMAP_KIND_BYE ? " BYE" : " BAD");
    if (extra != nullptr) {
        Imap_AppendLine(line, " ");
        Imap_AppendLine(line, extra);
    }
    Imap_AppendLine(line, " ");
    Imap_AppendLine(line, Imap_CategoryWord(row->category));
    Imap_AppendLine(line, " ");
    Imap_AppendLine(line, row->text);
}

int Imap_NeedsLiteral(const void* bytes, size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; i++) {
        unsigned char c = p[i];
        // A quote or backslash would need escaping inside a quoted string, and control or 8-bit
        // characters do not belong there; a tab is let through. An empty text needs no literal.
        if ((c < 32 && c != '\t') || c == '"' || c == '\\' || c >= 127)
            return 1;
    }
    return 0;
}

void Response_Open(ResponseWriter** writer, BufIo** client, ImapFile* trace)
{
    // Sets only the fields that do not start at zero; column, failed and the counts rely on
    // Vm_Alloc giving zeroed memory.
    auto* w = static_cast<ResponseWriter*>(Vm_Alloc(sizeof(ResponseWriter)));
    w->client = client;
    w->trace = trace;
    w->atLineStart = 1;
    *writer = w;
}

void Response_Close(ResponseWriter** writer, long* byteCount, long* dataCount)
{
    ResponseWriter* w = *writer;
    if (w == nullptr)
        return;
    // Done before the counts are copied out, so byteCount includes these two bytes. On a failed
    // writer the call has no effect.
    if (!w->atLineStart)
        emit(w, "\r\n", 2, 0, TRACE_WRAP);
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
    // Saves the formatting when emit() would discard the text anyway.
    if (writer == nullptr || writer->failed)
        return;
    char buffer[IMAP_PRINTFSIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the full length without the terminator, so a result equal to the buffer
    // size already means that the text was cut.
    if (n < IMAP_PRINTFSIZE) {
        emit(writer, buffer, static_cast<size_t>(n), counter, TRACE_PRINTF);
        return;
    }
    // Longer texts are formatted whole: a cut response would put the
    // client out of step.
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    // The first pass has used up args, so the list has to be started again for the second one.
    va_start(args, format);
    std::vsnprintf(whole.data(), whole.size(), format, args);
    va_end(args);
    emit(writer, whole.data(), static_cast<size_t>(n), counter, TRACE_PRINTF);
}

void Response_WriteLiteral(ResponseWriter* writer, const void* bytes, size_t length, long counter)
{
    // The counter goes with the data alone, so that it is added once. The bytes "abc" are sent as
    // "{3}", CRLF, then abc, with no line end after them.
    Response_Printf(writer, 0, "{%zu}\r\n", length);
    Response_Write(writer, bytes, length, counter);
}

void Response_WriteString(ResponseWriter* writer, const void* bytes, size_t length, long counter)
{
    if (Imap_NeedsLiteral(bytes, length)) {
        Response_WriteLiteral(writer, bytes, length, counter);
        return;
    }
    // Built in one piece, so that the trace wraps before or after the string and not between a
    // quote and its text.
    std::string quoted;
    quoted.reserve(length + 2);
    quoted += '"';
    quoted.append(static_cast<const char*>(bytes), length);
    quoted += '"';
    Response_Write(writer, quoted.data(), quoted.size(), counter);
}

// A null writer counts as not failed, in line with the write calls that ignore it.
int Response_Failed(const ResponseWriter* writer)
{
    return writer != nullptr && writer->failed ? 1 : 0;
}
