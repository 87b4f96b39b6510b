// Byte-0 locks on open files (open-file-description locks).
#pragma once

int FLock_Lock(const char* name, int fd, int wait);
int FLock_Locked(const char* name, int fd);
int FLock_Unlock(const char* name, int fd);
