#include "Leftovers.h"

#include "FolderSnapshot.h"
#include "MessageCache.h"

#include "ErrMsg.h"
#include "FLock.h"
#include "Home.h"
#include "Log.h"
#include "Store.h"
#include "Temp.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The descriptor holding the workspace's lock for the life of the process.
int workspaceLock = -1;

// 1 when this process holds the workspace's lock, 0 when another IMAP
// server does, -1 posted.
int holdWorkspace()
{
    if (workspaceLock >= 0)
        return 1;
    std::string path = Store_JoinPath(Home(), IMAP_WORKSPACE_LOCK);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return SysErrFile("open", "Can't open IMAP server lock file", path.c_str());
    int held = FLock_Lock(path.c_str(), fd, 0);
    if (held != 1) {
        close(fd);
        return held;
    }
    workspaceLock = fd;
    return 1;
}

// "l", at least seven digits, ".tmp": the spool file of a session.
bool isSpool(const std::string& name)
{
    const size_t frame = std::strlen("l.tmp");
    if (name.size() < frame + 7 || name[0] != 'l' || name.compare(name.size() - 4, 4, ".tmp") != 0)
        return false;
    for (size_t i = 1; i < name.size() - 4; i++)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// The part of name before its last "." (all of it without one), and what
// follows.
std::string stemOf(const std::string& name, std::string* extension)
{
    size_t dot = name.rfind('.');
    *extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool isHalf(const std::string& extension)
{
    return extension == "new" || extension == "old";
}

// The leftovers among the files of one directory of a folder store, then
// in its sub-directories.
int sweepFolders(const std::string& directory, const timespec& cutoff)
{
    std::vector<std::string> names;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int r;
    while ((r = Store_ScanFiles(directory.c_str(), STORE_SCAN_SUFFIX, nullptr, name, nullptr, &cursor)) == 1)
        names.emplace_back(name);
    if (r < 0)
        Log_PostError();
    // The stems that have their real file ("_imap" of "_imap.idx").  The
    // folder's message cache and its image of the index share the index's
    // stem but are none of its files: their own halves are those of their
    // whole names ("_imap.snap.new"), and they leave the index's ".old"
    // alone when it is the only copy.
    std::set<std::string> real;
    for (const std::string& n : names) {
        std::string extension;
        std::string stem = stemOf(n, &extension);
        if (n == MESSAGECACHE_NAME || n == FOLDERSNAPSHOT_NAME)
            real.insert(n);
        else if (!isHalf(extension) && extension != "tmp")
            real.insert(stem);
    }
    int removed = 0;
    for (const std::string& n : names) {
        std::string extension;
        std::string stem = stemOf(n, &extension);
        bool leftover = isSpool(n) || (isHalf(extension) && real.count(stem) > 0);
        if (!leftover)
            continue;
        int gone = Temp_RemoveStale(directory.c_str(), n.c_str(), cutoff);
        if (gone < 0)
            Log_PostError();
        else
            removed += gone;
    }
    while ((r = Store_ScanDirectories(directory.c_str(), STORE_SCAN_SUFFIX, nullptr, name, &cursor)) == 1)
        removed += sweepFolders(Store_JoinPath(directory.c_str(), name), cutoff);
    if (r < 0)
        Log_PostError();
    return removed;
}

// Every mailbox directory below directory, each with its "@folders".
int sweepMailboxes(const std::string& directory, const timespec& cutoff)
{
    int removed = 0;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int r;
    while ((r = Store_ScanDirectories(directory.c_str(), STORE_SCAN_SUFFIX, nullptr, name, &cursor)) == 1) {
        std::string sub = Store_JoinPath(directory.c_str(), name);
        if (std::strcmp(name, "@folders") == 0)
            removed += sweepFolders(sub, cutoff);
        else if (name[0] != '@')
            removed += sweepMailboxes(sub, cutoff);
    }
    if (r < 0)
        Log_PostError();
    return removed;
}

} // namespace

int Imap_RemoveLeftovers()
{
    timespec cutoff = Temp_Now();
    int held = holdWorkspace();
    if (held < 0)
        Log_PostError();
    if (held != 1) {
        if (held == 0) {
            ErrMsg_PostMessage("Another IMAP server works on this workspace: its files are left alone");
            Log_PostError();
        }
        return 0;
    }
    return sweepMailboxes(Store_JoinPath(Home(), "Mailboxes"), cutoff);
}
