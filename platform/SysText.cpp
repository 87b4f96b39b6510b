/*
 * Turns error codes into text in the caller's buffer. Both entry points ask the C library first
 * and differ in what follows: the system variant trims the message and falls back to a table of
 * socket names, then to a text holding the code, while the run-time variant copies the message
 * untrimmed and has one fixed fallback.
 */
#include "SysText.h"

#include <cstdio>
#include <cstring>

namespace {

struct SocketName {
    int code;
    const char* text;
};

const SocketName socketNames[] = {
    {10004, "EINTR"},           {10009, "EBADF"},          {10013, "EACCES"},          {10014, "EFAULT"},
    {10022, "EINVAL"},          {10024, "EMFILE"},         {10035, "EWOULDBLOCK"},     {10036, "EINPROGRESS"},
    {10037, "EALREADY"},        {10038, "ENOTSOCK"},       {10039, "EDESTADDRREQ"},    {10040, "EMSGSIZE"},
    {10041, "EPROTOTYPE"},      {10042, "ENOPROTOOPT"},    {10043, "EPROTONOSUPPORT"}, {10044, "ESOCKTNOSUPPORT"},
    {10045, "EOPNOTSUPP"},      {10046, "EPFNOSUPPORT"},   {10047, "EAFNOSUPPORT"},    {10048, "EADDRINUSE"},
    {10049, "EADDRNOTAVAIL"},   {10050, "ENETDOWN"},       {10051, "ENETUNREACH"},     {10052, "ENETRESET"},
    {10053, "ECONNABORTED"},    {10054, "ECONNRESET"},     {10055, "ENOBUFS"},         {10056, "EISCONN"},
    {10057, "ENOTCONN"},        {10058, "ESHUTDOWN"},      {10059, "ETOOMANYREFS"},    {10060, "ETIMEDOUT"},
    {10061, "ECONNREFUSED"},    {10062, "ELOOP"},          {10063, "ENAMETOOLONG"},    {10064, "EHOSTDOWN"},
    {10065, "EHOSTUNREACH"},    {10066, "ENOTEMPTY"},      {10067, "EPROCLIM"},        {10068, "EUSERS"},
    {10069, "EDQUOT"},          {10070, "ESTALE"},         {10071, "EREMOTE"},         {10091, "SYSNOTREADY"},
    {10092, "VERNOTSUPPORTED"}, {10093, "NOTINITIALISED"}, {10101, "EDISCON"},         {11001, "HOST_NOT_FOUND"},
    {11002, "TRY_AGAIN"},       {11003, "NO_RECOVERY"},    {11004, "NO_DATA"},
};

// strerror_r's text, or null when the C library knows no text for the code
// (glibc answers "Unknown error N" for those).
const char* knownText(int code, char* scratch, size_t n)
{
    // Negative codes have no text, and 0 is answered without asking the library.
    if (code <= 0)
        return code == 0 ? "Success" : nullptr;
    // This form of strerror_r may return a string of its own and leave scratch untouched, so only
    // the returned pointer counts.
    const char* text = strerror_r(code, scratch, n);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0)
        return nullptr;
    return text;
}

// n must be at least 1, so that buf holds a terminated string when its length is taken.
void copyTrimmed(const char* text, char* buf, size_t n)
{
    std::snprintf(buf, n, "%s", text);
    size_t len = std::strlen(buf);
    // Line ends go first, since they would hide the full stop: "Failed.\r\n" becomes "Failed".
    // Only one stop is removed, so "Wait..." keeps two.
    while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n'))
        buf[--len] = '\0';
    if (len > 0 && buf[len - 1] == '.')
        buf[--len] = '\0';
}

} // namespace

char* SysText_System(int code, char* buf, size_t n)
{
    char scratch[256];
    // The text may lie in scratch, so it is copied to buf before returning.
    if (const char* text = knownText(code, scratch, sizeof scratch)) {
        copyTrimmed(text, buf, n);
        return buf;
    }
    // Reached only when the library knows no text: 10061 comes back as "Unknown error 10061" and
    // so becomes "ECONNREFUSED".
    for (const SocketName& s : socketNames) {
        if (s.code == code) {
            std::snprintf(buf, n, "%s", s.text);
            return buf;
        }
    }
    std::snprintf(buf, n, "<no error text for available for code %d>", code);
    return buf;
}

char* SysText_Runtime(int code, char* buf, size_t n)
{
    char scratch[256];
    const char* text = knownText(code, scratch, sizeof scratch);
    // The socket table is not consulted here, so 10061 gives the fixed text.
    std::snprintf(buf, n, "%s", text != nullptr ? text : "<no error text available>");
    return buf;
}
