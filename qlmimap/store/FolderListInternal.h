// The helpers that the folder list's files share (FolderList.cpp,
// FolderRecord.cpp and FolderDir.cpp).  Only these files include it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>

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

} // namespace folderlist
