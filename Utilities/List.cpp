#include "List.h"

#include "BufIo.h"
#include "ErrMsg.h"
#include "FLock.h"
#include "Guard.h"
#include "Str.h"
#include "Temp.h"
#include "Vm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

struct ListCursor {
    char* path;
    BufIo* io;
    int fd;
};

namespace {

// The channel of a file read or written by this module: the descriptor,
// the path and the message of a failed transfer.
struct ListChannel {
    int fd;
    const char* path;
    const char* failure;
};

int failRename(const char* service, const char* text, const char* source, const char* target)
{
    RtlErr(service, text);
    ErrMsg_PostParameter("Source filename", source);
    ErrMsg_PostParameter("Target filename", target);
    return -1;
}

int channelRead(IoChannel channel, char* buffer, int n)
{
    auto* c = static_cast<ListChannel*>(channel);
    for (;;) {
        ssize_t r = read(c->fd, buffer, static_cast<size_t>(n));
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return RtlErrFile("read", c->failure, c->path);
    }
}

int channelWrite(IoChannel channel, const char* data, int n)
{
    auto* c = static_cast<ListChannel*>(channel);
    for (;;) {
        ssize_t r = write(c->fd, data, static_cast<size_t>(n));
        if (r >= 0)
            return static_cast<int>(r);
        if (errno != EINTR)
            return RtlErrFile("write", c->failure, c->path);
    }
}

std::string listPath(const char* directory, const char* file)
{
    return directory == nullptr ? std::string(file) : std::string(directory) + "/" + file;
}

// The path with the text after its last ".", "/" or "\" replaced.
std::string companion(const std::string& path, const char* extension)
{
    size_t mark = path.find_last_of("./\\");
    return (mark == std::string::npos ? std::string() : path.substr(0, mark + 1)) + extension;
}

bool matches(const char* entry, int mode, const char* pattern)
{
    if (pattern == nullptr)
        return true;
    size_t n = std::strlen(pattern), length = std::strlen(entry);
    switch (mode) {
    case LIST_EXACT:
        return strcasecmp(entry, pattern) == 0;
    case LIST_PREFIX:
        return strncasecmp(entry, pattern, n) == 0;
    case LIST_SUFFIX:
        return length >= n && strcasecmp(entry + length - n, pattern) == 0;
    case LIST_CONTAINS:
        return strcasestr(entry, pattern) != nullptr;
    default:
        return false;
    }
}

// Closes the cursor's file and frees it; 0, or -1 after a close failure.
int closeCursor(ListCursor** cursor)
{
    ListCursor* c = *cursor;
    if (c == nullptr)
        return 0;
    ListChannel* channel = static_cast<ListChannel*>(BufIo_IoChannel(&c->io));
    BufIo_Close(&c->io);
    int result = 0;
    if (close(c->fd) != 0 && errno != EINTR)
        result = RtlErrFile("close", "Can't close list file", c->path);
    Vm_Free(&channel);
    Str_Free(&c->path);
    Vm_Free(cursor);
    return result;
}

// What a rewrite makes of the list: the old entries without the one equal
// to entry, and entry (when adding) in its place; or, with replacement,
// exactly those entries (sorted, no two equal ignoring case).
struct Change {
    const char* entry;
    bool adding;
    const std::vector<std::string>* replacement;
};

// Writes the new list to the temporary file out.  Returns the number of
// lines written, or -1 posted.
int writeEntries(const std::string& path, const Change& change, BufIo** out)
{
    int written = 0;
    if (change.replacement != nullptr) {
        for (const std::string& entry : *change.replacement) {
            if (BufIo_WriteLine(out, entry.c_str()) < 0)
                return -1;
            written++;
        }
        return BufIo_Flush(out) < 0 ? -1 : written;
    }
    const char* entry = change.entry;
    ListCursor* cursor = nullptr;
    char line[LIST_BUFSIZE];
    bool placed = !change.adding;
    for (;;) {
        int r = List_Scan(nullptr, path.c_str(), LIST_EXACT, nullptr, line, &cursor);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        int w = 0;
        if (!placed && strcasecmp(line, entry) > 0) {
            w = BufIo_WriteLine(out, entry);
            placed = true;
            written++;
        }
        if (w >= 0 && strcasecmp(line, entry) != 0) {
            w = BufIo_WriteLine(out, line);
            written++;
        }
        if (w < 0) {
            List_Scan(nullptr, nullptr, 0, nullptr, nullptr, &cursor);
            return -1;
        }
    }
    if (!placed) {
        if (BufIo_WriteLine(out, entry) < 0)
            return -1;
        written++;
    }
    return BufIo_Flush(out) < 0 ? -1 : written;
}

// Rewrites in one directory take turns, across threads and processes (the
// mail server, the IMAP server and client programs all add client types as
// they start): each holds the directory's turn from the copy to the
// rename, so that none loses another's entry, writes into another's
// temporary copy or finds the backup name taken.
class DirectoryTurn {
public:
    explicit DirectoryTurn(const std::string& path) : fd(FLock_TakeTurn(path.c_str())) {}
    ~DirectoryTurn() { FLock_EndTurn(fd); }
    DirectoryTurn(const DirectoryTurn&) = delete;
    DirectoryTurn& operator=(const DirectoryTurn&) = delete;

private:
    int fd;
};

// Replaces the list by its changed copy.  The list file is only ever
// replaced by one rename, so it always holds either its old or its new
// contents.
int rewrite(const char* directory, const char* file, const Change& change)
{
    std::string path = listPath(directory, file);
    DirectoryTurn turn(path);
    std::string temporary = companion(path, "tmp"), backup = companion(path, "bak");
    if (temporary == path || backup == path) {
        errno = EINVAL;
        return RtlErrFile("open", "Can't create temporary list file", temporary.c_str());
    }
    // Held until it is renamed or removed, so that it is never taken for a
    // leftover.
    ScopedDescriptor held(Temp_Open(temporary.c_str()));
    if (held.fd < 0)
        return RtlErrFile("open", "Can't create temporary list file", temporary.c_str());
    ListChannel channel{held.fd, temporary.c_str(), "Can't write temporary list file"};
    BufIo* out = nullptr;
    BufIo_Open(&channel, channelWrite, nullptr, nullptr, nullptr, &out);
    int written = writeEntries(path, change, &out);
    BufIo_Close(&out);
    if (written >= 0 && fsync(held.fd) != 0)
        written = RtlErrFile("fsync", "Can't write temporary list file", temporary.c_str());
    if (written < 0) {
        unlink(temporary.c_str());
        return -1;
    }
    if (unlink(backup.c_str()) != 0 && errno != ENOENT)
        return RtlErrFile("remove", "Can't delete backup list file", backup.c_str());
    if (link(path.c_str(), backup.c_str()) != 0 && errno != ENOENT)
        return failRename("link", "Can't rename old list file", path.c_str(), backup.c_str());
    if (written == 0) {
        if (unlink(temporary.c_str()) != 0)
            return RtlErrFile("remove", "Can't delete temporary list file", temporary.c_str());
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return RtlErrFile("remove", "Can't delete list file", path.c_str());
        return 0;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
        return failRename("rename", "Can't rename new list file", temporary.c_str(), path.c_str());
    return 0;
}

// One entry is one line that reads back whole: true, or false posted.
bool validEntry(const char* directory, const char* file, const char* entry)
{
    if (entry != nullptr && std::strpbrk(entry, "\r\n") == nullptr && std::strlen(entry) <= BUFIO_LINEMAX)
        return true;
    ErrMsg_PostMessage("Invalid list entry");
    ErrMsg_PostParameter("Filename", listPath(directory, file).c_str());
    return false;
}

} // namespace

int List_Scan(const char* directory, const char* file, int mode, const char* pattern, char* output, ListCursor** cursor)
{
    if (output == nullptr)
        return closeCursor(cursor) < 0 ? -1 : 0;
    if (*cursor == nullptr) {
        std::string path = listPath(directory, file);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return 0;
            return RtlErrFile("open", "Can't open list file", path.c_str());
        }
        auto* c = static_cast<ListCursor*>(Vm_Alloc(sizeof(ListCursor)));
        c->path = Str_Alloc(path.c_str());
        c->fd = fd;
        auto* channel = static_cast<ListChannel*>(Vm_Alloc(sizeof(ListChannel)));
        *channel = ListChannel{fd, c->path, "Can't read from list file"};
        BufIo_Open(channel, nullptr, channelRead, nullptr, nullptr, &c->io);
        *cursor = c;
    }
    ListCursor* c = *cursor;
    char lineEnd[BUFIO_ENDSIZE];
    for (;;) {
        int r = BufIo_ReadLine(&c->io, output, lineEnd);
        if (r < 0) {
            closeCursor(cursor);
            return -1;
        }
        if (output[0] != '\0') {
            if (matches(output, mode, pattern))
                return 1;
            continue;
        }
        // An empty piece without a line end is the end of the file.
        if (lineEnd[0] == '\0')
            return closeCursor(cursor) < 0 ? -1 : 0;
    }
}

int List_Add(const char* directory, const char* file, const char* entry)
{
    if (!validEntry(directory, file, entry))
        return -1;
    return rewrite(directory, file, Change{entry, true, nullptr});
}

int List_Remove(const char* directory, const char* file, const char* entry)
{
    if (entry != nullptr)
        return rewrite(directory, file, Change{entry, false, nullptr});
    std::string path = listPath(directory, file);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return RtlErrFile("remove", "Can't delete list file", path.c_str());
    return 0;
}

int List_Replace(const char* directory, const char* file, const char* const* entries, int count)
{
    std::vector<std::string> sorted;
    for (int i = 0; i < count; i++) {
        if (!validEntry(directory, file, entries[i]))
            return -1;
        sorted.emplace_back(entries[i]);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    sorted.erase(
        std::unique(sorted.begin(), sorted.end(),
                    [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }),
        sorted.end());
    return rewrite(directory, file, Change{nullptr, false, &sorted});
}
