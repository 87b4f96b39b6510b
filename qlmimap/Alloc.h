// Object allocation check of the IMAP server: every object it creates with
// the language's allocator goes through Alloc_Check, which ends the process
// when the allocation failed.
#pragma once

#include <cstdio>
#include <unistd.h>

// Returns the pointer when it is not null; otherwise writes "Can't allocate
// object" to standard error and ends the process with status 1.
template <typename T> inline T* Alloc_Check(T* pointer)
{
    if (!pointer) {
        static const char text[] = "Can't allocate object\n";
        (void)!write(2, text, sizeof text - 1);
        _exit(1);
    }
    return pointer;
}
