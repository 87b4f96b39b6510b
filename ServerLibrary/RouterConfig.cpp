// The router's configuration cache, which the SMTP sender and the
// target-server search share.
#include "Router.h"

#include "Clock.h"
#include "Config.h"
#include "Envmt.h"
#include "Guard.h"
#include "Home.h"
#include "Log.h"
#include "Settings.h"
#include "Sock.h"
#include "Str.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The initialisers do double duty: readInterval passes them on as the value to fall back to, and
// Router_GetSettings copies them out as long as nothing has been read.
struct Configuration {
    std::string mailServerHost;
    std::string firewallHost;
    int configurationPollInterval = SETTINGS_CONFIGURATIONPOLLINTERVAL;
    int workPollInterval = SETTINGS_WORKPOLLINTERVAL;
    int maximumHops = SETTINGS_ROUTERMAXIMUMHOPS;
    std::vector<std::string> localNames;
    std::vector<std::string> localAddresses;
};

// Guarded by Thread_ProcessLock.
Configuration* current = nullptr;
// Clock_Monotonic time at which the last completed read began, not when it ended.
double readAt = 0;
bool forget = false;

void readString(const char* name, std::string* value)
{
    char text[ATTR_BUFSIZE];
    if (Config_ReadString(name, text) < 0)
        Log_PostError();
    *value = text;
}

void readInterval(const char* name, int* value)
{
    if (Config_ReadInterval(name, *value, value) < 0)
        Log_PostError();
}

void readLists(Configuration* c)
{
    char host[SOCK_NAMESIZE];
    Str_Copy(host, sizeof host, Sock_HostName());
    if (host[0] != '\0') {
        c->localNames.push_back(host);
        // A host called mail.example.org is local under its short name too, so "mail" joins the
        // list; a name without a dot is entered once.
        const char* dot = std::strchr(host, '.');
        if (dot != nullptr)
            c->localNames.push_back(std::string(host, static_cast<size_t>(dot - host)));
    }
    const char* home = Home();
    char value[ATTR_BUFSIZE];
    for (int n = 1; home[0] != '\0'; n++) {
        int r = Attr_Read(home, CONFIG_FILE, "Aliases", n, value);
        if (r < 0)
            Log_PostError();
        if (r != 1)
            break;
        // A blank alias is passed over without ending the walk. The rest are sorted by their first
        // character: '[' marks an address literal, the others count as names.
        if (value[0] == '\0')
            continue;
        (value[0] == '[' ? c->localAddresses : c->localNames).push_back(value);
    }
    char address[ENVMT_BUFSIZE];
    for (int n = 1;; n++) {
        int r = Envmt_Read("Addresses", n, address);
        if (r < 0)
            Log_PostError();
        if (r != 1)
            break;
        c->localAddresses.push_back(address);
    }
}

// Compares whole entries without regard to case: "MAIL" finds "mail", but "mail.example.org" does
// not. Callers must hold the process lock, since the lists belong to current.
bool inList(const std::vector<std::string>& list, const char* name)
{
    for (const std::string& item : list)
        if (strcasecmp(item.c_str(), name) == 0)
            return true;
    return false;
}

} // namespace

int Router_ReadConfiguration()
{
    double now = Clock_Monotonic();
    bool due;
    {
        ProcessLockGuard guard;
        // With an interval of 600, a configuration read at 1000 stays in use up to 1600 and is due
        // after that.
        due = current == nullptr || forget || now - readAt > current->configurationPollInterval;
    }
    if (!due)
        return 0;
    // The settings are read into a private object with the lock released, so lookups go on against
    // the old configuration meanwhile, and each one sees either all of the old or all of the new.
    auto* fresh = new Configuration;
    readString("MailServerHost", &fresh->mailServerHost);
    readString("FirewallHost", &fresh->firewallHost);
    readInterval("ConfigurationPollInterval", &fresh->configurationPollInterval);
    readInterval("WorkPollInterval", &fresh->workPollInterval);
    readInterval("RouterMaximumHops", &fresh->maximumHops);
    readLists(fresh);
    Configuration* old = nullptr;
    {
        ProcessLockGuard guard;
        old = current;
        current = fresh;
        readAt = now;
        forget = false;
    }
    // Readers use current only under the lock and keep no pointer into it, so after the swap
    // nobody can still be using old.
    delete old;
    return 0;
}

void Router_GetSettings(RouterSettings* settings)
{
    ProcessLockGuard guard;
    Configuration defaults;
    const Configuration* c = current != nullptr ? current : &defaults;
    Str_Copy(settings->mailServerHost, sizeof settings->mailServerHost, c->mailServerHost.c_str());
    Str_Copy(settings->firewallHost, sizeof settings->firewallHost, c->firewallHost.c_str());
    settings->configurationPollInterval = c->configurationPollInterval;
    settings->workPollInterval = c->workPollInterval;
    settings->maximumHops = c->maximumHops;
}

int Router_IsLocalName(const char* name)
{
    ProcessLockGuard guard;
    // Until the first read has finished, no name is local.
    return current != nullptr && inList(current->localNames, name) ? 1 : 0;
}

int Router_IsLocalAddress(const char* literal)
{
    ProcessLockGuard guard;
    return current != nullptr && inList(current->localAddresses, literal) ? 1 : 0;
}

void Router_ForgetConfiguration()
{
    ProcessLockGuard guard;
    forget = true;
}
