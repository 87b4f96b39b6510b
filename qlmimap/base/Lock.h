// The locks of the IMAP server: recursive mutexes (a mutex/event pair's
// mutex) used only through these wrappers.  A failure of the lock itself
// can't be handled by a caller, so it ends the process: one line on
// standard error and exit status 1.  Waits run on the monotonic clock.
//
// No thread may end while it holds a lock (the others would wait for ever):
// a thread that does ends the process with "Thread ended holding a lock".
#pragma once

#include "Cv.h"

// The lock record is the caller's Cv* variable.
void Lock_Create(Cv** lock);
void Lock_Delete(Cv** lock);
void Lock_Lock(Cv** lock);
void Lock_Unlock(Cv** lock);
// 1 when the lock was taken, 0 when the wait ran out.
int Lock_TimedLock(Cv** lock, int seconds);
int Lock_TryLock(Cv** lock); // waits 1 ms
// Waits for the lock (without limit when milliseconds < 1): 1 taken, 0 the
// time ran out, -1 posted.
int Lock_TimedWait(Cv** lock, int milliseconds);

// The number of locks (counting each recursion) the calling thread holds.
int Lock_HeldByThread();
// The end of a session on a pooled thread, which lives on for the next
// one: the same rule as a thread's end, "Thread ended holding a lock".
void Lock_EndSession();

// The lock that the folder store's objects embed.  The owner's destruction
// deletes it.
struct ImapLock {
    int initialised = 0;
    Cv* lock = nullptr;

    ImapLock() = default;
    ImapLock(const ImapLock&) = delete;
    ImapLock& operator=(const ImapLock&) = delete;
    ~ImapLock();
};

void ImapLock_Init(ImapLock* lock);
int ImapLock_Lock(ImapLock* lock);   // 1
int ImapLock_Unlock(ImapLock* lock); // 1

// Holds an ImapLock for a scope.
class ImapLockHold {
public:
    explicit ImapLockHold(ImapLock* lock) : held(lock) { ImapLock_Lock(held); }
    ~ImapLockHold() { ImapLock_Unlock(held); }
    ImapLockHold(const ImapLockHold&) = delete;
    ImapLockHold& operator=(const ImapLockHold&) = delete;

private:
    ImapLock* held;
};
