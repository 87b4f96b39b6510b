// The file store: directories named from arbitrary names, files that appear
// under their final name only when complete, and byte-0 locks.
#pragma once

#include "BufIo.h"

#include <ctime>
#include <string>

struct ScanCursor;

enum {
    STORE_PATHSIZE = 4096,
    STORE_NAMESIZE = 256,
    STORE_SCAN_PREFIX = 2,  // "*" before the pattern
    STORE_SCAN_SUFFIX = 4,  // "*" after the pattern
    STORE_SCAN_ORDERED = 8, // files in arrival order (Spool_SortArrivals)
};

int Store_Init();
void Store_NameDirectory(const char* parent, const char* name, char* output);
int Store_FindDirectory(const char* path);
int Store_CreateDirectory(const char* path);
int Store_DeleteDirectory(const char* path);
int Store_PurgeDirectory(const char* path);
int Store_ScanDirectories(const char* path, int flags, const char* pattern, char* output, ScanCursor** cursor);
int Store_ScanFiles(const char* path, int flags, const char* pattern, char* output, time_t* time, ScanCursor** cursor);

// Store files are BufIo handles whose channel is the store's own record.
// A second has 8192 store names: once every name of the current second is
// taken in a directory, a create or rename waits for the next second, and
// gives up ("Too many attempts ...") only after ten seconds of that.
int Store_CreateFile(const char* directory, const char* extension, BufIo** handle);
// As Store_CreateFile, but the file has no name at all until
// Store_CloseFile gives it its store name (linked in while held, then the
// directory flushed): a writer that stops leaves nothing behind, and the
// directory is changed once, not twice.  Where the system can't make such
// a file, it is made as Store_CreateFile makes it.
int Store_CreateUnnamedFile(const char* directory, const char* extension, BufIo** handle);
int Store_OpenFile(const char* directory, const char* file, BufIo** handle);
int Store_CloseFile(BufIo** handle);
int Store_DeleteFile(BufIo** handle);
// Hands an open file (Store_OpenFile) on into directory under a fresh store
// name + "." + extension: renamed there while held (one name at every
// instant), that directory flushed, the file let go (*handle null), and then
// its old directory flushed.  Where the file system can't rename without
// replacing, it is linked there and its old name removed after the flush.
// 0; -1 posted: with *handle still set nothing moved (the file is back
// under its old name), with *handle null the file was handed on but its
// place is not known to be on disk (or, linked, its old name stayed).
int Store_MoveFile(BufIo** handle, const char* directory, const char* extension);
// How many names an open file had when Store_OpenFile opened it: more than
// one for a file handed on by a link whose old name had not gone yet (a
// build that handed files on so, or a file system without the no-replace
// rename).
int Store_FileLinks(BufIo** handle);
// Up to n bytes of an open file from offset, leaving the read position as
// it is: the count read (less only at the end), or -1 posted.
int Store_ReadAt(BufIo** handle, long long offset, char* buffer, int n);
// Puts everything written to the open file's file system on disk (syncfs):
// for the rare file whose other name may not be on disk yet.  0, or -1 posted.
int Store_SyncAll(BufIo** handle);
// The path of an open store file (its ".tmp" name while being created).
const char* Store_FilePath(BufIo** handle);

// directory + "/" + name.
std::string Store_JoinPath(const char* directory, const char* name);

// The 8-character store name of a time (seconds since 1970) and a store
// counter value (0 to 8191) into output (at least 9 bytes).
void Store_FormatName(time_t now, unsigned counter, char* output);
// What the first 8 characters of a store name encode, the reverse of
// Store_FormatName: 1 with *bits set to the time's low 27 bits followed by
// the counter's 13 when they are all of the store alphabet, else 0.
enum { STORE_NAME_TIMEBITS = 27, STORE_NAME_COUNTERBITS = 13 };
int Store_ReadName(const char* name, unsigned long long* bits);

// Puts the data of an open file on disk (fdatasync), as a file must be before
// it is renamed into place.  0, or -1 posted.
int Store_FlushFile(int descriptor, const char* path);
// Puts a directory's entries on disk (fsync), as they must be after a rename
// into it before the file is reported kept: it returns once a flush that
// began after the call has ended.  Threads of a process that call it for one
// directory at the same time share flushes: one runs at a time, and the next
// covers every caller that came while it ran.  0, or -1 posted (in each
// caller that a failed flush covered).
int Store_FlushDirectory(const char* path);

// For tests only: the counter of this process's next store names (their
// seconds: now).  The server never calls it.
void Store_SetNameCounter(unsigned counter);

// For benchmarks only: with 0, created files are no longer flushed to disk
// (no fdatasync before the final rename, no fsync of the directory after
// it; Store_FlushFile and Store_FlushDirectory do nothing).  The default, 1,
// must stay in every program.
void Store_SetDiskFlush(int flush);

// For tests only: the calls that put a file's data on disk (fdatasync) and a
// directory's entries (fsync of a descriptor open on it); null puts the
// system's own back.  No program calls it.
typedef int (*StoreSyncFn)(int descriptor);
void Store_SetSyncHooks(StoreSyncFn fileData, StoreSyncFn directory);
// For tests only: how many threads wait for a flush of the directory (path
// as given to Store_FlushDirectory) that has not begun yet.
int Store_FlushWaiters(const char* path);
