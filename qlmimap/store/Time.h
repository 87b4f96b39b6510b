// The times of the folder store: the local zone's offset and the
// INTERNALDATE text of a time.
#pragma once

#include <ctime>

// The local offset from UTC in minutes at the given time (now for null),
// daylight saving included.
int Time_LocalZoneMinutes(const time_t* when);
// The INTERNALDATE text of a time: "dd-Mon-yyyy hh:mm:ss +hhmm" (out holds
// at least 64 bytes).
void Time_InternalDate(time_t when, char* out);
