// Byte-0 locks on open files (open-file-description locks), and the turn
// of a directory's rewrites.
#pragma once

int FLock_Lock(const char* name, int fd, int wait);
int FLock_Locked(const char* name, int fd);
int FLock_Unlock(const char* name, int fd);

// Takes the turn of the directory that holds path for a rewrite of a file
// in it (read, change, replace by rename): an exclusive advisory lock on
// the directory itself, so that rewrites by any thread or process take
// turns and none loses another's change.  Waits for the turn; returns the
// descriptor that holds it, or -1 when the directory can't be opened (the
// rewrite then fails on its own, with its own message).  Nothing is
// posted.  A thread never takes a second turn of one directory.
int FLock_TakeTurn(const char* path);
// Ends the turn (closes the descriptor; -1 does nothing).  errno is kept.
void FLock_EndTurn(int fd);
// Locks byte 0 of fd, opened as the file name, and checks that name still
// names that file, so that a lock taken on a file that its last holder
// removed (or replaced) holds nothing: 1 locked and named; 0 held by
// someone else, or no longer named (the lock is released again); -1 posted.
int FLock_LockNamed(const char* name, int fd, int wait);
