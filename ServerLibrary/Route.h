// Recipient routing: the syntax of a recipient (with RFC 821 source routes)
// and the decision where it goes, local or remote, or why it can't be
// delivered.  Which hosts serve a domain is RouteServers.h's, included here
// for the callers of both.
#pragma once

#include "RouteServers.h"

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
// 1 when Route_ParseRecipient would ask the name servers about the
// recipient (a domain of its, or of its source route up to the first remote
// hop, that Route_KnownDomain can't place), 0 when it decides from the
// settings alone.  Asks no name server itself.
int Route_NeedsLookup(const char* recipient);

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
