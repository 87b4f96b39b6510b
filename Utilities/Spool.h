// Message files waiting in a store directory: the files whose names end
// ".821", each opened only by the one thread of one process that can take
// its lock.  The router, the sender, the POP3 server and the client API's
// readers walk their directories this way, oldest first: a store name
// tells when its file was published (Store_FormatName: the time, then the
// store counter), and a name of another form goes by its file's last-write
// time.
#pragma once

#include "BufIo.h"

#include <ctime>
#include <string>
#include <vector>

struct ScanCursor;

// The next message file name of directory, oldest first (the directory is
// read whole at the first call): 1 with name (STORE_NAMESIZE) set, 0 at the
// end (cursor freed), -1 posted (cursor freed).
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

// 1 when directory holds at least one message file, 0 when not, -1 posted.
// Reads no more of the directory than it must.
int Spool_Holds(const char* directory);

// Arrival order.
struct SpoolEntry {
    std::string name;
    time_t time; // last-write time; needed only for names of another form
};
// 1 when name has the store form: 8 characters of the store alphabet, then
// "." or its end.
int Spool_IsStoreName(const char* name);
// Sorts entries oldest first: store names by the time and counter they
// encode, other names by their time (and by name within one second); at
// one second, other names come first.
void Spool_SortArrivals(std::vector<SpoolEntry>* entries);
