/*
 * Builds the pair from a recursive mutex that callers hold and an event made of a second mutex, a
 * condition variable, a flag and a counter. A waiter notes the counter, gives up the callers'
 * mutex, sleeps until the flag is set or the counter has moved, then takes the mutex back and
 * clears the flag. Signalling touches the event's state alone, so it works with or without the
 * callers' mutex held.
 */
#include "Cv.h"

#include "ErrMsg.h"
#include "Vm.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

struct Cv {
    pthread_mutex_t mutex;     // the pair's mutex (recursive)
    pthread_mutex_t eventLock; // guards the event's state
    pthread_cond_t eventCond;  // monotonic clock
    bool set;                  // the manual-reset event
    unsigned long generation;  // counts signals, so every waiter of a signal wakes
};

namespace {

// The pthread calls return their error code instead of setting errno, and SysErr reads errno, so
// the code is stored there first.
int fail(int rc, const char* service, const char* text)
{
    errno = rc;
    SysErr(service, text);
    return -1;
}

} // namespace

int Cv_Create(Cv** cv)
{
    Cv* p = static_cast<Cv*>(Vm_Alloc(sizeof(Cv)));
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&p->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    if (rc != 0) {
        Vm_Free(&p);
        *cv = nullptr;
        return fail(rc, "CreateMutex", "Can't create mutex/event pair");
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // Cv_Wait computes its deadline on this clock; with the default realtime clock the deadline
    // would be compared with an unrelated time.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&p->eventCond, &ca);
    pthread_condattr_destroy(&ca);
    if (rc == 0)
        rc = pthread_mutex_init(&p->eventLock, nullptr);
    if (rc != 0) {
        pthread_mutex_destroy(&p->mutex);
        Vm_Free(&p);
        *cv = nullptr;
        return fail(rc, "CreateEvent", "Can't create mutex/event pair");
    }
    p->set = false;
    p->generation = 0;
    *cv = p;
    return 0;
}

int Cv_Delete(Cv** cv)
{
    if (cv == nullptr || *cv == nullptr)
        return 0;
    Cv* p = *cv;
    int result = 0;
    // A failed destroy is posted but does not stop the teardown: even when -1 is returned, the
    // caller's variable is null afterwards.
    int rc = pthread_mutex_destroy(&p->mutex);
    if (rc != 0)
        result = fail(rc, "CloseHandle", "Can't close mutex of mutex/event pair");
    pthread_mutex_destroy(&p->eventLock);
    rc = pthread_cond_destroy(&p->eventCond);
    if (rc != 0)
        result = fail(rc, "CloseHandle", "Can't close event of mutex/event pair");
    Vm_Free(&p);
    *cv = nullptr;
    return result;
}

int Cv_Lock(Cv** cv)
{
    int rc = pthread_mutex_lock(&(*cv)->mutex);
    if (rc != 0)
        return fail(rc, "WaitForSingleObject", "Can't lock mutex of mutex/event pair");
    return 0;
}

int Cv_TimedLock(Cv** cv, int milliseconds)
{
    if (milliseconds < 1)
        return Cv_Lock(cv) == 0 ? 1 : -1;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // The nanoseconds must stay below one second or the timed lock rejects the deadline. For
    // example, 1500 ms from 10.7 s gives 11 s and 1200000000 ns, which becomes 12 s and 200000000
    // ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer does not see pthread_mutex_clocklock take the
    // mutex; its builds poll with trylock against the same deadline.
    int rc;
    for (;;) {
        rc = pthread_mutex_trylock(&(*cv)->mutex);
        if (rc != EBUSY)
            break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            // Same code as the timed lock gives, so the checks below serve both builds.
            rc = ETIMEDOUT;
            break;
        }
        timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
    }
#else
    int rc = pthread_mutex_clocklock(&(*cv)->mutex, CLOCK_MONOTONIC, &deadline);
#endif
    if (rc == ETIMEDOUT)
        return 0;
    if (rc != 0)
        return fail(rc, "WaitForSingleObject", "Can't lock mutex of mutex/event pair");
    return 1;
}

int Cv_Unlock(Cv** cv)
{
    int rc = pthread_mutex_unlock(&(*cv)->mutex);
    if (rc != 0)
        return fail(rc, "ReleaseMutex", "Can't release mutex of mutex/event pair");
    return 0;
}

int Cv_Wait(Cv** cv, int seconds)
{
    Cv* p = *cv;
    // Note the generation before the mutex is released: a signal given
    // between the release and the wait is then seen by the wait.
    pthread_mutex_lock(&p->eventLock);
    unsigned long start = p->generation;
    pthread_mutex_unlock(&p->eventLock);

    // This gives up one level of the recursive mutex: a caller that locked it twice would still
    // hold it while it sleeps.
    int rc = pthread_mutex_unlock(&p->mutex);
    if (rc != 0)
        return fail(rc, "ReleaseMutex", "Can't release mutex of mutex/event pair");

    timespec deadline{};
    if (seconds >= 1) {
        // The deadline is absolute and computed once, so a spurious wake-up does not lengthen the
        // wait.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += seconds;
    }
    int waitRc = 0;
    pthread_mutex_lock(&p->eventLock);
    // The flag alone is not enough, since the first waiter to wake may clear it before the others
    // look. With start 7, a signal makes the generation 8, and a late waiter still leaves because
    // 8 differs from 7.
    while (!p->set && p->generation == start) {
        waitRc = seconds >= 1 ? pthread_cond_timedwait(&p->eventCond, &p->eventLock, &deadline)
                              : pthread_cond_wait(&p->eventCond, &p->eventLock);
        if (waitRc != 0)
            break;
    }
    pthread_mutex_unlock(&p->eventLock);

    // eventLock is released before this lock. A signaller may hold the mutex while it takes
    // eventLock, so waiting here with eventLock held could deadlock.
    pthread_mutex_lock(&p->mutex);
    if (waitRc != 0 && waitRc != ETIMEDOUT)
        return fail(waitRc, "WaitForSingleObject", "Can't wait for event of mutex/event pair");
    pthread_mutex_lock(&p->eventLock);
    // The reset happens after a timeout too, and both cases return 0, so the caller has to test
    // its own condition under the mutex.
    p->set = false;
    pthread_mutex_unlock(&p->eventLock);
    return 0;
}

int Cv_Signal(Cv** cv)
{
    Cv* p = *cv;
    pthread_mutex_lock(&p->eventLock);
    p->set = true;
    p->generation++;
    int rc = pthread_cond_broadcast(&p->eventCond);
    pthread_mutex_unlock(&p->eventLock);
    if (rc != 0)
        return fail(rc, "SetEvent", "Can't set event of mutex/event pair");
    return 0;
}
