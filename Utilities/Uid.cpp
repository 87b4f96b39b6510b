/*
 * Joins process id, time and a counter stepped under the process lock into five four-digit hex
 * groups: 20 digits and 4 underscores.
 */
#include "Uid.h"

#include "Guard.h"
#include "Thread.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

int Uid_Generate(char* output)
{
    static unsigned counter = 0;
    unsigned value;
    {
        ProcessLockGuard guard;
        // Wraps from ffff to 0, keeping to four digits.
        counter = (counter + 1) & 0xffff;
        value = counter;
    }
    unsigned pid = static_cast<unsigned>(Thread_ProcessId());
    unsigned now = static_cast<unsigned>(time(nullptr));
    return std::snprintf(output, UID_BUFSIZE, "%04x_%04x_%04x_%04x_%04x", (pid >> 16) & 0xffff, pid & 0xffff,
                         (now >> 16) & 0xffff, now & 0xffff, value);
}
