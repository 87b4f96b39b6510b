// The part of the resolver that its files share (Dns.h is the interface),
// defined in Dns.cpp:
//   Dns.cpp        the name servers, the query and its exchange
//   DnsLookup.cpp  the answers read into MX, A and CNAME results
// The wire form both use is DnsWire.h's.  Only these files include it.
#pragma once

#include "Dns.h"
#include "DnsWire.h"

namespace dns {

// Posts the server (when not null), the name and the query type.
void PostQueryParameters(const char* server, const char* name, int type);

} // namespace dns
