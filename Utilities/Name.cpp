#include "Name.h"

#include "ErrMsg.h"
#include "Home.h"
#include "Store.h"
#include "Str.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

void postTooLong(const char* directory)
{
    ErrMsg_PostMessage("Directory path too long");
    ErrMsg_PostParameter("Directory name", directory);
}

bool isDirectory(int dirFd, const dirent* entry)
{
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    return fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The spelling of the directory in parent whose name equals level ignoring
// case, or "" when there is none.
std::string diskSpelling(const char* parent, const char* level)
{
    std::string found;
    DIR* dir = opendir(parent);
    if (dir == nullptr)
        return found;
    while (const dirent* entry = readdir(dir)) { // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (strcasecmp(entry->d_name, level) != 0 || !isDirectory(dirfd(dir), entry))
            continue;
        if (found.empty() || std::strcmp(entry->d_name, found.c_str()) < 0)
            found = entry->d_name;
    }
    closedir(dir);
    return found;
}

} // namespace

int Name_Hash16(const char* text)
{
    unsigned h = 0;
    for (unsigned i = 0; text[i] != '\0'; i++) {
        unsigned c = static_cast<unsigned char>(text[i]);
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        h = ((h << 8) & 0xFF00) | ((c ^ (h >> 8) ^ (i & 0xFF)) & 0xFF);
    }
    return static_cast<int>(h);
}

int Name_WorkspaceDirectory(const char* name, char* output)
{
    const char* home = Home();
    if (home[0] == '\0') {
        ErrMsg_PostMessage("Can't find workspace directory");
        return -1;
    }
    if (std::strlen(home) + 1 + std::strlen(name) >= STORE_PATHSIZE) {
        postTooLong(home);
        return -1;
    }
    std::strcpy(output, home);
    std::strcat(output, "/");
    std::strcat(output, name);
    return 1;
}

int Name_CleanLevel(const char* parent, const char* name, char* output)
{
    // A clean name has at most STORE_NAMESIZE - 2 characters.
    if (std::strlen(parent) + STORE_NAMESIZE >= STORE_PATHSIZE) {
        postTooLong(parent);
        return -1;
    }
    Store_NameDirectory(parent, name, output);
    return 1;
}

int Name_LevelDirectory(const char* parent, const char* name, char* output)
{
    size_t parentLength = std::strlen(parent);
    if (Name_CleanLevel(parent, name, output) < 0)
        return -1;
    char* level = output + parentLength + 1;

    struct stat st;
    if (lstat(output, &st) == 0)
        return 1;
    output[parentLength] = '\0';
    std::string spelling = diskSpelling(output, level);
    output[parentLength] = '/';
    if (!spelling.empty())
        Str_Copy(level, STORE_PATHSIZE - parentLength - 1, spelling.c_str());
    return 1;
}
