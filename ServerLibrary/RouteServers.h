// The hosts that serve a domain: whether this host serves it, and the list
// of mail servers of a target (the relay host, or the MX records pruned of
// the local host, plus the firewall host's servers), in the order they are
// tried.
#pragma once

#include "Dns.h"

// 1 local, 2 remote, 0 unknown domain, -1 posted.  An empty domain, the
// host's own names and its addresses are local without a look-up.
int Route_IsLocalDomain(const char* domain);
// What Route_IsLocalDomain answers without asking a name server: 1 local
// (as above), 2 remote (any other domain when a relay host is set, any
// other address literal), 0 when only the name servers can tell.
int Route_KnownDomain(const char* domain);
// 1 with the list (empty: this host serves the target), 0 when the target
// does not exist, -1 posted (the list is then empty).
int Route_FindServers(const char* target, ServerList** list);
// 1 when the local host was in the list (the list is cut before it, and may
// become empty), 0 when not, -1 posted.
int Route_PruneLocalHost(ServerList** list);
// Drops every server of that preference or higher.
void Route_CutServerList(ServerList** list, int preference);
