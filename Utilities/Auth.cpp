#include "Auth.h"

#include "Attr.h"
#include "Config.h"
#include "Lockout.h"
#include "Log.h"
#include "Secret.h"
#include "Sock.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

const char* const AUTH_NO_PASSWORD = "Mailbox has no password";
const char* const AUTH_WRONG_TYPE = "Password type does not match";
const char* const AUTH_MISMATCH = "Password does not match";
const char* const AUTH_LOCKED_OUT = "Mailbox is locked out from this address";

namespace {

// The secrets of one attempt, wiped however it ends.
struct Buffers {
    char stored[ATTR_BUFSIZE] = "";
    char expected[SECRET_DIGESTSIZE] = "";
    Buffers() = default;
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;
    ~Buffers()
    {
        Secret_Wipe(stored, sizeof stored);
        Secret_Wipe(expected, sizeof expected);
    }
};

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

int recordAttack(const AuthRule* rule, const AuthAttempt* a)
{
    // Only a clear password is kept (as a salted digest) to tell a repeated
    // try of the same wrong one.
    const char* password = a->kind == AUTH_CLEAR ? a->password : nullptr;
    if (rule->lockout != nullptr)
        return rule->lockout->recordAttack(a->address, a->mailbox, password, AUTH_WINDOW, AUTH_LIMIT, AUTH_LOCK);
    return Lockout_RecordAttack(rule->prefix, a->address, a->mailbox, password, AUTH_WINDOW, AUTH_LIMIT, AUTH_LOCK);
}

int isLockedOut(const AuthRule* rule, const AuthAttempt* a)
{
    if (rule->lockout != nullptr)
        return rule->lockout->isLockedOut(a->address, a->mailbox);
    return Lockout_IsLockedOut(rule->prefix, a->address, a->mailbox);
}

int clearCounters(const AuthRule* rule, const AuthAttempt* a)
{
    if (rule->lockout != nullptr)
        return rule->lockout->clear(a->address, a->mailbox);
    return Lockout_Clear(rule->prefix, a->address, a->mailbox);
}

// A refusal that counts towards the lock-out.
int refuseCounted(const AuthRule* rule, const AuthAttempt* a, const char* why, const char** reason)
{
    if (recordAttack(rule, a) < 0)
        Log_PostError();
    *reason = why;
    return 0;
}

// 1 when the attempt's password or digest matches the secret.
bool matches(const AuthRule* rule, const AuthAttempt* a, const char* secret, Buffers* buffers)
{
    if (secret[0] == '\0' && !rule->emptySecretMatches)
        return false;
    if (a->kind == AUTH_CLEAR)
        return Secret_Equal(a->password, secret, rule->letterCase == AUTH_IGNORE_CASE) == 1;
    Secret_Digest(a->challenge, std::strlen(a->challenge), secret, buffers->expected);
    return Secret_Equal(a->password, buffers->expected, 1) == 1;
}

} // namespace

int Auth_Login(const AuthRule* rule, const AuthAttempt* a, const char** reason)
{
    *reason = nullptr;
    Buffers buffers;
    int r = Attr_Read(a->directory, CONFIG_FILE, "Password", 1, buffers.stored);
    if (r < 0)
        return -1;
    if (r == 0)
        return refuseCounted(rule, a, AUTH_NO_PASSWORD, reason);

    const char* type = a->kind == AUTH_CLEAR ? "Clear:" : "MD5:";
    size_t typeLength = std::strlen(type);
    if (strncasecmp(buffers.stored, type, typeLength) != 0)
        return refuseCounted(rule, a, rule->wrongTypeReason != nullptr ? rule->wrongTypeReason : AUTH_WRONG_TYPE,
                             reason);
    const char* secret = buffers.stored + typeLength;
    while (isSeparator(*secret))
        secret++;
    if (!matches(rule, a, secret, &buffers))
        return refuseCounted(rule, a, AUTH_MISMATCH, reason);

    r = isLockedOut(rule, a);
    if (r < 0)
        return -1;
    if (r > 0) {
        *reason = AUTH_LOCKED_OUT;
        return 0;
    }
    if (a->admit != nullptr) {
        const char* why = nullptr;
        r = a->admit(a->context, a->directory, &why);
        if (r < 0)
            return -1;
        if (r == 0)
            return refuseCounted(rule, a, why, reason);
    }
    if (clearCounters(rule, a) < 0)
        Log_PostError();
    return 1;
}

void Auth_MakeChallenge(AuthCounter* counter, char* output, size_t size)
{
    int value;
    {
        std::lock_guard<std::mutex> guard(counter->lock);
        value = counter->next++;
        if (counter->next > 999)
            counter->next = 0;
    }
    std::snprintf(output, size, "<%d.%d.%d@%s>", static_cast<int>(getpid()), static_cast<int>(time(nullptr)), value,
                  Sock_HostName());
}
