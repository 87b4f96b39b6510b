// Object allocation check of the IMAP server: every object it creates with
// the language's allocator goes through Alloc_Check, which ends the process
// when the allocation failed.
#pragma once

#include <cstddef>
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

// The utility library's allocation under the names the server's classes
// use: Mem_Alloc never returns null (zero-filled), Mem_Free takes null.
void* Mem_Alloc(size_t size);
void Mem_Free(void* pointer);
