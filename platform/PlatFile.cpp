/*
 * Reads and replaces whole files and hands out flock-based locks. A replacement is written beside
 * its target and then renamed, so a reader opening the target gets the old or the new content, not
 * a part. Failure paths save errno before close or unlink can change it.
 */
#include "PlatFile.h"

#include "PlatRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int PlatFile_SyncDir(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    int e = errno;
    close(fd);
    errno = e;
    return r;
}

// Replaces the file whole: a temporary file of the given mode, flushed,
// renamed into place, and the directory flushed after.
int PlatFile_WriteWhole(const std::string& dir, const char* name, const std::string& data, mode_t mode)
{
    std::string path = dir + "/" + name;
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    // The umask trims the mode given to open, and a leftover temporary file keeps its old one, so
    // the mode is set again.
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write sets no errno, so EIO gives the caller a reason.
        if (n == 0)
            errno = EIO;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the name on
    // incomplete content.
    ok = ok && fdatasync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // A failure here comes after the rename: the new content already stands under the name.
    return PlatFile_SyncDir(dir);
}

// 1 and the contents, 0 when the file is missing, -1.
int PlatFile_ReadWhole(const std::string& path, std::string* data)
{
    data->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int e = errno;
            close(fd);
            if (n == 0)
                return 1;
            errno = e;
            return -1;
        }
        data->append(buf, static_cast<size_t>(n));
    }
}

int PlatFile_Lock(const char* name)
{
    if (PlatRoot_Create() != 0)
        return -1;
    // The lock belongs to this open descriptor, so two calls in one process also exclude each
    // other.
    int fd = open(PlatRoot_File(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void PlatFile_Unlock(int fd)
{
    if (fd >= 0)
        close(fd);
}
