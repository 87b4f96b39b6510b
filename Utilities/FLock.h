// Byte-0 locks on open files (open-file-description locks).
#pragma once

int FLock_Lock(const char* name, int fd, int wait);
int FLock_Locked(const char* name, int fd);
int FLock_Unlock(const char* name, int fd);
// Locks byte 0 of fd, opened as the file name, and checks that name still
// names that file, so that a lock taken on a file that its last holder
// removed (or replaced) holds nothing: 1 locked and named; 0 held by
// someone else, or no longer named (the lock is released again); -1 posted.
int FLock_LockNamed(const char* name, int fd, int wait);
