// The listener loop shared by every TCP service: bind with back-off,
// accept, apply the inbound-address policy, and run each connection's
// session on a thread of the listener's pool (idle threads are kept for the
// next connections).  A connection the listener cannot serve (no thread, or
// the process near its descriptor limit) is told so and closed at once:
// none waits accepted and never greeted.  A listener of short sessions
// (servesWhereAccepted) lets each pool thread accept and serve its own
// connections instead, one thread waiting in accept at a time; at the
// pool's bound its connections wait in the listen queue for a thread to
// come back.
#pragma once

#include "BufIo.h"
#include "Inbound.h"
#include "Pool.h"
#include "Test.h"

#include <atomic>

// The session of one connection; it closes the connection.  Below 0 is a
// failure whose reason is posted.
typedef int (*ListenerSession)(BufIo** connection, const char* peerAddress);
typedef int (*ListenerPolicy)(const char* peerAddress);
// Writes the protocol's "try later" answer to a connection that cannot be
// served (the listener flushes and closes it; writes never wait).
typedef void (*ListenerBusy)(BufIo** connection);

struct ListenerSpec {
    const char* portSetting; // e.g. "SmtpInboundPort", or null
    const char* serviceName; // e.g. "smtp", or null
    int defaultPort;
    const char* bindFailure;   // posted when binding fails
    const char* receiverName;  // the receiver threads' "Module" context
    const char* threadFailure; // posted when a receiver thread can't start
    ListenerSession session;
    ListenerPolicy policy;       // null: Inbound_IsAllowed
    ListenerBusy busy = nullptr; // null: closed without a word
    bool namesPeer = false;      // the session asks the peer's name at once
    // Short sessions (web pages): each thread of the pool accepts and serves
    // its own connections instead of handing them over (Listener.cpp).
    bool servesWhereAccepted = false;
    // The client speaks first (HTTP): a connection is accepted once its
    // first bytes are there (Sock_AcceptWhenSpoken).
    bool clientSpeaksFirst = false;
    std::atomic<bool>* stop = nullptr; // tests: ends the loop when set
    std::atomic<Pool*> pool{nullptr};  // the sessions' pool while the loop runs
    // The binds so far, each counted once its port takes connections (for
    // a test, which connects only once the listener listens).
    std::atomic<int> listening{0};
};

// Runs the listener; returns only when info->stop is set, once the sessions
// it started have ended.
void Listener_Run(ListenerSpec* info);

// Waits until count listeners of this process have each made their first
// attempt to bind (bound, or the failure reported), for at most seconds;
// whether they have.  For a probe of the process's own listeners, which
// would otherwise find a port refused only because it is not bound yet.
bool Listener_WaitFirstBinds(int count, int seconds);
// The first bind attempts, for whoever starts the process: a listener whose
// first bind fails says so once on standard error in a console ("SMTP
// Listener: can't listen on port 25 (Address already in use); still
// trying"; it keeps trying as always).  Once count listeners (all that the
// process runs) have made their first attempt, the file that the
// environment's QLM_FIRST_BINDS names, when it does, is written whole: those
// lines of the listeners that failed, none when all bound.
void Listener_ReportFirstBinds(int count);
// Tests: the first binds made so far are forgotten, as in a new process.
void Listener_ForgetFirstBinds();

// Where a listener listens: a port setting (may be null) that names a port
// (Listener_ParsePort) wins over the service name; otherwise the service
// name (may be null) with its default port.  A setting written before
// settings were checked counts by the number it begins with, when that is
// a port.  Clients of the host's own listeners follow the same rule.  A
// setting that can't be read goes to "Errors" and counts as absent.
void Listener_ChoosePort(const char* portSetting, const char* serviceName, int defaultPort, const char** service,
                         int* port);

// The port that text names: a decimal number from 1 to 65535 (blanks may
// follow), or a service name that the services database (the platform
// root's file first, then the system's) lists for TCP.  1 with *port, 0 when
// text names no port, -1 when the database can't be read (posted).
int Listener_ParsePort(const char* text, int* port);

// What this process's listeners do with a TCP port: none of them wants it,
// one wants it but is not listening there (it keeps trying while another
// program holds the port), or one listens there.  A client of the host's own
// service that is answered on a port in the second state has reached
// another program.
enum { LISTENER_PORT_NONE = 0, LISTENER_PORT_TRYING = 1, LISTENER_PORT_BOUND = 2 };
int Listener_PortState(int port);

// A self-test's probe of the host's own service (service or port, as
// Listener_ChoosePort chose them) that has connected: when this process's
// listener of that port is not listening there, another program answered.
// Then the connection is closed, the step is ended failed with comments
// that say so ("Another program holds port 25:"), and the result is 1;
// otherwise 0 and nothing is done.
int Listener_FailHeldElsewhere(TestStep** step, const char* service, int port, BufIo** connection);

// Test hooks: the pause between binds (default sleep(3)), and the bind and
// accept calls (default Sock_Bind and Sock_Accept).  Null restores.
typedef void (*ListenerSleepFn)(int seconds);
typedef int (*ListenerBindFn)(const char* service, int port, int* listener);
typedef int (*ListenerAcceptFn)(int* listener, char* peer, BufIo** handle);
void Listener_SetHooks(ListenerSleepFn sleepFn, ListenerBindFn bindFn, ListenerAcceptFn acceptFn);

// The descriptors a server keeps free for its own files, logs and
// connections out: an accepted connection whose descriptor leaves fewer
// than these below the limit is answered as busy.
int Listener_Reserve(int descriptorLimit);
// Tests: the limits of the listeners' pools from the next Listener_Run on
// (null restores the defaults).
void Listener_SetPoolLimits(const PoolLimits* limits);
