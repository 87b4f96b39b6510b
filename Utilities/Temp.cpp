#include "Temp.h"

#include "ErrMsg.h"
#include "FLock.h"
#include "Log.h"
#include "Store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A cleaner holds a temporary for an instant only; a writer that finds its
// new file taken or gone makes it again, a few times at most.
enum { ATTEMPTS = 16 };

void closeKeepingErrno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

bool endsWith(const char* name, size_t length, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return length >= n && strncasecmp(name + length - n, suffix, n) == 0;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int postDelete(const char* service, const std::string& path)
{
    SysErrFile(service, "Can't delete old file", path.c_str());
    return -1;
}

} // namespace

int Temp_Open(const char* path)
{
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return -1;
        int held = FLock_LockNamed(path, fd, 1);
        if (held == 1) {
            // What an earlier writer left is reused as new: empty, mode 0600.
            if (ftruncate(fd, 0) == 0 && fchmod(fd, 0600) == 0)
                return fd;
            closeKeepingErrno(fd);
            return -1;
        }
        closeKeepingErrno(fd);
        if (held < 0)
            return -1;
        // Removed by a cleaner while this writer waited: make it again.
    }
    errno = EAGAIN;
    return -1;
}

int Temp_Create(std::string* path)
{
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        std::string made = *path;
        int fd = mkostemp(made.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        int held = FLock_LockNamed(made.c_str(), fd, 0);
        if (held == 1) {
            *path = made;
            return fd;
        }
        if (held < 0) {
            int saved = errno;
            unlink(made.c_str());
            close(fd);
            errno = saved;
            return -1;
        }
        // Taken or removed by a cleaner in the instant after it was made
        // (a cleaner leaves a new file alone): make another.
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

bool Temp_IsTemporary(const char* name)
{
    size_t length = std::strlen(name);
    return endsWith(name, length, ".tmp") || (length >= 11 && strncasecmp(name + length - 11, ".tmp.", 5) == 0);
}

int Temp_RemoveStale(const char* directory, const char* name, const timespec& cutoff)
{
    std::string path = Store_JoinPath(directory, name);
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : postDelete("open", path);
    int held = FLock_LockNamed(path.c_str(), fd, 0);
    int result = held < 0 ? -1 : 0;
    struct stat st;
    if (held == 1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && before(st.st_mtim, cutoff))
        result = unlink(path.c_str()) == 0 ? 1 : postDelete("remove", path);
    close(fd); // the lock goes with it
    return result;
}

timespec Temp_Now()
{
    // Files are stamped from the coarse clock (or a finer one): a file
    // changed after this moment never carries an earlier time.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

int Temp_Sweep(const char* directory, int tree, bool (*isKind)(const char* name), const timespec& cutoff)
{
    int removed = 0;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int r;
    while ((r = Store_ScanFiles(directory, STORE_SCAN_SUFFIX, nullptr, name, nullptr, &cursor)) == 1) {
        if (!isKind(name))
            continue;
        int gone = Temp_RemoveStale(directory, name, cutoff);
        if (gone < 0)
            Log_PostError();
        else
            removed += gone;
    }
    if (r < 0)
        Log_PostError();
    if (!tree)
        return removed;
    while ((r = Store_ScanDirectories(directory, STORE_SCAN_SUFFIX, nullptr, name, &cursor)) == 1) {
        if (name[0] == '@')
            continue; // client programs' own directories
        std::string sub = Store_JoinPath(directory, name);
        removed += Temp_Sweep(sub.c_str(), 1, isKind, cutoff);
    }
    if (r < 0)
        Log_PostError();
    return removed;
}
