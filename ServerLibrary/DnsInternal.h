// The parts of the resolver that its files share (Dns.h is the
// interface): the wire format's limits and readers, defined in Dns.cpp.
//   Dns.cpp        the name servers, the query and its exchange
//   DnsLookup.cpp  the answers read into MX, A and CNAME results
// Only these files include it.
#pragma once

#include "Dns.h"

namespace dns {

// Names longer than this (in text form) are refused when read from answers.
constexpr int kMaxNameText = DNS_HOSTSIZE - 1;
constexpr int kMaxWire = kMaxNameText + 2; // labels with length bytes and the zero byte
constexpr int kHeaderSize = 12;

// Posts the server (when not null), the name and the query type.
void PostQueryParameters(const char* server, const char* name, int type);
int Get16(const unsigned char* p);
// Expands the name at pos of a message into labels ending with a zero byte.
// Every byte read lies inside the message; compression pointers are
// followed at most kMaxJumps times and the name may not grow past
// kMaxWire, so loops end.  advance is the size of the name where it starts.
// Returns the expanded length, or -1 for an illegal name.
int ExpandName(const unsigned char* msg, int len, int pos, unsigned char* wire, int* advance);
// Labels as text joined by ".": 1, -1 for a label holding a zero byte, -2
// when the text does not fit size.
int WireToText(const unsigned char* wire, char* text, int size);

} // namespace dns
