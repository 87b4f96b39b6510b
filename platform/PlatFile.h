// Files of the platform stand-ins: whole-file replacement and reading, and
// the process-shared lock files under the platform root.  All return -1
// with errno set on failure.
#pragma once

#include <string>
#include <sys/types.h>

// Flushes a directory (fsync).  0, or -1.
int PlatFile_SyncDir(const std::string& dir);
// Replaces dir/name whole: a temporary file of the given mode, flushed,
// renamed into place, and the directory flushed after.  0, or -1.
int PlatFile_WriteWhole(const std::string& dir, const char* name, const std::string& data, mode_t mode);
// 1 and the contents, 0 when the file is missing, -1.
int PlatFile_ReadWhole(const std::string& path, std::string* data);

// Opens (creating it, mode 0600) the lock file of that name under the
// platform root, which is created when missing, and takes its exclusive
// flock.  The descriptor, or -1.
int PlatFile_Lock(const char* name);
// Releases a lock taken by PlatFile_Lock; -1 is ignored.
void PlatFile_Unlock(int fd);
