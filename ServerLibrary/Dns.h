// The mail server's own resolver: MX, A and CNAME look-ups over UDP to the
// host's name servers ("DnsAddresses"), the least-penalised server first,
// the others in turn within an overall deadline.
#pragma once

#include <cstdint>

enum {
    DNS_ANSWERSIZE = 1024, // the answer buffer of the look-ups; longer datagrams are cut
    DNS_ADDRESSSIZE = 80,  // a name server's dotted address (79 characters)
    DNS_NAMESIZE = 1025,   // a canonical name (1024 characters)
    DNS_HOSTSIZE = 256,    // an exchange name (255 characters)
};

enum {
    DNS_TYPE_A = 1,
    DNS_TYPE_CNAME = 5,
    DNS_TYPE_MX = 15,
    DNS_CLASS_IN = 1,
};

// MX result, in ascending preference.
struct ServerList {
    ServerList* next;
    char* hostName;
    uint16_t preference;
};

// A result: each address as "[", the dotted address and "]".
struct AddressList {
    AddressList* next;
    char* address;
};

// Sends the query (to server only, a dotted address with or without "[" and
// "]", when not null) and returns the answer's length, with the answering
// server's address in answeringServer (DNS_ADDRESSSIZE, may be null); -1
// posted.  A name without "." gets "." and the host's domain appended.
int Dns_Query(const char* server, int opcode, const char* name, int qclass, int type, unsigned char* answer, int size,
              char* answeringServer);
// 1 and the list (empty for an address literal or without MX records), 0 when
// the server answered with a response code other than 0, -1 posted.
int Dns_LookupMx(const char* domain, ServerList** list);
// 1 and the A records (reverse of the answer's order), or a one-entry list
// holding an address literal itself; 0 for a non-zero response code; -1.
int Dns_LookupAddresses(const char* host, AddressList** list);
// 1 and the target of the first CNAME record, or the name of the answer's
// question when there is none (output of DNS_NAMESIZE); 0 for a non-zero
// response code; -1.
int Dns_LookupCname(const char* name, char* output);
void Dns_FreeServerList(ServerList** list);
void Dns_FreeAddressList(AddressList** list);

// Query timing: a round pause doubled after each round up to its maximum, an
// exchange wait doubled likewise, and the overall deadline.
struct DnsTiming {
    int roundPauseMs;      // 1000
    int maxRoundPauseMs;   // 10000
    int exchangeWaitMs;    // 4000
    int maxExchangeWaitMs; // 30000
    int deadlineMs;        // 60000
};

// For tests only: replaces the timing of later queries (null: the defaults
// above), and makes the next query read the host settings again (a fresh
// name-server list with penalties 0).
void Dns_SetTiming(const DnsTiming* timing);
void Dns_Forget();
