// The host's TCP/IP parameters and name resolution.  The values "Hostname",
// "Domain" and "NameServer" of the registry key below are used when set;
// otherwise they come from the system: the host name, and the "search" or
// "domain" and the "nameserver" lines of /etc/resolv.conf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define HOSTPARAMS_KEY "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"

// The answer of a forward look-up: the official name and the IPv4 addresses
// (network byte order), in the resolver's order.
struct HostLookup {
    std::string officialName;
    std::vector<uint32_t> addresses;
};

// The parameter name ("Hostname", "Domain" or "NameServer"): the registry
// value when present (even empty), else the system's value ("NameServer":
// the servers joined by one blank).  1 with a non-empty value, else 0 and "".
int HostParams_Read(const char* name, std::string* value);

// The system's host name (gethostname): 0, or -1 with errno set.
int HostParams_SystemHostName(std::string* name);
// The look-ups below are answered by the file "hosts" of the platform root
// alone when it exists (the format of /etc/hosts; an address literal stands
// for itself; a name or address it does not list is EAI_NONAME), so that a
// test or a site keeps them off the network's name servers; otherwise by
// the system's resolver.
// Forward look-up of IPv4 addresses (getaddrinfo): 0, or an EAI_ code.
int HostParams_LookupHost(const char* name, HostLookup* result);
// Reverse look-up of an IPv4 address (getnameinfo, a name required): 0, or
// an EAI_ code.
int HostParams_LookupAddress(uint32_t address, std::string* name);
// Every IPv4 address of the host's interfaces, loopback included
// (getifaddrs): 0, or -1 with errno set.
int HostParams_InterfaceAddresses(std::vector<uint32_t>* addresses);
// The error code to set in errno before posting a failed look-up: the
// socket codes 11001 (host not found), 11002 (try again), 11003 (no
// recovery), 11004 (no data), or errno itself for EAI_SYSTEM.  Call it
// straight after the look-up.
int HostParams_ErrorCode(int eaiCode);
// True for the EAI_ codes that mean the name does not exist or has no
// address.
bool HostParams_IsUnknownHost(int eaiCode);

// Test hooks: each member that is set replaces the system call named beside
// it; the others stay the system's.  The hooks must stay valid while set;
// null restores the system's calls.
struct HostParamsHooks {
    int (*systemHostName)(std::string* name);                  // gethostname
    int (*lookupHost)(const char* name, HostLookup* result);   // getaddrinfo
    int (*lookupAddress)(uint32_t address, std::string* name); // getnameinfo
    const char* resolvConf;                                    // "/etc/resolv.conf"
};
void HostParams_SetHooks(const HostParamsHooks* hooks);
