// Recipient routing: the syntax of a recipient (with RFC 821 source routes),
// whether a domain is served by this host, and the list of mail servers of a
// target (the relay host, or the MX records pruned of the local host, plus
// the firewall host's servers).
#pragma once

#include "Dns.h"

// Each output of Route_ParseRecipient holds up to 1024 characters.
enum { ROUTE_TEXTSIZE = 1025 };

// Parses a recipient (the text after "RCPT TO:") into the address as it is
// written into outputs, the domain (remote: the target; local: the domain,
// "" for a bare name), the local part with quoting resolved ("" for a remote
// recipient), and for a recipient to be non-delivered the reason and the
// offending term.  1 when a decision was made (a non-empty reason means
// non-delivery), 0 when it must be tried later (a look-up failure, written
// to the "Errors" log).
int Route_ParseRecipient(const char* recipient, char* address, char* domain, char* localPart, char* reason, char* term);
// 1 local, 2 remote, 0 unknown domain, -1 posted.  An empty domain, the
// host's own names and its addresses are local without a look-up.
int Route_IsLocalDomain(const char* domain);
// 1 with the list (empty: this host serves the target), 0 when the target
// does not exist, -1 posted (the list is then empty).
int Route_FindServers(const char* target, ServerList** list);
// 1 when the local host was in the list (the list is cut before it, and may
// become empty), 0 when not, -1 posted.
int Route_PruneLocalHost(ServerList** list);
// Drops every server of that preference or higher.
void Route_CutServerList(ServerList** list, int preference);

// Null when domain is a well-formed domain name or IPv4 address literal;
// otherwise the reason it can never be delivered to: "Invalid address
// syntax" (empty labels, characters no name holds, a bad literal) or
// "Domain does not exist" (longer than any name can be).
const char* Route_DomainProblem(const char* domain);

// 1 when address (angle brackets around it allowed) is fit for an envelope
// line: an optional source route, then a local part of RFC 821 atoms
// (letters, digits, !#$%&'*+-/=?^_`{|}~ and ".") or one quoted string, then
// optionally "@" and a domain of letters, digits, "-", "_" and "." or an
// address literal.  0 otherwise.
int Route_IsEnvelopeAddress(const char* address);
