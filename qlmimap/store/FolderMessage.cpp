/*
 * Keeps the records of folder messages and moves them between memory, lines of the folder index
 * and message files on disk. The uid gives the file name, so it must be set, by
 * FolderMessage_SetAttributes or FolderMessage_ParseIndexLine, before a file is touched; the size
 * must be set before a range is sent, since ranges are cut to it. One pair of helpers lays out
 * index lines both for the file and as text, and the parser reads the same layout back. Writing,
 * deleting and sending a file post their failures through ImapFile_ReportError before they return
 * a result code.
 */
#include "FolderMessage.h"

#include "HeaderParser.h"

#include "Alloc.h"

#include "ImapFile.h"
#include "TextBuffer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The name is appended as it stands, so directory must end with a slash.
std::string messagePath(const char* directory, uint32_t uid)
{
    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(uid, name);
    return std::string(directory) + name;
}

} // namespace

// date and token have no default value and must point at the record's own arrays from the start:
// setText and the destructor take any other pointer for a heap block to free. As they point into
// the record itself, it can't be copied byte by byte.
FolderMessage::FolderMessage()
{
    valid = 1;
    shortDate[0] = '\0';
    std::strcpy(shortToken, "NIL");
    date = shortDate;
    token = shortToken;
}

FolderMessage* FolderMessage_Construct()
{
    // The nothrow form gives null when memory runs out, which lets Alloc_Check handle it instead
    // of an exception.
    return Alloc_Check(new (std::nothrow) FolderMessage);
}

namespace {

// Copies at most limit bytes of text into the short buffer, or a heap copy
// when it does not fit; *field points to it.  A heap copy of before is freed.
void setText(const char** field, char* shortBuffer, size_t shortSize, const char* text, size_t length, size_t limit)
{
    if (length > limit)
        length = limit;
    // The old heap copy goes before the new text is read, so text must not point into the field's
    // present value.
    if (*field != shortBuffer)
        std::free(const_cast<char*>(*field));
    char* target = shortBuffer;
    // One byte is kept for the NUL: the 28 bytes of shortDate hold up to 27 characters, and a text
    // of 28 goes to the heap.
    if (length >= shortSize)
        target = static_cast<char*>(Alloc_Check(std::malloc(length + 1)));
    std::memcpy(target, text, length);
    target[length] = '\0';
    *field = target;
}

} // namespace

void FolderMessage_SetDate(FolderMessage* message, const char* text, size_t length)
{
    setText(&message->date, message->shortDate, sizeof message->shortDate, text, length, MESSAGE_DATEMAX);
}

void FolderMessage_SetToken(FolderMessage* message, const char* text, size_t length)
{
    setText(&message->token, message->shortToken, sizeof message->shortToken, text, length, MESSAGE_TOKENMAX);
}

FolderMessage::~FolderMessage()
{
    if (header != nullptr)
        TextBuffer_Delete(&header);
    HeaderValue_Delete(&parsed);
    // Only a heap copy is freed; the short arrays go with the record.
    if (date != shortDate)
        std::free(const_cast<char*>(date));
    if (token != shortToken)
        std::free(const_cast<char*>(token));
    valid = 0;
}

// Flags and the cached header stay as they were. A changed uid makes later file operations use
// another file, as the name is built from it each time.
int FolderMessage_SetAttributes(FolderMessage* message, uint32_t uid, uint32_t number, const char* dateText,
                                long long size, int field, const char* token)
{
    if (message == nullptr || !message->valid)
        return FOLDER_REFUSED;
    message->uid = uid;
    message->number = number;
    message->size = size;
    message->field = field;
    if (token == nullptr)
        FolderMessage_SetToken(message, "NIL", 3);
    else
        FolderMessage_SetToken(message, token, std::strlen(token));
    // A date that is too long is replaced by the current time, not cut as FolderMessage_SetDate
    // alone would do.
    if (dateText != nullptr && std::strlen(dateText) <= MESSAGE_DATEMAX) {
        FolderMessage_SetDate(message, dateText, std::strlen(dateText));
    } else {
        char now[64];
        Time_InternalDate(time(nullptr), now);
        FolderMessage_SetDate(message, now, std::strlen(now));
    }
    return FOLDER_OK;
}

uint32_t FolderMessage_Uid(const FolderMessage* message)
{
    return message->uid;
}

uint32_t FolderMessage_Number(const FolderMessage* message)
{
    return message->number;
}

long long FolderMessage_Size(const FolderMessage* message)
{
    return message->size;
}

int FolderMessage_Field(const FolderMessage* message)
{
    return message->field;
}

void FolderMessage_SetNumber(FolderMessage* message, uint32_t number)
{
    message->number = number;
}

void FolderMessage_FileName(uint32_t uid, char* name)
{
    // UID 42 gives "D0000042.822". The largest UID, 4294967295, gives 15 characters, which with
    // the NUL just fill MESSAGE_NAMESIZE.
    std::snprintf(name, MESSAGE_NAMESIZE, "D%7.7u.822", uid);
}

int FolderMessage_WriteFile(FolderMessage* message, const char* data, long long count, int append,
                            const char* directory)
{
    std::string path = messagePath(directory, message->uid);
    // Appending needs a file that is there already; without O_CREAT a missing one makes the open
    // fail. O_EXCL makes the same happen for a new message whose file exists.
    int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_CREAT | O_EXCL);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        ImapFile_ReportError(append ? IMAPFILE_OP_OPEN : IMAPFILE_OP_CREATE, IMAPFILE_MESSAGE_FILE, path.c_str(),
                             nullptr);
        return FOLDER_REFUSED;
    }
    long long done = 0;
    bool ok = true;
    // A write may take fewer bytes than asked, so the loop goes on from done until count is
    // reached; an interrupted call is tried again.
    while (ok && done < count) {
        ssize_t n = ::write(fd, data + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied for the report.
            if (n == 0)
                errno = ENOSPC;
            ImapFile_ReportError(IMAPFILE_OP_WRITE, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
            ok = false;
            break;
        }
        done += n;
    }
    if (ok && ImapFile_SyncFile(fd) != 0) {
        ImapFile_ReportError(IMAPFILE_OP_FLUSH, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
        ok = false;
    }
    // The descriptor is closed in every case, but a close error is reported only when nothing
    // failed before it.
    if (::close(fd) != 0 && ok) {
        ImapFile_ReportError(IMAPFILE_OP_CLOSE, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
        ok = false;
    }
    // Only a file made by this call is removed. One that was appended to held data before, so it
    // stays, with whatever part of the new bytes reached it.
    if (!ok && !append)
        ::unlink(path.c_str());
    return ok ? FOLDER_OK : FOLDER_FAILED;
}

int FolderMessage_DeleteFile(FolderMessage* message, const char* directory)
{
    if (!message->valid)
        return FOLDER_REFUSED;
    std::string path = messagePath(directory, message->uid);
    // A file that is already gone counts as deleted, so deleting twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ImapFile_ReportError(IMAPFILE_OP_CLOSE, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
        return FOLDER_FAILED;
    }
    return FOLDER_OK;
}

// Gives 0 only when the file or a part of its path is missing. Any other failure to open, such as
// denied access, counts as existing, so that a caller doesn't take the name for free.
int FolderMessage_FileExists(FolderMessage* message, const char* directory)
{
    std::string path = messagePath(directory, message->uid);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
    ::close(fd);
    return 1;
}

int FolderMessage_ReadHeader(FolderMessage* message, const char* directory, TextBuffer* buffer, int* error)
{
    std::string path = messagePath(directory, message->uid);
    MessageStream stream;
    MessageStream* s = &stream;
    if (MessageStream_Open(s, path.c_str(), "rb", error, message->size) < 0)
        return FOLDER_FAILED;
    char line[1024];
    // Only an empty line that starts a line ends the header: the line end
    // after the last piece of a long line is not one.
    bool lineStart = true;
    for (;;) {
        int continued = 0;
        int n = MessageStream_ReadLine(s, line, sizeof line, &continued, error);
        if (n <= 0)
            break;
        TextBuffer_Append(buffer, line, static_cast<size_t>(n));
        // The empty line is appended before the loop stops, so it is part of the header. When a
        // long line is split just before its line end, the next piece is "\r\n" too, but lineStart
        // is false then and reading goes on. A file without an empty line is read to its end.
        if (lineStart && n == 2 && line[0] == '\r')
            break;
        lineStart = line[n - 1] == '\n';
    }
    MessageStream_Close(s);
    return FOLDER_OK;
}

int FolderMessage_SendRange(FolderMessage* message, const char* directory, MessageOutput* output, long long offset,
                            long long length, int* error)
{
    std::string path = messagePath(directory, message->uid);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ENOENT ? FOLDER_ERR_FILE_MISSING : FOLDER_ERR_FILE_ACCESS;
        ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
        return FOLDER_FAILED;
    }
    // Expects the cause in errno, which is why the checks below set it themselves; the report
    // comes before close, which could change it.
    auto fail = [&]() {
        *error = FOLDER_ERR_FILE_ACCESS;
        ImapFile_ReportError(IMAPFILE_OP_READ, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
        ::close(fd);
        return FOLDER_FAILED;
    };
    // An offset equal to the size is allowed and sends nothing. A larger one would make the
    // subtraction below negative.
    if (offset < 0 || length < 0 || offset > message->size) {
        errno = EINVAL;
        return fail();
    }
    // Compared by subtraction, since offset + length could overflow. With size 1000, offset 900
    // and length 300, length becomes 100.
    if (length > message->size - offset)
        length = message->size - offset;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return fail();
    // Checked before any output, so that a file already too short fails with nothing sent.
    if (status.st_size < offset + length) {
        errno = EIO; // shorter than its record
        return fail();
    }
    // The descriptor is closed here even when the output takes the range, so the output can't rely
    // on this one staying open.
    if (length >= MESSAGE_KEEPOPEN && output->TakeRange(fd, offset, length)) {
        ::close(fd);
        return FOLDER_OK;
    }
    const long long pieceSize = MESSAGE_KEEPOPEN;
    std::string piece(static_cast<size_t>(std::min(length, pieceSize)), '\0');
    for (long long done = 0; done < length;) {
        size_t want = static_cast<size_t>(std::min(length - done, pieceSize));
        ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The end of the file here means that it shrank after the size check; bytes sent so
            // far can't be taken back.
            if (n == 0)
                errno = EIO;
            return fail();
        }
        output->Write(piece.data(), static_cast<size_t>(n));
        done += n;
    }
    ::close(fd);
    return FOLDER_OK;
}

namespace {

// "(UID number field token " and " size "date")" of an index line.
int linePrefix(const FolderMessage* message, char* out, size_t size)
{
    return std::snprintf(out, size, "(%u %u %d %s ", message->uid, message->number, message->field, message->token);
}

int lineSuffix(const FolderMessage* message, char* out, size_t size)
{
    return std::snprintf(out, size, " %lld \"%s\")", message->size, message->date);
}

} // namespace

// Stops at the first part that can't be written, so a failure may leave the start of a line with
// the file.
int FolderMessage_WriteIndexLine(FolderMessage* message, ImapFile* file)
{
    // The room beyond the token and the date covers the numbers at their widest (10 digits for a
    // uid, 20 characters for a size), the punctuation and the NUL.
    char prefix[MESSAGE_TOKENMAX + 48], suffix[MESSAGE_DATEMAX + 32];
    linePrefix(message, prefix, sizeof prefix);
    lineSuffix(message, suffix, sizeof suffix);
    if (ImapFile_Write(file, prefix, std::strlen(prefix)) < 0 ||
        FlagWord_WritePair(&message->flags, file) != FOLDER_OK ||
        ImapFile_Write(file, suffix, std::strlen(suffix)) < 0 || ImapFile_Write(file, "\r\n", 2) < 0)
        return FOLDER_FAILED;
    return FOLDER_OK;
}

void FolderMessage_FormatIndexLine(const FolderMessage* message, std::string* out)
{
    char prefix[MESSAGE_TOKENMAX + 48], pair[2 * FLAGLIST_BUDGET], suffix[MESSAGE_DATEMAX + 32];
    linePrefix(message, prefix, sizeof prefix);
    int budget = sizeof pair;
    FlagWord_FormatPair(&message->flags, pair, &budget);
    lineSuffix(message, suffix, sizeof suffix);
    *out = prefix;
    *out += pair;
    *out += suffix;
}

namespace {

// Reads the digits at or after *p (skipping other characters first).
bool readNumber(const char*& p, unsigned long long* value)
{
    while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return false;
    unsigned long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Further digits are skipped once the value has 15, so it can't overflow. A uid that long
        // still exceeds 32 bits and is refused by the parser.
        if (v < 100000000000000ULL)
            v = v * 10 + static_cast<unsigned>(*p - '0');
        p++;
    }
    *value = v;
    return true;
}

} // namespace

// Reads the fields strictly in the order they are written, p moving along the line. The uid,
// number, field and size are stored last, once all has been read, but token, flags and date may
// have changed already when this fails.
int FolderMessage_ParseIndexLine(FolderMessage* message, const char* line)
{
    const char* p = line;
    unsigned long long uid = 0, number = 0, field = 0, size = 0;
    if (!readNumber(p, &uid) || !readNumber(p, &number) || !readNumber(p, &field))
        return FOLDER_FAILED;
    while (*p != '\0' && isSpace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return FOLDER_FAILED;
    size_t tokenLength = std::strcspn(p, " \t\r\n");
    FolderMessage_SetToken(message, p, tokenLength);
    p += tokenLength;
    // Moves p past the flag pair, so the next digits found are the size; its own failure code is
    // passed on.
    int r = FlagWord_ReadPair(&message->flags, &p, p + std::strlen(p));
    if (r != FOLDER_OK)
        return r;
    if (!readNumber(p, &size))
        return FOLDER_FAILED;
    p = std::strchr(p, '"');
    if (p == nullptr)
        return FOLDER_FAILED;
    p++;
    // The date ends at a quote, a closing bracket or a CR, so a line that lost its closing quote
    // still gives one.
    FolderMessage_SetDate(message, p, std::strcspn(p, "\")\r"));
    if (uid > 0xffffffffULL || number > 0xffffffffULL)
        return FOLDER_FAILED;
    message->uid = static_cast<uint32_t>(uid);
    message->number = static_cast<uint32_t>(number);
    // A field too large for an int is held at the highest int, while a uid or number out of range
    // fails the line.
    message->field = static_cast<int>(field > 0x7fffffff ? 0x7fffffff : field);
    message->size = static_cast<long long>(size);
    return FOLDER_OK;
}

int FolderMessage_ReadIndexLine(FolderMessage* message, ImapFile* file)
{
    char line[BUFIO_LINESIZE];
    int length = 0;
    if (ImapFile_ReadLine(file, line, &length) != 1)
        return FOLDER_FAILED;
    return FolderMessage_ParseIndexLine(message, line);
}
