// Temporary files: files written under a temporary name and renamed into
// their place when complete (store files, attribute files, lists, indexes).
//
// The rule that tells a leftover from a file in flight: a writer holds its
// temporary's byte-0 lock from the moment the file is made until after the
// rename, and the lock dies with the writer's process.  So a temporary
// whose lock can be taken has no live writer, and one that was last changed
// before a cleaner began, or long ago, is a leftover; every other one stays.
#pragma once

#include <ctime>
#include <string>

// Writers close a temporary after its rename (ScopedDescriptor, Guard.h):
// once a flushed file is in its place, closing it can lose nothing.

// Opens path as a temporary with a fixed name, which one writer at a time
// uses (the writers of that name take turns of their own): made when
// missing, held by its byte-0 lock (waiting while a cleaner looks at it),
// and emptied.  The descriptor (write only), or -1 with errno set (a lock
// failure is also posted).
int Temp_Open(const char* path);
// Makes a temporary with a name of its own: path ends with "XXXXXX", which
// is replaced as by mkostemp (mode 0600), and the file is held by its
// byte-0 lock.  The descriptor (read and write) with *path the name made, or
// -1 with errno set (a lock failure is also posted).
int Temp_Create(std::string* path);

// Whether name is a temporary of the mail server's workspace: a store file
// being written, a list or an index being rewritten, a mailbox's lock file
// (each ending ".tmp", any case), or an attribute file being rewritten
// (".tmp." and six characters).
bool Temp_IsTemporary(const char* name);

// Removes the file name of directory when it is a leftover: its byte-0 lock
// can be taken, name still names it, it is a regular file, and it was last
// changed before cutoff.  It is unlinked while locked, so that whoever
// locks it next finds it gone.  1 removed, 0 left, -1 posted.
int Temp_RemoveStale(const char* directory, const char* name, const timespec& cutoff);

// The cut-off of a clean-up that begins now: the time of day as the file
// system stamps files, so that no file changed from now on is older.
timespec Temp_Now();

// Removes the leftovers among the files of directory whose names isKind
// accepts, and, with tree set, below it in every sub-directory whose name
// does not begin with "@" (nor, as every scan, with ".").  The number
// removed; failures are written to "Errors" and the sweep goes on.
int Temp_Sweep(const char* directory, int tree, bool (*isKind)(const char* name), const timespec& cutoff);
