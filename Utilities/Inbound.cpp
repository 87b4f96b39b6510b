#include "Inbound.h"

#include "Clock.h"
#include "Config.h"
#include "Envmt.h"
#include "Settings.h"
#include "TestHook.h"

#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

namespace {

TestHook<InboundClockFn> clockHook{Clock_MonotonicSeconds};

// The settings of the policy as last read, shared by every thread.
struct Reading {
    std::mutex lock;
    bool read = false;
    time_t at = 0; // monotonic seconds
    int pollInterval = SETTINGS_INBOUNDPOLLINTERVAL;
    bool disableRemote = false;
    std::vector<std::string> addresses; // the host's, brackets removed
};

Reading reading;

// Every instance of "Addresses" with its brackets removed.
std::vector<std::string> localAddresses()
{
    std::vector<std::string> out;
    char value[ENVMT_BUFSIZE];
    for (int i = 1; Envmt_Read("Addresses", i, value) == 1 && value[0] != '\0'; i++) {
        std::string a = value;
        if (a.size() >= 2)
            out.push_back(a.substr(1, a.size() - 2));
    }
    return out;
}

// Reads the settings again once the poll interval has passed (under the
// lock).  -1 when a setting could not be read: nothing is kept, so the next
// call reads again.
int refresh(Reading* r)
{
    time_t now = clockHook();
    if (r->read && now - r->at <= r->pollInterval)
        return 0;
    r->read = false;
    r->addresses.clear();
    int interval = SETTINGS_INBOUNDPOLLINTERVAL;
    int flag = 0;
    if (Config_ReadInterval("ConfigurationPollInterval", SETTINGS_INBOUNDPOLLINTERVAL, &interval) < 0)
        return -1;
    int found = Config_ReadNatural("DisableRemoteInboundConnections", 0, &flag);
    if (found < 0)
        return -1;
    r->pollInterval = interval;
    r->disableRemote = found == 1 && flag != 0;
    r->addresses = localAddresses();
    r->at = now;
    r->read = true;
    return 0;
}

bool listed(const std::vector<std::string>& addresses, const char* peer)
{
    for (const std::string& a : addresses)
        if (strcasecmp(a.c_str(), peer) == 0)
            return true;
    return false;
}

// The answer of the policy (remoteToo: whether a peer not of this host is
// allowed while the flag is off).
int ask(const char* peer, bool remoteToo)
{
    std::lock_guard<std::mutex> guard(reading.lock);
    if (refresh(&reading) < 0)
        return -1;
    if (remoteToo && !reading.disableRemote)
        return 1;
    return listed(reading.addresses, peer) ? 1 : 0;
}

} // namespace

int Inbound_IsAllowed(const char* peerAddress)
{
    return ask(peerAddress, true);
}

int Admin_IsAllowedPeer(const char* peerAddress)
{
    return ask(peerAddress, true);
}

int Inbound_IsLocalPeer(const char* peerAddress)
{
    return ask(peerAddress, false);
}

void Inbound_SetClock(InboundClockFn clock)
{
    clockHook.set(clock);
}

void Inbound_Forget()
{
    std::lock_guard<std::mutex> guard(reading.lock);
    reading.read = false;
    reading.addresses.clear();
}
