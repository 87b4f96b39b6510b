// Volatile attributes: attribute text of lines of a name, ": " and a value,
// held in memory per directory path with a lifetime.  They are shared by the
// threads of one process and lost when it ends (leases, retry state, login
// lock-out counters).
//
// Clocks: lifetimes and expiry are measured on the monotonic clock
// (VolAttr_Now), so that setting the system's date neither ends nor prolongs
// them; times that are written as text (the leases' stamps) are seconds
// since 1970 (VolAttr_WallTime).
#pragma once

#include <ctime>

enum {
    VOLATTR_TEXTMAX = 4095, // characters of an entry's text
    VOLATTR_BUFSIZE = 4096, // output buffers of VolAttr_Read
    VOLATTR_BUCKETS = 65536,
};

struct VolAttrEntry {
    VolAttrEntry* next; // the bucket's chain, ascending by key ignoring case
    char* key;          // the directory path, compared ignoring case
    char* text;         // lines of a name, ": " and a value, each ended by LF
    time_t expiry;      // VolAttr_Now seconds; 0 once the text became empty
};

// Once per process: empties the buckets and creates the lock.  0, or -1 when
// the lock can't be made; later calls do nothing and return 0.
int VolAttr_Init();

// Sets instance n (every instance when n is 0) of name to value; with no
// value (null) removes those instances.  The entry lives at least lifetime
// seconds from now.  0, or -1 posted (lock failure; a name or value holding
// CR or LF; a text that would grow beyond VOLATTR_TEXTMAX).
int VolAttr_Write(const char* path, const char* name, int n, int lifetime, const char* value);

// With a name: the n-th value of name, or with n 0 all its values joined by
// single blanks.  Without a name (null): the n-th attribute name.  output
// (VOLATTR_BUFSIZE, or null) is empty when nothing was found.  1 found,
// 0 not, -1 posted.
int VolAttr_Read(const char* path, const char* name, int n, char* output);

// The entry of path; when there is none and create is set, a new empty one.
// Expired entries met in the walk are freed.  Called under the store's lock.
VolAttrEntry* VolAttr_FindEntry(const char* path, int create);

time_t VolAttr_Now();      // monotonic seconds
time_t VolAttr_WallTime(); // seconds since 1970

// For tests only: with seconds > 0 both clocks stand still at that reading
// until the next call; 0 gives the system's clocks back.  The server never
// calls it.
void VolAttr_SetTestClock(time_t seconds);
// For tests only: drops every entry, as a new process starts.  The server
// never calls it.
void VolAttr_Forget();
