/*
 * Wraps the Cv calls so that a failing lock operation ends the process, except in Lock_TimedWait,
 * which posts a message and returns -1. A per-thread count rises with each lock taken and falls
 * with each unlock, and is tested when the thread or a session ends. ImapLock adds a flag that
 * tells its destructor whether there is a lock to delete.
 */
#include "Lock.h"

#include "ErrMsg.h"

#include <unistd.h>

namespace {

[[noreturn]] void fatal(const char* line)
{
    size_t n = 0;
    while (line[n] != '\0')
        n++;
    (void)!write(2, line, n);
    _exit(1);
}

// Counts the locks this thread holds, and ends the process when the thread
// ends with any still held.
struct HeldLocks {
    int count = 0;
    ~HeldLocks()
    {
        if (count > 0)
            fatal("Thread ended holding a lock\n");
    }
};

thread_local HeldLocks held;

int taken(int result)
{
    // A wait that ran out gives 0 and must not count, or the thread would seem to hold a lock at
    // its end.
    if (result == 1)
        held.count++;
    return result;
}

} // namespace

void Lock_Create(Cv** lock)
{
    if (Cv_Create(lock) != 0)
        fatal("Can't create lock\n");
}

void Lock_Delete(Cv** lock)
{
    if (Cv_Delete(lock) != 0)
        fatal("Can't delete lock\n");
}

void Lock_Lock(Cv** lock)
{
    if (Cv_Lock(lock) != 0)
        fatal("Can't lock lock\n");
    held.count++;
}

void Lock_Unlock(Cv** lock)
{
    if (Cv_Unlock(lock) != 0)
        fatal("Can't unlock lock\n");
    held.count--;
}

int Lock_TimedLock(Cv** lock, int seconds)
{
    // Cv_TimedLock counts in milliseconds, so 3 becomes 3000; a value below 1 would wait without
    // limit, hence the floor of 1 ms.
    int r = Cv_TimedLock(lock, seconds < 1 ? 1 : seconds * 1000);
    if (r < 0)
        fatal("Can't get timed lock (1)\n");
    return taken(r);
}

int Lock_TryLock(Cv** lock)
{
    int r = Cv_TimedLock(lock, 1);
    if (r < 0)
        fatal("Can't get timed lock (2)\n");
    return taken(r);
}

int Lock_TimedWait(Cv** lock, int milliseconds)
{
    int r = Cv_TimedLock(lock, milliseconds);
    if (r < 0) {
        ErrMsg_PostMessage("Can't do timed wait");
        return -1;
    }
    return taken(r);
}

int Lock_HeldByThread()
{
    return held.count;
}

void Lock_EndSession()
{
    if (held.count > 0)
        fatal("Thread ended holding a lock\n");
}

ImapLock::~ImapLock()
{
    if (initialised)
        Lock_Delete(&lock);
}

void ImapLock_Init(ImapLock* lock)
{
    lock->initialised = 0;
    Lock_Create(&lock->lock);
    lock->initialised = 1;
}

int ImapLock_Lock(ImapLock* lock)
{
    Lock_Lock(&lock->lock);
    return 1;
}

int ImapLock_Unlock(ImapLock* lock)
{
    Lock_Unlock(&lock->lock);
    return 1;
}
