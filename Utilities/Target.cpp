#include "Target.h"

#include "ErrMsg.h"
#include "Fatal.h"
#include "Name.h"
#include "Store.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Resolving the spelling of each level and creating the missing ones is one
// step for the threads of this process, so that two names differing only in
// case never create two directories side by side.
std::mutex createLock;

void findDomains(char* output)
{
    if (Name_WorkspaceDirectory("Domains", output) > 0) {
        if (Store_FindDirectory(output) == 1)
            return;
        if (Store_CreateDirectory(output) == 0 && Store_FindDirectory(output) == 1)
            return;
    }
    ErrMsg_PostMessage("Can't create or find Domains directory");
    Fatal_Exit(nullptr);
}

// The parts of name between its dots, in order (empty ones included).
std::vector<std::string> split(const char* name)
{
    std::vector<std::string> parts;
    for (const char* part = name;;) {
        const char* dot = std::strchr(part, '.');
        if (dot == nullptr) {
            parts.emplace_back(part);
            return parts;
        }
        parts.emplace_back(part, dot);
        part = dot + 1;
    }
}

typedef int (*LevelFn)(const char* parent, const char* name, char* output);

int addLevels(const char* domains, const std::vector<std::string>& levels, bool lastFirst, char* output,
              LevelFn addLevel = Name_LevelDirectory)
{
    if (output != domains)
        std::memmove(output, domains, std::strlen(domains) + 1);
    for (size_t i = 0; i < levels.size(); i++) {
        const std::string& level = levels[lastFirst ? levels.size() - 1 - i : i];
        if (addLevel(output, level.c_str(), output) < 0)
            return -1;
    }
    return 1;
}

int build(const char* domains, const char* name, char* output)
{
    return name[0] == '[' ? Target_AddressLiteralPath(domains, name, output) : Target_DomainPath(domains, name, output);
}

} // namespace

int Target_AddressLiteralPath(const char* domains, const char* name, char* output)
{
    return addLevels(domains, split(name), false, output);
}

int Target_DomainPath(const char* domains, const char* name, char* output)
{
    return addLevels(domains, split(name), true, output);
}

int Target_NamePath(const char* name, char* output)
{
    if (Name_WorkspaceDirectory("Domains", output) < 0)
        return -1;
    if (name[0] == '\0')
        return 1;
    return addLevels(output, split(name), name[0] != '[', output, Name_CleanLevel);
}

int Target_NameDirectory(const char* name, int create, char* output)
{
    findDomains(output);
    if (name[0] == '\0')
        return 1;
    int result;
    if (create) {
        std::lock_guard<std::mutex> guard(createLock);
        result = build(output, name, output);
        if (result > 0)
            result = Store_CreateDirectory(output) == 0 ? 1 : -1;
    } else {
        result = build(output, name, output);
        if (result > 0)
            result = Store_FindDirectory(output);
    }
    if (result < 0) {
        ErrMsg_PostMessage(create ? "Can't create or find target directory" : "Can't find target directory");
        ErrMsg_PostParameter("Target name", name);
    }
    return result;
}
