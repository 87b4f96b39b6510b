/*
 * Answers questions about the host's name, DNS settings and IPv4 addresses from sources tried in a
 * fixed order. A parameter comes from the registry, else from the system; a look-up goes to an
 * installed hook, else to the platform root's hosts file, else to the resolver. The first source
 * that applies decides alone, even when its answer is a failure. Look-ups report EAI_ codes, which
 * HostParams_ErrorCode and HostParams_IsUnknownHost interpret. Only the hook pointer is kept
 * between calls; files are read afresh.
 */
#include "HostParams.h"

#include "PlatRoot.h"
#include "Registry.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Longest value HostParams_Read hands out, in bytes; longer ones are cut to it.
enum { VALUE_LIMIT = 1024 };

// Holds the caller's struct by pointer, not as a copy. The release store in HostParams_SetHooks
// pairs with the acquire load in hooks(), so a thread that sees the pointer also sees the fields
// written before it was set.
std::atomic<const HostParamsHooks*> activeHooks{nullptr};

const HostParamsHooks* hooks()
{
    return activeHooks.load(std::memory_order_acquire);
}

// The words of the "search" or "domain" line that counts (the last one) and
// of every "nameserver" line of a resolv.conf file.
void readResolvConf(std::string* domain, std::string* servers)
{
    const HostParamsHooks* h = hooks();
    const char* path = h != nullptr && h->resolvConf != nullptr ? h->resolvConf : "/etc/resolv.conf";
    FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return;
    char line[1024];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "#;\r\n")] = '\0';
        char* save = nullptr;
        char* keyword = strtok_r(line, " \t", &save);
        char* first = keyword != nullptr ? strtok_r(nullptr, " \t", &save) : nullptr;
        if (first == nullptr)
            continue;
        // Each match overwrites the one before and keeps just the first word: "search a.example
        // b.example" gives "a.example".
        if (std::strcmp(keyword, "search") == 0 || std::strcmp(keyword, "domain") == 0) {
            *domain = first;
        } else if (std::strcmp(keyword, "nameserver") == 0) {
            if (!servers->empty())
                *servers += ' ';
            *servers += first;
        }
    }
    std::fclose(f);
}

// The file "hosts" under the platform root, in the format of /etc/hosts:
// its entries (address, then names, the official one first), and whether
// it exists.
struct HostsEntry {
    uint32_t address;
    std::vector<std::string> names;
};

// An existing file without usable lines still returns true, and the look-ups then fail instead of
// asking the resolver. Every entry stored has at least one name, which the callers rely on when
// they take names[0].
bool readHostsOverride(std::vector<HostsEntry>* entries)
{
    std::ifstream in(PlatRoot_File("hosts"));
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address;
        HostsEntry e{};
        if (!(words >> address) || inet_pton(AF_INET, address.c_str(), &e.address) != 1)
            continue;
        for (std::string name; words >> name;)
            e.names.push_back(name);
        if (!e.names.empty())
            entries->push_back(e);
    }
    return true;
}

// A forward look-up answered by the override alone (an address literal
// stands for itself): 0, or EAI_NONAME.
int overrideLookupHost(const std::vector<HostsEntry>& entries, const char* name, HostLookup* result)
{
    in_addr literal{};
    if (inet_pton(AF_INET, name, &literal) == 1) {
        result->officialName = name;
        result->addresses.push_back(literal.s_addr);
        return 0;
    }
    for (const HostsEntry& e : entries) {
        bool named = false;
        for (const std::string& n : e.names)
            named = named || strcasecmp(n.c_str(), name) == 0;
        if (!named)
            continue;
        if (result->officialName.empty())
            result->officialName = e.names[0];
        bool seen = false;
        for (uint32_t known : result->addresses)
            seen = seen || known == e.address;
        if (!seen)
            result->addresses.push_back(e.address);
    }
    return result->addresses.empty() ? EAI_NONAME : 0;
}

} // namespace

int HostParams_Read(const char* name, std::string* value)
{
    value->clear();
    // A registry value that is present but empty counts as an answer: the system is not asked and
    // the result is 0.
    if (Reg_GetString(HOSTPARAMS_KEY, name, value) != 1) {
        value->clear();
        if (strcasecmp(name, "Hostname") == 0) {
            if (HostParams_SystemHostName(value) != 0)
                value->clear();
        } else if (strcasecmp(name, "Domain") == 0) {
            std::string servers;
            readResolvConf(value, &servers);
        } else if (strcasecmp(name, "NameServer") == 0) {
            std::string domain;
            readResolvConf(&domain, value);
        }
    }
    if (value->size() > VALUE_LIMIT)
        value->resize(VALUE_LIMIT);
    return value->empty() ? 0 : 1;
}

int HostParams_SystemHostName(std::string* name)
{
    const HostParamsHooks* h = hooks();
    if (h != nullptr && h->systemHostName != nullptr)
        return h->systemHostName(name);
    char buffer[VALUE_LIMIT + 1];
    if (gethostname(buffer, sizeof buffer) != 0)
        return -1;
    // A name cut to fit may come back from gethostname without a terminator, so the last byte is
    // set by hand.
    buffer[VALUE_LIMIT] = '\0';
    *name = buffer;
    return 0;
}

int HostParams_LookupHost(const char* name, HostLookup* result)
{
    result->officialName.clear();
    result->addresses.clear();
    const HostParamsHooks* h = hooks();
    if (h != nullptr && h->lookupHost != nullptr)
        return h->lookupHost(name, result);
    std::vector<HostsEntry> entries;
    if (readHostsOverride(&entries))
        return overrideLookupHost(entries, name, result);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver could list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0)
        return rc;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_canonname != nullptr && result->officialName.empty())
            result->officialName = a->ai_canonname;
        if (a->ai_family != AF_INET || a->ai_addr == nullptr)
            continue;
        uint32_t address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (uint32_t known : result->addresses)
            seen = seen || known == address;
        if (!seen)
            result->addresses.push_back(address);
    }
    freeaddrinfo(list);
    return 0;
}

int HostParams_LookupAddress(uint32_t address, std::string* name)
{
    name->clear();
    const HostParamsHooks* h = hooks();
    if (h != nullptr && h->lookupAddress != nullptr)
        return h->lookupAddress(address, name);
    std::vector<HostsEntry> entries;
    if (readHostsOverride(&entries)) {
        for (const HostsEntry& e : entries)
            if (e.address == address) {
                *name = e.names[0];
                return 0;
            }
        return EAI_NONAME;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
    // as if it were a host name.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc == 0)
        *name = host;
    return rc;
}

int HostParams_InterfaceAddresses(std::vector<uint32_t>* addresses)
{
    addresses->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        addresses->push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return 0;
}

int HostParams_ErrorCode(int eaiCode)
{
    switch (eaiCode) {
    case EAI_SYSTEM:
        // EAI_SYSTEM leaves the cause in errno, which a library call in between may change. EIO
        // stands in for 0 so that a failure does not look like success.
        return errno != 0 ? errno : EIO;
    case EAI_MEMORY:
        return ENOMEM;
    case EAI_NONAME:
        return 11001; // HOST_NOT_FOUND
    case EAI_AGAIN:
        return 11002; // TRY_AGAIN
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return 11004; // NO_DATA
    default:
        return 11003; // NO_RECOVERY
    }
}

bool HostParams_IsUnknownHost(int eaiCode)
{
    // EAI_AGAIN is left out because a temporary failure says nothing about whether the name
    // exists.
    return eaiCode == EAI_NONAME || eaiCode == EAI_NODATA || eaiCode == EAI_ADDRFAMILY;
}

void HostParams_SetHooks(const HostParamsHooks* h)
{
    activeHooks.store(h, std::memory_order_release);
}
