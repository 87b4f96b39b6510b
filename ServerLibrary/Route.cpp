#include "Route.h"

#include "ErrMsg.h"
#include "Log.h"
#include "Router.h"
#include "Sock.h"
#include "Str.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

// The text with trailing ">", blanks and TABs removed.
std::string trimEnd(const char* text)
{
    std::string s = text;
    while (!s.empty() && (s.back() == '>' || Str_IsBlank(s.back())))
        s.pop_back();
    return s;
}

// The outcome of a parse, copied into the caller's buffers at the end.
struct Parsed {
    std::string address, domain, localPart, reason, term;
};

void reject(Parsed* p, const std::string& term, const char* reason)
{
    p->term = term;
    p->reason = reason;
    p->localPart.clear();
}

// Asks whether a domain is local and logs a failure.  1 local, 2 remote,
// 0 unknown, -1 failed (logged: try later).  With lookup not null, no name
// server is asked: a domain that only they can place sets *lookup and
// gives -1 (nothing logged).
int askDomain(const std::string& domain, bool* lookup)
{
    if (lookup != nullptr) {
        int known = Route_KnownDomain(domain.c_str());
        if (known == 0)
            *lookup = true;
        return known == 0 ? -1 : known;
    }
    int r = Route_IsLocalDomain(domain.c_str());
    if (r < 0)
        Log_PostError();
    return r;
}

// Asks about a domain that may be malformed: one that no look-up could ever
// answer is refused at once (term and reason set, result 0), so that it
// can't wait in the queue for ever.  Otherwise as askDomain.
int checkDomain(const std::string& domain, Parsed* out, bool* lookup)
{
    const char* problem = Route_DomainProblem(domain.c_str());
    if (problem != nullptr) {
        reject(out, domain, problem);
        return 0;
    }
    int r = askDomain(domain, lookup);
    if (r == 0)
        reject(out, domain, "Domain does not exist");
    return r;
}

// The recipient up to the ">" that closes its "<" (outside quotes and "\"
// escapes): parameters a client wrote after the path ("NOTIFY=NEVER") are
// not part of the address.  A text without a closed path is kept whole.
std::string withoutParameters(const char* recipient)
{
    const char* q = recipient;
    while (Str_IsBlank(*q))
        q++;
    if (*q != '<')
        return recipient;
    bool quoted = false;
    for (; *q != '\0'; q++) {
        if (*q == '\\' && q[1] != '\0')
            q++;
        else if (*q == '"')
            quoted = !quoted;
        else if (*q == '>' && !quoted)
            return std::string(recipient, static_cast<size_t>(q - recipient) + 1);
    }
    return recipient;
}

// 1 decided, 0 try later (lookup as for askDomain).
int parse(const char* recipient, Parsed* out, bool* lookup)
{
    const std::string path = withoutParameters(recipient != nullptr ? recipient : "");
    const char* p = path.c_str();
    while (Str_IsBlank(*p))
        p++;
    while (*p == '<')
        p++;
    while (Str_IsBlank(*p))
        p++;

    RouterSettings settings;

    // Source route: "@hop,@hop:" before the address.
    while (p[0] == '@' && p[1] != '\0') {
        const char* hop = p + 1;
        size_t n = std::strcspn(hop, ",:>");
        std::string name(hop, n);
        out->address = trimEnd(p);
        int r = checkDomain(name, out, lookup);
        if (r < 0)
            return 0;
        if (r == 0)
            return 1;
        if (r == 2) {
            out->address = "@" + name + trimEnd(hop + n);
            Router_GetSettings(&settings);
            out->domain = settings.mailServerHost[0] != '\0' ? settings.mailServerHost : name;
            return 1;
        }
        p = hop + n;
        if (*p == ':') {
            p++;
            break;
        }
        if (*p != ',')
            break;
        p++;
    }

    out->address = trimEnd(p);
    // The local part up to the first ">" or "@" outside quotes.
    const char* q = p;
    std::string local;
    while (*q != '\0' && *q != '>' && *q != '@') {
        if (*q == '\\' && q[1] != '\0') {
            local += q[1];
            q += 2;
        } else if (*q == '"') {
            for (q++; *q != '\0' && *q != '"'; q++) {
                if (*q == '\\' && q[1] != '\0')
                    q++;
                local += *q;
            }
            if (*q == '"')
                q++;
        } else {
            local += *q++;
        }
    }
    out->localPart = local;
    if (*q == '@')
        out->domain = trimEnd(q + 1);

    if (!out->domain.empty()) {
        int r = checkDomain(out->domain, out, lookup);
        if (r < 0)
            return 0;
        if (r == 1) {
            if (local.empty())
                reject(out, "", "Invalid address syntax");
        } else if (r == 2) {
            Router_GetSettings(&settings);
            if (settings.mailServerHost[0] != '\0')
                out->domain = settings.mailServerHost;
            out->localPart.clear();
        }
        return 1;
    }
    if (local.empty()) {
        reject(out, "", "Invalid address syntax");
        return 1;
    }
    if (out->address.empty() || out->address.back() != '@')
        out->address += '@';
    out->address += Sock_HostName();
    return 1;
}

// Copies one text into a ROUTE_TEXTSIZE buffer; false when it does not fit.
bool put(char* buffer, const std::string& text)
{
    Str_Copy(buffer, ROUTE_TEXTSIZE, text.c_str());
    return text.size() < ROUTE_TEXTSIZE;
}

const char atomSpecials[] = "!#$%&'*+-/=?^_`{|}~.";

// What a name in the domain name system can hold.
constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxLabel = 63;

bool isAtomChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr(atomSpecials, c) != nullptr);
}

bool isDomainChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Reads a domain or an address literal from p; the character after it, or
// null when there is none.
const char* readDomain(const char* p)
{
    const char* start = p;
    if (*p == '[') {
        for (p++; (*p >= '0' && *p <= '9') || *p == '.'; p++) {
        }
        return *p == ']' && p > start + 1 ? p + 1 : nullptr;
    }
    while (isDomainChar(*p))
        p++;
    return p > start ? p : nullptr;
}

} // namespace

int Route_ParseRecipient(const char* recipient, char* address, char* domain, char* localPart, char* reason, char* term)
{
    Parsed parsed;
    if (parse(recipient, &parsed, nullptr) == 0) {
        address[0] = domain[0] = localPart[0] = reason[0] = term[0] = '\0';
        return 0;
    }
    bool fits = put(address, parsed.address) && put(domain, parsed.domain) && put(localPart, parsed.localPart) &&
                put(term, parsed.term);
    put(reason, parsed.reason);
    if (!fits && reason[0] == '\0') {
        // Cutting a longer text would name another address.
        Str_Copy(reason, ROUTE_TEXTSIZE, "Invalid address syntax");
        term[0] = localPart[0] = '\0';
    }
    return 1;
}

int Route_NeedsLookup(const char* recipient)
{
    Parsed parsed;
    bool lookup = false;
    parse(recipient, &parsed, &lookup);
    return lookup ? 1 : 0;
}

const char* Route_DomainProblem(const char* domain)
{
    std::string d = domain;
    if (!d.empty() && d[0] == '[') {
        in_addr a{};
        bool literal =
            d.size() > 2 && d.back() == ']' && inet_pton(AF_INET, d.substr(1, d.size() - 2).c_str(), &a) == 1;
        return literal ? nullptr : "Invalid address syntax";
    }
    if (!d.empty() && d.back() == '.') // the root: "example.org."
        d.pop_back();
    if (d.empty())
        return "Invalid address syntax";
    size_t label = 0;
    bool tooLong = d.size() > kMaxDomain;
    for (size_t i = 0; i <= d.size(); i++) {
        if (i == d.size() || d[i] == '.') {
            if (label == 0)
                return "Invalid address syntax";
            tooLong = tooLong || label > kMaxLabel;
            label = 0;
        } else if (!isDomainChar(d[i])) {
            return "Invalid address syntax";
        } else {
            label++;
        }
    }
    return tooLong ? "Domain does not exist" : nullptr;
}

int Route_IsEnvelopeAddress(const char* address)
{
    std::string text = address != nullptr ? address : "";
    size_t start = 0;
    while (start < text.size() && text[start] == '<')
        start++;
    size_t end = text.size();
    while (end > start && text[end - 1] == '>')
        end--;
    text = text.substr(start, end - start);
    const char* p = text.c_str();

    // Source route.
    while (*p == '@') {
        p = readDomain(p + 1);
        if (p == nullptr)
            return 0;
        if (*p == ':') {
            p++;
            break;
        }
        if (*p != ',' || p[1] != '@')
            return 0;
        p++;
    }
    // Local part: atoms, or one quoted string of printable characters.
    if (*p == '"') {
        for (p++; *p != '"'; p++) {
            if (*p == '\\')
                p++;
            if (static_cast<unsigned char>(*p) < 32 || static_cast<unsigned char>(*p) >= 127)
                return 0;
        }
        p++;
    } else {
        const char* first = p;
        while (isAtomChar(*p))
            p++;
        if (p == first)
            return 0;
    }
    if (*p == '\0')
        return 1;
    if (*p != '@')
        return 0;
    p = readDomain(p + 1);
    return p != nullptr && *p == '\0' ? 1 : 0;
}
