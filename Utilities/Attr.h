// Attribute files: lines of a name, ": " and a value; only the first 4096
// bytes count.  directory may be null (file is then the whole path).
#pragma once

enum {
    ATTR_FILEMAX = 4096,
    ATTR_BUFSIZE = 4097,   // output buffers of Attr_Read and Config_ReadString
};

int Attr_Read(const char* directory, const char* file, const char* name, int n, char* output);
int Attr_Write(const char* directory, const char* file, const char* name, int n, const char* value);
