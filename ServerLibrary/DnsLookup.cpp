// The look-ups: the answer of a query read record by record into the MX
// list (ascending preference, equal ones in a random order), the A records
// or a CNAME target; a malformed answer is posted, never read past its end.
#include "Dns.h"

#include "DnsInternal.h"
#include "ErrMsg.h"
#include "Str.h"
#include "Vm.h"

#include <atomic>
#include <cstdio>
#include <ctime>

using namespace dns;

namespace {

// The tie-break generator: advanced by concurrent queries without a lock.
std::atomic<int> tieCount{0};
std::atomic<int> tieState{0};

struct Answer {
    unsigned char data[DNS_ANSWERSIZE];
    int len;
    char server[DNS_ADDRESSSIZE];
    const char* name;
    int type;
};

struct Record {
    int type;
    int data;   // position of RDATA
    int length; // RDLENGTH
};

void PostReadProblem(const Answer& a, const char* problem)
{
    ErrMsg_PostMessage("Can't read DNS response");
    ErrMsg_PostParameter("Problem", problem);
    PostQueryParameters(a.server, a.name, a.type);
}

// Reads the (compressed) name at pos into text of size bytes; advance is its
// size where it starts.  1, or -1 posted.
int ReadName(const Answer& a, int pos, char* text, int size, int* advance)
{
    unsigned char wire[DNSWIRE_MAXWIRE];
    int rc = DnsWire_ExpandName(a.data, a.len, pos, wire, advance);
    if (rc > 0)
        rc = DnsWire_NameToText(wire, text, size);
    if (rc == -2) {
        PostReadProblem(a, "Buffer length too short");
        return -1;
    }
    if (rc < 0) {
        PostReadProblem(a, "Illegal format for compressed domain name");
        return -1;
    }
    return 1;
}

// Asks the question; 1 with the answer, 0 for a non-zero response code, -1.
int Fetch(Answer& a, const char* name, int type)
{
    a.name = name;
    a.type = type;
    a.len = Dns_Query(nullptr, 0, name, DNS_CLASS_IN, type, a.data, sizeof a.data, a.server);
    if (a.len < 0)
        return -1;
    return (a.data[3] & 0x0F) == 0 ? 1 : 0;
}

// The position of the first answer record after the question entries, with
// the question's name in question (when not null).  -1 posted.
int SkipQuestions(const Answer& a, char* question, int size)
{
    char scratch[DNS_HOSTSIZE];
    int pos = DNSWIRE_HEADERSIZE;
    for (int i = DnsWire_Get16(a.data + 4); i > 0; i--) {
        int advance;
        bool first = question != nullptr;
        if (ReadName(a, pos, first ? question : scratch, first ? size : static_cast<int>(sizeof scratch), &advance) < 0)
            return -1;
        question = nullptr;
        pos += advance + 4;
        if (pos > a.len) {
            PostReadProblem(a, "Illegal format for DNS response");
            return -1;
        }
    }
    return pos;
}

// The record at pos; returns the position after it, or -1 posted.
int ReadRecord(const Answer& a, int pos, Record* record)
{
    char owner[DNS_HOSTSIZE];
    int advance;
    if (ReadName(a, pos, owner, sizeof owner, &advance) < 0)
        return -1;
    pos += advance;
    if (pos + 10 > a.len) {
        PostReadProblem(a, "Illegal format for DNS response");
        return -1;
    }
    record->type = DnsWire_Get16(a.data + pos);
    record->length = DnsWire_Get16(a.data + pos + 8);
    record->data = pos + 10;
    if (record->data + record->length > a.len) {
        PostReadProblem(a, "Illegal format for DNS response");
        return -1;
    }
    return record->data + record->length;
}

// A name inside a record's data: 1, or -1 posted.
int ReadDataName(const Answer& a, const Record& record, int offset, char* text, int size)
{
    int advance;
    if (ReadName(a, record.data + offset, text, size, &advance) < 0)
        return -1;
    if (offset + advance > record.length) {
        PostReadProblem(a, "Illegal format for DNS response");
        return -1;
    }
    return 1;
}

// Hands take each answer record of type, from pos (where the answers
// begin, or -1 posted) in order, until take returns 0 (done) or -1
// (posted).  1 when every record was read, 0 when take ended the walk, -1
// posted.
template <typename Take> int WalkAnswers(const Answer& a, int pos, int type, Take take)
{
    for (int i = DnsWire_Get16(a.data + 6); pos >= 0 && i > 0; i--) {
        Record record;
        pos = ReadRecord(a, pos, &record);
        if (pos < 0 || record.type != type)
            continue;
        int r = take(record);
        if (r <= 0)
            return r;
    }
    return pos < 0 ? -1 : 1;
}

int TieBreakBit()
{
    int c = tieCount.fetch_add(1, std::memory_order_relaxed) + 1;
    int s = static_cast<int>(std::time(nullptr)) ^ (tieState.load(std::memory_order_relaxed) >> 1) ^ c;
    tieState.store(s, std::memory_order_relaxed);
    tieCount.fetch_add(1, std::memory_order_relaxed);
    return s & 1;
}

void InsertServer(ServerList** list, ServerList* node)
{
    ServerList** at = list;
    while (*at != nullptr && (*at)->preference < node->preference)
        at = &(*at)->next;
    while (*at != nullptr && (*at)->preference == node->preference && TieBreakBit() == 1)
        at = &(*at)->next;
    node->next = *at;
    *at = node;
}

} // namespace

int Dns_LookupMx(const char* domain, ServerList** list)
{
    *list = nullptr;
    if (domain[0] == '[')
        return 1;
    Answer a;
    int rc = Fetch(a, domain, DNS_TYPE_MX);
    if (rc <= 0)
        return rc;
    int walked = WalkAnswers(a, SkipQuestions(a, nullptr, 0), DNS_TYPE_MX, [&](const Record& record) {
        char host[DNS_HOSTSIZE];
        if (record.length < 3) {
            PostReadProblem(a, "Illegal format for DNS response");
            return -1;
        }
        if (ReadDataName(a, record, 2, host, sizeof host) < 0)
            return -1;
        auto* node = static_cast<ServerList*>(Vm_Alloc(sizeof(ServerList)));
        node->hostName = Str_Alloc(host);
        node->preference = static_cast<uint16_t>(DnsWire_Get16(a.data + record.data));
        InsertServer(list, node);
        return 1;
    });
    if (walked < 0) {
        Dns_FreeServerList(list);
        return -1;
    }
    return 1;
}

int Dns_LookupAddresses(const char* host, AddressList** list)
{
    *list = nullptr;
    if (host[0] == '[') {
        *list = static_cast<AddressList*>(Vm_Alloc(sizeof(AddressList)));
        (*list)->address = Str_Alloc(host);
        return 1;
    }
    Answer a;
    int rc = Fetch(a, host, DNS_TYPE_A);
    if (rc <= 0)
        return rc;
    int walked = WalkAnswers(a, SkipQuestions(a, nullptr, 0), DNS_TYPE_A, [&](const Record& record) {
        if (record.length != 4) {
            PostReadProblem(a, "Illegal format for DNS response");
            return -1;
        }
        const unsigned char* p = a.data + record.data;
        char text[24];
        std::snprintf(text, sizeof text, "[%u.%u.%u.%u]", p[0], p[1], p[2], p[3]);
        auto* node = static_cast<AddressList*>(Vm_Alloc(sizeof(AddressList)));
        node->address = Str_Alloc(text);
        node->next = *list;
        *list = node;
        return 1;
    });
    if (walked < 0) {
        Dns_FreeAddressList(list);
        return -1;
    }
    return 1;
}

int Dns_LookupCname(const char* name, char* output)
{
    output[0] = '\0';
    Answer a;
    int rc = Fetch(a, name, DNS_TYPE_CNAME);
    if (rc <= 0)
        return rc;
    char question[DNS_NAMESIZE];
    // The first CNAME record's target, else the name asked about.
    int walked = WalkAnswers(a, SkipQuestions(a, question, sizeof question), DNS_TYPE_CNAME, [&](const Record& record) {
        return ReadDataName(a, record, 0, output, DNS_NAMESIZE) < 0 ? -1 : 0;
    });
    if (walked < 0) {
        output[0] = '\0';
        return -1;
    }
    if (walked == 1)
        Str_Copy(output, DNS_NAMESIZE, question);
    return 1;
}

void Dns_FreeServerList(ServerList** list)
{
    while (*list != nullptr) {
        ServerList* next = (*list)->next;
        Str_Free(&(*list)->hostName);
        Vm_Free(list);
        *list = next;
    }
}

void Dns_FreeAddressList(AddressList** list)
{
    while (*list != nullptr) {
        AddressList* next = (*list)->next;
        Str_Free(&(*list)->address);
        Vm_Free(list);
        *list = next;
    }
}
