#include "SmtpTrust.h"

#include "SmtpInternal.h"

#include "HostParams.h"
#include "Inbound.h"
#include "Route.h"
#include "qlmutil.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

bool sameText(const char* a, const char* b)
{
    return a[0] != '\0' && strcasecmp(a, b) == 0;
}

} // namespace

// Receiver threads check peers at the same time, so the list is split in
// place of strtok's hidden state.
int Smtp_IsTrustedPeer(const char* peerAddress)
{
    int local = Inbound_IsLocalPeer(peerAddress);
    if (local != 0)
        return local;
    char listed[ATTR_BUFSIZE];
    if (Config_ReadString("SmtpRelayAddresses", listed) < 0)
        return -1;
    char* save = nullptr;
    for (char* word = strtok_r(listed, " \t", &save); word != nullptr; word = strtok_r(nullptr, " \t", &save))
        if (strcasecmp(word, peerAddress) == 0)
            return 1;
    return 0;
}

int Smtp_IsLocalDomain(const char* domain)
{
    if (domain[0] == '\0')
        return 1;
    if (sameText(Sock_HostName(), domain))
        return 1;
    char value[ENVMT_BUFSIZE];
    for (const char* name : {"Hostname", "FullyQualifiedDomainName"}) {
        if (Envmt_Read(name, 0, value) < 0)
            return -1;
        if (sameText(value, domain))
            return 1;
    }
    if (domain[0] == '[') {
        for (int i = 1;; i++) {
            int r = Envmt_Read("Addresses", i, value);
            if (r < 0)
                return -1;
            if (r == 0 || value[0] == '\0')
                break;
            if (sameText(value, domain))
                return 1;
        }
    }
    char relay[ATTR_BUFSIZE];
    if (Config_ReadString("MailServerHost", relay) < 0)
        return -1;
    return sameText(relay, domain) ? 1 : 0;
}

int Smtp_ExamineRecipient(const char* text, int* needsTrust)
{
    *needsTrust = 0;
    size_t n = std::strlen(text), i = 0;
    while (i < n && text[i] == ' ')
        i++;
    while (i < n && text[i] == '<')
        i++;
    while (i < n && text[i] == ' ')
        i++;
    if (i + 1 < n && text[i] == '@') {
        *needsTrust = 1; // a source route leads elsewhere
        return 1;
    }
    // The local part, as the router reads it: up to ">" or "@" outside
    // quotes, "\" taking the next character as it is.
    bool quoted = false;
    for (; i < n; i++) {
        char c = text[i];
        if (c == '\\') {
            i++;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '>' || c == '@')) {
            break;
        }
    }
    if (i >= n || text[i] != '@')
        return 1; // a bare local name
    std::string domain(text + i + 1);
    smtptext::cutTrailing(&domain);
    int local = Smtp_IsLocalDomain(domain.c_str());
    if (local == 0) // not one of our own names: the router's own test
        local = Route_IsLocalDomain(domain.c_str());
    if (local < 0)
        return -1;
    *needsTrust = local == 1 ? 0 : 1;
    return 1;
}

int Smtp_IsConfirmedName(const char* name, const char* peerAddress)
{
    if (name[0] == '\0')
        return 0;
    // The platform's look-up, which a site or a test may answer from its
    // own list of hosts.
    HostLookup found;
    if (HostParams_LookupHost(name, &found) != 0)
        return 0;
    for (uint32_t address : found.addresses) {
        char numeric[INET_ADDRSTRLEN];
        in_addr a{};
        a.s_addr = address;
        if (inet_ntop(AF_INET, &a, numeric, sizeof numeric) != nullptr && strcasecmp(numeric, peerAddress) == 0)
            return 1;
    }
    return 0;
}
