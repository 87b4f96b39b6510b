#include "Retry.h"

#include "Config.h"
#include "ErrMsg.h"
#include "Store.h"
#include "Target.h"
#include "TimeCnv.h"
#include "VolAttr.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>

namespace {

// Process-wide counters.  Relaxed atomics: an increment lost between two
// threads would only delay an early retry, but each value stays whole.
std::atomic<unsigned> activity[RETRY_SLOTS];

struct Bounds {
    std::mutex lock;
    bool read = false;
    double readAt = 0;
    int pollInterval = 420;
    int minimum = RETRY_DEFAULTMINIMUM;
    int maximum = RETRY_DEFAULTMAXIMUM;
};

Bounds bounds;

double monotonicNow()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char* const successNames[] = {
    RETRY_TIME, RETRY_INTERVAL, RETRY_LATESTSTATUS, RETRY_ACTIVITYMAP, RETRY_EARLIESTTIME,
};

int recordSuccess(const char* name)
{
    int result = 0;
    char path[STORE_PATHSIZE];
    int found = Target_NameDirectory(name, 0, path);
    if (found < 0) {
        result = -1;
    } else if (found == 1) {
        for (const char* attribute : successNames)
            if (VolAttr_Write(path, attribute, 0, 0, nullptr) < 0)
                result = -1;
    }
    int slot = Retry_ActivitySlot(name);
    unsigned old = activity[slot].load(std::memory_order_relaxed);
    activity[slot].store((old + 1) & 0xFFFF, std::memory_order_relaxed);
    return result;
}

int recordFailure(const char* name, int status)
{
    int minimum, maximum;
    if (Retry_ReadBounds(&minimum, &maximum) < 0)
        return -1;
    char path[STORE_PATHSIZE];
    if (Target_NameDirectory(name, 1, path) < 0)
        return -1;
    time_t now = VolAttr_WallTime();
    char text[VOLATTR_BUFSIZE];
    int r = VolAttr_Read(path, RETRY_TIME, 1, text);
    if (r < 0)
        return -1;
    if (r == 1 && TimeCnv_TimeTFromRfc821Time(text) > now)
        return 0;   // still waiting: one failure per wait
    r = VolAttr_Read(path, RETRY_INTERVAL, 1, text);
    if (r < 0)
        return -1;
    long interval = r == 1 ? 2 * TimeCnv_IntervalFromString(text) : minimum;
    if (interval < minimum)
        interval = minimum;
    if (interval > maximum)
        interval = maximum;
    int lifetime = maximum + RETRY_LIFETIMEEXTRA;
    char date[TIMECNV_BUFSIZE], number[TIMECNV_BUFSIZE], statusText[16];
    TimeCnv_TimeTToRfc821Time(now + interval, date);
    TimeCnv_IntervalToString(interval, number);
    std::snprintf(statusText, sizeof statusText, "%d", status);
    if (VolAttr_Write(path, RETRY_TIME, 1, lifetime, date) < 0 ||
        VolAttr_Write(path, RETRY_INTERVAL, 1, lifetime, number) < 0 ||
        VolAttr_Write(path, RETRY_LATESTSTATUS, 1, lifetime, statusText) < 0)
        return -1;
    return 0;
}

} // namespace

int Retry_ReadBounds(int* minimum, int* maximum)
{
    std::lock_guard<std::mutex> guard(bounds.lock);
    int result = 0;
    double now = monotonicNow();
    if (!bounds.read || now - bounds.readAt > bounds.pollInterval) {
        int poll = 420, low = RETRY_DEFAULTMINIMUM, high = RETRY_DEFAULTMAXIMUM;
        if (Config_ReadNatural("ConfigurationPollInterval", 420, &poll) < 0 ||
            Config_ReadNatural("SenderMinimumRetryInterval", RETRY_DEFAULTMINIMUM, &low) < 0 ||
            Config_ReadNatural("SenderMaximumRetryInterval", RETRY_DEFAULTMAXIMUM, &high) < 0) {
            result = -1;
        } else {
            bounds.pollInterval = poll;
            bounds.minimum = low;
            // The attributes' lifetime, maximum + 500 s, must stay an int.
            bounds.maximum = high < INT_MAX - RETRY_LIFETIMEEXTRA ? high : INT_MAX - RETRY_LIFETIMEEXTRA;
            if (bounds.maximum < bounds.minimum)
                bounds.maximum = bounds.minimum;
            bounds.readAt = now;
            bounds.read = true;
        }
    }
    *minimum = bounds.minimum;
    *maximum = bounds.maximum;
    return result;
}

int Retry_RecordOutcome(const char* name, int status)
{
    return status >= 0 ? recordSuccess(name) : recordFailure(name, status);
}

int Retry_ActivitySlot(const char* name)
{
    unsigned s = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; p++) {
        unsigned c = (*p >= 'A' && *p <= 'Z') ? *p + ('a' - 'A') : *p;
        s = (((s << 1) | (s >> 7)) & 0xFF) ^ c;
    }
    return static_cast<int>(s);
}

int Retry_ActivityCounter(int slot)
{
    if (slot < 0 || slot >= RETRY_SLOTS)
        return 0;
    return static_cast<int>(activity[slot].load(std::memory_order_relaxed));
}
