// The wire form of the resolver's messages: 16-bit fields in network order
// and domain names as labels ending with a zero byte, encoded from text for
// a query, expanded from an answer (following its compression pointers) and
// turned back into text.  Every read stays inside the message given; the
// sizes below bound every name, so each loop ends.
#pragma once

#include "Dns.h"

enum {
    DNSWIRE_HEADERSIZE = 12,                   // the message header
    DNSWIRE_MAXQUERYWIRE = 255,                // the name a query may carry
    DNSWIRE_MAXNAMETEXT = DNS_HOSTSIZE - 1,    // longer names in answers are refused
    DNSWIRE_MAXWIRE = DNSWIRE_MAXNAMETEXT + 2, // labels with length bytes and the zero byte
};

int DnsWire_Get16(const unsigned char* p);
void DnsWire_Put16(unsigned char* p, int value);

// Encodes name as labels ending with a zero byte into wire
// (DNSWIRE_MAXQUERYWIRE).  A trailing "." gives no empty label; empty labels
// elsewhere, labels over 63 characters and names over 255 bytes are
// refused.  Returns the encoded length, or -1.
int DnsWire_EncodeName(const char* name, unsigned char* wire);

// Expands the name at pos of a message of len bytes into labels ending with
// a zero byte (wire: DNSWIRE_MAXWIRE).  Compression pointers are followed a
// bounded number of times and the name may not grow past DNSWIRE_MAXWIRE.
// advance is the size of the name where it starts.  Returns the expanded
// length, or -1 for an illegal name.
int DnsWire_ExpandName(const unsigned char* msg, int len, int pos, unsigned char* wire, int* advance);

// Labels as text joined by ".": 1, -1 for a label holding a zero byte, -2
// when the text does not fit size.
int DnsWire_NameToText(const unsigned char* wire, char* text, int size);
