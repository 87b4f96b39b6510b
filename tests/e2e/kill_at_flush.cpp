// Loaded into a server by the kill tests (LD_PRELOAD): the process kills
// itself (SIGKILL) as soon as a flush of the directory QLM_KILL_AT_FLUSH
// names (its real path) has ended while that directory holds a message file
// (a name ending ".821"): the instant a file handed on into it is on disk
// there, before the server's next step.  Without the variable it changes
// nothing.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

bool holdsMessageFile(const char* directory)
{
    DIR* d = opendir(directory);
    if (d == nullptr)
        return false;
    bool found = false;
    while (const dirent* e = readdir(d)) {
        size_t n = std::strlen(e->d_name);
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".821") == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

extern "C" int fsync(int descriptor)
{
    using Fsync = int (*)(int);
    static auto* real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    int result = real(descriptor);
    int saved = errno;
    const char* watched = std::getenv("QLM_KILL_AT_FLUSH");
    if (watched != nullptr && watched[0] != '\0') {
        char path[4096];
        std::string link = "/proc/self/fd/" + std::to_string(descriptor);
        ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
        if (n > 0 && std::string(path, static_cast<size_t>(n)) == watched && holdsMessageFile(watched))
            raise(SIGKILL);
    }
    errno = saved;
    return result;
}
