// The administration login: the challenge, CLEAR and MD5 logins checked
// against the mailbox's password with its privileges, and the record of
// a refused login.
#include "AdminLogin.h"

#include "Admin.h"
#include "AdminInternal.h"
#include "Auth.h"
#include "Delivery.h"
#include "Secret.h"
#include "qlmutil.h"

#include <cstring>
#include <string>

namespace admin {

TestHook<AdminLookupFn> lookupUser{Delivery_LookupUser};

} // namespace admin

using namespace admin;

namespace {

// The administration login: counted under its own prefix, and a CLEAR
// password compared without regard to letter case.
const AuthRule loginRule = {
    "Administration",
    AUTH_IGNORE_CASE,
    1, // an empty stored secret is matched by an empty password
    "Mailbox password type does not match",
    nullptr,
};

// The parts of a CLEAR operand: the password is the last blank-separated
// word and whatever follows it, the login name the text before the
// separators in front of it.
void splitClear(const char* operand, std::string* loginName, std::string* password)
{
    // The word is found from the end, so a login name may itself contain blanks: "john smith
    // secret" gives the name "john smith" and the password "secret". Separators after the last
    // word stay in the password.
    size_t end = std::strlen(operand);
    size_t wordEnd = end;
    while (wordEnd > 0 && isSeparator(operand[wordEnd - 1]))
        wordEnd--;
    size_t wordStart = wordEnd;
    while (wordStart > 0 && !isSeparator(operand[wordStart - 1]))
        wordStart--;
    size_t nameEnd = wordStart;
    while (nameEnd > 0 && isSeparator(operand[nameEnd - 1]))
        nameEnd--;
    // "joe " comes here with wordEnd 3, giving the name "joe" and an empty password. An operand of
    // nothing but separators gives an empty name, which Admin_Login refuses.
    if (nameEnd == 0) { // one word: a login name without password
        loginName->assign(operand, wordEnd);
        password->clear();
        return;
    }
    loginName->assign(operand, nameEnd);
    password->assign(operand + wordStart);
}

// What a refusal record needs about the connection, gathered once so that each refusal in
// Admin_Login passes only the names known by then and the reason. It holds the caller's pointers
// and copies no text.
struct LoginAttempt {
    BufIo** channel;
    const char* peerAddress;
    const char* proxyAddress;
    const char* proxyHostName;
};

// Returns 0, the result of a refused login, so that Admin_Login can log and leave in one
// statement.
int refuse(const LoginAttempt& a, const char* loginName, const char* mailboxName, const char* reason)
{
    Admin_LogLoginRefused(a.channel, a.peerAddress, a.proxyAddress, a.proxyHostName, loginName, mailboxName, reason);
    return 0;
}

// The privilege bits of every instance of "Privileges": 0 with *bits set,
// or -1 posted.
int readPrivileges(const char* directory, int* bits)
{
    *bits = 0;
    char value[ATTR_BUFSIZE];
    // Instances count from 1 until Attr_Read returns 0, and their bits are joined: "Monitor" and
    // "WriteLog" in two instances give both. An unknown word adds nothing. A read failure can
    // leave the bits of earlier instances set, so the caller has to discard them.
    for (int n = 1;; n++) {
        int r = Attr_Read(directory, CONFIG_FILE, "Privileges", n, value);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        size_t start = skipSeparators(value, 0);
        size_t end = std::strlen(value);
        while (end > start && isSeparator(value[end - 1]))
            end--;
        std::string word(value + start, end - start);
        if (strcasecmp(word.c_str(), "Administration") == 0)
            *bits |= ADMIN_PRIV_ADMINISTRATION | ADMIN_PRIV_MONITOR | ADMIN_PRIV_READALLMAIL | ADMIN_PRIV_WRITELOG;
        else if (strcasecmp(word.c_str(), "Monitor") == 0)
            *bits |= ADMIN_PRIV_MONITOR;
        else if (strcasecmp(word.c_str(), "ReadAllMail") == 0)
            *bits |= ADMIN_PRIV_READALLMAIL;
        else if (strcasecmp(word.c_str(), "WriteLog") == 0)
            *bits |= ADMIN_PRIV_WRITELOG;
    }
}

// The login's last step, once the password matched: the privileges.
int admitWithPrivileges(void* privileges, const char* directory, const char**)
{
    // A mailbox without any privilege still gives 1 here, with *privileges 0. Only a failed read
    // gives -1.
    return readPrivileges(directory, static_cast<int*>(privileges)) < 0 ? -1 : 1;
}

// Shared by all challenges of the process, because the counter is what tells apart two challenges
// made within the same second.
AuthCounter challengeCounter;

} // namespace

void Admin_MakeChallenge(char* output)
{
    Auth_MakeChallenge(&challengeCounter, output, ADMIN_LINESIZE);
}

void Admin_SetLookup(AdminLookupFn lookup)
{
    lookupUser.set(lookup);
}

void Admin_LogLoginRefused(BufIo** channel, const char* peerAddress, const char* proxyAddress,
                           const char* proxyHostName, const char* loginName, const char* mailboxName,
                           const char* reason)
{
    auto known = [](const char* text) { return text != nullptr && text[0] != '\0'; };
    char peerName[SOCK_NAMESIZE] = "";
    bool proxied = known(proxyAddress);
    // With a proxy address given, the host name comes from proxyHostName and the channel's peer is
    // not looked up. The look-up stands before the loop, so both logs get the same name from one
    // query. If it fails, the record simply goes without a host name.
    if (!proxied && Sock_PeerName(channel, 10, peerName) < 0) {
        ErrMsg_Clear();
        peerName[0] = '\0';
    }
    for (const char* log : {"AdministrationOperations", "Security"}) {
        LogWrite* write = nullptr;
        // The logs are independent: when one can't be opened, its error is dropped and the other
        // is still tried. A logging failure thus never changes the outcome of the login.
        if (Log_StartWrite(log, &write) < 0) {
            ErrMsg_Clear();
            continue;
        }
        Log_WriteField(write, "Event", "Administration login refused");
        if (proxied) {
            if (known(proxyHostName))
                Log_WriteField(write, "Hostname", proxyHostName);
            Log_WriteField(write, "Host address", proxyAddress);
        } else {
            if (peerName[0] != '\0')
                Log_WriteField(write, "Hostname", peerName);
            Log_WriteField(write, "Host address", peerAddress);
        }
        if (known(loginName))
            Log_WriteField(write, "User name", loginName);
        if (known(mailboxName))
            Log_WriteField(write, "Mailbox name", mailboxName);
        Log_WriteField(write, "Reason", reason);
        if (Log_EndWrite(&write) < 0)
            ErrMsg_Clear();
    }
}

int Admin_Login(BufIo** channel, const char* operand, int kind, const char* challenge, const char* peerAddress,
                const char* proxyAddress, const char* proxyHostName, char* loginName, char* mailboxName,
                int* privileges)
{
    // Cleared before any check, so that early returns leave no stale values. Afterwards loginName
    // is filled as soon as a name has been parsed and stays filled on a refusal, while mailboxName
    // is filled only on success.
    loginName[0] = '\0';
    mailboxName[0] = '\0';
    *privileges = 0;
    bool proxied = proxyAddress != nullptr && proxyAddress[0] != '\0';
    LoginAttempt a{channel, peerAddress, proxyAddress, proxyHostName};
    SecretText password;
    std::string name;
    std::string digest;
    if (kind == ADMIN_CLEAR) {
        splitClear(operand, &name, &password.text);
    } else if (kind == ADMIN_MD5) {
        size_t length = std::strlen(operand);
        // The digest is cut off by its fixed length from the end, so blanks in the login name do
        // no harm. The operand must hold the digest and one separator; with exactly that length
        // the name comes out empty and is refused below.
        if (length < AUTH_DIGESTLENGTH + 1)
            return refuse(a, nullptr, nullptr, "MD5 digest not present in login request");
        digest.assign(operand + length - AUTH_DIGESTLENGTH);
        name.assign(operand, length - AUTH_DIGESTLENGTH - 1); // less the separator
    } else {
        return refuse(a, nullptr, nullptr, "Unrecognized password type");
    }
    if (name.empty())
        return refuse(a, nullptr, nullptr, "Username not present in login request");
    Str_Copy(loginName, ADMIN_LINESIZE, name.c_str());

    char mailbox[DELIVERY_BUFSIZE], directory[DELIVERY_BUFSIZE], redirection[DELIVERY_BUFSIZE];
    // The look-up gets the copy in loginName, so the name searched for is the one the caller sees.
    // A negative result is a server failure and not a refusal, so no record is written for it. The
    // redirection is not used here.
    int found = lookupUser(loginName, mailbox, directory, redirection);
    if (found < 0)
        return -1;
    if (found == 0)
        return refuse(a, loginName, nullptr, "Mailbox does not exist");

    // The attempt only points at password, digest and the look-up's buffers, which therefore have
    // to live until Auth_Login returns. Fields not set below are zero.
    AuthAttempt attempt{};
    attempt.kind = kind == ADMIN_CLEAR ? AUTH_CLEAR : AUTH_DIGEST;
    attempt.password = kind == ADMIN_CLEAR ? password.text.c_str() : digest.c_str();
    attempt.challenge = challenge;
    // The same choice of address as in the refusal record: the proxy address when there is one,
    // else the peer's.
    attempt.address = proxied ? proxyAddress : peerAddress;
    attempt.mailbox = mailbox;
    attempt.directory = directory;
    // Auth_Login gets the privilege reading as a callback, with the caller's privileges as its
    // context, so the bits are written during that call.
    attempt.admit = admitWithPrivileges;
    attempt.context = privileges;
    const char* reason = nullptr;
    int r = Auth_Login(&loginRule, &attempt, &reason);
    // The privileges are cleared again because readPrivileges may have set some bits before it
    // failed. The mailbox is known by now, so this refusal is logged with both names.
    if (r <= 0) {
        *privileges = 0;
        return r < 0 ? -1 : refuse(a, loginName, mailbox, reason);
    }
    Str_Copy(mailboxName, ADMIN_LINESIZE, mailbox);
    return 1;
}
