// The "SMTP Sender" module: its scans of "Domains", the targets due,
// and a transmitter started for each (at most SENDER_TRANSMITTERS at once).
#include "Sender.h"

#include "Clock.h"
#include "Config.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Settings.h"
#include "Spool.h"
#include "Store.h"
#include "Str.h"
#include "Target.h"
#include "TestHook.h"
#include "Thread.h"
#include "Vm.h"
#include "Wake.h"

#include <atomic>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void defaultSleep(int seconds)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
    sleep(static_cast<unsigned>(seconds));
}

// The thread gets its own copy of the name, since the caller's string may be gone by the time it
// runs. The copy is the thread's once it has started, and is freed here only when it could not be.
int defaultStart(const char* target)
{
    char* copy = Str_Alloc(target);
    if (Thread_Detach(Sender_TransmitterThread, copy) < 0) {
        Str_Free(&copy);
        return -1;
    }
    return 1;
}

// The sleep and the start of a transmitter go through these hooks, so a test can replace them with
// Sender_SetSleep and Sender_SetStarter.
TestHook<SenderSleepFn> sleeper{defaultSleep};
TestHook<SenderStartFn> starter{defaultStart};

void pause(int seconds)
{
    sleeper(seconds);
}

int workPollInterval()
{
    int seconds = SETTINGS_WORKPOLLINTERVAL;
    if (Config_ReadInterval("WorkPollInterval", SETTINGS_WORKPOLLINTERVAL, &seconds) < 0) {
        Log_PostError();
        seconds = SETTINGS_WORKPOLLINTERVAL;
    }
    return seconds;
}

// 1 when the directory holds a file with the extension ".821" (a scan
// failure is logged and counts as holding one), else 0.
int holdsMessages(const char* directory)
{
    int r = Spool_Holds(directory);
    if (r < 0) {
        Log_PostError();
        return 1;
    }
    return r;
}

// Ends the stamp of a transmitter that never ran, so that its target is not
// skipped for the lifetime of a dead lease.
void endStamp(const char* directory)
{
    CheckinLease* lease = nullptr;
    if (Checkin_Begin(directory, SENDER_LEASEPERIOD, 0, &lease) < 0 || Checkin_End(&lease) < 0)
        Log_PostError();
}

// A target directory that is due and holds work gets a transmitter.  1
// started, 0 not, -1 posted.
int startTarget(const char* name, const char* directory, int limit, SenderRunning** running)
{
    // Anything but a clear 0 keeps a second transmitter away from the directory: 1 means one is at
    // work, and a failure to find out is treated the same way.
    int alive = Checkin_IsAlive(directory, SENDER_LEASEPERIOD, 0);
    if (alive < 0)
        Log_PostError();
    if (alive != 0)
        return 0;
    int due = Retry_IsDue(directory);
    if (due < 0)
        Log_PostError(); // the defaults: due
    // The directory is searched for messages only when the target is due, which spares a scan of
    // those still waiting for a retry.
    if (due == 0 || !holdsMessages(directory))
        return 0;
    // Blocks the whole scan until a running transmitter's lease is over. The list is pruned on
    // each turn, which is how a finished one gives up its place.
    while (Sender_PruneRunning(running) >= limit)
        pause(workPollInterval());
    // The stamp goes in before the thread starts, so the directory already counts as alive when
    // the next scan or Sender_PruneRunning looks at it. If the start then fails, endStamp takes it
    // back.
    if (Checkin_Stamp(directory, 0) < 0)
        return -1;
    if (starter(name) < 0) {
        endStamp(directory);
        return -1;
    }
    auto* entry = static_cast<SenderRunning*>(Vm_Alloc(sizeof(SenderRunning)));
    entry->directory = Str_Alloc(directory);
    entry->next = *running;
    *running = entry;
    return 1;
}

} // namespace

void Sender_SetSleep(SenderSleepFn sleep)
{
    sleeper.set(sleep);
}

void Sender_SetStarter(SenderStartFn start)
{
    starter.set(start);
}

// ---------------------------------------------------------------------------
// Module and scan.

void Sender_Main()
{
    char domains[STORE_PATHSIZE];
    Target_NameDirectory("", 1, domains); // ends the process when it fails
    // With no stop flag this call does not return.
    Sender_Watch(domains, nullptr, nullptr);
}

void Sender_Watch(const char* domains, const std::atomic<bool>* stop, std::atomic<int>* scans)
{
    WakeSignal* arrivals = Wake_Signal(domains, 1);
    // Taken before the first scan, so that files arriving while it runs are still new to the wait
    // below.
    unsigned long long seen = Wake_Count(arrivals);
    SenderRunning* running = nullptr;
    while (stop == nullptr || !stop->load()) {
        int minimum, maximum;
        if (Retry_ReadBounds(&minimum, &maximum) < 0)
            Log_PostError();
        std::vector<std::string> places;
        Wake_TakePlaces(arrivals, &places); // the whole scan looks there too
        int started = Sender_ScanDomains(domains, &running);
        if (scans != nullptr)
            ++*scans;
        // Until the next whole scan, files published meanwhile are looked
        // at where they are.
        double next = Clock_Monotonic() + (started > 0 ? SENDER_BUSYPAUSE : workPollInterval());
        for (;;) {
            double left = next - Clock_Monotonic();
            // The wait takes whole seconds, so the rest is rounded up: 2.2 becomes 3, and 2.0
            // stays 2.
            if (left <= 0 || Wake_Wait(arrivals, &seen, static_cast<int>(left + 0.999)) == 0 ||
                (stop != nullptr && stop->load()))
                break;
            if (Wake_TakePlaces(arrivals, &places) == 0)
                break; // too many, or no place given
            for (const std::string& place : places)
                Sender_StartArrived(domains, place.c_str(), &running);
        }
    }
    Sender_FreeRunning(&running);
}

// Turns a path back into a domain name, the reverse of what Sender_ScanTargets does on its way
// down: org/example/mail below domains gives "mail.example.org". An empty string means the path is
// no target.
std::string Sender_TargetOfDirectory(const char* domains, const char* directory)
{
    size_t n = std::strlen(domains);
    // The slash check keeps out a sibling that merely shares the prefix, such as "domains2" beside
    // "domains".
    if (std::strncmp(directory, domains, n) != 0 || directory[n] != '/')
        return "";
    std::vector<std::string> parts;
    for (const char* p = directory + n; *p == '/';) {
        const char* end = std::strchr(p + 1, '/');
        std::string part = end != nullptr ? std::string(p + 1, end) : std::string(p + 1);
        // Names starting with '@' are skipped by the scans too. An empty part comes from a doubled
        // or trailing slash, and refusing '.' also rules out "..".
        if (part.empty() || part[0] == '@' || part[0] == '.')
            return "";
        parts.push_back(part);
        if (end == nullptr)
            break;
        p = end;
    }
    if (parts.empty())
        return "";
    bool literal = parts[0][0] == '[';
    std::string name;
    for (size_t i = 0; i < parts.size(); i++) {
        // Address literals are stored in reading order, domain names with the last label
        // outermost, so only the latter are turned round.
        const std::string& part = literal ? parts[i] : parts[parts.size() - 1 - i];
        name += (i == 0 ? "" : ".") + part;
    }
    return name;
}

// Logs a failure itself, so Sender_Watch can ignore the result and go on with the next place.
int Sender_StartArrived(const char* domains, const char* directory, SenderRunning** running)
{
    std::string name = Sender_TargetOfDirectory(domains, directory);
    if (name.empty())
        return 0;
    int r = startTarget(name.c_str(), directory, SENDER_TRANSMITTERS, running);
    if (r < 0)
        Log_PostError();
    return r;
}

int Sender_ScanDomains(const char* domains, SenderRunning** running)
{
    int started = 0;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int s;
    while ((s = Store_ScanDirectories(domains, STORE_SCAN_SUFFIX, nullptr, name, &cursor)) == 1) {
        if (name[0] == '@')
            continue;
        std::string path = std::string(domains) + "/" + name;
        // Whether the tree holds literals is decided once, by the '[' of its top name, and passed
        // down to all levels.
        int r = Sender_ScanTargets(name, path.c_str(), name[0] == '[', SENDER_TRANSMITTERS, running);
        if (r < 0)
            Log_PostError();
        else if (r > 0)
            started = 1;
    }
    if (s < 0)
        Log_PostError();
    return started;
}

// Works from the bottom up: the subdirectories come first, then the directory itself. A failure
// below is logged and the scan goes on, but when the directory cannot be listed to its end, it
// gets no transmitter of its own and the result is -1.
int Sender_ScanTargets(const char* name, const char* directory, int literal, int limit, SenderRunning** running)
{
    int started = 0;
    ScanCursor* cursor = nullptr;
    char sub[STORE_NAMESIZE];
    int s;
    while ((s = Store_ScanDirectories(directory, STORE_SCAN_SUFFIX, nullptr, sub, &cursor)) == 1) {
        if (sub[0] == '@')
            continue;
        // Below "example.org" the directory "mail" becomes "mail.example.org"; in a literal the
        // new part is added at the end instead.
        std::string child = literal ? std::string(name) + "." + sub : std::string(sub) + "." + name;
        std::string path = std::string(directory) + "/" + sub;
        int r = Sender_ScanTargets(child.c_str(), path.c_str(), literal, limit, running);
        if (r < 0)
            Log_PostError();
        else if (r > 0)
            started = 1;
    }
    if (s < 0)
        return -1;
    int r = startTarget(name, directory, limit, running);
    return r < 0 ? -1 : (r > 0 ? 1 : started);
}

// Walks by the address of each link, so an entry can be taken out without remembering the one
// before it, the first included. Returns how many are left.
int Sender_PruneRunning(SenderRunning** running)
{
    int count = 0;
    for (SenderRunning** p = running; *p != nullptr;) {
        int alive = Checkin_IsAlive((*p)->directory, SENDER_LEASEPERIOD, 0);
        if (alive < 0)
            Log_PostError();
        if (alive == 1) {
            count++;
            p = &(*p)->next;
            continue;
        }
        SenderRunning* gone = *p;
        *p = gone->next;
        Str_Free(&gone->directory);
        Vm_Free(&gone);
    }
    return count;
}

// Frees only the record of what was started; the transmitters themselves are not stopped.
void Sender_FreeRunning(SenderRunning** running)
{
    while (*running != nullptr) {
        SenderRunning* gone = *running;
        *running = gone->next;
        Str_Free(&gone->directory);
        Vm_Free(&gone);
    }
}
