// List files: one entry a line, sorted ignoring case, no duplicates.
#pragma once

struct ListCursor;

enum {
    LIST_EXACT = 0,
    LIST_PREFIX = 1,
    LIST_SUFFIX = 2,
    LIST_CONTAINS = 3,
    LIST_BUFSIZE = 1024,
};

int List_Scan(const char* directory, const char* file, int mode, const char* pattern, char* output,
              ListCursor** cursor);
int List_Add(const char* directory, const char* file, const char* entry);
int List_Remove(const char* directory, const char* file, const char* entry);
// Makes the list exactly the given entries (sorted ignoring case, of
// entries equal ignoring case the first), in one rewrite; no entries
// removes the list file.  0, or -1 posted (nothing changed).
int List_Replace(const char* directory, const char* file, const char* const* entries, int count);
