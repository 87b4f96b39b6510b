// The inbound-address policy of every listener of the process: with
// "DisableRemoteInboundConnections" set, only peers whose address is one of
// the host's "Addresses" are served.  One reading of the settings and of the
// host's addresses serves every listener and every question of the process,
// and it is renewed on one rule: at the first question once more seconds
// than "ConfigurationPollInterval" (30 by default for this policy) have
// passed since the last reading (always at the first question).  A reading
// that fails answers -1, and the next question reads again.
#pragma once

#include <ctime>

// 1 allowed, 0 refused, -1 when a setting could not be read.
int Inbound_IsAllowed(const char* peerAddress);
// The administration listener's form of the policy: the same answer.
int Admin_IsAllowedPeer(const char* peerAddress);
// 1 when the peer's address is one of the host's "Addresses", 0 when not,
// -1 on failure.
int Inbound_IsLocalPeer(const char* peerAddress);

// Tests: the monotonic clock (whole seconds) the re-read rule is measured
// on; null restores Clock_MonotonicSeconds.
typedef time_t (*InboundClockFn)();
void Inbound_SetClock(InboundClockFn clock);
// Tests: the last reading is forgotten, as in a new process: the next
// question reads the settings.
void Inbound_Forget();
