// Accounts stand-in: the user accounts of this computer and its domain in
// one file-backed store under the platform root, passwords kept only as
// salted hashes.  The store answers for this computer and for its domain
// alike; this computer is never a domain controller.
//
// Layout: $QLM_ROOT/accounts/users, one line per user: name, TAB, flags
// (decimal), TAB, password hash (crypt(3) form; empty: no password), TAB,
// comment.  $QLM_ROOT/accounts/links holds the groups, memberships, rights
// and access lists, one line each: kind ("group", "member", "right",
// "access"), TAB, subject, TAB, object.  $QLM_ROOT/accounts/refusals holds how many of the next
// password sets are refused.  Every change rewrites a file whole through a
// temporary file and a rename (mode 0600, directory 0700) under one lock
// shared by all processes ($QLM_ROOT/accounts.lock).  User names compare
// ignoring case and keep the spelling first written.
//
// Results are the platform's status numbers: ACCT_OK, or one of the codes
// below.  ACCT_INTERNAL_ERROR leaves errno set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum {
    ACCT_OK = 0,
    ACCT_ACCESS_DENIED = 5,      // the store can't be read or changed by this process
    ACCT_INVALID_PASSWORD = 86,  // Accounts_CheckPassword: it does not match
    ACCT_INVALID_PARAMETER = 87, // a bad user name or comment
    ACCT_MEMBER_IN_ALIAS = 1378, // Accounts_AddGroupMember: already a member
    ACCT_INTERNAL_ERROR = 2140,  // the store's files failed (errno set)
    ACCT_GROUP_NOT_FOUND = 2220,
    ACCT_PASSWORD_REFUSED = 2203, // the password was refused
    ACCT_USER_NOT_FOUND = 2221,
    ACCT_GROUP_EXISTS = 2223,
    ACCT_USER_EXISTS = 2224,
    ACCT_NO_DOMAIN_CONTROLLER = 2453,
};

// The identifier of the built-in Administrators group, which always exists.
#define ACCT_ADMINISTRATORS_SID "S-1-5-32-544"
#define ACCT_ADMINISTRATORS "Administrators"
#define ACCT_BUILTIN_DOMAIN "BUILTIN"

enum {
    ACCT_NAME_MAX = 32, // characters of a user name: room for a
                        // product prefix, "-" and a 15-character
                        // computer name
    ACCT_FLAG_DISABLED = 2,
    ACCT_FLAG_SCRIPT = 0x1,
    ACCT_FLAG_NORMAL_ACCOUNT = 0x200,
    ACCT_FLAG_DONT_EXPIRE_PASSWD = 0x10000,
};

// One entry of an access list: the identifier, the access mask and the
// inheritance flags.
struct AccountAce {
    std::string sid;
    uint32_t mask = 0;
    unsigned flags = 0;
};

struct AccountUser {
    std::string name; // as first written
    std::string comment;
    unsigned flags = 0;
    bool hasPassword = false; // read only: whether a hash is stored
};

// This computer's name: the host name's first label, upper-cased, cut to
// 15 characters.
std::string Accounts_ComputerName();
// The domain: the first label of the host's DNS domain, upper-cased; ""
// for a host without a domain (a workgroup: its users are local).
std::string Accounts_DomainName();
// 1 when the calling process is an administrator (effective user id 0),
// else 0.
int Accounts_IsAdministrator();
// 1 when this computer is a domain controller of the domain: never.
int Accounts_IsDomainController(const char* domain);

int Accounts_GetUser(const char* name, AccountUser* user);
int Accounts_ListUsers(std::vector<AccountUser>* users);
// password null: no password.  A password given uses up a pending refusal
// like Accounts_SetPassword.
int Accounts_AddUser(const AccountUser& user, const char* password);
int Accounts_DeleteUser(const char* name);
// Replaces the user's password hash.  While refusals are pending, each set
// uses one of them up and answers ACCT_PASSWORD_REFUSED without a change.
int Accounts_SetPassword(const char* name, const char* password);
// ACCT_OK when the password matches the stored hash, ACCT_INVALID_PASSWORD
// when it does not (or there is none).
int Accounts_CheckPassword(const char* name, const char* password);
// The next count password sets are refused (0 ends pending refusals).
int Accounts_RefusePasswords(int count);

// The domain controller of the domain: this store has none, so always
// ACCT_NO_DOMAIN_CONTROLLER.
int Accounts_GetDomainController(const char* domain, std::string* controller);

// The identifier of a user ("S-1-5-21-" and a number made from its name) or
// group, and the domain that holds it: the computer's domain (or, for a
// workgroup, the computer's name) for a user, ACCT_BUILTIN_DOMAIN for
// Administrators.  ACCT_USER_NOT_FOUND when there is neither.
int Accounts_LookupName(const char* name, std::string* sid, std::string* domain);

// Groups other than Administrators.  ACCT_GROUP_EXISTS when there.
int Accounts_AddGroup(const char* name);
// Adds the identifier to the group: ACCT_GROUP_NOT_FOUND, ACCT_USER_NOT_FOUND
// when the identifier names no user, ACCT_MEMBER_IN_ALIAS when it is a member.
int Accounts_AddGroupMember(const char* group, const char* sid);
int Accounts_GroupMembers(const char* group, std::vector<std::string>* sids);

// The rights granted to an identifier ("SeServiceLogonRight"...); adding
// one held already changes nothing.
int Accounts_AddRight(const char* sid, const char* right);
int Accounts_Rights(const char* sid, std::vector<std::string>* rights);

// The access list recorded for a path (replaced whole); an empty list
// removes it.  A path or identifier holding TAB, CR or LF is refused.
int Accounts_SetAccessList(const char* path, const std::vector<AccountAce>& list);
int Accounts_GetAccessList(const char* path, std::vector<AccountAce>* list);
