/*
 * Keeps a lease as a date stamp in a volatile attribute that expires by itself. Checkin_Begin
 * writes the first stamp, Checkin_Refresh renews it and Checkin_End deletes it, while
 * Checkin_IsAlive needs no lease and reads the stamp alone. Holder and asker must therefore pass
 * the same directory and slot.
 */
#include "Checkin.h"

#include "Str.h"
#include "TimeCnv.h"
#include "Vm.h"
#include "VolAttr.h"

#include <cstdio>

namespace {

// Enough for any int slot: 10 + 11 + 7 characters and the terminator make 29.
enum { NAME_SIZE = 32 };

void leaseName(int slot, char* output)
{
    if (slot != 0)
        std::snprintf(output, NAME_SIZE, "LastServer%dCheckin", slot);
    else
        std::snprintf(output, NAME_SIZE, "LastServerCheckin");
}

} // namespace

int Checkin_Stamp(const char* directory, int slot)
{
    char name[NAME_SIZE];
    char date[TIMECNV_BUFSIZE];
    leaseName(slot, name);
    TimeCnv_TimeTToRfc821Time(VolAttr_WallTime(), date);
    return VolAttr_Write(directory, name, 0, CHECKIN_LIFETIME, date) < 0 ? -1 : 0;
}

int Checkin_Begin(const char* directory, int period, int slot, CheckinLease** lease)
{
    auto* made = static_cast<CheckinLease*>(Vm_Alloc(sizeof(CheckinLease)));
    made->directory = Str_Alloc(directory);
    made->slot = slot;
    made->period = period;
    made->lastRenewal = VolAttr_Now();
    if (Checkin_Stamp(directory, slot) < 0) {
        Str_Free(&made->directory);
        Vm_Free(&made);
        *lease = nullptr;
        return -1;
    }
    *lease = made;
    return 0;
}

int Checkin_Refresh(CheckinLease* lease)
{
    time_t now = VolAttr_Now();
    // Taken before lastRenewal moves, so the answer below judges the gap that just ended. With a
    // period of 60, 16 seconds renew, 120 still count as held and 121 as lost.
    time_t elapsed = now - lease->lastRenewal;
    if (elapsed > lease->period / 4) {
        lease->lastRenewal = now;
        if (Checkin_Stamp(lease->directory, lease->slot) < 0)
            return -1;
    }
    return elapsed <= 2 * static_cast<time_t>(lease->period) ? 1 : 0;
}

int Checkin_End(CheckinLease** lease)
{
    CheckinLease* held = *lease;
    if (held == nullptr)
        return 0;
    char name[NAME_SIZE];
    leaseName(held->slot, name);
    // A null value deletes the attribute. The lease is freed even when this fails.
    int result = VolAttr_Write(held->directory, name, 0, 0, nullptr) < 0 ? -1 : 0;
    Str_Free(&held->directory);
    Vm_Free(&held);
    *lease = nullptr;
    return result;
}

int Checkin_IsAlive(const char* directory, int period, int slot)
{
    char name[NAME_SIZE];
    char value[VOLATTR_BUFSIZE];
    leaseName(slot, name);
    int found = VolAttr_Read(directory, name, 1, value);
    if (found <= 0)
        return found;
    time_t stamped = TimeCnv_TimeTFromRfc821Time(value);
    return VolAttr_WallTime() - stamped <= 2 * static_cast<time_t>(period) ? 1 : 0;
}
