// The helpers that the folder list's files share (FolderList.cpp,
// FolderListFile.cpp, FolderRecord.cpp and FolderDir.cpp): failure codes,
// numbers, names and the walk and look-up of the entries.  Only these files
// include it.
#pragma once

#include "FolderList.h"
#include "FolderName.h"
#include "KeyedList.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace folderlist {

inline int fail(int* error, int code)
{
    if (error != nullptr)
        *error = code;
    return -1;
}

inline bool parseNumber(const char* text, uint32_t* value)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v > 0xffffffffULL || text[0] == '-')
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

inline std::string folderPath(const std::string& root, const std::string& relative)
{
    return root + "/" + relative + "/";
}

inline std::string canonicalName(const char* name)
{
    return FolderName_IsInbox(name) ? std::string("INBOX") : std::string(name);
}

inline std::string parentOf(const std::string& name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

inline std::string leafOf(const std::string& name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

template <typename Visit> void forEach(FolderList* list, Visit visit)
{
    KeyedListNode* cursor = nullptr;
    const char* key = nullptr;
    void* value = nullptr;
    while (KeyedList_Next(&list->entries, &cursor, &key, &value) == 1)
        visit(static_cast<FolderEntry*>(value));
}

// The live entry of a name, or null.
inline FolderEntry* findLive(FolderList* list, const std::string& name)
{
    KeyedListNode* node = KeyedList_FindNode(&list->entries, name.c_str());
    for (;
         node != nullptr && node != &list->entries && node->key != nullptr && std::strcmp(node->key, name.c_str()) == 0;
         node = node->next) {
        auto* e = static_cast<FolderEntry*>(node->value);
        if (!e->deleted)
            return e;
    }
    return nullptr;
}

// The highest au of any entry, live or not, of a name (0 without one).
inline uint32_t highestAu(FolderList* list, const std::string& name)
{
    uint32_t highest = 0;
    KeyedListNode* node = KeyedList_FindNode(&list->entries, name.c_str());
    for (;
         node != nullptr && node != &list->entries && node->key != nullptr && std::strcmp(node->key, name.c_str()) == 0;
         node = node->next)
        highest = std::max(highest, static_cast<FolderEntry*>(node->value)->au);
    return highest;
}

inline void insertEntry(FolderList* list, FolderEntry* entry)
{
    KeyedListNode* node = nullptr;
    KeyedList_Insert(&list->entries, entry->fullName.c_str(), entry, &node);
}

} // namespace folderlist
