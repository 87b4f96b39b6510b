/*
 * Implements a property set with set-up defaults, and free functions that turn installer input
 * into paths, folders, registry strings, password forms and name strings. Set-up values sit in one
 * process-wide object, while folder locations are read from the registry at each glBuildPath call.
 * glDirectoryCreate and cfgNTCfg2Reg leave their error number in a per-thread variable, which
 * glGetLastErrorText turns into words. Strings handed out as char* come from malloc and go back
 * through the matching free function.
 */
#include "Partner.h"

#include "Registry.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sha2.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Success does not reset it, so it describes the last recorded failure on this thread, not
// necessarily the last call.
thread_local int t_lastError = 0;

// Copies the ending zero byte too, and gives null when malloc fails. The result must be released
// with free, as adlFree and glDNFreeStr do.
char* dupText(const std::string& s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p != nullptr)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string slashes(const char* s)
{
    std::string out = s != nullptr ? s : "";
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

} // namespace

int adlcPropSet::GetAttr(uint32_t id, char** text) const
{
    *text = nullptr;
    auto it = attrs_.find(id);
    if (it == attrs_.end())
        return -1;
    *text = dupText(it->second);
    return 0;
}

int adlcPropSet::SetAttr(uint32_t id, const char* text)
{
    // Null is stored as an empty string, so GetAttr then finds the attribute instead of reporting
    // it missing.
    attrs_[id] = text != nullptr ? text : "";
    return 0;
}

int adlcPropSet::SetAttr(uint32_t id, long number)
{
    attrs_[id] = std::to_string(number);
    return 0;
}

int adlcPropSet::SetAttr(uint32_t id, unsigned char flag)
{
    attrs_[id] = flag ? "1" : "0";
    return 0;
}

void adlFree(void* p)
{
    std::free(p);
}

int adlcSetup::InitCFG()
{
    // The product's configuration defaults: its services' names and
    // display names and its data source; values already set stay.
    static const std::pair<uint32_t, const char*> defaults[] = {
        {0x120007, "MessageTracking"},     {0x120008, "CalRouter"},
        {0x120009, "Calderic Router"},     {0x12000A, "CalMonitor"},
        {0x12000B, "Calderic Monitor"},    {0x12000C, "CalConnector"},
        {0x12000D, "Quillon Mail Server"}, {0x12000F, "Quillon Mail IMAP Server"},
        {0x120010, "CalDirectory"},        {0x120011, "Calderic Directory"},
        {0x120012, "NutKernel"},           {0x120013, "Emulation Kernel"},
    };
    // GetAttr hands out a fresh copy, so each pass frees it, even for a value that stays.
    for (const auto& [id, text] : defaults) {
        char* value = nullptr;
        if (GetAttr(id, &value) != 0 || value == nullptr)
            SetAttr(id, text);
        adlFree(value);
    }
    cfg_ = true;
    return 0;
}

int adlcSetup::InitAV()
{
    av_ = true;
    return 0;
}

int adlcSetup::SetPostmasterPassword(const char* password)
{
    // A null password or one with a line break is refused before hashing, and the form stored
    // earlier stays.
    if (password == nullptr || std::strpbrk(password, "\r\n") != nullptr)
        return -1;
    postmaster_ = laEncryptPasswd(password);
    return 0;
}

adlcSetup& adlcSetupObject()
{
    static adlcSetup setup;
    return setup;
}

int glBuildPath(std::string* out, const char* env, const char* subPath, const char* fileName, int)
{
    out->clear();
    if (env == nullptr)
        return -1;
    // Each folder falls back on the one that holds it by default.
    const char* chain[3] = {env, nullptr, nullptr};
    // If CQEXEC has no value and CQROOT holds "D:\lum", the result starts at "D:/lum" itself; no
    // subfolder is added for the fallback.
    if (std::strcmp(env, "CQEXEC") == 0)
        chain[1] = "CQROOT";
    else if (std::strcmp(env, "CQDATA") == 0 || std::strcmp(env, "CQLOG") == 0)
        chain[1] = "CQSPOOL";
    std::string base;
    // The first non-empty value wins. A failed read clears base, so leftovers cannot end the
    // search early.
    for (const char* name : chain)
        if (name != nullptr && base.empty() && Reg_GetString(PARTNER_KEY, name, &base) != 1)
            base.clear();
    if (base.empty())
        return -1;
    // Base "D:\lum\", sub-path "\bin\" and file "a.cfg" give "D:/lum/bin/a.cfg". The size test
    // keeps a base of "/" from being trimmed to nothing.
    std::string path = slashes(base.c_str());
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string sub = slashes(subPath);
    while (!sub.empty() && sub.front() == '/')
        sub.erase(0, 1);
    while (!sub.empty() && sub.back() == '/')
        sub.pop_back();
    if (!sub.empty())
        path += "/" + sub;
    if (fileName != nullptr && fileName[0] != '\0')
        path += "/" + slashes(fileName);
    *out = path;
    return 0;
}

int glDirectoryCreate(const char* path)
{
    std::string p = slashes(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return GL_DIRECTORY_EXISTS;
        // stat succeeded and so gave no error number; ENOTDIR is set by hand for a path taken by
        // something else.
        errno = ENOTDIR;
        t_lastError = errno;
        return errno;
    }
    // Makes each level in turn: "/a/b" calls mkdir for "/a", then "/a/b". Starting at 1 skips the
    // empty name before a leading slash. EEXIST is accepted because parents usually exist and
    // another process may make a level after the stat.
    for (size_t i = 1; i <= p.size(); i++) {
        if (i != p.size() && p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            t_lastError = errno;
            return errno;
        }
    }
    return 0;
}

void glGetLastErrorText(char* buffer, size_t size)
{
    if (size == 0)
        return;
    char tmp[256];
    // The GNU strerror_r may return a constant string and leave tmp unused, so the text is taken
    // from the returned pointer.
    const char* text = strerror_r(t_lastError, tmp, sizeof tmp);
    std::snprintf(buffer, size, "%s", t_lastError != 0 ? text : "No error");
}

int cfgNTCfg2Reg(int, const char* path)
{
    std::ifstream in(path != nullptr ? path : "", std::ios::binary);
    if (!in)
        return t_lastError = ENOENT;
    // The last path component names the key: "setup\mail.cfg" loads into the one ending in
    // "\conf\mail.cfg".
    std::string name = slashes(path);
    name = name.substr(name.find_last_of('/') + 1);
    std::string key = std::string(PARTNER_KEY) + "\\conf\\" + name;
    if (Reg_CreateKey(key.c_str()) != 0)
        return t_lastError = errno;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first "=" splits the line, so "a=b=c" sets "a" to "b=c", and blanks around it are
        // kept. Values written before a registry failure stay.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string::npos || eq == 0)
            continue;
        if (Reg_SetString(key.c_str(), line.substr(0, eq).c_str(), line.substr(eq + 1).c_str()) != 0)
            return t_lastError = errno;
    }
    return 0;
}

std::string laEncryptPasswd(const char* password)
{
    unsigned char salt[8];
    size_t got = 0;
    // getrandom can be interrupted or return fewer bytes than asked. Any other failure ends the
    // process, so no form is made with an unfilled salt.
    while (got < sizeof salt) {
        ssize_t n = getrandom(salt + got, sizeof salt - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            std::abort();
        got += static_cast<size_t>(n);
    }
    char saltHex[17];
    for (size_t i = 0; i < sizeof salt; i++)
        std::snprintf(saltHex + 2 * i, 3, "%02x", salt[i]);
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    // The salt's 16 hex characters are hashed, not its 8 raw bytes, so a comparison must feed in
    // the same text before the password. The result has 3 + 16 + 1 + 64 = 84 characters.
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(saltHex), 16);
    const char* pw = password != nullptr ? password : "";
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(pw), std::strlen(pw));
    char digest[SHA256_DIGEST_STRING_LENGTH];
    SHA256End(&ctx, digest);
    return std::string("$5$") + saltHex + "$" + digest;
}

void glBuildGWID(std::string* out, const char* serverName)
{
    std::string s = serverName != nullptr ? serverName : "";
    // The cast matters: toupper is undefined for negative char values. "mail1" becomes "GW:MAIL1".
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    *out = "GW:" + s;
}

bool glHostFormatVerify(const char* host)
{
    if (host == nullptr || *host == '\0' || std::strlen(host) > 253)
        return false;
    // An address literal: "[a.b.c.d]".
    size_t n = std::strlen(host);
    if (host[0] == '[') {
        in_addr address{};
        return n > 2 && host[n - 1] == ']' && inet_pton(AF_INET, std::string(host + 1, n - 2).c_str(), &address) == 1;
    }
    size_t label = 0;
    for (const char* p = host;; p++) {
        if (*p == '.' || *p == '\0') {
            // The empty-label test comes first, so p[-1] is not read before the string starts. It
            // rejects ".a", "a..b" and "a."; the last test rejects "a-.b".
            if (label == 0 || label > 63 || p[-1] == '-')
                return false;
            if (*p == '\0')
                return true;
            label = 0;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '-')
            return false;
        if (label == 0 && c == '-')
            return false;
        label++;
    }
}

int glStrCaseCmp(const char* a, const char* b)
{
    return strcasecmp(a, b);
}

void* glMalloc(size_t size)
{
    // malloc(0) may return null, which would pass for exhausted memory, so one byte is requested
    // instead.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw glocOutOfMemory(__FILE__, __LINE__);
    return p;
}

void glFree(void* p)
{
    std::free(p);
}

struct glDN {
    std::vector<std::pair<std::string, std::string>> avas;
};

glDN* glDNAlloc()
{
    return new glDN;
}

int glDNAddAVA(glDN* dn, const char* type, int, const char* value, int)
{
    if (dn == nullptr || type == nullptr || value == nullptr)
        return -1;
    dn->avas.emplace_back(type, value);
    return 0;
}

char* glDNAllocStr(const glDN* dn)
{
    std::string s;
    if (dn != nullptr)
        for (const auto& [type, value] : dn->avas) {
            if (!s.empty())
                s += ",";
            s += type + "=";
            for (char c : value) {
                // Escaping keeps separators inside a value apart from those between parts: type
                // "CN" with value "a,b" gives "CN=a\,b".
                if (c == ',' || c == '=' || c == '\\' || c == '+' || c == ';')
                    s += '\\';
                s += c;
            }
        }
    return dupText(s);
}

void glDNFree(glDN* dn)
{
    delete dn;
}

void glDNFreeStr(char* text)
{
    std::free(text);
}
