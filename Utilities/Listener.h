// The listener loop shared by every TCP service: bind with back-off,
// accept, apply the inbound-address policy, and start one receiver thread
// per connection.
#pragma once

#include "BufIo.h"
#include "Inbound.h"

#include <atomic>

// The session of one connection; it closes the connection.  Below 0 is a
// failure whose reason is posted.
typedef int (*ListenerSession)(BufIo** connection, const char* peerAddress);
typedef int (*ListenerPolicy)(const char* peerAddress);

struct ListenerSpec {
    const char* portSetting;        // e.g. "SmtpInboundPort", or null
    const char* serviceName;        // e.g. "smtp", or null
    int defaultPort;
    const char* bindFailure;        // posted when binding fails
    const char* receiverName;       // the receiver threads' "Module" context
    const char* threadFailure;      // posted when a receiver thread can't start
    ListenerSession session;
    ListenerPolicy policy;          // null: Inbound_IsAllowed with the cache below
    InboundPolicy cache;
    std::atomic<bool>* stop = nullptr;   // tests: ends the loop when set
};

// Runs the listener; returns only when info->stop is set.
void Listener_Run(ListenerSpec* info);

// Where a listener listens: a port setting (may be null) of 1 or more wins
// over the service name; otherwise the service name (may be null) with its
// default port.  Clients of the host's own listeners follow the same rule.
// A setting that can't be read goes to "Errors" and counts as absent.
void Listener_ChoosePort(const char* portSetting, const char* serviceName, int defaultPort,
                         const char** service, int* port);

// Test hooks: the pause between binds (default sleep(3)), and the bind and
// accept calls (default Sock_Bind and Sock_Accept).  Null restores.
typedef void (*ListenerSleepFn)(int seconds);
typedef int (*ListenerBindFn)(const char* service, int port, int* listener);
typedef int (*ListenerAcceptFn)(int* listener, char* peer, BufIo** handle);
void Listener_SetHooks(ListenerSleepFn sleepFn, ListenerBindFn bindFn, ListenerAcceptFn acceptFn);
