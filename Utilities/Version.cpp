/*
 * Formats the version text on the first call and returns the same lasting pointer from then on.
 */
#include "Version.h"

#include <cstdio>
#include <string>

namespace {
std::string build()
{
    char text[64];
    std::snprintf(text, sizeof text, "Quillon Mail %d.%d %s", VERSION_MAJOR, VERSION_MINOR, VERSION_BUILD);
    return text;
}
} // namespace

const char* Version_Name()
{
    static const std::string text = build();
    return text.c_str();
}
