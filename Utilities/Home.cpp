#include "Home.h"

#include "ErrMsg.h"
#include "Log.h"
#include "Registry.h"
#include "Str.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace {

char keyPath[HOME_BUFSIZE];      // set once by Home_SetPath
char workspace[HOME_BUFSIZE];    // the cached "Workspace" value
std::atomic<bool> cached{false}; // set once workspace holds the value
std::mutex fillLock;             // one registry read at a time

// Set while this thread reports a failure of Home, so that a Home called
// again from the error log falls back to printing instead of recursing.
thread_local bool insideHome = false;

// Opens (creating as needed) every level of the key.  0, or -1 posted.
int openKey()
{
    std::string failedLevel;
    if (keyPath[0] == '\0') {
        errno = EINVAL;
    } else if (Reg_CreateKey(keyPath, &failedLevel) == 0) {
        return 0;
    }
    SysErr("RegCreateKeyEx", "Can't create or open registry key");
    ErrMsg_PostParameter("Path", keyPath);
    ErrMsg_PostParameter("Key", failedLevel.c_str());
    return -1;
}

// Reads "Workspace" into the cache.  1, or -1 posted.
int readWorkspace()
{
    if (openKey() != 0)
        return -1;
    std::string value;
    int r = Reg_GetString(keyPath, "Workspace", &value);
    if (r == 1 && value.size() < HOME_BUFSIZE) {
        Str_Copy(workspace, sizeof workspace, value.c_str());
        return 1;
    }
    if (r == 0)
        errno = ENOENT;
    else if (r == 1)
        errno = ENAMETOOLONG;
    SysErr("RegQueryValueEx", "Can't read registry key value");
    ErrMsg_PostParameter("Path", keyPath);
    ErrMsg_PostParameter("Name", "Workspace");
    return -1;
}

int setValue(const char* valueName, const char* value)
{
    if (openKey() != 0)
        return -1;
    if (Reg_SetString(keyPath, valueName, value) == 0)
        return 0;
    SysErr("RegSetValueEx", "Can't set registry value");
    ErrMsg_PostParameter("Path", keyPath);
    ErrMsg_PostParameter("Value name", valueName);
    return -1;
}

} // namespace

void Home_SetPath(const char* path)
{
    Str_Copy(keyPath, sizeof keyPath, path);
}

const char* Home()
{
    if (cached.load(std::memory_order_acquire))
        return workspace;
    if (keyPath[0] == '\0')
        return "";
    {
        std::lock_guard<std::mutex> hold(fillLock);
        if (cached.load(std::memory_order_relaxed))
            return workspace;
        if (readWorkspace() == 1) {
            cached.store(true, std::memory_order_release);
            return workspace;
        }
    }
    if (insideHome) {
        ErrMsg_Print();
    } else {
        insideHome = true;
        Log_PostError();
        insideHome = false;
    }
    return "";
}

void Home_Forget()
{
    std::lock_guard<std::mutex> hold(fillLock);
    cached.store(false, std::memory_order_release);
    workspace[0] = '\0';
    keyPath[0] = '\0';
}

int Home_Set(const char* directory)
{
    return setValue("Workspace", directory);
}

int Home_SetAccount(const char* name)
{
    return setValue("Account", name);
}

void Home_GetAccount(char* output)
{
    std::string value;
    if (keyPath[0] == '\0' || Reg_GetString(keyPath, "Account", &value) != 1)
        value.clear();
    Str_Copy(output, HOME_BUFSIZE, value.c_str());
}
