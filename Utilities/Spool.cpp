#include "Spool.h"

#include "Log.h"
#include "Store.h"

#include <algorithm>
#include <cstring>

namespace {

const char* const kMessageExtension = ".821";
enum { TIME_BITS = STORE_NAME_TIMEBITS, COUNTER_BITS = STORE_NAME_COUNTERBITS };

struct ArrivalKey {
    long long time;
    int stored;              // 0 another form, 1 a store name
    unsigned counter;        // store names
    const std::string* name; // other names
};

ArrivalKey keyOf(const SpoolEntry& e, time_t now)
{
    unsigned long long bits = 0;
    if (!Spool_IsStoreName(e.name.c_str()) || Store_ReadName(e.name.c_str(), &bits) != 1)
        return {static_cast<long long>(e.time), 0, 0, &e.name};
    const long long mask = (1LL << TIME_BITS) - 1;
    long long low = static_cast<long long>(bits >> COUNTER_BITS);
    // The whole time is the latest one with those low bits, up to a day
    // ahead of this clock.
    long long ahead = static_cast<long long>(now) + 86400;
    long long time = ahead - ((ahead - low) & mask);
    return {time, 1, static_cast<unsigned>(bits & ((1U << COUNTER_BITS) - 1)), &e.name};
}

bool before(const ArrivalKey& a, const ArrivalKey& b)
{
    if (a.time != b.time)
        return a.time < b.time;
    if (a.stored != b.stored)
        return a.stored < b.stored;
    if (a.stored)
        return a.counter != b.counter ? a.counter < b.counter : *a.name < *b.name;
    return *a.name < *b.name;
}

} // namespace

int Spool_IsStoreName(const char* name)
{
    unsigned long long bits = 0;
    if (Store_ReadName(name, &bits) != 1)
        return 0;
    return name[8] == '\0' || name[8] == '.' ? 1 : 0;
}

void Spool_SortArrivals(std::vector<SpoolEntry>* entries)
{
    time_t now = time(nullptr);
    std::vector<std::pair<ArrivalKey, size_t>> keys;
    keys.reserve(entries->size());
    for (size_t i = 0; i < entries->size(); i++)
        keys.emplace_back(keyOf((*entries)[i], now), i);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return before(a.first, b.first); });
    std::vector<SpoolEntry> sorted;
    sorted.reserve(entries->size());
    for (const auto& k : keys)
        sorted.push_back(std::move((*entries)[k.second]));
    entries->swap(sorted);
}

int Spool_List(const char* directory, char* name, ScanCursor** cursor)
{
    return Store_ScanFiles(directory, STORE_SCAN_PREFIX | STORE_SCAN_ORDERED, kMessageExtension, name, nullptr, cursor);
}

int Spool_Holds(const char* directory)
{
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int r = Store_ScanFiles(directory, STORE_SCAN_PREFIX, kMessageExtension, name, nullptr, &cursor);
    Spool_End(&cursor);
    return r;
}

int Spool_Open(const char* directory, const char* name, BufIo** file)
{
    *file = nullptr;
    int opened = Store_OpenFile(directory, name, file);
    if (opened < 0) {
        Log_PostError();
        return 0;
    }
    return opened;
}

int Spool_Next(const char* directory, char* name, BufIo** file, ScanCursor** cursor)
{
    *file = nullptr;
    int listed;
    while ((listed = Spool_List(directory, name, cursor)) == 1)
        if (Spool_Open(directory, name, file) == 1)
            return 1;
    return listed;
}

void Spool_End(ScanCursor** cursor)
{
    Store_ScanFiles(nullptr, 0, nullptr, nullptr, nullptr, cursor);
}
