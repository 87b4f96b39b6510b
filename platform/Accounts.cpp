/*
 * Keeps user accounts, groups, rights and access lists in TAB-separated text files under one
 * directory, and answers account queries from them. A call that needs the store takes its lock,
 * loads the whole users file into memory, runs a lambda on it and, if something changed, writes
 * the whole file back before the lock is released. Groups, memberships, rights and access lists
 * are all rows of a second file, loaded under the same lock, and they refer to users by a SID
 * computed from the name. A third file counts password changes still to be refused. Input is
 * checked for separators before it is stored, since the files have no escaping.
 */
#include "Accounts.h"

#include "HostParams.h"
#include "PlatFile.h"
#include "PlatRoot.h"

#include <cctype>
#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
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
    // Reads errno, so it has to be called straight after the failing operation, before another
    // call can overwrite it.
    return errno == EACCES || errno == EPERM ? ACCT_ACCESS_DENIED : ACCT_INTERNAL_ERROR;
}

std::string upperLabel(const std::string& name, size_t limit)
{
    // Without a dot, find gives npos and substr keeps the whole name; "mail.example.org" gives
    // "MAIL".
    std::string label = name.substr(0, name.find('.'));
    for (char& c : label)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return label.substr(0, limit);
}

bool validName(const char* name)
{
    // The null test comes first because callers pass their argument on unchecked.
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > ACCT_NAME_MAX)
        return false;
    // Control characters are refused, which also keeps TAB and newline, the store's separators,
    // out of names. Bytes of 0x80 and above pass.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p < 0x20 || *p == 0x7f || std::strchr("\"/\\[]:;|=,+*?<>", *p) != nullptr)
            return false;
    // Refuses a name made up of dots and spaces alone, such as ". .", while "a." is accepted.
    return std::strspn(name, ". ") != std::strlen(name);
}

bool validComment(const std::string& comment)
{
    // The explicit length 4 puts the NUL into the set; without it the string would end after the
    // newline.
    return comment.find_first_of(std::string("\t\r\n\0", 4)) == std::string::npos;
}

// Pairs the public record with its hash, so that lookups can hand out user and leave the hash
// behind.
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
        // EEXIST is the normal case after the first run. On another error the lock is given back
        // and fd_ set to -1, which makes ok() false.
        if (fd_ >= 0 && mkdir(storeDir().c_str(), 0700) != 0 && errno != EEXIST) {
            PlatFile_Unlock(fd_);
            fd_ = -1;
        }
    }
    ~StoreLock() { PlatFile_Unlock(fd_); }
    // A copy would unlock the same descriptor a second time.
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The lines of a store file, each split at its TABs; lines with fewer than
// fields fields are skipped.  The last field keeps any further TABs.
int loadFields(const char* file, size_t fields, std::vector<std::vector<std::string>>* rows)
{
    rows->clear();
    std::string text;
    if (PlatFile_ReadWhole(storeDir() + "/" + file, &text) < 0)
        return fileStatus();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> row;
        size_t from = 0;
        // Cuts off the first fields - 1 columns only. With fields 3, "a TAB b TAB c TAB d" gives
        // "a", "b" and "c TAB d".
        while (row.size() + 1 < fields) {
            size_t tab = line.find('\t', from);
            if (tab == std::string::npos)
                break;
            row.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        // Blank and short lines end up here. As the files are rewritten from the loaded rows, a
        // skipped line is gone after the next save.
        if (row.size() + 1 != fields)
            continue;
        row.push_back(line.substr(from));
        rows->push_back(std::move(row));
    }
    return ACCT_OK;
}

int load(std::vector<Entry>* entries)
{
    entries->clear();
    std::vector<std::vector<std::string>> rows;
    if (int r = loadFields(USERS, 4, &rows); r != ACCT_OK)
        return r;
    for (const auto& row : rows) {
        Entry e;
        e.user.name = row[0];
        e.user.flags = static_cast<unsigned>(std::strtoul(row[1].c_str(), nullptr, 10));
        e.hash = row[2];
        // Derived from the hash and not stored as a column of its own, so the two cannot disagree.
        e.user.hasPassword = !e.hash.empty();
        e.user.comment = row[3];
        entries->push_back(e);
    }
    return ACCT_OK;
}

// The column order name, flags, hash, comment must match what load reads. An empty hash still gets
// its TAB, so the row keeps four fields.
int save(const std::vector<Entry>& entries)
{
    std::string text;
    for (const Entry& e : entries)
        text += e.user.name + "\t" + std::to_string(e.user.flags) + "\t" + e.hash + "\t" + e.user.comment + "\n";
    return PlatFile_WriteWhole(storeDir(), USERS, text, 0600) == 0 ? ACCT_OK : fileStatus();
}

// Names match without regard to case. The result points into the vector, so adding or erasing
// entries makes it invalid.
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
    // The count 0 asks for the method's default cost, and the null random bytes make the library
    // fetch its own, so equal passwords get different hashes.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password, salt, data.get(), sizeof *data);
    // A result beginning with "*" is crypt's failure token and must not be stored as a hash. The
    // text is copied out here because hash points into data, which is wiped next.
    std::string out = hash != nullptr && hash[0] != '*' ? hash : "";
    // A plain memset before the memory is freed could be optimised away.
    explicit_bzero(data.get(), sizeof *data);
    return out;
}

bool matches(const std::string& hash, const char* password)
{
    // An account without a password matches nothing, not even an empty password.
    if (hash.empty())
        return false;
    auto data = std::make_unique<crypt_data>();
    // The stored hash carries its own method and salt, so hashing the password with it as the
    // setting reproduces it exactly when the password is right.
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
    // The lowered count is written before the refusal is reported: "2" becomes "1" and the caller
    // gets 1. The caller must already hold the store's lock.
    if (PlatFile_WriteWhole(storeDir(), REFUSALS, std::to_string(pending - 1) + "\n", 0600) != 0)
        return -fileStatus();
    return 1;
}

// Runs body(entries) on the loaded store under its lock; body's status.
template <typename Body> int withStore(Body body)
{
    // Held until body has returned, so a load, change and save form one step. Nothing is saved
    // here; a body that changes entries must call save itself.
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
template <typename Body> int withUser(const char* name, Body body)
{
    // Adding a user applies the same check, so a name that fails it is reported as not found
    // without taking the lock. It also keeps null away from find.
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
    // Cut to 15 characters: "mailserver-berlin-01" gives "MAILSERVER-BERL".
    return upperLabel(host, 15);
}

std::string Accounts_DomainName()
{
    std::string domain;
    HostParams_Read("Domain", &domain);
    // Takes the first label at full length, so "corp.example.org" gives "CORP". An empty domain
    // stays empty, which Accounts_LookupName relies on.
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

// On any status other than ACCT_OK, *user is left as it was.
int Accounts_GetUser(const char* name, AccountUser* user)
{
    return withUser(name, [&](std::vector<Entry>&, Entry& e) {
        *user = e.user;
        return ACCT_OK;
    });
}

int Accounts_ListUsers(std::vector<AccountUser>* users)
{
    // Cleared before the lock is tried, so a failure leaves an empty list and not old entries.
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
        // Tested before takeRefusal, so a duplicate name does not use up a pending refusal.
        if (find(entries, user.name.c_str()) != nullptr)
            return ACCT_USER_EXISTS;
        Entry e;
        e.user = user;
        // A null password creates the account without a hash, and no password will match it until
        // one is set. An empty string is hashed like any other password.
        if (password != nullptr) {
            int refused = takeRefusal();
            // Positive means refused; a negative value is a negated status and is turned back
            // here.
            if (refused != 0)
                return refused > 0 ? ACCT_PASSWORD_REFUSED : -refused;
            e.hash = hashOf(password);
            if (e.hash.empty())
                return ACCT_INTERNAL_ERROR;
        }
        // Overrides whatever the caller put in this field.
        e.user.hasPassword = !e.hash.empty();
        entries.push_back(e);
        return save(entries);
    });
}

int Accounts_DeleteUser(const char* name)
{
    return withUser(name, [](std::vector<Entry>& entries, Entry& e) {
        // The entry's address minus the start of the array is its index, so the third entry gives
        // 2. The reference e must not be used after the erase.
        entries.erase(entries.begin() + (&e - entries.data()));
        return save(entries);
    });
}

int Accounts_SetPassword(const char* name, const char* password)
{
    if (password == nullptr)
        return ACCT_INVALID_PARAMETER;
    return withUser(name, [&](std::vector<Entry>& entries, Entry& e) -> int {
        // Runs only once the user is found, so an unknown name does not use up a refusal.
        int refused = takeRefusal();
        if (refused != 0)
            return refused > 0 ? ACCT_PASSWORD_REFUSED : -refused;
        // Hashed into a local first, so a failure leaves the old hash in place.
        std::string hash = hashOf(password);
        if (hash.empty())
            return ACCT_INTERNAL_ERROR;
        e.hash = hash;
        return save(entries);
    });
}

int Accounts_CheckPassword(const char* name, const char* password)
{
    // Null is answered before the name is looked up, so it gives this status for unknown users
    // too.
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
    // Replaces the pending count and does not add to it: after 3, the next three attempts to set a
    // password fail. Zero or less clears it.
    std::string text = std::to_string(count > 0 ? count : 0) + "\n";
    return PlatFile_WriteWhole(storeDir(), REFUSALS, text, 0600) == 0 ? ACCT_OK : fileStatus();
}

namespace {

const char* const LINKS = "links";

// One row of the links file; kind decides the other two. "group" has a name and an empty object,
// "member" a group and a SID, "right" a SID and a right, "access" a path and its encoded list.
struct Link {
    std::string kind, subject, object;
};

// Unlike a comment, a field checked here may not be empty.
bool validField(const std::string& s)
{
    return !s.empty() && s.find_first_of(std::string("\t\r\n\0", 4)) == std::string::npos;
}

int loadLinks(std::vector<Link>* links)
{
    links->clear();
    std::vector<std::vector<std::string>> rows;
    // A group row ends in a TAB with nothing after it, which still counts as three fields.
    if (int r = loadFields(LINKS, 3, &rows); r != ACCT_OK)
        return r;
    for (const auto& row : rows)
        links->push_back({row[0], row[1], row[2]});
    return ACCT_OK;
}

int saveLinks(const std::vector<Link>& links)
{
    std::string text;
    for (const Link& l : links)
        text += l.kind + "\t" + l.subject + "\t" + l.object + "\n";
    return PlatFile_WriteWhole(storeDir(), LINKS, text, 0600) == 0 ? ACCT_OK : fileStatus();
}

// Runs body(users, links) under the store's lock.
template <typename Body> int withLinks(Body body)
{
    // Both files are read under one lock, so users and links belong together. A body saves only
    // the file it changed.
    return withStore([&](std::vector<Entry>& users) -> int {
        std::vector<Link> links;
        if (int r = loadLinks(&links); r != ACCT_OK)
            return r;
        return body(users, links);
    });
}

// The object is compared exactly. foldSubject is true where the subject is a group name, which
// ignores case, and false where it is a SID.
bool hasLink(const std::vector<Link>& links, const char* kind, const std::string& subject, const std::string& object,
             bool foldSubject)
{
    for (const Link& l : links)
        if (l.kind == kind && l.object == object &&
            (foldSubject ? strcasecmp(l.subject.c_str(), subject.c_str()) == 0 : l.subject == subject))
            return true;
    return false;
}

std::string userSid(const std::string& name)
{
    // FNV-1a of the lower-cased name: stable for the user's whole life.
    uint32_t h = 2166136261u;
    // Folding case here matches find, so "Anna" and "anna" get the same SID. Stored member and
    // right rows hold this text, so changing the formula would cut them off from their users.
    for (char c : name) {
        h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
        h *= 16777619u;
    }
    // The last part lies between 1000 and 9998. For h = 2166136261 the result ends in
    // "166136261-5969".
    return "S-1-5-21-" + std::to_string(h % 1000000000u) + "-" + std::to_string(1000 + h % 8999);
}

bool sidOfUser(const std::vector<Entry>& users, const std::string& sid)
{
    // The hash cannot be turned back into a name, so each user's SID is computed and compared.
    // Groups are not searched, so a group's SID is not accepted as a member.
    for (const Entry& e : users)
        if (userSid(e.user.name) == sid)
            return true;
    return false;
}

// This group is built in and has no "group" row, so callers test for it before they search the
// links. The name must not be null.
bool isAdministrators(const char* group)
{
    return strcasecmp(group, ACCT_ADMINISTRATORS) == 0;
}

} // namespace

int Accounts_GetDomainController(const char*, std::string* controller)
{
    controller->clear();
    return ACCT_NO_DOMAIN_CONTROLLER;
}

int Accounts_LookupName(const char* name, std::string* sid, std::string* domain)
{
    if (name == nullptr)
        return ACCT_USER_NOT_FOUND;
    // Answered without reading the store, and with the built-in domain instead of the host's.
    if (isAdministrators(name)) {
        *sid = ACCT_ADMINISTRATORS_SID;
        *domain = ACCT_BUILTIN_DOMAIN;
        return ACCT_OK;
    }
    return withLinks([&](std::vector<Entry>& users, std::vector<Link>& links) -> int {
        // A user is preferred to a group of the same name. A name that fails validName can still
        // be tried as a group.
        Entry* e = validName(name) ? find(users, name) : nullptr;
        if (e == nullptr && !hasLink(links, "group", name, "", true))
            return ACCT_USER_NOT_FOUND;
        *sid = userSid(e != nullptr ? e->user.name : std::string(name));
        // Without a configured domain, the computer's name stands in as the account's domain.
        std::string d = Accounts_DomainName();
        *domain = d.empty() ? Accounts_ComputerName() : d;
        return ACCT_OK;
    });
}

int Accounts_AddGroup(const char* name)
{
    if (!validName(name))
        return ACCT_INVALID_PARAMETER;
    if (isAdministrators(name))
        return ACCT_GROUP_EXISTS;
    return withLinks([&](std::vector<Entry>& users, std::vector<Link>& links) -> int {
        // A new group may not take the name of an existing user either.
        if (hasLink(links, "group", name, "", true) || find(users, name) != nullptr)
            return ACCT_GROUP_EXISTS;
        links.push_back({"group", name, ""});
        return saveLinks(links);
    });
}

int Accounts_AddGroupMember(const char* group, const char* sid)
{
    if (group == nullptr || sid == nullptr || !validField(sid))
        return ACCT_INVALID_PARAMETER;
    return withLinks([&](std::vector<Entry>& users, std::vector<Link>& links) -> int {
        if (!isAdministrators(group) && !hasLink(links, "group", group, "", true))
            return ACCT_GROUP_NOT_FOUND;
        if (!sidOfUser(users, sid))
            return ACCT_USER_NOT_FOUND;
        // Stores the built-in group under one fixed spelling, however the caller wrote it.
        std::string g = isAdministrators(group) ? ACCT_ADMINISTRATORS : group;
        // A repeated member gets its own status, and the file is not rewritten.
        if (hasLink(links, "member", g, sid, true))
            return ACCT_MEMBER_IN_ALIAS;
        links.push_back({"member", g, sid});
        return saveLinks(links);
    });
}

int Accounts_GroupMembers(const char* group, std::vector<std::string>* sids)
{
    sids->clear();
    return withLinks([&](std::vector<Entry>&, std::vector<Link>& links) -> int {
        // An unknown group is not an error; it gives an empty list and ACCT_OK.
        for (const Link& l : links)
            if (l.kind == "member" && strcasecmp(l.subject.c_str(), group) == 0)
                sids->push_back(l.object);
        return ACCT_OK;
    });
}

int Accounts_AddRight(const char* sid, const char* right)
{
    if (sid == nullptr || right == nullptr || !validField(sid) || !validField(right))
        return ACCT_INVALID_PARAMETER;
    return withLinks([&](std::vector<Entry>& users, std::vector<Link>& links) -> int {
        if (std::strcmp(sid, ACCT_ADMINISTRATORS_SID) != 0 && !sidOfUser(users, sid))
            return ACCT_USER_NOT_FOUND;
        // Granting a right twice succeeds without writing. Rights are compared with case, so a
        // different spelling is a separate row.
        if (hasLink(links, "right", sid, right, false))
            return ACCT_OK;
        links.push_back({"right", sid, right});
        return saveLinks(links);
    });
}

int Accounts_Rights(const char* sid, std::vector<std::string>* rights)
{
    rights->clear();
    return withLinks([&](std::vector<Entry>&, std::vector<Link>& links) -> int {
        for (const Link& l : links)
            if (l.kind == "right" && l.subject == sid)
                rights->push_back(l.object);
        return ACCT_OK;
    });
}

int Accounts_SetAccessList(const char* path, const std::vector<AccountAce>& list)
{
    if (path == nullptr || !validField(path))
        return ACCT_INVALID_PARAMETER;
    std::string object;
    for (const AccountAce& a : list) {
        // Comma and space separate the items and their parts in the stored text, so a SID may
        // contain neither. A bad entry returns before the old list is touched.
        if (!validField(a.sid) || a.sid.find_first_of(", ") != std::string::npos)
            return ACCT_INVALID_PARAMETER;
        if (!object.empty())
            object += ",";
        // Two entries become, for instance, "S-1-5-21-7-1000 3 0,S-1-5-21-8-1001 1 2": SID, mask
        // and flags in decimal.
        object += a.sid + " " + std::to_string(a.mask) + " " + std::to_string(a.flags);
    }
    return withLinks([&](std::vector<Entry>&, std::vector<Link>& links) -> int {
        // Dropping the old row first means the new list replaces it and does not merge with it. An
        // empty list leaves no row for the path.
        std::erase_if(links, [&](const Link& l) { return l.kind == "access" && l.subject == path; });
        if (!list.empty())
            links.push_back({"access", path, object});
        return saveLinks(links);
    });
}

int Accounts_GetAccessList(const char* path, std::vector<AccountAce>* list)
{
    list->clear();
    return withLinks([&](std::vector<Entry>&, std::vector<Link>& links) -> int {
        for (const Link& l : links) {
            if (l.kind != "access" || l.subject != path)
                continue;
            size_t at = 0;
            while (at < l.object.size()) {
                size_t end = l.object.find(',', at);
                if (end == std::string::npos)
                    end = l.object.size();
                std::string item = l.object.substr(at, end - at);
                // After the last item this is one past the size, which ends the loop.
                at = end + 1;
                AccountAce a;
                // With no space at all, s1 + 1 wraps round to 0 and the second search also finds
                // nothing, so the item is skipped below.
                size_t s1 = item.find(' '), s2 = item.find(' ', s1 + 1);
                if (s1 == std::string::npos || s2 == std::string::npos)
                    continue;
                a.sid = item.substr(0, s1);
                // strtoul stops at the space after the mask, so the flags are not read into it.
                a.mask = static_cast<uint32_t>(std::strtoul(item.c_str() + s1 + 1, nullptr, 10));
                a.flags = static_cast<unsigned>(std::strtoul(item.c_str() + s2 + 1, nullptr, 10));
                list->push_back(a);
            }
        }
        return ACCT_OK;
    });
}
