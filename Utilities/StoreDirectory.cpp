// The store's directories: made from arbitrary names, created, removed
// and pruned, and listed (Store_ScanFiles, Store_ScanDirectories).
#include "Store.h"

#include "ErrMsg.h"
#include "Spool.h"
#include "Str.h"
#include "Vm.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct ScanCursor {
    DIR* dir;
    char* path;
    char* pattern;
    bool files;                       // files, else directories
    std::vector<SpoolEntry>* ordered; // STORE_SCAN_ORDERED: what is left, last first
};

namespace {

const char cleanAllowed[] = " !#$%&'()+,-.0123456789;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{}";
enum { CLEAN_MAX = 254 };

int failDirectory(const char* service, const char* text, const char* path)
{
    RtlErr(service, text);
    ErrMsg_PostParameter("Directory name", path);
    return -1;
}

// Case-insensitive match of name against a pattern of "*" (any run) and
// "?" (any one character).
bool wildMatch(const char* pattern, const char* name)
{
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = ++pattern;
            resume = name;
        } else if (*pattern == '?' || std::tolower(static_cast<unsigned char>(*pattern)) ==
                                          std::tolower(static_cast<unsigned char>(*name))) {
            pattern++;
            name++;
        } else if (star != nullptr) {
            pattern = star;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0';
}

int failListing(const char* service, const char* path)
{
    return failDirectory(service, "Can't get directory listing", path);
}

struct Entry {
    std::string name;
    bool directory;
};

// The entries of the directory open as fd, without "." and "..", symbolic
// links counted as files.  0, or -1 posted.
int listEntries(int fd, const std::string& path, std::vector<Entry>* entries)
{
    int own = dup(fd);
    DIR* dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr) {
        if (own >= 0)
            close(own);
        return failListing("FindFirstFile", path.c_str());
    }
    for (;;) {
        errno = 0;
        dirent* e = readdir(dir); // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (e == nullptr) {
            if (errno != 0) {
                failListing("FindNextFile", path.c_str());
                closedir(dir);
                return -1;
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries->push_back(Entry{e->d_name, isDir});
    }
    if (closedir(dir) != 0)
        return failDirectory("FindClose", "Can't finish directory listing", path.c_str());
    return 0;
}

int openDirectoryAt(int parent, const char* name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the directory name inside parent and everything below it,
// removing symbolic links themselves and never what they point to.
int removeTree(int parent, const char* name, const std::string& path)
{
    int fd = openDirectoryAt(parent, name);
    if (fd < 0)
        return failListing("FindFirstFile", path.c_str());
    std::vector<Entry> entries;
    int result = listEntries(fd, path, &entries);
    for (size_t i = 0; result == 0 && i < entries.size(); i++) {
        const Entry& e = entries[i];
        std::string sub = path + "/" + e.name;
        if (e.directory)
            result = removeTree(fd, e.name.c_str(), sub);
        else if (unlinkat(fd, e.name.c_str(), 0) != 0)
            result = RtlErrFile("remove", "Can't delete file", sub.c_str());
    }
    close(fd);
    if (result == 0 && unlinkat(parent, name, AT_REMOVEDIR) != 0)
        result = failDirectory("rmdir", "Can't delete directory", path.c_str());
    return result;
}

// Prunes the sub-directory trees of the directory open as fd.  1 when it
// holds nothing any more, 0 when something stays, -1 posted.
int pruneChildren(int fd, const std::string& path)
{
    std::vector<Entry> entries;
    if (listEntries(fd, path, &entries) < 0)
        return -1;
    bool empty = true;
    for (const Entry& e : entries) {
        if (!e.directory) {
            empty = false;
            continue;
        }
        int subFd = openDirectoryAt(fd, e.name.c_str());
        int r = 0;
        if (subFd >= 0) {
            r = pruneChildren(subFd, path + "/" + e.name);
            close(subFd);
        }
        if (r < 0)
            return -1;
        if (r == 1) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            r = unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) == 0 ? 1 : 0;
        }
        if (r == 0)
            empty = false;
    }
    return empty ? 1 : 0;
}

void freeCursor(ScanCursor** cursor)
{
    ScanCursor* c = *cursor;
    Str_Free(&c->path);
    Str_Free(&c->pattern);
    delete c->ordered;
    Vm_Free(cursor);
}

int endScan(ScanCursor** cursor)
{
    ScanCursor* c = *cursor;
    int result = 0;
    if (c->dir != nullptr && closedir(c->dir) != 0)
        result = failDirectory("FindClose", "Can't finish directory listing", c->path);
    freeCursor(cursor);
    return result;
}

// Whether entry e of c's listing is one to hand out; its last-write time
// in *when when asked for (or needed).
bool takeEntry(const ScanCursor* c, const dirent* e, bool timed, time_t* when)
{
    if (e->d_name[0] == '.' || !wildMatch(c->pattern, e->d_name))
        return false;
    // The listing's own type saves a stat per entry (thousands in a
    // folder) where the file system gives it and no time is asked for.
    bool regular = e->d_type == DT_REG, directory = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || timed) {
        struct stat st {};
        if (fstatat(dirfd(c->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false; // gone since it was listed
        regular = S_ISREG(st.st_mode);
        directory = S_ISDIR(st.st_mode);
        *when = st.st_mtime;
    }
    return c->files ? regular : directory;
}

// Reads the whole listing into c->ordered, the oldest at the back (the
// first handed out).  0, or -1 posted.
int readOrdered(ScanCursor* c, bool timed)
{
    c->ordered = new std::vector<SpoolEntry>;
    for (;;) {
        errno = 0;
        dirent* e = readdir(c->dir); // NOLINT(concurrency-mt-unsafe): the scan's own directory stream
        if (e == nullptr) {
            if (errno != 0)
                return failListing("FindNextFile", c->path);
            break;
        }
        time_t when = 0;
        // Only a name that does not tell its own age needs its time.
        if (takeEntry(c, e, timed || !Spool_IsStoreName(e->d_name), &when))
            c->ordered->push_back({e->d_name, when});
    }
    Spool_SortArrivals(c->ordered);
    std::reverse(c->ordered->begin(), c->ordered->end());
    return 0;
}

int scan(const char* path, int flags, const char* pattern, bool files, char* output, time_t* time, ScanCursor** cursor)
{
    if (output == nullptr)
        return *cursor == nullptr ? 0 : endScan(cursor) < 0 ? -1 : 0;
    if (*cursor == nullptr) {
        bool given = pattern != nullptr && pattern[0] != '\0';
        std::string full = (flags & STORE_SCAN_PREFIX) ? "*" : "";
        if (given)
            full += pattern;
        if ((flags & STORE_SCAN_SUFFIX) && (given || !(flags & STORE_SCAN_PREFIX)))
            full += "*";
        DIR* dir = opendir(path);
        if (dir == nullptr) {
            if (errno == ENOENT || errno == ENOTDIR)
                return 0;
            return failListing("FindFirstFile", path);
        }
        auto* c = static_cast<ScanCursor*>(Vm_Alloc(sizeof(ScanCursor)));
        c->dir = dir;
        c->path = Str_Alloc(path);
        c->pattern = Str_Alloc(full.c_str());
        c->files = files;
        c->ordered = nullptr;
        *cursor = c;
        if ((flags & STORE_SCAN_ORDERED) && readOrdered(c, time != nullptr) < 0) {
            endScan(cursor);
            return -1;
        }
    }
    ScanCursor* c = *cursor;
    if (c->ordered != nullptr) {
        if (c->ordered->empty())
            return endScan(cursor) < 0 ? -1 : 0;
        Str_Copy(output, STORE_NAMESIZE, c->ordered->back().name.c_str());
        if (time != nullptr)
            *time = c->ordered->back().time;
        c->ordered->pop_back();
        return 1;
    }
    for (;;) {
        errno = 0;
        dirent* e = readdir(c->dir); // NOLINT(concurrency-mt-unsafe): the scan's own directory stream
        if (e == nullptr) {
            if (errno != 0) {
                failListing("FindNextFile", c->path);
                endScan(cursor);
                return -1;
            }
            return endScan(cursor) < 0 ? -1 : 0;
        }
        time_t when = 0;
        if (!takeEntry(c, e, time != nullptr, &when))
            continue;
        Str_Copy(output, STORE_NAMESIZE, e->d_name);
        if (time != nullptr)
            *time = when;
        return 1;
    }
}

} // namespace

void Store_NameDirectory(const char* parent, const char* name, char* output)
{
    std::string clean;
    bool inRun = false;
    for (const char* p = name != nullptr ? name : ""; *p != '\0'; p++) {
        if (std::strchr(cleanAllowed, *p) != nullptr) {
            clean += *p;
            inRun = false;
        } else if (!inRun) {
            clean += '_';
            inRun = true;
        }
    }
    if (clean.size() > CLEAN_MAX)
        clean.resize(CLEAN_MAX);
    // A level must stay inside the parent: never empty, "." or "..", and
    // never hidden.
    if (clean.empty())
        clean.push_back('_');
    else if (clean[0] == '.')
        clean[0] = '_';
    std::string result = std::string(parent) + "/" + clean;
    Str_Copy(output, STORE_PATHSIZE, result.c_str());
}

int Store_FindDirectory(const char* path)
{
    if (access(path, R_OK | W_OK) == 0)
        return 1;
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    return failDirectory("access", "Can't open directory", path);
}

int Store_CreateDirectory(const char* path)
{
    // Most calls find it made: one look, without taking the lock of each
    // directory on the way that a mkdir takes.
    struct stat there {};
    if (stat(path, &there) == 0 && S_ISDIR(there.st_mode))
        return 0;
    std::string p = path;
    for (size_t i = 1; i <= p.size(); i++) {
        if ((i < p.size() && p[i] != '/') || p[i - 1] == '/')
            continue;
        std::string level = p.substr(0, i);
        if (mkdir(level.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return failDirectory("mkdir", "Can't create directory", level.c_str());
        }
        if (chmod(level.c_str(), 0700) != 0) {
            failDirectory("chmod", "Can't set up directory permissions", level.c_str());
            if (rmdir(level.c_str()) != 0)
                failDirectory("rmdir", "Can't delete new directory", level.c_str());
            return -1;
        }
    }
    return 0;
}

int Store_DeleteDirectory(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A link in place of the directory: the link goes, its target stays.
        if (unlink(path) != 0)
            return RtlErrFile("remove", "Can't delete file", path);
        return 0;
    }
    return removeTree(AT_FDCWD, path, path);
}

int Store_PurgeDirectory(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failListing("FindFirstFile", path);
    int r = pruneChildren(fd, path);
    close(fd);
    return r < 0 ? -1 : 0;
}

int Store_ScanDirectories(const char* path, int flags, const char* pattern, char* output, ScanCursor** cursor)
{
    return scan(path, flags, pattern, false, output, nullptr, cursor);
}

int Store_ScanFiles(const char* path, int flags, const char* pattern, char* output, time_t* time, ScanCursor** cursor)
{
    return scan(path, flags, pattern, true, output, time, cursor);
}
