// Administration sessions of the web forms: a browser logs in once and gets
// a session id ("Sid") that its later forms send back with the browser's
// address.  Each session keeps the login data and a pool of logged-in
// administration connections for its forms to reuse.  A session ends at
// logout or after ADMINSESSION_IDLE seconds without use; a reaper thread
// sweeps the table every ADMINSESSION_SWEEP seconds.
//
// Lock order: a request's lock, then the table lock, then a session's lock.
// Connections are opened and closed outside all locks.
#pragma once

#include "AdminConn.h"

#include <ctime>

struct Cv;

enum {
    ADMINSESSION_IDSIZE = 33,  // 32 hexadecimal digits and the NUL
    ADMINSESSION_IDLE = 600,   // seconds unused before a session ends
    ADMINSESSION_SWEEP = 300,  // seconds between the reaper's sweeps
    ADMINSESSION_POOLMAX = 10, // connections per session
    ADMINSESSION_TIMEOUT = 60, // read and write time-out of connections
};

struct AdminSession {
    AdminSession* next; // the table
    AdminSession* prev;
    char id[ADMINSESSION_IDSIZE];
    char* user;
    char* password; // wiped when the session is freed
    char* method;
    char* host;
    char* proxy;
    char* loginName; // the name the server logged the user in as
    int uses;        // table lock: workers using the session
    time_t lastUse;  // table lock
    int ended;       // table lock
    Cv* cv;          // the pool's links
    AdminConnection* pool;
    int poolSize;
    int waiting; // table lock: forms waiting for a connection
};

// Creates the table lock and starts the reaper: 0, or -1 after posting.
int AdminSession_Init();
// Stops the reaper, frees the sessions nobody uses and deletes the lock.
void AdminSession_Fini();

// Logs in with a first connection: 1 and the new session's id (of
// ADMINSESSION_IDSIZE), or -1 and the reason (of ADMINCONN_LINESIZE).
int AdminSession_Create(const char* user, const char* password, const char* host, const char* method, const char* proxy,
                        char* id, char* error);
// The session with this id and proxy address that has not ended, with one
// more use taken, or null.
AdminSession* AdminSession_Find(const char* id, const char* proxy);
void AdminSession_Release(AdminSession* session);
void AdminSession_Logout(AdminSession* session);
// Frees a session that has been taken out of the table (under the table
// lock) and that nobody uses: every pooled connection is ended with QUIT
// and dropped, then its lock is deleted.  Called outside the table lock,
// so that no other browser's form waits on these connections.
void AdminSession_Free(AdminSession* session);

// A logged-in idle connection marked busy, or null and the reason in error
// (of ADMINCONN_LINESIZE).  While every place of the pool is taken, waits
// up to the connections' time-out for one to come back.
AdminConnection* AdminSession_TakeConnection(AdminSession* session, char* error);
// Gives a taken connection back to the pool; one that has been closed, is
// left inside a dialogue, or was detached from the pool meanwhile, is
// closed and freed instead.
void AdminSession_ReturnConnection(AdminSession* session, AdminConnection* connection);
// Closes the connection and takes it out of the pool.
void AdminSession_DropConnection(AdminSession* session, AdminConnection* connection);
// For a cancelled call whose worker waits on the connection: takes it out
// of the pool at once, so that it no longer counts against the session,
// and shuts it, waking the worker, which then drops it or gives it back
// (and so closes it).
void AdminSession_DetachConnection(AdminSession* session, AdminConnection* connection);

// For tests: the clock of session use (null restores the system's), the
// time-out of new connections, one sweep of the reaper, and the number of
// sessions in the table.
typedef time_t (*AdminSessionClockFn)();
void AdminSession_SetClock(AdminSessionClockFn now);
void AdminSession_SetTimeout(int seconds);
void AdminSession_Sweep();
int AdminSession_Count();
// The forms of a session that wait for a connection.
int AdminSession_Waiting(AdminSession* session);
