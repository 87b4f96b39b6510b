// Time conversion: the date text "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d"
// (local time with the zone offset in effect at that moment) and decimal
// numbers of seconds.
#pragma once

#include <cstdint>
#include <ctime>

enum { TIMECNV_BUFSIZE = 32 };

void TimeCnv_TimeTToRfc821Time(time_t seconds, char* output); // output >= 32 bytes
time_t TimeCnv_TimeTFromRfc821Time(const char* text);         // 0 when not a valid time
void TimeCnv_TimeTToString(time_t seconds, char* output);
void TimeCnv_IntervalToString(long seconds, char* output);
time_t TimeCnv_TimeTFromString(const char* text);
long TimeCnv_IntervalFromString(const char* text);
time_t TimeCnv_TimeTFromFileTime(uint64_t fileTime);
