// Accounts stand-in: the user accounts of this computer and its domain in
// one file-backed store under the platform root, passwords kept only as
// salted hashes.  The store answers for this computer and for its domain
// alike; this computer is never a domain controller.
//
// Layout: $QLM_ROOT/accounts/users, one line per user: name, TAB, flags
// (decimal), TAB, password hash (crypt(3) form; empty: no password), TAB,
// comment.  $QLM_ROOT/accounts/refusals holds how many of the next
// password sets are refused.  Every change rewrites a file whole through a
// temporary file and a rename (mode 0600, directory 0700) under one lock
// shared by all processes ($QLM_ROOT/accounts.lock).  User names compare
// ignoring case and keep the spelling first written.
//
// Results are the platform's status numbers: ACCT_OK, or one of the codes
// below.  ACCT_INTERNAL_ERROR leaves errno set.
#pragma once

#include <string>
#include <vector>

enum {
    ACCT_OK = 0,
    ACCT_ACCESS_DENIED = 5,          // the store can't be read or changed by this process
    ACCT_INVALID_PASSWORD = 86,      // Accounts_CheckPassword: it does not match
    ACCT_INVALID_PARAMETER = 87,     // a bad user name or comment
    ACCT_INTERNAL_ERROR = 2140,      // the store's files failed (errno set)
    ACCT_PASSWORD_REFUSED = 2203,    // the password was refused
    ACCT_USER_NOT_FOUND = 2221,
    ACCT_USER_EXISTS = 2224,
};

enum {
    ACCT_NAME_MAX = 20,              // characters of a user name
    ACCT_FLAG_DISABLED = 2,
};

struct AccountUser {
    std::string name;                // as first written
    std::string comment;
    unsigned flags = 0;
    bool hasPassword = false;        // read only: whether a hash is stored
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
// password null: no password.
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
