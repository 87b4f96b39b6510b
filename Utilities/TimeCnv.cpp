#include "TimeCnv.h"

#include "Str.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char failureText[] = "01 Jan 1900 00:00:00 +0000";

// Field values past this are out of range anyway; capping keeps the
// arithmetic from overflowing on long digit runs.
const long fieldCap = 100000;

bool isDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Moves p to the next digit; false when the text ends first.
bool skipToDigit(const char*& p)
{
    while (*p != '\0' && !isDigit(*p))
        p++;
    return *p != '\0';
}

// Reads up to max digits (0: any number) at p.
long readNumber(const char*& p, int max = 0)
{
    long value = 0;
    for (int n = 0; isDigit(*p) && (max == 0 || n < max); n++, p++) {
        if (value < fieldCap)
            value = value * 10 + (*p - '0');
    }
    return value;
}

} // namespace

void TimeCnv_TimeTToRfc821Time(time_t seconds, char* output)
{
    struct tm local;
    // The offset written is the one in effect at the moment itself, so that
    // the text reads back as the same moment whatever the season now.
    if (localtime_r(&seconds, &local) == nullptr || local.tm_year < -1900 || local.tm_year > 9999 - 1900) {
        Str_Copy(output, TIMECNV_BUFSIZE, failureText);
        return;
    }
    long offset = local.tm_gmtoff / 60; // minutes; zones lie within a day of UTC
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    // Room for any field values; the checks above keep the text within 31.
    char text[96];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", weekdays[local.tm_wday],
                  local.tm_mday, months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  sign, offset / 60, offset % 60);
    Str_Copy(output, TIMECNV_BUFSIZE, text);
}

time_t TimeCnv_TimeTFromRfc821Time(const char* text)
{
    if (text == nullptr)
        return 0;
    const char* p = text;
    if (!skipToDigit(p))
        return 0;
    long day = readNumber(p);

    while (*p == ' ' || *p == '\t')
        p++;
    int month = -1; // none matching: the last month of the year before
    for (int m = 11; m >= 0; m--) {
        if (strncasecmp(p, months[m], 3) == 0) {
            month = m;
            break;
        }
    }

    if (!skipToDigit(p))
        return 0;
    long year = readNumber(p);
    if (year < 1900)
        year += 1900;

    if (!skipToDigit(p))
        return 0;
    long hour = readNumber(p);
    long minute = 0, second = 0;
    if (*p == ':') {
        skipToDigit(p);
        minute = readNumber(p);
        if (*p == ':') {
            skipToDigit(p);
            second = readNumber(p);
        }
    }

    bool zoned = false;
    long offset = 0; // seconds east of UTC
    while (*p != '\0' && *p != '+' && *p != '-')
        p++;
    if (*p != '\0') {
        zoned = true;
        long sign = *p == '-' ? -1 : 1;
        p++;
        long offsetHours = readNumber(p, 2);
        long offsetMinutes = readNumber(p, 2);
        if (offsetMinutes > 59)
            return 0;
        offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
    }

    if (day < 1 || day > 31 || year > 9999 || hour > 23 || minute > 59 || second > 60)
        return 0;

    struct tm fields {};
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = month;
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_min = static_cast<int>(minute);
    fields.tm_sec = static_cast<int>(second);
    time_t result;
    if (zoned) {
        result = timegm(&fields);
        if (result == static_cast<time_t>(-1))
            return 0;
        result -= offset;
    } else {
        fields.tm_isdst = -1;
        result = mktime(&fields);
    }
    // Moments before 1970 are not times of the system.
    return result < 0 ? 0 : result;
}

void TimeCnv_TimeTToString(time_t seconds, char* output)
{
    std::snprintf(output, TIMECNV_BUFSIZE, "%lld", static_cast<long long>(seconds));
}

void TimeCnv_IntervalToString(long seconds, char* output)
{
    std::snprintf(output, TIMECNV_BUFSIZE, "%ld", seconds);
}

time_t TimeCnv_TimeTFromString(const char* text)
{
    return text == nullptr ? 0 : static_cast<time_t>(std::strtoll(text, nullptr, 10));
}

long TimeCnv_IntervalFromString(const char* text)
{
    return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

time_t TimeCnv_TimeTFromFileTime(uint64_t fileTime)
{
    const uint64_t epoch = 116444736000000000ULL; // 1 January 1970 in file time
    const uint64_t unit = 10000000ULL;            // 100 ns units a second
    if (fileTime >= epoch)
        return static_cast<time_t>((fileTime - epoch) / unit);
    return -static_cast<time_t>((epoch - fileTime) / unit);
}
