// Attribute files: lines of a name, ": " and a value; only the first 4096
// bytes count.  directory may be null (file is then the whole path).
// Writes replace the file whole by rename, in the turn of its directory
// (FLock_TakeTurn), so readers see the old or the new file and writers in
// any thread or process never lose each other's changes.
#pragma once

enum {
    ATTR_FILEMAX = 4096,
    ATTR_BUFSIZE = 4097, // output buffers of Attr_Read and Config_ReadString
};

int Attr_Read(const char* directory, const char* file, const char* name, int n, char* output);
int Attr_Write(const char* directory, const char* file, const char* name, int n, const char* value);
// Replaces every instance of name by the values, in one rewrite: they take
// the place of the first instance (or go at the end), in the order given;
// no values removes every instance.  1, or -1 posted (nothing changed).
int Attr_WriteValues(const char* directory, const char* file, const char* name, const char* const* values, int count);
