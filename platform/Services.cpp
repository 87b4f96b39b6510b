/*
 * Resolves a service name to a port by scanning the services file under the platform root and
 * then, if that lists nothing, asking a second source. That second source is normally the C
 * library, but a replacement file set beforehand takes its place and is read by the same parser.
 * Results pass up as 1, 0 or -1, and only 0 lets the search go on.
 */
#include "Services.h"

#include "PlatRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

// The port of a "port/protocol" word, or 0 when the word is not one or the
// protocol differs.
int portOf(const char* word, const char* protocol)
{
    const char* slash = std::strchr(word, '/');
    // At most five digits get through, so the sum below peaks at 99999 and can't overflow;
    // "25/tcp" gives 25.
    if (slash == nullptr || slash == word || slash - word > 5)
        return 0;
    int port = 0;
    for (const char* p = word; p < slash; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        port = port * 10 + (*p - '0');
    }
    // Port 0 is refused too, as 0 is the answer for "no match".
    if (port < 1 || port > 65535 || slash[1] == '\0')
        return 0;
    if (protocol != nullptr && std::strcmp(slash + 1, protocol) != 0)
        return 0;
    return port;
}

std::mutex systemFileLock;
std::string systemFile; // empty: the system's own look-up

// Looks the service up in a file of the format of /etc/services: 1 found,
// 0 not listed (or no file), -1 with errno when the file can't be read.
int lookupFile(const std::string& path, const char* name, const char* protocol, int* port)
{
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    char line[1024];
    int found = 0;
    while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "#\r\n")] = '\0';
        std::vector<char*> words;
        char* save = nullptr;
        for (char* w = strtok_r(line, " \t", &save); w != nullptr; w = strtok_r(nullptr, " \t", &save))
            words.push_back(w);
        if (words.size() < 2)
            continue;
        int p = portOf(words[1], protocol);
        if (p == 0)
            continue;
        for (size_t i = 0; i < words.size(); i++) {
            // Word 1 is the port; word 0 is the name and words from 2 on are aliases.
            if (i != 1 && std::strcmp(words[i], name) == 0) {
                *port = p;
                found = 1;
                break;
            }
        }
    }
    // Saved before fclose, which may change errno.
    int readError = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (found == 0 && readError != 0) {
        errno = readError;
        return -1;
    }
    return found;
}

int lookupSystem(const char* name, const char* protocol, int* port)
{
    {
        // The guard covers the whole file read but ends with this block, so the C library is asked
        // without the lock.
        std::lock_guard<std::mutex> guard(systemFileLock);
        if (!systemFile.empty())
            return lookupFile(systemFile, name, protocol, port);
    }
    std::vector<char> buffer(1024);
    for (;;) {
        servent entry{};
        servent* result = nullptr;
        int rc = getservbyname_r(name, protocol, &entry, buffer.data(), buffer.size(), &result);
        // The buffer doubles from 1024 up to 65536 bytes; ERANGE at that size is returned as an
        // error.
        if (rc == ERANGE && buffer.size() < 65536) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0) {
            // getservbyname_r returns its error code, while callers expect it in errno.
            errno = rc;
            return -1;
        }
        if (result == nullptr)
            return 0;
        *port = ntohs(static_cast<uint16_t>(result->s_port));
        return 1;
    }
}

} // namespace

int Services_Lookup(const char* name, const char* protocol, int* port)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    int r = lookupFile(PlatRoot_File("services"), name, protocol, port);
    // An unreadable override file ends the look-up with -1 instead of falling back to the system's
    // entry.
    if (r != 0)
        return r;
    return lookupSystem(name, protocol, port);
}

void Services_SetSystemFile(const char* path)
{
    std::lock_guard<std::mutex> guard(systemFileLock);
    systemFile = path != nullptr ? path : "";
}
