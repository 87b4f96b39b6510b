// The times of the folder store: the local zone and INTERNALDATE texts.
#include "Time.h"

#include <cstdio>

namespace {

const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

int Time_LocalZoneMinutes(const time_t* when)
{
    time_t t = when != nullptr ? *when : time(nullptr);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr)
        return 0;
    return static_cast<int>(local.tm_gmtoff / 60);
}

void Time_InternalDate(time_t when, char* out)
{
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) {
        std::snprintf(out, 64, "01-Jan-1970 00:00:00 +0000");
        return;
    }
    int offset = Time_LocalZoneMinutes(&when);
    int magnitude = offset < 0 ? -offset : offset;
    std::snprintf(out, 64, "%2.2d-%s-%4.4d %2.2d:%2.2d:%2.2d %c%2.2d%2.2d", local.tm_mday,
                  monthNames[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}
