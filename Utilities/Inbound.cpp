#include "Inbound.h"

#include "Clock.h"
#include "Config.h"
#include "Envmt.h"
#include "Settings.h"

#include <mutex>
#include <strings.h>

namespace {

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

bool listed(const std::vector<std::string>& addresses, const char* peer)
{
    for (const std::string& a : addresses)
        if (strcasecmp(a.c_str(), peer) == 0)
            return true;
    return false;
}

// Re-reads the two settings once the poll interval has passed.  -1 when a
// setting could not be read (the next call reads again).
int refresh(InboundPolicy* cache, bool wantAddresses)
{
    time_t now = Clock_MonotonicSeconds();
    if (cache->read && now - cache->lastReading <= cache->pollInterval)
        return 0;
    cache->addresses.clear();
    cache->read = false;
    int interval = SETTINGS_INBOUNDPOLLINTERVAL, flag = 0;
    if (Config_ReadInterval("ConfigurationPollInterval", SETTINGS_INBOUNDPOLLINTERVAL, &interval) < 0)
        return -1;
    int r = Config_ReadNatural("DisableRemoteInboundConnections", 0, &flag);
    if (r < 0)
        return -1;
    cache->pollInterval = interval;
    cache->disableRemote = r == 1 ? flag : 0;
    if (r == 1 && wantAddresses)
        cache->addresses = localAddresses();
    cache->lastReading = now;
    cache->read = true;
    return 0;
}

} // namespace

int Inbound_IsAllowed(InboundPolicy* cache, const char* peerAddress)
{
    std::lock_guard<std::mutex> guard(cache->lock);
    if (refresh(cache, true) < 0)
        return -1;
    if (cache->disableRemote == 0)
        return 1;
    return listed(cache->addresses, peerAddress) ? 1 : 0;
}

int Admin_IsAllowedPeer(const char* peerAddress)
{
    static InboundPolicy cache;   // administration receivers share it
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        if (refresh(&cache, false) < 0)
            return -1;
        if (cache.disableRemote == 0)
            return 1;
    }
    return Inbound_IsLocalPeer(peerAddress);
}

int Inbound_IsLocalPeer(const char* peerAddress)
{
    static std::mutex lock;
    static bool read = false;
    static time_t lastReading = 0;
    static int pollInterval = SETTINGS_INBOUNDPOLLINTERVAL;
    static std::vector<std::string> addresses;
    std::lock_guard<std::mutex> guard(lock);
    time_t now = Clock_MonotonicSeconds();
    if (!read || now - lastReading > pollInterval) {
        int interval = SETTINGS_INBOUNDPOLLINTERVAL;
        if (Config_ReadInterval("ConfigurationPollInterval", SETTINGS_INBOUNDPOLLINTERVAL, &interval) < 0)
            return -1;
        pollInterval = interval;
        addresses = localAddresses();
        lastReading = now;
        read = true;
    }
    return listed(addresses, peerAddress) ? 1 : 0;
}
