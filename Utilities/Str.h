// Owned string copies.  Comparison ignoring case is libc's strcasecmp and
// strncasecmp (<strings.h>).
#pragma once

#include <strings.h>

char* Str_Alloc(const char* text); // a null text gives ""
void Str_Free(char** address);     // frees *address (when set) and clears it

// Copies text into a buffer of size n, always NUL-terminated, cutting what
// does not fit.  Returns the length copied.
size_t Str_Copy(char* buffer, size_t n, const char* text);

// A blank: space or TAB.
inline bool Str_IsBlank(int c)
{
    return c == ' ' || c == '\t';
}
