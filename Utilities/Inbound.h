// The inbound-address policy shared by every listener: with
// "DisableRemoteInboundConnections" set, only peers whose address is one of
// the host's "Addresses" are served.
#pragma once

#include "Settings.h"

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// One listener's cache of the policy settings; the threads that accept for
// the listener share it (Inbound_IsAllowed takes its lock).
struct InboundPolicy {
    std::mutex lock;
    bool read = false;
    time_t lastReading = 0;      // monotonic seconds
    int pollInterval = SETTINGS_INBOUNDPOLLINTERVAL;
    int disableRemote = 0;
    std::vector<std::string> addresses;
};

// 1 allowed, 0 refused, -1 when a setting could not be read.
int Inbound_IsAllowed(InboundPolicy* cache, const char* peerAddress);
// The administration listener's form of the policy.
int Admin_IsAllowedPeer(const char* peerAddress);
// 1 when the peer's address is one of the host's "Addresses", 0 when not,
// -1 on failure.  Shared by every thread of the process.
int Inbound_IsLocalPeer(const char* peerAddress);
