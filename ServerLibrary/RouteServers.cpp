/*
 * Works out which hosts take mail for a domain and whether this host is one of them.
 * Route_KnownDomain answers from the settings; Route_IsLocalDomain turns to Route_FindServers, and
 * so to the name servers, only when that leaves the question open. A successful search with a null
 * list means that the target is served here. The caller frees any list it gets.
 */
#include "RouteServers.h"

#include "Router.h"
#include "Str.h"
#include "Vm.h"

#include <cstring>

namespace {

ServerList* newServer(const char* host, int preference)
{
    auto* s = static_cast<ServerList*>(Vm_Alloc(sizeof(ServerList)));
    s->hostName = Str_Alloc(host);
    s->preference = static_cast<uint16_t>(preference);
    return s;
}

} // namespace

// 1 when the domain is served here, 2 when it goes elsewhere, 0 when only the name servers can
// tell. An empty domain counts as local.
int Route_KnownDomain(const char* domain)
{
    if (domain == nullptr || domain[0] == '\0')
        return 1;
    // The host's own names and addresses are served here whatever the
    // name servers know of them (or whether any answers).
    Router_ReadConfiguration();
    bool literal = domain[0] == '[';
    if ((literal ? Router_IsLocalAddress(domain) : Router_IsLocalName(domain)) == 1)
        return 1;
    // Any other goes to the relay host when one is set; an address literal
    // is a server of its own.
    RouterSettings settings;
    Router_GetSettings(&settings);
    return settings.mailServerHost[0] != '\0' || literal ? 2 : 0;
}

int Route_IsLocalDomain(const char* domain)
{
    int known = Route_KnownDomain(domain);
    if (known != 0)
        return known;
    ServerList* list = nullptr;
    int r = Route_FindServers(domain, &list);
    if (r <= 0)
        return r;
    r = list == nullptr ? 1 : 2;
    Dns_FreeServerList(&list);
    return r;
}

int Route_FindServers(const char* target, ServerList** list)
{
    *list = nullptr;
    Router_ReadConfiguration();
    RouterSettings settings;
    Router_GetSettings(&settings);

    // With a relay host set, no name server is asked, so even a domain that doesn't exist gives 1.
    if (settings.mailServerHost[0] != '\0') {
        int local = target[0] == '[' ? Router_IsLocalAddress(target) : Router_IsLocalName(target);
        if (!local)
            *list = newServer(settings.mailServerHost, 0);
        return 1;
    }

    int exists = Dns_LookupMx(target, list);
    if (exists < 0) {
        Dns_FreeServerList(list);
        return -1;
    }
    if (exists == 1) {
        // A domain without MX records is its own mail server.
        if (*list == nullptr)
            *list = newServer(target, 0);
        int pruned = Route_PruneLocalHost(list);
        if (pruned < 0) {
            Dns_FreeServerList(list);
            return -1;
        }
        // This host is among the servers, so the firewall host is not added; only servers
        // preferred to this one remain, possibly none.
        if (pruned == 1)
            return 1;
    } else {
        // A target unknown to the name servers can still be routed: a firewall server added below
        // turns the result into 1.
        Dns_FreeServerList(list);
    }

    if (settings.firewallHost[0] != '\0') {
        ServerList* firewall = nullptr;
        int found = Dns_LookupMx(settings.firewallHost, &firewall);
        if (found >= 0 && firewall == nullptr)
            firewall = newServer(settings.firewallHost, 0);
        if (found < 0 || Route_PruneLocalHost(&firewall) < 0) {
            Dns_FreeServerList(&firewall);
            Dns_FreeServerList(list);
            return -1;
        }
        // Servers of the target come first; a firewall server that is one of
        // them is not tried twice.
        ServerList** end = list;
        while (*end != nullptr)
            end = &(*end)->next;
        while (firewall != nullptr) {
            ServerList* f = firewall;
            firewall = f->next;
            // Detached before the comparison, so that dropping a duplicate doesn't free the rest
            // of the firewall list.
            f->next = nullptr;
            bool known = false;
            for (ServerList* s = *list; s != nullptr && !known; s = s->next)
                known = strcasecmp(s->hostName, f->hostName) == 0;
            if (known) {
                Dns_FreeServerList(&f);
                continue;
            }
            *end = f;
            end = &f->next;
            exists = 1;
        }
    }
    return exists;
}

int Route_PruneLocalHost(ServerList** list)
{
    for (ServerList* s = *list; s != nullptr; s = s->next) {
        bool local = false;
        if (s->hostName[0] == '[') {
            local = Router_IsLocalAddress(s->hostName) == 1;
        } else if (Router_IsLocalName(s->hostName) == 1) {
            local = true;
        } else {
            AddressList* addresses = nullptr;
            if (Dns_LookupAddresses(s->hostName, &addresses) < 0) {
                Dns_FreeAddressList(&addresses);
                return -1;
            }
            for (AddressList* a = addresses; a != nullptr && !local; a = a->next)
                local = Router_IsLocalAddress(a->address) == 1;
            Dns_FreeAddressList(&addresses);
        }
        if (local) {
            // The cut frees s itself, so the loop can't go on after it.
            Route_CutServerList(list, s->preference);
            return 1;
        }
    }
    return 0;
}

// Relies on ascending preferences. Cutting 10, 20, 20, 30 at 20 leaves only the 10: servers equal
// to the local host go too, which keeps mail from circling between hosts of the same rank.
void Route_CutServerList(ServerList** list, int preference)
{
    ServerList** p = list;
    while (*p != nullptr && (*p)->preference < preference)
        p = &(*p)->next;
    Dns_FreeServerList(p);
}
