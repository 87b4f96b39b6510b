/*
 * Builds paths under a configurable root directory and creates that root on request.
 */
#include "PlatRoot.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

std::string PlatRoot_Path()
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the suite changes its environment while threads run
    const char* env = std::getenv("QLM_ROOT");
    if (env != nullptr && env[0] != '\0')
        return env;
    return PLATROOT_DEFAULT;
}

std::string PlatRoot_File(const char* name)
{
    return PlatRoot_Path() + "/" + name;
}

int PlatRoot_Create()
{
    std::string root = PlatRoot_Path();
    // Makes each prefix in turn: "/var", "/var/lib", "/var/lib/qlm". Levels that already exist
    // keep their mode.
    for (size_t i = 1; i <= root.size(); i++) {
        if (i != root.size() && root[i] != '/')
            continue;
        std::string level = root.substr(0, i);
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}
