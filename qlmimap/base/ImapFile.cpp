/*
 * Creates, reads, copies and renames the server's data files, and logs each failed step with its
 * file name. A writer comes from createFile, collects its bytes in a BufIo channel and ends in
 * ImapFile_Close, which flushes, syncs, closes and, for a replacement, swaps the new file in.
 * Readers find their file through openForReading and then take lines either from a BufIo channel
 * or from the memory chunks of an ImapText. The failed flag links the steps: once a write has
 * failed, closing the file never swaps it in.
 */
#include "ImapFile.h"

#include "ErrMsg.h"
#include "Log.h"
#include "Str.h"
#include "TestHook.h"
#include "Vm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Indexed by ImapFileKind, so the order must follow that enum. Entry 0 also stands in for a kind
// out of range.
const char* const kindTexts[] = {
    "unknown",
    "IMAP accounts index",
    "IMAP trace log",
    "IMAP mailbox index",
    "IMAP subscription list",
    "IMAP message index",
    "IMAP message",
    "IMAP temporary",
    "IMAP identification",
    "IMAP mailbox clean flag",
    "IMAP account check flag",
    "IMAP folder directory",
    "IMAP remote server index",
};

// Covers kinds 0 to 8 only. Kinds 9 to 12 have a text above but no word here, so ImapFile_KindWord
// checks against this table's own size and gives null for them.
const char* const kindWords[] = {
    "UNKNOWN",       "ACCOUNTS_INDEX", "TRACE_LOG", "MAILBOX_INDEX", "SUBSCRIPTION_LIST",
    "MESSAGE_INDEX", "MESSAGE_FILE",   "TMPFILE",   "ID_FILE",
};

struct Operation {
    const char* verb;
    const char* preposition; // null: the short form of the message
    const char* word;        // the TEST command's word, or null
};

// Indexed by ImapFileOperation, so rows must stay in the enum's order. Operation 0 with kind 6
// gives "Cannot open existing IMAP message file"; operation 5, which has no preposition, gives
// "Cannot close IMAP message file".
const Operation operations[] = {
    {"open", "existing", "OPEN"}, {"create", "new", "CREATE"}, {"write", "to", "WRITE"},     {"read", "from", "READ"},
    {"flush", "to", "FLUSH"},     {"close", nullptr, "CLOSE"}, {"rename", nullptr, nullptr},
};

const int operationCount = static_cast<int>(sizeof operations / sizeof operations[0]);
const int kindCount = static_cast<int>(sizeof kindTexts / sizeof kindTexts[0]);

// File contents, directories and copies are all synced through this one hook, so a test can make
// any of those steps fail.
TestHook<ImapFileSyncFn> syncFile{fdatasync};

// Output callback for BufIo. It may return fewer bytes than asked for, as write does. A call
// interrupted by a signal is repeated, so that it doesn't count as a failed write.
int fdWrite(IoChannel channel, const char* data, int n)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(channel));
    for (;;) {
        ssize_t r = ::write(fd, data, static_cast<size_t>(n));
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return -1;
    }
}

// Input callback for BufIo: 0 means the end of the file, -1 a failure with errno set. Interrupted
// reads are repeated as in fdWrite.
int fdRead(IoChannel channel, char* buffer, int n)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(channel));
    for (;;) {
        ssize_t r = ::read(fd, buffer, static_cast<size_t>(n));
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return -1;
    }
}

// The descriptor number itself is carried in the channel value; fdWrite and fdRead turn it back
// with the reverse casts. Nothing is pointed to, so there is nothing to free.
IoChannel fdChannel(int fd)
{
    return reinterpret_cast<IoChannel>(static_cast<intptr_t>(fd));
}

// path = the parts joined; false (errno ENAMETOOLONG) when they do not fit.
bool joinPath(char* path, const char* a, const char* b, const char* c, const char* d)
{
    int n = std::snprintf(path, IMAPFILE_PATHSIZE, "%s%s%s%s", a, b, c, d);
    // snprintf returns the length the whole text needs without its terminator, so 1023 characters
    // still fit and 1024 do not. The path is emptied on failure so that a cut name can't reach a
    // file call.
    if (n < 0 || n >= IMAPFILE_PATHSIZE) {
        path[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The whole name for messages, even when it does not fit a path buffer.
std::string wholeName(const char* a, const char* b, const char* c, const char* d)
{
    // Used for error reports after joinPath has refused the name, so the log shows the full name
    // and not a cut one.
    return std::string(a) + b + c + d;
}

// Takes over the descriptor and copies the four strings. The channel gets either the write or the
// read callback, never both, so a file serves one direction only. The flags failed and
// replaceOnClose are not set here: they start at 0 because Vm_Alloc fills with zeros.
ImapFile* newFile(int fd, const char* directory, const char* name, const char* extension, const char* path, int kind,
                  bool writing)
{
    auto* f = static_cast<ImapFile*>(Vm_Alloc(sizeof(ImapFile)));
    f->descriptor = fd;
    if (writing)
        BufIo_Open(fdChannel(fd), fdWrite, nullptr, nullptr, nullptr, &f->channel);
    else
        BufIo_Open(fdChannel(fd), nullptr, fdRead, nullptr, nullptr, &f->channel);
    f->directory = Str_Alloc(directory);
    f->name = Str_Alloc(name);
    f->extension = Str_Alloc(extension);
    f->path = Str_Alloc(path);
    f->kind = kind;
    return f;
}

// Releases memory only. The channel and the descriptor must have been closed before, as
// ImapFile_Close and ImapFile_CloseRead do.
void freeFile(ImapFile** file)
{
    ImapFile* f = *file;
    Str_Free(&f->directory);
    Str_Free(&f->name);
    Str_Free(&f->extension);
    Str_Free(&f->path);
    Vm_Free(&f);
    *file = nullptr;
}

// Records a failure for good: nothing clears the flag again, so one bad write makes the final
// close return -1 even if later writes succeed. The report comes first because it uses errno.
// Read, flush and close failures come here too.
void failWrite(ImapFile* file, int operation)
{
    ImapFile_ReportError(operation, file->kind, file->path, nullptr);
    file->failed = 1;
}

void postRename(const char* from, const char* to)
{
    RtlErr("rename", "Cannot rename file");
    ErrMsg_PostParameter("Original filename", from);
    ErrMsg_PostParameter("New filename", to);
    Log_PostError();
}

// Makes the renames and removals in directory durable.
bool syncDirectory(const char* directory, int kind)
{
    // An empty directory means that names are relative to the working directory, so that is the
    // one to sync. Read access is enough for syncing a directory.
    int fd = ::open(directory[0] != '\0' ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_FOLDER_DIRECTORY, directory, nullptr);
        return false;
    }
    bool ok = syncFile(fd) == 0;
    if (!ok)
        ImapFile_ReportError(IMAPFILE_OP_FLUSH, IMAPFILE_FOLDER_DIRECTORY, directory, nullptr);
    ::close(fd);
    return ok;
}

// The swap of a complete replacement: real -> old, new -> real, old removed.
int swapIn(ImapFile* f)
{
    char real[IMAPFILE_PATHSIZE], old[IMAPFILE_PATHSIZE];
    if (!joinPath(real, f->directory, f->name, ".", f->extension) ||
        !joinPath(old, f->directory, f->name, ".old", "")) {
        ImapFile_ReportError(IMAPFILE_OP_RENAME, f->kind, wholeName(f->directory, f->name, ".", f->extension).c_str(),
                             nullptr);
        return -1;
    }
    int r = ::rename(real, old);
    // rename normally replaces an existing .old by itself. Where that is refused, the leftover is
    // removed and the rename tried once more.
    if (r != 0 && (errno == EACCES || errno == EEXIST)) {
        ::unlink(old);
        r = ::rename(real, old);
    }
    // ENOENT is no failure: on the first write of a file there is no previous version to set
    // aside.
    if (r != 0 && errno != ENOENT) {
        postRename(real, old);
        return -1;
    }
    // If this rename fails, the previous version stays under its .old name, where openForReading
    // still finds it.
    if (::rename(f->path, real) != 0) {
        postRename(f->path, real);
        return -1;
    }
    ::unlink(old);
    return syncDirectory(f->directory, f->kind) ? 1 : -1;
}

// Shared by both create functions. The replacement flag decides the path opened and whether
// ImapFile_Close swaps. For directory "a/", name "list" and extension "idx", a replacement writes
// a/list.new, while a direct create truncates and writes a/list.idx at once.
void createFile(ImapFile** file, const char* directory, const char* name, const char* extension, int version, int kind,
                bool replacement)
{
    *file = nullptr;
    char path[IMAPFILE_PATHSIZE];
    bool fits =
        replacement ? joinPath(path, directory, name, ".new", "") : joinPath(path, directory, name, ".", extension);
    // When the path didn't fit, fd is -1 and errno is still ENAMETOOLONG from joinPath, so both
    // causes share one report below.
    int fd = fits ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (fd < 0) {
        std::string whole =
            replacement ? wholeName(directory, name, ".new", "") : wholeName(directory, name, ".", extension);
        ImapFile_ReportError(IMAPFILE_OP_CREATE, kind, whole.c_str(), nullptr);
        return;
    }
    ImapFile* f = newFile(fd, directory, name, extension, path, kind, true);
    f->replaceOnClose = replacement ? 1 : 0;
    *file = f;
    // The failed write has already set the failed flag, so this close can't swap the incomplete
    // file in. It also sets *file back to null, which tells the caller that the create failed.
    if (version > 0 && ImapFile_Printf(f, "%d %s\r\n", version, name) < 0)
        ImapFile_Close(file);
}

} // namespace

void ImapFile_SetSyncHook(ImapFileSyncFn hook)
{
    syncFile.set(hook);
}

const char* ImapFile_KindWord(int kind)
{
    if (kind < 0 || kind >= static_cast<int>(sizeof kindWords / sizeof kindWords[0]))
        return nullptr;
    return kindWords[kind];
}

const char* ImapFile_OperationWord(int operation)
{
    if (operation < 0 || operation >= operationCount)
        return nullptr;
    return operations[operation].word;
}

void ImapFile_ReportError(int operation, int kind, const char* fileName, const char* secondFileName)
{
    const char* verb = "unknown";
    const char* preposition = nullptr;
    if (operation >= 0 && operation < operationCount) {
        verb = operations[operation].verb;
        preposition = operations[operation].preposition;
    }
    // An out-of-range kind is reported as "unknown", so a bad argument can't read past the table.
    const char* kindText = kind >= 0 && kind < kindCount ? kindTexts[kind] : kindTexts[0];
    char message[200];
    if (preposition != nullptr)
        std::snprintf(message, sizeof message, "Cannot %s %s %s file", verb, preposition, kindText);
    else
        std::snprintf(message, sizeof message, "Cannot %s %s file", verb, kindText);
    // The run-time error is posted first, while errno still belongs to the failed call; the
    // parameters then add to that post and Log_PostError writes it out. Callers must not let
    // another call change errno before they report.
    RtlErr(verb, message);
    ErrMsg_PostParameter("Filename", fileName);
    if (secondFileName != nullptr)
        ErrMsg_PostParameter("Filename2", secondFileName);
    Log_PostError();
}

void ImapFile_CreateReplacement(ImapFile** file, const char* directory, const char* name, const char* extension,
                                int version, int kind)
{
    createFile(file, directory, name, extension, version, kind, true);
}

void ImapFile_Create(ImapFile** file, const char* directory, const char* name, const char* extension, int version,
                     int kind)
{
    createFile(file, directory, name, extension, version, kind, false);
}

int ImapFile_Write(ImapFile* file, const void* bytes, size_t count)
{
    const char* data = static_cast<const char*>(bytes);
    while (count > 0) {
        // BufIo_Write takes an int length, so larger counts go out in pieces of at most 1 GiB. A
        // count of 2^30 + 5 becomes one piece of 2^30 bytes and one of 5.
        int piece = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
        if (BufIo_Write(&file->channel, data, piece) < 0) {
            failWrite(file, IMAPFILE_OP_WRITE);
            return -1;
        }
        data += piece;
        count -= static_cast<size_t>(piece);
    }
    return 0;
}

int ImapFile_WriteLine(ImapFile* file, const char* text)
{
    if (BufIo_WriteLine(&file->channel, text) < 0) {
        failWrite(file, IMAPFILE_OP_WRITE);
        return -1;
    }
    return 0;
}

int ImapFile_Printf(ImapFile* file, const char* format, ...)
{
    char buffer[IMAPFILE_PRINTFSIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the full length the text needs, so 2047 characters pass and 2048 are
    // refused. errno is set by hand below because the report takes its reason from there.
    if (n < 0 || n >= IMAPFILE_PRINTFSIZE) {
        // A cut text would be a corrupt record: nothing of it is written.
        errno = EOVERFLOW;
        failWrite(file, IMAPFILE_OP_WRITE);
        return -1;
    }
    return ImapFile_Write(file, buffer, static_cast<size_t>(n));
}

// Hands the buffered bytes to the system but doesn't sync them to disk; ImapFile_Close does that.
int ImapFile_Flush(ImapFile* file)
{
    if (BufIo_Flush(&file->channel) < 0) {
        failWrite(file, IMAPFILE_OP_FLUSH);
        return -1;
    }
    return 0;
}

// The order matters: the channel must be emptied before the sync, the sync needs the open
// descriptor, and the swap must see a finished file. After a failure the later steps that would
// publish the file are skipped, but the descriptor is still closed and the memory freed.
int ImapFile_Close(ImapFile** file)
{
    ImapFile* f = *file;
    if (f == nullptr)
        return -1;
    if (BufIo_Close(&f->channel) < 0) {
        ErrMsg_PostMessage("Failed to flush to file");
        ErrMsg_PostParameter("Filename", f->path);
        Log_PostError();
        f->failed = 1;
    }
    // Nobody is told the file is complete before it is on disk.  An APPEND
    // spool file is not kept: the folder puts it on disk when it moves it in.
    bool spool = f->kind == IMAPFILE_TMPFILE && !f->replaceOnClose;
    // After an earlier failure the sync is skipped, since the result is -1 in any case.
    if (!f->failed && !spool && syncFile(f->descriptor) != 0)
        failWrite(f, IMAPFILE_OP_FLUSH);
    if (::close(f->descriptor) != 0)
        failWrite(f, IMAPFILE_OP_CLOSE);
    int result;
    if (f->failed)
        result = -1; // a replacement stays unswapped: the real file is kept
    else if (f->replaceOnClose)
        result = swapIn(f);
    else
        result = spool || syncDirectory(f->directory, f->kind) ? 1 : -1;
    freeFile(file);
    return result;
}

namespace {

// Opens directory + name + "." + extension for reading, or its ".old" when
// it is missing: the descriptor and *path, -2 when neither exists, -1 on a
// failure (reported with the real path).
int openForReading(const char* directory, const char* name, const char* extension, int kind, char* path)
{
    char real[IMAPFILE_PATHSIZE];
    if (!joinPath(real, directory, name, ".", extension)) {
        ImapFile_ReportError(IMAPFILE_OP_OPEN, kind, wholeName(directory, name, ".", extension).c_str(), nullptr);
        return -1;
    }
    // Both buffers have the size IMAPFILE_PATHSIZE, which joinPath has already checked, so the
    // copy fits. The caller's path must name the file really opened, so it is overwritten if .old
    // is used.
    std::strcpy(path, real);
    int fd = ::open(real, O_RDONLY | O_CLOEXEC);
    // Only a missing file leads to .old. That covers the moment between the two renames of swapIn,
    // when the real name doesn't exist. Another failure, such as denied access, is reported and
    // doesn't fall back to older data.
    if (fd < 0 && errno == ENOENT) {
        if (!joinPath(path, directory, name, ".old", "")) {
            ImapFile_ReportError(IMAPFILE_OP_OPEN, kind, real, nullptr);
            return -1;
        }
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return -2;
        ImapFile_ReportError(IMAPFILE_OP_OPEN, kind, real, nullptr);
        return -1;
    }
    return fd;
}

// Reads the leading number: "12 inbox" gives 12. A line that doesn't start with a digit gives 0,
// so a sign is not accepted either.
int versionOf(const char* line)
{
    return line[0] >= '0' && line[0] <= '9' ? std::atoi(line) : 0;
}

} // namespace

int ImapFile_Open(ImapFile** file, const char* directory, const char* name, const char* extension, int* version,
                  int kind)
{
    *file = nullptr;
    char path[IMAPFILE_PATHSIZE];
    int fd = openForReading(directory, name, extension, kind, path);
    if (fd < 0)
        return fd == -2 ? 0 : -1;
    ImapFile* f = newFile(fd, directory, name, extension, path, kind, false);
    *file = f;
    char line[BUFIO_LINESIZE];
    int length = 0;
    // A file without a complete first line can't be opened this way: empty content makes
    // ImapFile_ReadLine return 0, which becomes -1 here. The first line is consumed, so the
    // caller's next read gets the second one.
    if (ImapFile_ReadLine(f, line, &length) != 1) {
        ImapFile_CloseRead(file);
        return -1;
    }
    if (version != nullptr)
        *version = versionOf(line);
    return 1;
}

namespace {

const size_t TEXT_CHUNK = 65536;

// Reads the next chunk onto the text's bytes (those before the cursor go):
// 1 read, 0 at the end, -1 a failure (reported).
int refillText(ImapText* text)
{
    if (text->fd < 0)
        return 0;
    // Moves the unread bytes to the front and sets the cursor to 0, so pointers into data taken
    // before this call are no longer valid. When the whole file is read at once, the cursor is
    // still 0 and nothing is dropped.
    text->data.erase(0, text->cursor);
    text->cursor = 0;
    size_t have = text->data.size();
    text->data.resize(have + TEXT_CHUNK);
    ssize_t n;
    do
        n = ::read(text->fd, &text->data[have], TEXT_CHUNK);
    while (n < 0 && errno == EINTR);
    // Cuts off the part of the chunk that read didn't fill. With 10 bytes held and 300 read, the
    // size goes from 65546 back to 310. On a failure just the 10 old bytes remain.
    text->data.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
        ImapFile_ReportError(IMAPFILE_OP_READ, text->kind, text->path.c_str(), nullptr);
        return -1;
    }
    if (n == 0) {
        ::close(text->fd);
        // A descriptor of -1 marks the end of the file. Later calls return 0 at once, and
        // ImapText_ReadLine knows that no more bytes will follow.
        text->fd = -1;
        return 0;
    }
    return 1;
}

// Opens the text and reads its first line: as ImapFile_Open.
int openText(ImapText* text, const char* directory, const char* name, const char* extension, int* version, int kind,
             bool whole)
{
    // Lets one ImapText be used for several files in turn without leaking the descriptor of the
    // last one.
    ImapText_Close(text);
    text->data.clear();
    text->cursor = 0;
    text->kind = kind;
    char path[IMAPFILE_PATHSIZE];
    int fd = openForReading(directory, name, extension, kind, path);
    if (fd < 0)
        return fd == -2 ? 0 : -1;
    text->path = path;
    text->fd = fd;
    struct stat st;
    text->size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    if (whole) {
        // The size is only a hint that avoids repeated growth. The loop reads up to the real end,
        // even if the file has grown since or fstat failed and left the size at 0.
        if (text->size > 0)
            text->data.reserve(static_cast<size_t>(text->size));
        int r;
        while ((r = refillText(text)) > 0) {
        }
        if (r < 0) {
            ImapText_Close(text);
            return -1;
        }
    }
    // The text is then left at its very start, so the caller's first read returns the first line.
    if (version == nullptr)
        return 1;
    char line[BUFIO_LINESIZE];
    int length = 0;
    if (ImapText_ReadLine(text, line, &length) != 1) {
        ImapText_Close(text);
        return -1;
    }
    *version = versionOf(line);
    return 1;
}

} // namespace

ImapText::~ImapText()
{
    ImapText_Close(this);
}

int ImapFile_ReadText(ImapText* text, const char* directory, const char* name, const char* extension, int* version,
                      int kind)
{
    return openText(text, directory, name, extension, version, kind, true);
}

int ImapFile_OpenText(ImapText* text, const char* directory, const char* name, const char* extension, int* version,
                      int kind)
{
    return openText(text, directory, name, extension, version, kind, false);
}

void ImapText_Close(ImapText* text)
{
    if (text->fd >= 0)
        ::close(text->fd);
    // Makes a second close harmless, which the destructor relies on. The bytes already read stay
    // in data and can still be used.
    text->fd = -1;
}

int ImapText_ReadLine(ImapText* text, char* buffer, int* length)
{
    // As BufIo_ReadLine: a piece ends at a line end (CR, LF, CR LF or LF CR)
    // or after BUFIO_LINEMAX bytes; what the file ends in without a line end
    // is not a line.
    for (;;) {
        // These values are taken afresh on each pass, because refillText shifts the bytes and may
        // move the buffer.
        const std::string& d = text->data;
        size_t p = text->cursor;
        size_t available = d.size() - p;
        size_t limit = available < size_t(BUFIO_LINEMAX) ? available : size_t(BUFIO_LINEMAX);
        const char* start = d.data() + p;
        const char* q = start;
        const char* stop = start + limit;
        while (q < stop && *q != '\r' && *q != '\n')
            q++;
        size_t n = static_cast<size_t>(q - start);
        // A line end in the last byte held may be the first of a pair.
        bool pairUnknown = q < stop && q + 1 == d.data() + d.size() && text->fd >= 0;
        // More bytes are needed when no line end was found within a short piece, or when a pair
        // may be split. If "abc\r" are the last bytes held and the next chunk starts with "\n",
        // returning now would make that "\n" look like an extra empty line.
        if ((q == stop && n < size_t(BUFIO_LINEMAX)) || pairUnknown) {
            int r = refillText(text);
            if (r < 0)
                return -1;
            // If the refill found the end while a pair was in doubt, the pass is repeated: fd is
            // now -1, so the lone CR or LF counts as a full line end and the line is returned.
            if (r > 0 || pairUnknown)
                continue;
            buffer[0] = '\0';
            // The cursor skips the unfinished last line, so further calls keep returning 0.
            text->cursor = text->data.size();
            return 0;
        }
        std::memcpy(buffer, start, n);
        buffer[n] = '\0';
        p += n;
        // A piece of exactly BUFIO_LINEMAX bytes has no line end to skip. The rest of the line
        // comes with the next call, which may be an empty line if only the line end was left.
        if (n < size_t(BUFIO_LINEMAX)) { // a line end: one, or a pair of CR and LF
            char c = d[p++];
            // Only two different characters make a pair. "\r\n" is one line end, while "\n\n" is
            // two, so the empty line between them is kept.
            if (p < d.size() && ((c == '\r' && d[p] == '\n') || (c == '\n' && d[p] == '\r')))
                p++;
        }
        text->cursor = p;
        if (length != nullptr)
            *length = static_cast<int>(n);
        return 1;
    }
}

int ImapFile_ReadLine(ImapFile* file, char* buffer, int* length)
{
    char end[BUFIO_ENDSIZE];
    int r = BufIo_ReadLine(&file->channel, buffer, end);
    if (r < 0) {
        failWrite(file, IMAPFILE_OP_READ);
        buffer[0] = '\0';
        return -1;
    }
    // An empty line has length 0 as well, but its line end in end tells it apart.
    if (r == 0 && end[0] == '\0') { // the end, or a last line without its line end
        buffer[0] = '\0';
        return 0;
    }
    if (length != nullptr)
        *length = r;
    return 1;
}

int ImapFile_CloseRead(ImapFile** file)
{
    ImapFile* f = *file;
    if (f == nullptr)
        return -1;
    BufIo_Close(&f->channel);
    if (::close(f->descriptor) != 0)
        failWrite(f, IMAPFILE_OP_CLOSE);
    // A read failure earlier in the file also gives -1 here, so a caller may check just this
    // result.
    int result = f->failed ? -1 : 0;
    freeFile(file);
    return result;
}

namespace {

// Copies through two BufIo channels and syncs the data before reporting success. createFlags
// decides what happens to an existing target: O_TRUNC empties it, O_EXCL makes the open fail. The
// directory entry is not synced here.
int copyFile(const char* targetPath, const char* sourcePath, int kind, int createFlags)
{
    int in = ::open(sourcePath, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        // Saved before the report, because logging may change errno.
        int missing = errno == ENOENT;
        ImapFile_ReportError(IMAPFILE_OP_OPEN, kind, sourcePath, nullptr);
        return missing ? 0 : -1;
    }
    int out = ::open(targetPath, O_WRONLY | O_CREAT | createFlags | O_CLOEXEC, 0600);
    if (out < 0) {
        ImapFile_ReportError(IMAPFILE_OP_CREATE, kind, targetPath, nullptr);
        ::close(in);
        return -1;
    }
    BufIo* source = nullptr;
    BufIo* target = nullptr;
    BufIo_Open(fdChannel(in), nullptr, fdRead, nullptr, nullptr, &source);
    BufIo_Open(fdChannel(out), fdWrite, nullptr, nullptr, nullptr, &target);
    int result = 1;
    char* buffer = static_cast<char*>(Vm_Alloc(BUFIO_BUFSIZE));
    for (;;) {
        int n = BufIo_Read(&source, buffer, BUFIO_BUFSIZE);
        if (n < 0) {
            ImapFile_ReportError(IMAPFILE_OP_READ, kind, sourcePath, nullptr);
            result = -1;
            break;
        }
        if (n == 0)
            break;
        if (BufIo_Write(&target, buffer, n) < 0) {
            ImapFile_ReportError(IMAPFILE_OP_WRITE, kind, targetPath, nullptr);
            result = -1;
            break;
        }
    }
    Vm_Free(&buffer);
    BufIo_Close(&source);
    if (::close(in) != 0)
        ImapFile_ReportError(IMAPFILE_OP_CLOSE, kind, sourcePath, nullptr);
    // Closing the channel writes out its last buffered bytes, so it must come before the sync. Its
    // failure is logged only if nothing went wrong before, which avoids a second report for the
    // same copy.
    if (BufIo_Close(&target) < 0) {
        if (result > 0) {
            ErrMsg_PostMessage("Failed to flush to file");
            ErrMsg_PostParameter("Filename", targetPath);
            Log_PostError();
        }
        result = -1;
    }
    if (result > 0 && syncFile(out) != 0) {
        ImapFile_ReportError(IMAPFILE_OP_FLUSH, kind, targetPath, nullptr);
        result = -1;
    }
    if (::close(out) != 0) {
        ImapFile_ReportError(IMAPFILE_OP_CLOSE, kind, targetPath, nullptr);
        result = -1;
    }
    return result;
}

} // namespace

int ImapFile_Copy(const char* targetPath, const char* sourcePath, int kind)
{
    return copyFile(targetPath, sourcePath, kind, O_TRUNC);
}

int ImapFile_CopyNew(const char* targetPath, const char* sourcePath, int kind)
{
    int r = copyFile(targetPath, sourcePath, kind, O_EXCL);
    if (r < 0 && errno != EEXIST)
        ::unlink(targetPath);
    return r;
}

int ImapFile_RenameNew(const char* newPath, const char* oldPath, int kind)
{
    // RENAME_NOREPLACE makes the existence check and the rename one step in the kernel, so no
    // other process can create the target in between. An existing target gives EEXIST, which is
    // returned as -1.
    if (::renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE) == 0)
        return 1;
    int missing = errno == ENOENT;
    ImapFile_ReportError(IMAPFILE_OP_RENAME, kind, oldPath, newPath);
    return missing ? 0 : -1;
}

int ImapFile_SyncFile(int descriptor)
{
    return syncFile(descriptor);
}

int ImapFile_SyncDirectory(const char* directory)
{
    return syncDirectory(directory, IMAPFILE_FOLDER_DIRECTORY) ? 0 : -1;
}

int ImapFile_Rename(const char* newPath, const char* oldPath, int kind)
{
    // rename replaces an existing target in one step. Neither directory is synced here; a caller
    // that needs the new name to survive a crash has ImapFile_SyncDirectory for that.
    if (::rename(oldPath, newPath) == 0)
        return 1;
    int missing = errno == ENOENT;
    ImapFile_ReportError(IMAPFILE_OP_RENAME, kind, oldPath, nullptr);
    return missing ? 0 : -1;
}

void Imap_PostClientWriteFailure()
{
    // Must be called right after the failed write, while errno still holds its reason.
    RtlErr("write", "IMAP client communications failure");
    Log_PostError();
}

void Imap_PostFolderDirectoryError(const char* name)
{
    ErrMsg_PostMessage("Unable to create folder directory");
    ErrMsg_PostParameter("Name", name);
    Log_PostError();
}

void Imap_PostMessageObjectError(const char* name)
{
    ErrMsg_PostMessage("Unable to create message object");
    ErrMsg_PostParameter("Name", name);
    Log_PostError();
}
