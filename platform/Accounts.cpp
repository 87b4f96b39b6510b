#include "Accounts.h"

#include "HostParams.h"
#include "PlatFile.h"
#include "PlatRoot.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const USERS = "users";
const char* const REFUSALS = "refusals";

std::string storeDir()
{
    return PlatRoot_File("accounts");
}

// The status of a failed file operation.
int fileStatus()
{
    return errno == EACCES || errno == EPERM ? ACCT_ACCESS_DENIED : ACCT_INTERNAL_ERROR;
}

std::string upperLabel(const std::string& name, size_t limit)
{
    std::string label = name.substr(0, name.find('.'));
    for (char& c : label)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return label.substr(0, limit);
}

bool validName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > ACCT_NAME_MAX)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p < 0x20 || *p == 0x7f || std::strchr("\"/\\[]:;|=,+*?<>", *p) != nullptr)
            return false;
    return std::strspn(name, ". ") != std::strlen(name);
}

bool validComment(const std::string& comment)
{
    return comment.find_first_of(std::string("\t\r\n\0", 4)) == std::string::npos;
}

struct Entry {
    AccountUser user;
    std::string hash;
};

// The store's lock, with the store's directory made when missing.
class StoreLock {
public:
    StoreLock()
    {
        fd_ = PlatFile_Lock("accounts.lock");
        if (fd_ >= 0 && mkdir(storeDir().c_str(), 0700) != 0 && errno != EEXIST) {
            PlatFile_Unlock(fd_);
            fd_ = -1;
        }
    }
    ~StoreLock() { PlatFile_Unlock(fd_); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

int load(std::vector<Entry>* entries)
{
    entries->clear();
    std::string text;
    if (PlatFile_ReadWhole(storeDir() + "/" + USERS, &text) < 0)
        return fileStatus();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos || t3 == std::string::npos)
            continue;
        Entry e;
        e.user.name = line.substr(0, t1);
        e.user.flags = static_cast<unsigned>(std::strtoul(line.c_str() + t1 + 1, nullptr, 10));
        e.hash = line.substr(t2 + 1, t3 - t2 - 1);
        e.user.hasPassword = !e.hash.empty();
        e.user.comment = line.substr(t3 + 1);
        entries->push_back(e);
    }
    return ACCT_OK;
}

int save(const std::vector<Entry>& entries)
{
    std::string text;
    for (const Entry& e : entries)
        text += e.user.name + "\t" + std::to_string(e.user.flags) + "\t" + e.hash + "\t" +
                e.user.comment + "\n";
    return PlatFile_WriteWhole(storeDir(), USERS, text, 0600) == 0 ? ACCT_OK : fileStatus();
}

Entry* find(std::vector<Entry>& entries, const char* name)
{
    for (Entry& e : entries)
        if (strcasecmp(e.user.name.c_str(), name) == 0)
            return &e;
    return nullptr;
}

// A salted hash of the password in crypt(3) form, or "" on failure.
std::string hashOf(const char* password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password, salt, data.get(), sizeof *data);
    std::string out = hash != nullptr && hash[0] != '*' ? hash : "";
    explicit_bzero(data.get(), sizeof *data);
    return out;
}

bool matches(const std::string& hash, const char* password)
{
    if (hash.empty())
        return false;
    auto data = std::make_unique<crypt_data>();
    const char* again = crypt_rn(password, hash.c_str(), data.get(), sizeof *data);
    bool same = again != nullptr && std::strcmp(again, hash.c_str()) == 0;
    explicit_bzero(data.get(), sizeof *data);
    return same;
}

// Uses up one pending refusal: 1 when the set is refused, 0 when not, or
// below 0 with the negated status.
int takeRefusal()
{
    std::string text;
    if (PlatFile_ReadWhole(storeDir() + "/" + REFUSALS, &text) < 0)
        return -fileStatus();
    long pending = std::strtol(text.c_str(), nullptr, 10);
    if (pending <= 0)
        return 0;
    if (PlatFile_WriteWhole(storeDir(), REFUSALS, std::to_string(pending - 1) + "\n", 0600) != 0)
        return -fileStatus();
    return 1;
}

// Runs body(entries) on the loaded store under its lock; body's status.
template <typename Body>
int withStore(Body body)
{
    StoreLock lock;
    if (!lock.ok())
        return fileStatus();
    std::vector<Entry> entries;
    if (int r = load(&entries); r != ACCT_OK)
        return r;
    return body(entries);
}

// withStore for the user of that name: body(entries, entry), or
// ACCT_USER_NOT_FOUND.
template <typename Body>
int withUser(const char* name, Body body)
{
    if (!validName(name))
        return ACCT_USER_NOT_FOUND;
    return withStore([&](std::vector<Entry>& entries) -> int {
        Entry* e = find(entries, name);
        return e != nullptr ? body(entries, *e) : ACCT_USER_NOT_FOUND;
    });
}

} // namespace

std::string Accounts_ComputerName()
{
    std::string host;
    HostParams_Read("Hostname", &host);
    return upperLabel(host, 15);
}

std::string Accounts_DomainName()
{
    std::string domain;
    HostParams_Read("Domain", &domain);
    return upperLabel(domain, std::string::npos);
}

int Accounts_IsAdministrator()
{
    return geteuid() == 0 ? 1 : 0;
}

int Accounts_IsDomainController(const char*)
{
    return 0;
}

int Accounts_GetUser(const char* name, AccountUser* user)
{
    return withUser(name, [&](std::vector<Entry>&, Entry& e) {
        *user = e.user;
        return ACCT_OK;
    });
}

int Accounts_ListUsers(std::vector<AccountUser>* users)
{
    users->clear();
    return withStore([&](std::vector<Entry>& entries) {
        for (const Entry& e : entries)
            users->push_back(e.user);
        return ACCT_OK;
    });
}

int Accounts_AddUser(const AccountUser& user, const char* password)
{
    if (!validName(user.name.c_str()) || !validComment(user.comment))
        return ACCT_INVALID_PARAMETER;
    return withStore([&](std::vector<Entry>& entries) -> int {
        if (find(entries, user.name.c_str()) != nullptr)
            return ACCT_USER_EXISTS;
        Entry e;
        e.user = user;
        if (password != nullptr) {
            e.hash = hashOf(password);
            if (e.hash.empty())
                return ACCT_INTERNAL_ERROR;
        }
        e.user.hasPassword = !e.hash.empty();
        entries.push_back(e);
        return save(entries);
    });
}

int Accounts_DeleteUser(const char* name)
{
    return withUser(name, [](std::vector<Entry>& entries, Entry& e) {
        entries.erase(entries.begin() + (&e - entries.data()));
        return save(entries);
    });
}

int Accounts_SetPassword(const char* name, const char* password)
{
    if (password == nullptr)
        return ACCT_INVALID_PARAMETER;
    return withUser(name, [&](std::vector<Entry>& entries, Entry& e) -> int {
        int refused = takeRefusal();
        if (refused != 0)
            return refused > 0 ? ACCT_PASSWORD_REFUSED : -refused;
        std::string hash = hashOf(password);
        if (hash.empty())
            return ACCT_INTERNAL_ERROR;
        e.hash = hash;
        return save(entries);
    });
}

int Accounts_CheckPassword(const char* name, const char* password)
{
    if (password == nullptr)
        return ACCT_INVALID_PASSWORD;
    return withUser(name, [&](std::vector<Entry>&, Entry& e) -> int {
        return matches(e.hash, password) ? ACCT_OK : ACCT_INVALID_PASSWORD;
    });
}

int Accounts_RefusePasswords(int count)
{
    StoreLock lock;
    if (!lock.ok())
        return fileStatus();
    std::string text = std::to_string(count > 0 ? count : 0) + "\n";
    return PlatFile_WriteWhole(storeDir(), REFUSALS, text, 0600) == 0 ? ACCT_OK : fileStatus();
}
