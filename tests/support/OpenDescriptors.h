// The number of descriptors the test process holds open.
#pragma once

#include <dirent.h>

inline int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory stream's own
}
