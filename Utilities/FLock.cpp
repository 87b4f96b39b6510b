#include "FLock.h"

#include "ErrMsg.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The locks belong to the open file description, not to the process: two
// descriptors opened separately, even by one thread, exclude each other,
// and the lock goes with the last close of the description.  The range is
// given from the start of the file, so the file position is never touched.

namespace {

struct flock byteZero(short type)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    range.l_pid = 0; // required to be 0 for open-file-description locks
    return range;
}

int fail(const char* text, const char* name)
{
    RtlErr("locking", text);
    ErrMsg_PostParameter("Filename", name);
    return -1;
}

} // namespace

int FLock_Lock(const char* name, int fd, int wait)
{
    struct flock range = byteZero(F_WRLCK);
    if (!wait) {
        if (fcntl(fd, F_OFD_SETLK, &range) == 0)
            return 1;
        if (errno == EAGAIN || errno == EACCES)
            return 0;
        return fail("Can't lock file", name);
    }
    for (;;) {
        if (fcntl(fd, F_OFD_SETLKW, &range) == 0)
            return 1;
        if (errno != EDEADLK && errno != EINTR)
            return fail("Can't lock file", name);
    }
}

int FLock_Locked(const char* name, int fd)
{
    // Asking instead of locking and unlocking: a lock the caller holds
    // through this descriptor is not "someone else's" and must survive.
    struct flock range = byteZero(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &range) != 0)
        return fail("Can't find out whether file is locked", name);
    return range.l_type == F_UNLCK ? 0 : 1;
}

int FLock_Unlock(const char* name, int fd)
{
    struct flock range = byteZero(F_UNLCK);
    if (fcntl(fd, F_OFD_SETLK, &range) != 0)
        return fail("Can't unlock file", name);
    return 0;
}

int FLock_TakeTurn(const char* path)
{
    std::string name = path != nullptr ? path : "";
    std::string::size_type slash = name.rfind('/');
    std::string directory = slash == std::string::npos ? "." : name.substr(0, slash ? slash : 1);
    int saved = errno;
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    errno = saved;
    return fd;
}

void FLock_EndTurn(int fd)
{
    if (fd < 0)
        return;
    int saved = errno;
    close(fd);
    errno = saved;
}

int FLock_LockNamed(const char* name, int fd, int wait)
{
    int r = FLock_Lock(name, fd, wait);
    if (r != 1)
        return r;
    struct stat held, named;
    if (fstat(fd, &held) != 0) {
        RtlErr("fstat", "Can't lock file");
        ErrMsg_PostParameter("Filename", name);
        FLock_Unlock(name, fd);
        return -1;
    }
    if (held.st_nlink > 0 && lstat(name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return 1;
    return FLock_Unlock(name, fd) < 0 ? -1 : 0;
}
