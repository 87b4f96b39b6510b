/*
 * Sends one DNS question over UDP and returns the length of the first reply that matches it,
 * trying again with growing waits until a deadline passes. A query first re-reads the shared
 * settings when they are stale, copies what it needs under the process lock, encodes the question
 * once, and then exchanges it with the server the caller named or with listed servers picked by
 * penalty. Penalties carry the memory of failures from one query to the next. Network waits happen
 * outside the lock, so servers are handled as copied addresses, not as pointers into the list,
 * which another thread's refresh may replace and free meanwhile.
 */
#include "Dns.h"

#include "Clock.h"
#include "Config.h"
#include "DnsInternal.h"
#include "Envmt.h"
#include "ErrMsg.h"
#include "Guard.h"
#include "Log.h"
#include "Settings.h"
#include "Sock.h"
#include "Str.h"
#include "Thread.h"
#include "Vm.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace dns;

namespace {

// ---------------------------------------------------------------------------
// Process-wide state: the name servers, the host's domain, the port and the
// refresh stamp, all under Thread_ProcessLock.

struct NameServer {
    NameServer* next;
    // 0 for a server in good standing. A failure in the pass over the list sets it to kPenalty,
    // each call of ChooseServer takes one off, and an answer to a query that used the list clears
    // it.
    int penalty;
    char address[DNS_ADDRESSSIZE];
};

constexpr int kDefaultPort = 53;
constexpr int kDefaultPollInterval = SETTINGS_CONFIGURATIONPOLLINTERVAL;
// Counted in server choices, not in time: a server that failed is back at 0 after 128 calls of
// ChooseServer, unless an answer clears it sooner.
constexpr int kPenalty = 128;
constexpr DnsTiming kDefaultTiming = {1000, 10000, 4000, 30000, 60000};

NameServer* servers = nullptr;
char defaultDomain[ENVMT_BUFSIZE];
int serverPort = kDefaultPort;
// False until a reading has succeeded, and again after Dns_Forget; refreshedAt has meaning only
// while this is true.
bool refreshed = false;
long long refreshedAt = 0; // monotonic milliseconds
// In seconds; a negative value means that settings once read are not read again on account of
// their age.
int refreshInterval = kDefaultPollInterval;
DnsTiming timing = kDefaultTiming;

void FreeServers(NameServer** list)
{
    while (*list != nullptr) {
        // The link must be saved first, because the entry that holds it is gone after the next
        // line.
        NameServer* next = (*list)->next;
        Vm_Free(list);
        *list = next;
    }
}

void PostSetupProblem(const char* problem)
{
    ErrMsg_PostMessage("Can't submit DNS query");
    ErrMsg_PostParameter("Problem", problem);
    ErrMsg_PostParameter("Suggestion", "Please check TCP/IP and DNS configuration");
}

// Re-reads the port, the domain and the name servers when the last reading
// is older than the poll interval (and at the first query).
int Refresh()
{
    long long now = Clock_MonotonicMs();
    bool due;
    {
        ProcessLockGuard guard;
        // The constant 1000LL makes the product 64 bits wide, so a long interval in seconds does
        // not overflow when turned into milliseconds.
        due = !refreshed || (refreshInterval >= 0 && now >= refreshedAt + refreshInterval * 1000LL);
    }
    // The lock is not held during the reading below, so two threads may both find it due. Each
    // then builds a list of its own, the later one replaces the earlier, and each frees the list
    // it took out.
    if (!due)
        return 1;

    int port = 0;
    int rc = Sock_ServicePort("domain", "udp", &port);
    if (rc < 0)
        Log_PostError();
    // The service look-up gives the port in network byte order, while serverPort is kept in host
    // order and converted again when sending. A missing entry or a failed look-up falls back to
    // 53.
    port = rc > 0 ? ntohs(static_cast<uint16_t>(port)) : kDefaultPort;

    char domain[ENVMT_BUFSIZE];
    rc = Envmt_Read("Domain", 1, domain);
    // Returning before the stamp is set leaves the reading due, so the next query tries again at
    // once; the list and domain installed earlier stay in place.
    if (rc < 0)
        return -1;
    if (rc == 0) {
        PostSetupProblem("Local host's domain name is not set up");
        return -1;
    }

    NameServer* list = nullptr;
    NameServer** tail = &list;
    char item[ENVMT_BUFSIZE];
    for (int instance = 1;; instance++) {
        rc = Envmt_Read("DnsAddresses", instance, item);
        if (rc < 0) {
            // A failure on the first address fails the whole reading, but a later one is only
            // logged and the addresses read so far are used.
            if (list == nullptr)
                return -1;
            Log_PostError();
            break;
        }
        if (rc == 0 || item[0] == '\0')
            break;
        const char* text = item;
        size_t len = std::strlen(item);
        // An address may be written in square brackets; they are removed here because inet_pton in
        // Exchange does not accept them.
        if (len >= 2 && item[0] == '[' && item[len - 1] == ']') {
            item[len - 1] = '\0';
            text = item + 1;
        }
        // Neither the link nor the penalty is assigned in this loop, so the end of the list and
        // the starting penalty of 0 rest on Vm_Alloc returning zeroed memory.
        auto* entry = static_cast<NameServer*>(Vm_Alloc(sizeof(NameServer)));
        Str_Copy(entry->address, sizeof entry->address, text);
        *tail = entry;
        tail = &entry->next;
    }

    int interval = kDefaultPollInterval;
    if (Config_ReadInterval("ConfigurationPollInterval", kDefaultPollInterval, &interval) < 0) {
        Log_PostError();
        interval = kDefaultPollInterval;
    }

    NameServer* old = nullptr;
    {
        ProcessLockGuard guard;
        // All settings change under one lock, so a query cannot copy the domain of one reading
        // with the port of another. An empty list is installed too; ChooseServer then reports that
        // there is no server.
        old = servers;
        servers = list;
        Str_Copy(defaultDomain, sizeof defaultDomain, domain);
        serverPort = port;
        refreshInterval = interval;
        refreshedAt = Clock_MonotonicMs();
        refreshed = true;
    }
    // Freeing after the lock is released is possible because the other functions walk the list
    // only under the lock and take copies of the addresses.
    FreeServers(&old);
    return 1;
}

// Chooses the least-penalised server and ages the penalties; allPenalised
// tells whether every server had failed recently.  Under the lock.
bool ChooseServer(char* address, bool* allPenalised)
{
    NameServer* choice = nullptr;
    *allPenalised = true;
    for (NameServer* entry = servers; entry != nullptr; entry = entry->next) {
        // The strict comparison keeps the earlier entry on a tie, so the configured order is the
        // order of preference. With penalties 5, 0, 0 the second server is chosen and the first
        // drops to 4.
        if (choice == nullptr || choice->penalty > entry->penalty)
            choice = entry;
        // Tested before the ageing, so a server whose penalty falls from 1 to 0 here still counts
        // as penalised for this call.
        if (entry->penalty > 0)
            entry->penalty--;
        else
            *allPenalised = false;
    }
    if (choice == nullptr)
        return false;
    Str_Copy(address, DNS_ADDRESSSIZE, choice->address);
    return true;
}

// The address of the index-th server of the current list.  Under the lock.
bool ServerAt(int index, char* address)
{
    // Counting from the head each time lets the caller release the lock between servers: if the
    // list is replaced meanwhile, the index merely lands in the new list or past its end.
    NameServer* entry = servers;
    for (int i = 0; entry != nullptr && i < index; i++)
        entry = entry->next;
    if (entry == nullptr)
        return false;
    Str_Copy(address, DNS_ADDRESSSIZE, entry->address);
    return true;
}

// Finds the server by address because the list may have changed during the exchange. An address no
// longer listed is ignored, and one listed twice is set in both places.
void SetPenalty(const char* address, int penalty)
{
    ProcessLockGuard guard;
    for (NameServer* entry = servers; entry != nullptr; entry = entry->next)
        if (std::strcmp(entry->address, address) == 0)
            entry->penalty = penalty;
}

// ---------------------------------------------------------------------------
// Messages.

const char* TypeName(int type, char* buffer)
{
    static const char* const names[] = {"A",  "NS",   "MD",  "MF",  "CNAME", "SOA",   "MB", "MG",
                                        "MR", "NULL", "WKS", "PTR", "HINFO", "MINFO", "MX", "TXT"};
    // The table is indexed by type less one, so type 15 gives "MX"; type 28 lies outside it and is
    // written into the caller's buffer as "28". That buffer needs 16 characters and must live as
    // long as the result is used.
    if (type >= 1 && type <= 16)
        return names[type - 1];
    std::snprintf(buffer, 16, "%d", type);
    return buffer;
}

} // namespace

namespace dns {

// A null server leaves out the address, for failures that do not belong to one particular server.
void PostQueryParameters(const char* server, const char* name, int type)
{
    char buffer[16];
    if (server != nullptr)
        ErrMsg_PostParameter("DNS server's address", server);
    ErrMsg_PostParameter("Domain name", name);
    ErrMsg_PostParameter("Query type", TypeName(type, buffer));
}

} // namespace dns

namespace {

// Folds ASCII letters only, whatever the locale, as DNS names compare.
int Lower(int c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Whether the datagram answers the query: the identifier, the reply bit and
// the question (name ignoring case, type, class) echoed.
bool IsReply(const unsigned char* msg, int len, const unsigned char* query, int queryLen)
{
    if (len < DNSWIRE_HEADERSIZE || msg[0] != query[0] || msg[1] != query[1] || (msg[2] & 0x80) == 0 ||
        DnsWire_Get16(msg + 4) != 1)
        return false;
    unsigned char wire[DNSWIRE_MAXWIRE];
    int advance;
    int n = DnsWire_ExpandName(msg, len, DNSWIRE_HEADERSIZE, wire, &advance);
    // What remains of the query without its header, type and class is the encoded name.
    // "example.com" takes 13 bytes (7 and the label, 3 and the label, 0), and a different length,
    // including a negative result of the expansion, is no match.
    int queryWire = queryLen - DNSWIRE_HEADERSIZE - 4;
    // advance is the space the name takes in the datagram; the type and class after it must lie
    // inside the received length before they are compared below.
    if (n != queryWire || DNSWIRE_HEADERSIZE + advance + 4 > len)
        return false;
    for (int i = 0; i < n;) { // label by label, letters ignoring case
        // The length bytes must agree exactly before the letters are compared, so that both names
        // are walked in step.
        if (wire[i] != query[DNSWIRE_HEADERSIZE + i])
            return false;
        for (int k = 1; k <= wire[i]; k++)
            if (Lower(wire[i + k]) != Lower(query[DNSWIRE_HEADERSIZE + i + k]))
                return false;
        i += 1 + wire[i];
    }
    return std::memcmp(msg + DNSWIRE_HEADERSIZE + advance, query + queryLen - 4, 4) == 0;
}

// Results of one exchange besides a length: no answer in time, a failure
// of the server, or an answer that ends the query.
enum { EXCHANGE_NONE = 0, EXCHANGE_FAILED = -1, EXCHANGE_FINAL = -2 };

// Returns the reply's length or one of the EXCHANGE values. The identifier is written into the
// caller's query, so the buffer is changed on each call.
int Exchange(int fd, const char* server, int port, unsigned char* query, int queryLen, int waitMs,
             unsigned char* answer, int size)
{
    in_addr address;
    if (inet_pton(AF_INET, server, &address) != 1) {
        ErrMsg_PostMessage("Can't contact DNS server");
        ErrMsg_PostParameter("Problem", "Invalid address");
        ErrMsg_PostParameter("Address", server);
        return EXCHANGE_FAILED;
    }
    // Each exchange draws a new identifier. All exchanges of a query share one socket, so a late
    // reply to an earlier attempt could otherwise pass for the reply to this one.
    uint16_t id;
    while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        if (errno != EINTR) {
            SysErr("getrandom", "Can't contact DNS server");
            return EXCHANGE_FAILED;
        }
    }
    std::memcpy(query, &id, sizeof id);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = address;
    if (sendto(fd, query, static_cast<size_t>(queryLen), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        SysErr("sendto", "Can't contact DNS server");
        return EXCHANGE_FAILED;
    }

    long long until = Clock_MonotonicMs() + waitMs;
    for (;;) {
        // Recomputed on every turn so that unrelated datagrams cannot prolong the wait: with 1000
        // ms allowed and a stray one at 400 ms, the next poll waits 600 ms at most.
        long long remaining = until - Clock_MonotonicMs();
        if (remaining <= 0)
            return EXCHANGE_NONE;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(remaining));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0) {
            SysErr("poll", "Can't get response from DNS server");
            return EXCHANGE_FAILED;
        }
        if (rc == 0)
            return EXCHANGE_NONE;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, answer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED))
            continue;
        if (n < 0) {
            SysErr("recvfrom", "Can't get response from DNS server");
            return EXCHANGE_FAILED;
        }
        // A datagram from another address or port, or one that does not echo the question, is
        // dropped and the wait goes on; it does not count as a failure of the server.
        if (fromLen < sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != address.s_addr ||
            from.sin_port != to.sin_port || !IsReply(answer, static_cast<int>(n), query, queryLen))
            continue;
        int code = answer[3] & 0x0F;
        // Code 3, no such name, is an answer about the name and not a failure of the server. It is
        // returned like code 0, and the caller finds it in the reply's header.
        if (code != 0 && code != 3) {
            static const char* const codeNames[] = {nullptr,           nullptr, "Server Failure",
                                                    "Not Implemented", nullptr, "Refused"};
            char buffer[16];
            // Codes without a text are shown as numbers: 2 gives "Server Failure", while 1 and 9
            // give "1" and "9".
            const char* text = code < 6 ? codeNames[code] : nullptr;
            if (text == nullptr) {
                std::snprintf(buffer, sizeof buffer, "%d", code);
                text = buffer;
            }
            ErrMsg_PostMessage("DNS server returned an error");
            ErrMsg_PostParameter("Response code", text);
            return EXCHANGE_FAILED;
        }
        // The truncation bit ends the query, since there is no repetition over TCP and asking
        // again over UDP would not make the reply fit.
        if ((answer[2] & 0x02) != 0) {
            ErrMsg_PostMessage("Can't read DNS response");
            ErrMsg_PostParameter("Problem", "Response truncated");
            return EXCHANGE_FINAL;
        }
        return static_cast<int>(n);
    }
}

// One exchange with the failures reported: a failure of the server is
// written to "Errors"; an answer that ends the query stays posted.
int Ask(int fd, const char* server, int port, unsigned char* query, int queryLen, int waitMs, unsigned char* answer,
        int size, const char* name, int type)
{
    int rc = Exchange(fd, server, port, query, queryLen, waitMs, answer, size);
    // A timeout is 0 and passes through without a message; Dns_Query reports it only if the whole
    // query runs out of time.
    if (rc < 0) {
        ErrMsg_PostMessage("Can't submit DNS query");
        PostQueryParameters(server, name, type);
        if (rc == EXCHANGE_FAILED)
            Log_PostError();
    }
    return rc;
}

} // namespace

// Returns the length of the reply in answer, or -1 with the reason posted. A server named by the
// caller is asked alone and neither reads nor changes the penalties, but it is still asked at the
// configured port and still needs a successful Refresh.
int Dns_Query(const char* server, int opcode, const char* name, int qclass, int type, unsigned char* answer, int size,
              char* answeringServer)
{
    // Emptied at the start and filled only on success, so it names no server after a failure.
    if (answeringServer != nullptr)
        answeringServer[0] = '\0';
    if (Refresh() < 0)
        return -1;

    char domain[ENVMT_BUFSIZE];
    int port;
    DnsTiming t;
    {
        ProcessLockGuard guard;
        // Copies keep one query consistent even if a refresh or Dns_SetTiming happens while it
        // runs.
        Str_Copy(domain, sizeof domain, defaultDomain);
        port = serverPort;
        t = timing;
    }

    char full[int{DNS_NAMESIZE} + int{ENVMT_BUFSIZE} + 1];
    // A name without a dot gets the host's domain: "mail" in the domain "example.org" is asked as
    // "mail.example.org". A final dot is enough to prevent this, so "mail." is sent as given.
    if (std::strchr(name, '.') == nullptr)
        std::snprintf(full, sizeof full, "%s.%s", name, domain);
    else
        Str_Copy(full, sizeof full, name);

    unsigned char query[DNSWIRE_HEADERSIZE + DNSWIRE_MAXQUERYWIRE + 4] = {};
    int wireLen = DnsWire_EncodeName(full, query + DNSWIRE_HEADERSIZE);
    if (wireLen < 0) {
        ErrMsg_PostMessage("Can't submit DNS query");
        ErrMsg_PostParameter("Problem", "Illegal domain name");
        PostQueryParameters(nullptr, full, type);
        return -1;
    }
    // The low bit asks for recursion and the opcode goes into bits 3 to 6, so opcode 0 gives 0x01
    // and opcode 2 gives 0x11.
    query[2] = static_cast<unsigned char>(0x01 | ((opcode & 0x0F) << 3));
    query[3] = 0x80;
    DnsWire_Put16(query + 4, 1);
    // Type and class must stay the last four bytes, because IsReply finds them by counting back
    // from the end of the query.
    DnsWire_Put16(query + DNSWIRE_HEADERSIZE + wireLen, type);
    DnsWire_Put16(query + DNSWIRE_HEADERSIZE + wireLen + 2, qclass);
    int queryLen = DNSWIRE_HEADERSIZE + wireLen + 4;

    char named[DNS_ADDRESSSIZE] = "";
    if (server != nullptr) {
        size_t len = std::strlen(server);
        // The size passed is len - 1, which drops the closing bracket: for ten characters with
        // brackets it is 9, room for the eight inside and the terminator.
        if (len >= 2 && server[0] == '[' && server[len - 1] == ']')
            Str_Copy(named, std::min(sizeof named, len - 1), server + 1);
        else
            Str_Copy(named, sizeof named, server);
    }

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SysErr("socket", "Can't submit DNS query");
        return -1;
    }

    long long deadline = Clock_MonotonicMs() + t.deadlineMs;
    int pause = t.roundPauseMs;
    int wait = t.exchangeWaitMs;
    char asked[DNS_ADDRESSSIZE];
    int result = 0;
    for (;;) {
        if (server != nullptr) {
            Str_Copy(asked, sizeof asked, named);
            result = Ask(fd, asked, port, query, queryLen, wait, answer, size, full, type);
        } else {
            bool allPenalised = false;
            bool chosen;
            {
                ProcessLockGuard guard;
                chosen = ChooseServer(asked, &allPenalised);
            }
            if (!chosen) {
                close(fd);
                PostSetupProblem("Local host's DNS server addresses are not set up");
                return -1;
            }
            // When every server has just failed, this query can't complete
            // now: it fails at once, a temporary failure, instead of holding
            // its caller for the whole deadline.  The ageing above lets a
            // later query try the servers again.
            if (allPenalised) {
                close(fd);
                ErrMsg_PostMessage("Can't submit DNS query");
                ErrMsg_PostParameter("Problem", "No DNS server is answering");
                PostQueryParameters(nullptr, full, type);
                return -1;
            }
            result = Ask(fd, asked, port, query, queryLen, wait, answer, size, full, type);
            // A truncated reply also clears the penalty, since it shows that the server is
            // working.
            if (result > 0 || result == EXCHANGE_FINAL) {
                SetPenalty(asked, 0);
            } else {
                // The chosen server failed, so the whole list is asked in order, that server
                // included. Penalties are set only in this pass, so one lost datagram does not yet
                // count against it.
                for (int i = 0;; i++) {
                    bool more;
                    {
                        ProcessLockGuard guard;
                        more = ServerAt(i, asked);
                    }
                    if (!more)
                        break;
                    result = Ask(fd, asked, port, query, queryLen, wait, answer, size, full, type);
                    bool answered = result > 0 || result == EXCHANGE_FINAL;
                    SetPenalty(asked, answered ? 0 : kPenalty);
                    if (answered)
                        break;
                }
            }
        }
        if (result > 0 || result == EXCHANGE_FINAL)
            break;
        // Checked only between rounds, so exchanges already begun are completed and the call can
        // return somewhat after the deadline.
        if (Clock_MonotonicMs() >= deadline) {
            close(fd);
            ErrMsg_PostMessage("Can't submit DNS query");
            ErrMsg_PostParameter("Problem", "Query timed out");
            PostQueryParameters(nullptr, full, type);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        // Both waits double up to their limits: a pause of 3 s under a limit of 10 s would run 3,
        // 6, 10, 10.
        pause = std::min(pause * 2, t.maxRoundPauseMs);
        wait = std::min(wait * 2, t.maxExchangeWaitMs);
    }

    // Only EXCHANGE_FINAL gets here; its message was posted by Ask, and callers see it as the
    // ordinary -1.
    if (result < 0) {
        close(fd);
        return -1;
    }
    if (close(fd) < 0) {
        SysErr("close", "Can't close socket");
        return -1;
    }
    // asked still holds the last address tried, which is the one that answered, even if it was
    // reached in the pass over the list.
    if (answeringServer != nullptr)
        Str_Copy(answeringServer, DNS_ADDRESSSIZE, asked);
    return result;
}

// A null value restores the defaults. Queries already running keep the timing they copied at their
// start.
void Dns_SetTiming(const DnsTiming* value)
{
    ProcessLockGuard guard;
    timing = value != nullptr ? *value : kDefaultTiming;
}

// Makes the next query read the settings again whatever the interval; the current list and its
// penalties stay until that reading succeeds.
void Dns_Forget()
{
    ProcessLockGuard guard;
    refreshed = false;
}
