// Mutex/event pairs: a recursive mutex and a manual-reset event.  A signal
// wakes every thread waiting at that moment; a signal given while nobody
// waits stays pending until the next waiter wakes and resets it.  All
// functions take the address of the caller's variable and return 0, or -1
// after posting.
#pragma once

struct Cv;

int Cv_Create(Cv** cv);
int Cv_Delete(Cv** cv);
int Cv_Lock(Cv** cv);
// Waits at most milliseconds (without limit when below 1) for the mutex, on
// the monotonic clock: 1 taken, 0 the time ran out, -1 posted.
int Cv_TimedLock(Cv** cv, int milliseconds);
int Cv_Unlock(Cv** cv);
// The caller holds the mutex.  Waits up to seconds for the event (without
// limit when seconds < 1), takes the mutex again and resets the event.
// 0 when signalled and when the time ran out.
int Cv_Wait(Cv** cv, int seconds);
int Cv_Signal(Cv** cv);

// Cv_Lock for a scope.  unlock() and lock() give the mutex up for a while
// inside the scope; the end of the scope releases it only when held.
class CvGuard {
public:
    explicit CvGuard(Cv** cv) : cv_(cv) { locked_ = Cv_Lock(cv_) == 0; }
    ~CvGuard() { unlock(); }
    bool locked() const { return locked_; }
    void unlock()
    {
        if (locked_)
            Cv_Unlock(cv_);
        locked_ = false;
    }
    bool lock()
    {
        if (!locked_)
            locked_ = Cv_Lock(cv_) == 0;
        return locked_;
    }
    CvGuard(const CvGuard&) = delete;
    CvGuard& operator=(const CvGuard&) = delete;

private:
    Cv** cv_;
    bool locked_;
};
