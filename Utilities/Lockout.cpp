/*
 * Counts failed attempts under a store key made from an address, a mailbox or both, and writes a
 * lock time there once the count reaches a limit. Recording, testing and clearing derive their
 * keys through the same helpers, so they meet at the same entries, and the caller's prefix keeps
 * separate sets of attributes under one key. One mutex covers the store work of all three, while a
 * salt drawn once per process turns passwords into digests that can be compared without storing
 * the password.
 */
#include "Lockout.h"

#include "Clock.h"
#include "ErrMsg.h"
#include "Mailbox.h"
#include "Secret.h"
#include "Store.h"
#include "Str.h"
#include "Target.h"
#include "TestHook.h"
#include "TimeCnv.h"
#include "VolAttr.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/random.h>

namespace {

std::mutex recordLock; // one record's read-count-write at a time
TestHook<LockoutClockFn> clockHook{Clock_Wall};

enum { SALT_SIZE = 16 };
// Digests compare equal only within one process, since each process draws its own salt.
std::once_flag saltOnce;
unsigned char salt[SALT_SIZE];
bool saltRead = false;

time_t now()
{
    return clockHook();
}

void readSalt()
{
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop goes on from where the last call
    // stopped; saltRead is set only once all 16 are there.
    while (got < SALT_SIZE) {
        ssize_t n = getrandom(salt + got, SALT_SIZE - got, 0);
        if (n <= 0)
            return;
        got += static_cast<size_t>(n);
    }
    saltRead = true;
}

// The salted digest of a password, or -1 posted when the system's random
// source gave no salt.
int passwordDigest(const char* password, char* output)
{
    // Threads that arrive together wait here until the first has finished, so none digests with a
    // half-filled salt.
    std::call_once(saltOnce, readSalt);
    if (!saltRead) {
        SysErr("getrandom", "Can't read random data");
        return -1;
    }
    Secret_Digest(salt, SALT_SIZE, password, output);
    return 0;
}

// The two paths differ only when address and mailbox are both given: attempts are then counted for
// the pair, and the lock is also entered under the mailbox alone.
struct Keys {
    char count[STORE_PATHSIZE]; // where the counters live
    char lock[STORE_PATHSIZE];  // the second place of the lock entry
};

int addressKey(const char* address, char* output)
{
    char bracketed[LOCKOUT_ADDRESSSIZE];
    Address_Bracket(address, bracketed);
    return Target_NamePath(bracketed, output) < 0 ? -1 : 0;
}

int pairKey(const char* address, const char* mailbox, char* output)
{
    if (addressKey(address, output) < 0)
        return -1;
    // A separate buffer is needed because output, holding the address's path, is still an input of
    // the call that extends it.
    char level[STORE_PATHSIZE];
    Store_NameDirectory(output, mailbox, level);
    Str_Copy(output, STORE_PATHSIZE, level);
    return 0;
}

int mailboxKey(const char* mailbox, char* output)
{
    return Mailbox_NameDirectory(mailbox, 0, output) < 0 ? -1 : 0;
}

bool given(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

// 1 keys chosen, 0 neither an address nor a mailbox, -1 posted.
int chooseKeys(const char* address, const char* mailbox, Keys* keys)
{
    if (given(address) && given(mailbox)) {
        if (pairKey(address, mailbox, keys->count) < 0 || mailboxKey(mailbox, keys->lock) < 0)
            return -1;
    } else if (given(address)) {
        if (addressKey(address, keys->count) < 0)
            return -1;
        Str_Copy(keys->lock, STORE_PATHSIZE, keys->count);
    } else if (given(mailbox)) {
        if (mailboxKey(mailbox, keys->count) < 0)
            return -1;
        Str_Copy(keys->lock, STORE_PATHSIZE, keys->count);
    } else {
        return 0;
    }
    return 1;
}

std::string attribute(const char* prefix, const char* name)
{
    return std::string(prefix) + name;
}

// The time held by a date attribute: 1 with *time set, 0 absent, -1 posted.
int readTime(const char* key, const std::string& name, time_t* time)
{
    char value[VOLATTR_BUFSIZE];
    *time = 0;
    int r = VolAttr_Read(key, name.c_str(), 1, value);
    if (r == 1)
        *time = TimeCnv_TimeTFromRfc821Time(value);
    return r;
}

int writeTime(const char* key, const std::string& name, int lifetime, time_t time)
{
    char value[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(time, value);
    return VolAttr_Write(key, name.c_str(), 0, lifetime, value);
}

// Tests one lock entry: 1 it holds a future time, 0 absent or expired (an
// expired one is deleted), -1 posted.
int lockHolds(const char* key, const std::string& name)
{
    time_t until = 0;
    int r = readTime(key, name, &until);
    if (r <= 0)
        return r;
    // The end time itself still counts as locked: with until 1000, the lock holds at 1000 and is
    // gone at 1001.
    if (until >= now())
        return 1;
    return VolAttr_Write(key, name.c_str(), 0, 0, nullptr) < 0 ? -1 : 0;
}

const char* const counterNames[] = {"NumberOfAttacks", "LatestAttack", "AttackParameterHash"};

} // namespace

void Address_Bracket(const char* address, char* output)
{
    if (address[0] == '[') {
        Str_Copy(output, LOCKOUT_ADDRESSSIZE, address);
        return;
    }
    // The 3 leaves room for the two brackets and the terminating null, so a long address loses its
    // tail but keeps the closing bracket.
    std::snprintf(output, LOCKOUT_ADDRESSSIZE, "[%.*s]", LOCKOUT_ADDRESSSIZE - 3, address);
}

void Lockout_SetClock(LockoutClockFn nowFn)
{
    clockHook.set(nowFn);
}

// Returns 1 when this attempt set a lock, 0 when it did not or there is nothing to key on, and -1
// after a failure. A failed step doesn't end the work: the later reads and writes are still tried.
int Lockout_RecordAttack(const char* prefix, const char* address, const char* mailbox, const char* password, int window,
                         int limit, int lock)
{
    Keys keys;
    int chosen = chooseKeys(address, mailbox, &keys);
    if (chosen <= 0)
        return chosen;
    int result = 0;
    std::string hashName = attribute(prefix, "AttackParameterHash");
    std::string countName = attribute(prefix, "NumberOfAttacks");
    std::string latestName = attribute(prefix, "LatestAttack");

    // Held to the end, since two threads reading the same count would both write the same
    // successor and lose an attempt.
    std::lock_guard<std::mutex> guard(recordLock);
    char digest[SECRET_DIGESTSIZE] = "";
    if (password != nullptr) {
        if (passwordDigest(password, digest) < 0) {
            result = -1;
        } else {
            char stored[VOLATTR_BUFSIZE];
            int r = VolAttr_Read(keys.count, hashName.c_str(), 1, stored);
            if (r < 0)
                result = -1;
            else if (r == 1 && Secret_Equal(stored, digest, 0))
                return result; // the same wrong password again
        }
    }

    char value[VOLATTR_BUFSIZE];
    int count = 0;
    int r = VolAttr_Read(keys.count, countName.c_str(), 1, value);
    if (r < 0)
        result = -1;
    else if (r == 1 && std::sscanf(value, "%d", &count) != 1)
        count = 0;
    time_t latest = 0;
    if (readTime(keys.count, latestName, &latest) < 0)
        result = -1;
    time_t t = now();
    // An absent time reads as 0 and so restarts the count too. With window 600 and the latest
    // attempt at 1000, one at 1600 still adds to the count, one at 1601 starts again from 0.
    if (latest + window < t)
        count = 0;

    // The digest is empty when no password was given or digesting failed; the stored one then
    // stays.
    if (digest[0] != '\0' && VolAttr_Write(keys.count, hashName.c_str(), 0, window, digest) < 0)
        result = -1;
    std::snprintf(value, sizeof value, "%d", count + 1);
    if (VolAttr_Write(keys.count, countName.c_str(), 0, window, value) < 0)
        result = -1;
    if (writeTime(keys.count, latestName, window, t) < 0)
        result = -1;
    // With limit 3, a stored count of 2 becomes 3 and locks. The count isn't reset, so a further
    // counted attempt within the window moves the lock's end forward.
    if (count + 1 < limit)
        return result;

    // The lock entry lives at least as long as the lock itself.
    std::string untilName = attribute(prefix, "LockedOutUntil");
    int lifetime = lock > window ? lock : window;
    int locked = result == 0 ? 1 : result;
    if (writeTime(keys.count, untilName, lifetime, t + lock) < 0)
        locked = -1;
    // With a single key both paths are equal and the entry is already written.
    if (std::strcmp(keys.lock, keys.count) != 0 && writeTime(keys.lock, untilName, lifetime, t + lock) < 0)
        locked = -1;
    return locked;
}

// With both given, the mailbox's entry and the pair's must both hold: a mailbox locked through one
// address stays open to another that has no lock of its own. The mailbox alone is judged by its
// own entry, which a pair's lock sets as well.
int Lockout_IsLockedOut(const char* prefix, const char* address, const char* mailbox)
{
    if (!given(address) && !given(mailbox))
        return 0;
    std::string untilName = attribute(prefix, "LockedOutUntil");
    char key[STORE_PATHSIZE];
    // Needed although this only asks: lockHolds deletes an expired entry and must not hit one that
    // is just being renewed.
    std::lock_guard<std::mutex> guard(recordLock);
    if (given(mailbox)) {
        if (mailboxKey(mailbox, key) < 0)
            return -1;
        int r = lockHolds(key, untilName);
        if (r <= 0)
            return r;
    }
    if (given(address)) {
        int r = given(mailbox) ? pairKey(address, mailbox, key) : addressKey(address, key);
        if (r < 0)
            return -1;
        r = lockHolds(key, untilName);
        if (r <= 0)
            return r;
    }
    return 1;
}

int Lockout_Clear(const char* prefix, const char* address, const char* mailbox)
{
    Keys keys;
    int chosen = chooseKeys(address, mailbox, &keys);
    if (chosen <= 0)
        return chosen;
    bool both = given(address) && given(mailbox);
    int result = 0;
    std::lock_guard<std::mutex> guard(recordLock);
    for (const char* name : counterNames)
        if (VolAttr_Write(keys.count, attribute(prefix, name).c_str(), 0, 0, nullptr) < 0)
            result = -1;
    // For a pair only the counters go, and its lock times run out by themselves; a single key
    // loses its lock at once.
    if (!both && VolAttr_Write(keys.count, attribute(prefix, "LockedOutUntil").c_str(), 0, 0, nullptr) < 0)
        result = -1;
    return result;
}
