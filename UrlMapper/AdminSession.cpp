/*
 * Keeps the logged-in sessions in one locked table and lends each session's pooled server
 * connections to the forms. A login opens a first connection and puts the session in the table;
 * later calls find it by id and proxy, which counts a use, borrow and give back connections, then
 * release the use. Ended or idle sessions leave the table once their use count is zero, through a
 * release, a sweep during a find, or the background reaper. Freeing happens after the table lock
 * is released, and where both locks are held, the table lock is taken before the session's own.
 */
#include "AdminSession.h"

#include "Clock.h"
#include "Cv.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Secret.h"
#include "Str.h"
#include "TestHook.h"
#include "Thread.h"
#include "Vm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

namespace {

// The table lock guards the list, each listed session's use count, end mark and pool, and is also
// the condition on which forms wait for a connection.
struct Table {
    Cv* lock = nullptr;
    AdminSession* first = nullptr;
    AdminSession* last = nullptr;
    // The reaper's own lock: its sleep, the stop request and its answer.
    Cv* reaperCv = nullptr;
    bool stop = false;
    // True while no reaper runs, so a shutdown has nothing to wait for until a thread has been
    // started.
    bool stopped = true;
};

Table table;
TestHook<AdminSessionClockFn> clockHook{Clock_Wall};
// Atomic because forms read it without a common lock. It bounds both the opening of a connection
// and the wait for a place in a full pool.
std::atomic<int> connectionTimeout{ADMINSESSION_TIMEOUT};

// Only session ages use this replaceable clock; the wait for a connection measures with the
// monotonic clock instead.
time_t now()
{
    return clockHook();
}

bool lock(Cv** cv)
{
    if (Cv_Lock(cv) == 0)
        return true;
    ErrMsg_PostMessage("Quillon Mail URL Mapper: can't lock");
    Log_PostError();
    return false;
}

void unlock(Cv** cv)
{
    if (Cv_Unlock(cv) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't unlock");
        Log_PostError();
    }
}

// The comparison is strict: a session idle for exactly ADMINSESSION_IDLE seconds still lives, and
// one second more ends it. A last use of 0, set at logout, makes the age the whole clock value and
// so counts as expired under wall time.
bool expired(const AdminSession* s, time_t at)
{
    return at - s->lastUse > ADMINSESSION_IDLE;
}

// The reason a connection could not be had: the server's line when it is
// one of its replies, else a plain failure.
void reason(const AdminConnection* c, char* error)
{
    char first = c->line[0];
    bool reply = first == '-' || first == '#' || first == '>' || first == '<';
    // For example "-No such user" is passed on as it stands, while a line starting with "+" or an
    // empty one becomes "Login failed."
    Str_Copy(error, ADMINCONN_LINESIZE, reply ? c->line : "Login failed.");
}

AdminConnection* newConnection()
{
    return new AdminConnection{};
}

// The line buffer is overwritten before the memory is released, since it may still hold text
// exchanged with the server. Close the connection first; this only disposes of the record.
void freeConnection(AdminConnection** c)
{
    Secret_Wipe((*c)->line, sizeof(*c)->line);
    delete *c;
    *c = nullptr;
}

// Wakes the forms of the session that wait for a connection (table lock
// held): one has come back, or a place in the pool is free.
void wake(AdminSession* s)
{
    if (s->waiting > 0 && Cv_Signal(&table.lock) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't signal condition variable");
        Log_PostError();
    }
}

// Pool links, under the table lock (and so in the lock order).
void linkConnection(AdminSession* s, AdminConnection* c)
{
    if (!lock(&s->cv))
        return;
    c->prev = nullptr;
    c->next = s->pool;
    if (s->pool != nullptr)
        s->pool->prev = c;
    s->pool = c;
    // The count includes connections that are busy or still opening, which is what lets it serve
    // as the limit on the pool.
    s->poolSize++;
    c->pooled = 1;
    unlock(&s->cv);
}

void unlinkConnection(AdminSession* s, AdminConnection* c)
{
    // Does nothing for a connection already out of the pool, so a drop or return after a detach
    // can't lower the count twice.
    if (!c->pooled || !lock(&s->cv))
        return;
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        s->pool = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    c->next = c->prev = nullptr;
    s->poolSize--;
    c->pooled = 0;
    unlock(&s->cv);
    // A place has become free, so a form waiting on a full pool may now open a connection of its
    // own.
    wake(s);
}

// Takes the session out of the table (table lock held); the caller frees
// it with AdminSession_Free once the lock is released.
void unlinkSession(AdminSession* s)
{
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else
        table.first = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    else
        table.last = s->prev;
    s->next = s->prev = nullptr;
}

void wipe(char** secret)
{
    // The length must be read and the text overwritten before the release, as neither is possible
    // afterwards.
    if (*secret != nullptr)
        Secret_Wipe(*secret, std::strlen(*secret));
    Str_Free(secret);
}

// One pass over the table (its lock held): sessions unused for too long
// end, and those nobody uses are moved to the list to be freed.
void sweepLocked(AdminSession** doomed)
{
    time_t at = now();
    for (AdminSession* s = table.first; s != nullptr;) {
        // Saved first, because moving the session to the doomed list reuses its next link.
        AdminSession* next = s->next;
        if (expired(s, at)) {
            // A session still in use is only marked: finds then pass it over, so its last use
            // isn't renewed, and its last release takes it out of the table.
            s->ended = 1;
            if (s->uses == 0) {
                unlinkSession(s);
                s->next = *doomed;
                *doomed = s;
            }
        }
        s = next;
    }
}

void destroyAll(AdminSession* doomed)
{
    while (doomed != nullptr) {
        AdminSession* next = doomed->next;
        AdminSession_Free(doomed);
        doomed = next;
    }
}

void reaper(void*)
{
    if (!lock(&table.reaperCv))
        return;
    while (!table.stop) {
        // The sweep runs without the reaper's lock, so that a stop request can be made while
        // sessions are being closed.
        unlock(&table.reaperCv);
        AdminSession_Sweep();
        if (!lock(&table.reaperCv))
            return;
        // Checked again because a stop signalled during the sweep had no waiter to wake; going
        // straight to the wait would sleep through a full interval.
        if (table.stop)
            break;
        if (Cv_Wait(&table.reaperCv, ADMINSESSION_SWEEP) != 0)
            Log_PostError();
    }
    table.stopped = true;
    if (Cv_Signal(&table.reaperCv) != 0)
        Log_PostError();
    unlock(&table.reaperCv);
}

int makeId(char* id)
{
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there.
    while (got < sizeof bytes) {
        ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            SysErr("getrandom", "Can't make a session id");
            return -1;
        }
        got += static_cast<size_t>(r);
    }
    // Each byte becomes two hex digits at offset 2 * i, and its terminator is overwritten by the
    // next byte: 0x0a at index 1 puts "0a" at offset 2. The id needs 33 bytes in all.
    for (size_t i = 0; i < sizeof bytes; i++)
        std::snprintf(id + 2 * i, 3, "%02x", bytes[i]);
    return 0;
}

// Opens a connection with the session's login data: 1, or -1 and the reason.
int openConnection(AdminConnection* c, const char* user, const char* password, const char* host, const char* method,
                   const char* proxy, char* loginName, char* error)
{
    if (AdminConn_Open(c, connectionTimeout.load(), user, password, host, method, proxy, loginName) == 1)
        return 1;
    reason(c, error);
    return -1;
}

} // namespace

int AdminSession_Init()
{
    if (Cv_Create(&table.lock) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't create condition variable");
        return -1;
    }
    if (Cv_Create(&table.reaperCv) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't create condition variable");
        Cv_Delete(&table.lock);
        return -1;
    }
    table.stop = false;
    table.stopped = false;
    if (Thread_Detach(reaper, nullptr) < 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't create thread");
        Cv_Delete(&table.reaperCv);
        Cv_Delete(&table.lock);
        table.stopped = true;
        return -1;
    }
    return 0;
}

// Stops the reaper before touching the sessions, so no sweep runs beside the teardown. Sessions in
// use are marked ended and left to their holders.
void AdminSession_Fini()
{
    if (table.reaperCv != nullptr && lock(&table.reaperCv)) {
        table.stop = true;
        if (Cv_Signal(&table.reaperCv) != 0)
            Log_PostError();
        // The flag is tested around each wait, and the wait is short, so neither an early answer
        // nor a missed signal leaves the shutdown hanging.
        while (!table.stopped)
            if (Cv_Wait(&table.reaperCv, 1) != 0)
                Log_PostError();
        unlock(&table.reaperCv);
        Cv_Delete(&table.reaperCv);
    }
    if (table.lock == nullptr)
        return;
    AdminSession* doomed = nullptr;
    bool inUse = false;
    if (lock(&table.lock)) {
        for (AdminSession* s = table.first; s != nullptr;) {
            AdminSession* next = s->next;
            s->ended = 1;
            if (s->uses == 0) {
                unlinkSession(s);
                s->next = doomed;
                doomed = s;
            } else {
                inUse = true;
            }
            s = next;
        }
        unlock(&table.lock);
    }
    destroyAll(doomed);
    // A worker that still holds a session goes on using the lock: it is
    // kept rather than pulled from under it.
    if (!inUse && Cv_Delete(&table.lock) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: error deleting condition variable");
        Log_PostError();
    }
}

int AdminSession_Create(const char* user, const char* password, const char* host, const char* method, const char* proxy,
                        char* id, char* error)
{
    id[0] = '\0';
    error[0] = '\0';
    AdminConnection* c = newConnection();
    char loginName[ADMINCONN_LINESIZE];
    // The login comes first, so that refused credentials leave no session behind and the server's
    // reason goes back to the form.
    if (openConnection(c, user, password, host, method, proxy, loginName, error) < 0) {
        freeConnection(&c);
        return -1;
    }
    auto* s = static_cast<AdminSession*>(Vm_Alloc(sizeof(AdminSession)));
    if (Cv_Create(&s->cv) != 0 || makeId(s->id) < 0) {
        Log_PostError();
        AdminConn_Close(c);
        freeConnection(&c);
        Cv_Delete(&s->cv);
        Vm_Free(&s);
        Str_Copy(error, ADMINCONN_LINESIZE, "Login failed.");
        return -1;
    }
    s->user = Str_Alloc(user);
    s->password = Str_Alloc(password);
    s->method = Str_Alloc(method);
    s->host = Str_Alloc(host);
    s->proxy = Str_Alloc(proxy);
    s->loginName = Str_Alloc(loginName);
    s->lastUse = now();
    // No table lock is needed yet: the session isn't in the table, so no other thread can reach
    // it.
    linkConnection(s, c);
    // Copied before the session enters the table, since from then on another thread's sweep may
    // free it.
    Str_Copy(id, ADMINSESSION_IDSIZE, s->id);
    if (lock(&table.lock)) {
        s->prev = table.last;
        if (table.last != nullptr)
            table.last->next = s;
        else
            table.first = s;
        table.last = s;
        unlock(&table.lock);
    }
    return 1;
}

// Returns the session with one use counted, which keeps every sweep from freeing it; the caller
// must balance it with AdminSession_Release. Null means no live session matches both the id and
// the proxy.
AdminSession* AdminSession_Find(const char* id, const char* proxy)
{
    if (id == nullptr || proxy == nullptr || !lock(&table.lock))
        return nullptr;
    AdminSession* doomed = nullptr;
    // Sweeping first keeps an expired session from being found and having its life renewed.
    sweepLocked(&doomed);
    AdminSession* found = nullptr;
    for (AdminSession* s = table.first; s != nullptr; s = s->next) {
        if (!s->ended && Secret_Equal(s->id, id, 0) && std::strcmp(s->proxy, proxy) == 0) {
            s->lastUse = now();
            s->uses++;
            found = s;
            break;
        }
    }
    unlock(&table.lock);
    destroyAll(doomed);
    return found;
}

// The session may be freed here, so the caller must not touch it afterwards.
void AdminSession_Release(AdminSession* s)
{
    if (s == nullptr || !lock(&table.lock))
        return;
    s->uses--;
    bool doomed = false;
    if (expired(s, now())) {
        s->ended = 1;
        if (s->uses == 0) {
            unlinkSession(s);
            doomed = true;
        }
    }
    unlock(&table.lock);
    if (doomed)
        AdminSession_Free(s);
}

// Nothing is freed here, as the caller still holds its use. The zero last use makes the session
// count as expired, so the last release removes it at once instead of leaving it to a sweep.
void AdminSession_Logout(AdminSession* s)
{
    if (!lock(&table.lock))
        return;
    s->ended = 1;
    s->lastUse = 0;
    unlock(&table.lock);
}

// Returns an idle connection, or opens one while the pool has room, or waits for either. The
// caller owns the result until it returns or drops it; null comes with a reason in the error text.
AdminConnection* AdminSession_TakeConnection(AdminSession* s, char* error)
{
    error[0] = '\0';
    if (!lock(&table.lock)) {
        Str_Copy(error, ADMINCONN_LINESIZE, "Login failed.");
        return nullptr;
    }
    // With every place of the pool taken, the form waits for a connection
    // to come back rather than go without an answer: the pool's connections
    // are held only while a form talks to the server.
    double deadline = Clock_Monotonic() + connectionTimeout.load();
    for (;;) {
        for (AdminConnection* c = s->pool; c != nullptr; c = c->next) {
            // A connection that is still opening is marked busy, so this test passes over it as
            // well.
            if (!c->busy && c->state == ADMINCONN_LOGGEDIN && c->mode == ADMINCONN_IDLE) {
                c->busy = 1;
                unlock(&table.lock);
                return c;
            }
        }
        if (s->poolSize < ADMINSESSION_POOLMAX)
            break;
        double left = deadline - Clock_Monotonic();
        if (left <= 0) {
            unlock(&table.lock);
            Str_Copy(error, ADMINCONN_LINESIZE,
                     "Cannot connect to Quillon MailServer - Too many administration connections");
            return nullptr;
        }
        // Counted under the lock, so that whoever frees a connection knows a signal is needed.
        // After waking, the loop looks at the whole pool again, because another form may have been
        // quicker.
        s->waiting++;
        // The time left is rounded up to whole seconds and is at least 1: 2.5 gives 3 and 0.2
        // gives 1. Plain truncation would turn the latter into 0.
        if (Cv_Wait(&table.lock, std::max(1, static_cast<int>(left + 0.999))) != 0)
            Log_PostError();
        s->waiting--;
    }
    // The new connection holds its place in the pool while it opens.
    AdminConnection* c = newConnection();
    c->busy = 1;
    linkConnection(s, c);
    // Opening talks to the server, so it is done without the table lock; otherwise one slow login
    // would hold up every session.
    unlock(&table.lock);
    if (openConnection(c, s->user, s->password, s->host, s->method, s->proxy, nullptr, error) == 1)
        return c;
    // The failed connection gives up its place, which also wakes a waiting form to try for itself.
    if (lock(&table.lock)) {
        unlinkConnection(s, c);
        unlock(&table.lock);
    }
    freeConnection(&c);
    return nullptr;
}

void AdminSession_ReturnConnection(AdminSession* s, AdminConnection* c)
{
    if (!lock(&table.lock))
        return;
    c->busy = 0;
    // A connection that can't serve another form (closed, or left inside a
    // dialogue) leaves the pool; one that a cancel has already taken out of
    // it (its work done before the cancel reached it) is closed here, since
    // nothing else holds it.
    bool gone = c->state != ADMINCONN_LOGGEDIN || c->mode != ADMINCONN_IDLE || !c->pooled;
    // Unlinking does its own waking when it frees a place, so only a connection that stays needs
    // the signal here.
    if (gone)
        unlinkConnection(s, c);
    else
        wake(s);
    unlock(&table.lock);
    if (gone) {
        AdminConn_Close(c);
        freeConnection(&c);
    }
}

void AdminSession_DropConnection(AdminSession* s, AdminConnection* c)
{
    // Closed before it is unlinked: it is still busy, so no other form can pick it up, and the
    // table lock isn't held meanwhile.
    AdminConn_Close(c);
    if (!lock(&table.lock))
        return;
    unlinkConnection(s, c);
    unlock(&table.lock);
    freeConnection(&c);
}

// Takes a connection out of the pool while a form may still be using it, and interrupts its work.
// The record isn't freed here; that is left to the holder, whose return finds it no longer pooled
// and closes it.
void AdminSession_DetachConnection(AdminSession* s, AdminConnection* c)
{
    if (!lock(&table.lock))
        return;
    unlinkConnection(s, c);
    unlock(&table.lock);
    AdminConn_Interrupt(c);
}

// The session must be out of the table and unused. That is why the pool can be emptied without the
// table lock: no form can be waiting or borrowing.
void AdminSession_Free(AdminSession* s)
{
    while (s->pool != nullptr) {
        AdminConnection* c = s->pool;
        unlinkConnection(s, c);
        AdminConn_Close(c);
        freeConnection(&c);
    }
    if (Cv_Delete(&s->cv) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't delete condition variable");
        Log_PostError();
    }
    wipe(&s->password);
    Str_Free(&s->user);
    Str_Free(&s->method);
    Str_Free(&s->host);
    Str_Free(&s->proxy);
    Str_Free(&s->loginName);
    Vm_Free(&s);
}

void AdminSession_SetClock(AdminSessionClockFn fn)
{
    clockHook.set(fn);
}

void AdminSession_SetTimeout(int seconds)
{
    connectionTimeout.store(seconds);
}

// The expired sessions are collected under the lock and destroyed after it, so closing their
// connections doesn't block other forms.
void AdminSession_Sweep()
{
    if (!lock(&table.lock))
        return;
    AdminSession* doomed = nullptr;
    sweepLocked(&doomed);
    unlock(&table.lock);
    destroyAll(doomed);
}

// Ended sessions that are still in use count too, as they stay in the table until their last
// release.
int AdminSession_Count()
{
    if (!lock(&table.lock))
        return 0;
    int n = 0;
    for (AdminSession* s = table.first; s != nullptr; s = s->next)
        n++;
    unlock(&table.lock);
    return n;
}

// The number is a snapshot and may have changed by the time the caller sees it.
int AdminSession_Waiting(AdminSession* s)
{
    if (!lock(&table.lock))
        return 0;
    int n = s->waiting;
    unlock(&table.lock);
    return n;
}
