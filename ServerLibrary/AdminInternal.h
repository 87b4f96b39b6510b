// The helpers that the administration server's session and login share
// (Admin.cpp and AdminLogin.cpp): the separators of a command line and the
// look-up of login names.  Only these files include it.
#pragma once

#include "Admin.h"
#include "TestHook.h"

#include <cstddef>
#include <cstring>

namespace admin {

const char* const SEPARATORS = " \t\r\n";

inline bool isSeparator(char c)
{
    return c != '\0' && std::strchr(SEPARATORS, c) != nullptr;
}

inline size_t skipSeparators(const char* text, size_t i)
{
    while (isSeparator(text[i]))
        i++;
    return i;
}

// Delivery_LookupUser, or a test's look-up (Admin_SetLookup).
extern TestHook<AdminLookupFn> lookupUser;

} // namespace admin
