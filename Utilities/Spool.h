// Message files waiting in a store directory: the files whose names end
// ".821", each opened only by the one thread of one process that can take
// its lock.  The router, the sender and the POP3 server walk their
// directories this way.
#pragma once

#include "BufIo.h"

struct ScanCursor;

// The next message file name of directory, as Store_ScanFiles lists it:
// 1 with name (STORE_NAMESIZE) set, 0 at the end (cursor freed), -1 posted
// (cursor freed).
int Spool_List(const char* directory, char* name, ScanCursor** cursor);

// Opens message file name of directory into *file when this process can
// lock it: 1 open, 0 not (gone, held by another thread or process, or a
// failure, which is logged to "Errors").
int Spool_Open(const char* directory, const char* name, BufIo** file);

// The next message file of the listing that could be opened: 1 with name
// set and the file open in *file, 0 at the end (cursor freed), -1 posted
// when the listing failed (cursor freed).  Files passed over are those
// Spool_Open does not open.
int Spool_Next(const char* directory, char* name, BufIo** file, ScanCursor** cursor);

// Ends a listing before its end; nothing when *cursor is null.  A failure
// to close it is posted.
void Spool_End(ScanCursor** cursor);
