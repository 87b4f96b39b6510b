// qlmacct: the command-line tool over the accounts store.
//
//   qlmacct add USER [--comment TEXT] [--password-stdin]
//   qlmacct show USER         name, comment, flags and whether a password is set
//   qlmacct passwd USER       sets the password read from standard input
//   qlmacct check USER        exit 0 when the password read from standard
//                             input matches, 1 when not
//   qlmacct refuse COUNT      the next COUNT password sets are refused
//   qlmacct delete USER
//   qlmacct list
//
// A password is read as the first line of standard input (its line end
// dropped), never from an argument, and never printed.  Exit status 0 on
// success, 1 on failure, 2 for a usage error; messages go to standard error.
#include "Accounts.h"
#include "SysText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char* const USAGE = "Usage:\n"
                          "  qlmacct add USER [--comment TEXT] [--password-stdin]\n"
                          "  qlmacct show USER\n"
                          "  qlmacct passwd USER\n"
                          "  qlmacct check USER\n"
                          "  qlmacct refuse COUNT\n"
                          "  qlmacct delete USER\n"
                          "  qlmacct list\n";

int usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

std::string statusText(int status)
{
    switch (status) {
    case ACCT_ACCESS_DENIED:
        return "access denied";
    case ACCT_INVALID_PASSWORD:
        return "the password does not match";
    case ACCT_INVALID_PARAMETER:
        return "invalid user name or comment";
    case ACCT_PASSWORD_REFUSED:
        return "the password was refused";
    case ACCT_USER_NOT_FOUND:
        return "no such user";
    case ACCT_USER_EXISTS:
        return "the user exists";
    default: {
        char buf[256];
        return std::string("the accounts store failed: ") + SysText_Runtime(errno, buf, sizeof buf);
    }
    }
}

int failed(const char* what, const char* user, int status)
{
    std::fprintf(stderr, "qlmacct: %s %s: %s (%d)\n", what, user, statusText(status).c_str(), status);
    return 1;
}

// The first line of standard input, without its line end.
bool readPassword(std::string* password)
{
    password->clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
        password->push_back(static_cast<char>(c));
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    if (password->find('\0') != std::string::npos) {
        std::fputs("qlmacct: a password can't hold NUL\n", stderr);
        return false;
    }
    return true;
}

void wipe(std::string* s)
{
    std::fill(s->begin(), s->end(), '\0');
    s->clear();
}

int add(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    AccountUser user;
    user.name = argv[2];
    bool fromStdin = false;
    for (int i = 3; i < argc; i++) {
        if (std::strcmp(argv[i], "--comment") == 0 && i + 1 < argc)
            user.comment = argv[++i];
        else if (std::strcmp(argv[i], "--password-stdin") == 0)
            fromStdin = true;
        else
            return usage();
    }
    std::string password;
    if (fromStdin && !readPassword(&password))
        return 1;
    int r = Accounts_AddUser(user, fromStdin ? password.c_str() : nullptr);
    wipe(&password);
    return r == ACCT_OK ? 0 : failed("can't add", argv[2], r);
}

int passwd(const char* name, bool check)
{
    std::string password;
    if (!readPassword(&password))
        return 1;
    int r = check ? Accounts_CheckPassword(name, password.c_str()) : Accounts_SetPassword(name, password.c_str());
    wipe(&password);
    if (r == ACCT_OK)
        return 0;
    return failed(check ? "can't check the password of" : "can't set the password of", name, r);
}

void show(const AccountUser& u)
{
    std::printf("name: %s\ncomment: %s\nflags: %u\npassword: %s\n", u.name.c_str(), u.comment.c_str(), u.flags,
                u.hasPassword ? "set" : "none");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    if (command == "add")
        return add(argc, argv);
    if (command == "list" && argc == 2) {
        std::vector<AccountUser> users;
        int r = Accounts_ListUsers(&users);
        if (r != ACCT_OK)
            return failed("can't list", "users", r);
        for (const AccountUser& u : users)
            std::printf("%s\n", u.name.c_str());
        return 0;
    }
    if (argc != 3)
        return usage();
    const char* name = argv[2];
    if (command == "show") {
        AccountUser user;
        int r = Accounts_GetUser(name, &user);
        if (r != ACCT_OK)
            return failed("can't read", name, r);
        show(user);
        return 0;
    }
    if (command == "passwd" || command == "check")
        return passwd(name, command == "check");
    if (command == "delete") {
        int r = Accounts_DeleteUser(name);
        return r == ACCT_OK ? 0 : failed("can't delete", name, r);
    }
    if (command == "refuse") {
        char* end = nullptr;
        long count = std::strtol(name, &end, 10);
        if (end == name || *end != '\0' || count < 0 || count > 1000000)
            return usage();
        int r = Accounts_RefusePasswords(static_cast<int>(count));
        return r == ACCT_OK ? 0 : failed("can't record refusals for", "the store", r);
    }
    return usage();
}
