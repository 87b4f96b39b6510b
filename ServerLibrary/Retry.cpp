/*
 * Spaces out delivery attempts after failures and lifts the wait after a success.
 * Retry_RecordOutcome stores retry times in volatile attributes and raises a counter on success.
 * Retry_NextServer walks a target's servers and, when they run out, stores the earliest useful
 * time with a map of the counters it saw, which Retry_IsDue later compares with the live ones.
 * Counters and bounds are shared by the whole process. A caller must go on until no server is left
 * or end with a null server, which frees the cursor.
 */
#include "Retry.h"

#include "Clock.h"
#include "Config.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Route.h"
#include "Sock.h"
#include "Store.h"
#include "Str.h"
#include "Target.h"
#include "TimeCnv.h"
#include "Vm.h"
#include "VolAttr.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Process-wide counters.  Relaxed atomics: an increment lost between two
// threads would only delay an early retry, but each value stays whole.
std::atomic<unsigned> activity[RETRY_SLOTS];

struct Bounds {
    std::mutex lock;
    bool read = false;
    double readAt = 0;
    int pollInterval = SETTINGS_CONFIGURATIONPOLLINTERVAL;
    int minimum = RETRY_DEFAULTMINIMUM;
    int maximum = RETRY_DEFAULTMAXIMUM;
};

Bounds bounds;

const char* const successNames[] = {
    RETRY_TIME, RETRY_INTERVAL, RETRY_LATESTSTATUS, RETRY_ACTIVITYMAP, RETRY_EARLIESTTIME,
};

// Wipes server and target attributes alike, as one directory may carry both sets. A failed removal
// doesn't stop the others; it only turns the result into -1.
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
    // The counter rises last, after the attributes are gone. Retry_NextServer samples it before
    // reading the state, so it either sees the state already cleared or keeps an old count that
    // Retry_IsDue finds changed.
    int slot = Retry_ActivitySlot(name);
    unsigned old = activity[slot].load(std::memory_order_relaxed);
    // Sixteen bits are kept because compareActivityMap rejects a counter above FFFF; 65535 is
    // followed by 0.
    activity[slot].store((old + 1) & 0xFFFF, std::memory_order_relaxed);
    return result;
}

// Doubles the wait with each failure that counts, within the bounds: with a minimum of 60 and a
// maximum of 1000, successive failures store 60, 120, 240, 480, 960 and then 1000 seconds.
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
        return 0; // still waiting: one failure per wait
    r = VolAttr_Read(path, RETRY_INTERVAL, 1, text);
    if (r < 0)
        return -1;
    long interval = r == 1 ? 2 * TimeCnv_IntervalFromString(text) : minimum;
    if (interval < minimum)
        interval = minimum;
    if (interval > maximum)
        interval = maximum;
    // The wait is at most maximum, so the attributes outlive it by 500 seconds or more. A failure
    // within that margin still finds the interval to double; after it the waits start again from
    // the minimum.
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
    double now = Clock_Monotonic();
    if (!bounds.read || now - bounds.readAt > bounds.pollInterval) {
        // Locals take the readings, so the held bounds change only when all three succeed. After a
        // failure readAt stays as it was and the next call reads again.
        int poll = SETTINGS_CONFIGURATIONPOLLINTERVAL;
        int low = RETRY_DEFAULTMINIMUM, high = RETRY_DEFAULTMAXIMUM;
        if (Config_ReadNatural("ConfigurationPollInterval", SETTINGS_CONFIGURATIONPOLLINTERVAL, &poll) < 0 ||
            Config_ReadNatural("SenderMinimumRetryInterval", RETRY_DEFAULTMINIMUM, &low) < 0 ||
            Config_ReadNatural("SenderMaximumRetryInterval", RETRY_DEFAULTMAXIMUM, &high) < 0) {
            result = -1;
        } else {
            bounds.pollInterval = poll;
            bounds.minimum = low;
            // The attributes' lifetime, maximum + 500 s, must stay an int.
            bounds.maximum = high < INT_MAX - RETRY_LIFETIMEEXTRA ? high : INT_MAX - RETRY_LIFETIMEEXTRA;
            // Keeps the two clamps from contradicting each other: a minimum of 600 with a maximum
            // of 300 gives 600 for both.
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

// Rotates an 8-bit value left by one and XORs in the next byte, with ASCII capitals lowered so
// that case doesn't matter. "Ab" gives 61 hex, which rotates to C2, and XOR 62 makes A0, slot 160.
// Names can share a slot; a success for one then merely makes the other's target due early.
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

// ---------------------------------------------------------------------------
// Due test and the iteration over a target's servers.

struct RetryCursor {
    char directory[STORE_PATHSIZE]; // the target's directory
    ServerList* servers;
    ServerList* current;   // null before the first server
    std::vector<int> kept; // each server's activity counter as examined
    size_t index;          // of current in kept
    // Lowest time found so far at which a server can be tried again; it starts at now + maximum,
    // which caps the target's wait.
    time_t earliest;
};

namespace {

int lifetime(int maximum)
{
    return maximum + RETRY_LIFETIMEEXTRA;
}

// Removes the target's map and earliest time: the target is due at once.
int clearTargetWait(const char* directory)
{
    int a = VolAttr_Write(directory, RETRY_ACTIVITYMAP, 0, 0, nullptr);
    int b = VolAttr_Write(directory, RETRY_EARLIESTTIME, 0, 0, nullptr);
    return a < 0 || b < 0 ? -1 : 0;
}

// Parses the blank-separated "slot=counter" pairs (hexadecimal).  1 all
// pairs match the current counters, 0 one differs, -1 the map is corrupt.
int compareActivityMap(const char* text)
{
    // For "A0=0003 1F=0000" slot 160 must still stand at 3 and slot 31 at 0. The first difference
    // ends the parse, so damage behind it goes unnoticed; the target is due either way.
    const char* p = text;
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            return 1;
        char* end = nullptr;
        errno = 0;
        unsigned long slot = std::strtoul(p, &end, 16);
        // strtoul accepts a sign and would wrap a negative number, so the first character is
        // checked for one.
        if (end == p || *end != '=' || errno != 0 || *p == '-' || *p == '+' || slot >= RETRY_SLOTS)
            return -1;
        p = end + 1;
        errno = 0;
        unsigned long counter = std::strtoul(p, &end, 16);
        if (end == p || (*end != ' ' && *end != '\0') || errno != 0 || *p == '-' || *p == '+' || counter > 0xFFFF)
            return -1;
        p = end;
        if (static_cast<int>(counter) != Retry_ActivityCounter(static_cast<int>(slot)))
            return 0;
    }
}

void freeCursor(RetryCursor** cursor)
{
    if (*cursor == nullptr)
        return;
    Dns_FreeServerList(&(*cursor)->servers);
    delete *cursor;
    *cursor = nullptr;
}

int startCursor(const char* target, int maximum, RetryCursor** cursor)
{
    // The parentheses zero the pointers and the index, which the first step of Retry_NextServer
    // relies on.
    auto* c = new RetryCursor();
    c->earliest = VolAttr_WallTime() + maximum;
    if (Target_NameDirectory(target, 1, c->directory) < 0) {
        delete c;
        return -1;
    }
    int found = Route_FindServers(target, &c->servers);
    if (found <= 0) {
        freeCursor(&c);
        return found == 0 ? -2 : -1;
    }
    if (c->servers == nullptr) {
        // This host serves the target itself.
        auto* self = static_cast<ServerList*>(Vm_Alloc(sizeof(ServerList)));
        self->hostName = Str_Alloc(Sock_HostName());
        c->servers = self;
    }
    *cursor = c;
    return 1;
}

// The server's retry time (now when none is kept) and interval (the
// minimum when none is kept); read failures are logged.
void readServerState(const char* server, time_t now, int minimum, time_t* retryTime, long* interval)
{
    *retryTime = now;
    *interval = minimum;
    char path[STORE_PATHSIZE];
    int exists = Target_NameDirectory(server, 0, path);
    if (exists < 0) {
        Log_PostError();
        return;
    }
    if (exists == 0)
        return;
    char text[VOLATTR_BUFSIZE];
    int r = VolAttr_Read(path, RETRY_TIME, 1, text);
    if (r < 0)
        Log_PostError();
    else if (r == 1)
        *retryTime = TimeCnv_TimeTFromRfc821Time(text);
    r = VolAttr_Read(path, RETRY_INTERVAL, 1, text);
    if (r < 0)
        Log_PostError();
    else if (r == 1)
        *interval = TimeCnv_IntervalFromString(text);
}

// Writes the map and the earliest time when the servers are used up.
int finishIteration(RetryCursor* c, int maximum)
{
    int life = lifetime(maximum);
    // The old map goes first, or a target that now has fewer servers would keep pairs from the
    // longer list.
    int result = VolAttr_Write(c->directory, RETRY_ACTIVITYMAP, 0, 0, nullptr);
    int n = 1;
    size_t i = 0;
    for (ServerList* s = c->servers; s != nullptr && result == 0; s = s->next, i++, n++) {
        char pair[16];
        // The counter as examined is written, not the present one, so a success during the
        // iteration shows as a difference and makes the target due. The longest pair, "FF=FFFF",
        // fits with room to spare.
        std::snprintf(pair, sizeof pair, "%01X=%04X", Retry_ActivitySlot(s->hostName),
                      i < c->kept.size() ? c->kept[i] : Retry_ActivityCounter(Retry_ActivitySlot(s->hostName)));
        result = VolAttr_Write(c->directory, RETRY_ACTIVITYMAP, n, life, pair);
    }
    char date[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(c->earliest, date);
    if (result == 0)
        result = VolAttr_Write(c->directory, RETRY_EARLIESTTIME, 1, life, date);
    return result;
}

} // namespace

int Retry_IsDue(const char* directory)
{
    char text[VOLATTR_BUFSIZE];
    // Zero lies in the past, so a missing or unreadable time makes the target due.
    time_t earliest = 0;
    int r = VolAttr_Read(directory, RETRY_EARLIESTTIME, 1, text);
    if (r < 0)
        Log_PostError();
    else if (r == 1)
        earliest = TimeCnv_TimeTFromRfc821Time(text);
    if (earliest <= VolAttr_WallTime())
        return clearTargetWait(directory) < 0 ? -1 : 1;
    r = VolAttr_Read(directory, RETRY_ACTIVITYMAP, 0, text);
    if (r < 0)
        return -1;
    int same = compareActivityMap(text);
    if (same < 0)
        return clearTargetWait(directory) < 0 ? -1 : 1;
    // An empty map (or none) matches nothing: due.
    return same == 1 && r == 1 && text[strspn(text, " ")] != '\0' ? 0 : 1;
}

int Retry_NextServer(const char* target, char* server, RetryCursor** cursor)
{
    int minimum, maximum;
    if (Retry_ReadBounds(&minimum, &maximum) < 0)
        Log_PostError(); // the bounds held are used
    if (server == nullptr) {
        RetryCursor* c = *cursor;
        int result = 0;
        // A moved counter means a success in the current server's slot since it was examined. This
        // path writes no map, so a wait left from an earlier round has to be removed here.
        if (c != nullptr && c->current != nullptr && c->index < c->kept.size() &&
            Retry_ActivityCounter(Retry_ActivitySlot(c->current->hostName)) != c->kept[c->index])
            result = clearTargetWait(c->directory);
        freeCursor(cursor);
        return result;
    }
    server[0] = '\0';
    if (*cursor == nullptr) {
        int r = startCursor(target, maximum, cursor);
        if (r < 1)
            return r;
    }
    RetryCursor* c = *cursor;
    time_t now = VolAttr_WallTime();
    for (;;) {
        if (c->current == nullptr) {
            c->current = c->servers;
            c->index = 0;
        } else {
            c->current = c->current->next;
            c->index++;
        }
        if (c->current == nullptr)
            break;
        const char* name = c->current->hostName;
        // Waiting servers get an entry too, which keeps index and the order of the map in line
        // with the list.
        c->kept.push_back(Retry_ActivityCounter(Retry_ActivitySlot(name)));
        time_t retryTime;
        long interval;
        readServerState(name, now, minimum, &retryTime, &interval);
        if (retryTime <= now) {
            if (interval < minimum)
                interval = minimum;
            if (interval > maximum)
                interval = maximum;
            // Allows for the offered server failing. The interval is the one last applied, not yet
            // doubled, so this is no later than the retry time recordFailure would set under the
            // same bounds.
            if (now + interval < c->earliest)
                c->earliest = now + interval;
            Str_Copy(server, SOCK_NAMESIZE, name);
            return 1;
        }
        // A waiting server is passed over, but the target must wake for it: with 300 and 90
        // seconds left on two servers and a maximum of 1000, earliest ends at now + 90.
        if (retryTime < c->earliest)
            c->earliest = retryTime;
    }
    int result = finishIteration(c, maximum);
    freeCursor(cursor);
    return result < 0 ? -1 : 0;
}
