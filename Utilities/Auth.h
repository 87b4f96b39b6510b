// Password logins of the servers: the check of a password (or a digest)
// sent by a client against the mailbox's "Password" attribute, with the
// lock-out of repeated failures, and the login challenge of digest logins.
//
// A mailbox's "Password" holds "Clear:" or "MD5:" (any case), blanks, then
// the secret.  A clear login needs "Clear:" and compares the password sent
// with the secret, with or without letter case as the server's rule says; a
// digest login needs "MD5:" and compares the 32 digits sent with the MD5 of
// the challenge followed by the secret, ignoring case.  Comparisons take a
// time that depends on the lengths only, and every buffer that held the
// secret is wiped.
//
// Failures are counted per address and mailbox (Lockout, or the server's
// own counting) and the lock is tested only after the password matched: a
// right password during a lock is refused without being counted.
#pragma once

#include <cstddef>
#include <mutex>

enum {
    AUTH_WINDOW = 900,      // seconds in which failures count
    AUTH_LIMIT = 3,         // counted failures that lock
    AUTH_LOCK = 900,        // seconds of a lock
    AUTH_DIGESTLENGTH = 32, // hexadecimal digits of a digest sent
};

// What a client sends.
enum { AUTH_CLEAR, AUTH_DIGEST };
// Letter case in the comparison of clear passwords.
enum { AUTH_EXACT_CASE = 0, AUTH_IGNORE_CASE = 1 };

// Counting and testing failures, in the form of Lockout's calls without the
// prefix.
struct AuthLockout {
    int (*recordAttack)(const char* address, const char* mailbox, const char* password, int window, int limit,
                        int lock);
    int (*isLockedOut)(const char* address, const char* mailbox);
    int (*clear)(const char* address, const char* mailbox);
};

// One server's login rule.
struct AuthRule {
    const char* prefix;          // Lockout's name prefix of the protocol
    int letterCase;              // AUTH_EXACT_CASE or AUTH_IGNORE_CASE
    int emptySecretMatches;      // an empty stored secret can match (else never)
    const char* wrongTypeReason; // reason when the stored password is of the other kind
    const AuthLockout* lockout;  // null: Lockout_ with prefix
};

// One login attempt, after the login name has led to a mailbox.
struct AuthAttempt {
    int kind;              // AUTH_CLEAR or AUTH_DIGEST
    const char* password;  // the clear password, or the digest's digits
    const char* challenge; // digest logins: the challenge the client answered
    const char* address;   // the address failures are counted against
    const char* mailbox;   // the mailbox name
    const char* directory; // the mailbox's directory
    // Called once the password matched and no lock holds, before the
    // counters are cleared (may be null): 1 admit; 0 refuse with *reason,
    // counted as a failure; -1 posted.
    int (*admit)(void* context, const char* directory, const char** reason);
    void* context;
};

// The reasons of refusals, as the servers log them.
extern const char* const AUTH_NO_PASSWORD; // "Mailbox has no password"
extern const char* const AUTH_WRONG_TYPE;  // "Password type does not match"
extern const char* const AUTH_MISMATCH;    // "Password does not match"
extern const char* const AUTH_LOCKED_OUT;  // "Mailbox is locked out from this address"

// 1 accepted (the failure counters of the address and mailbox cleared), 0
// refused with *reason (a static text), -1 failure at the server posted (an
// unreadable attribute file or lock-out store).  Failures to count or to
// clear are written to "Errors" and change nothing.
int Auth_Login(const AuthRule* rule, const AuthAttempt* attempt, const char** reason);

// One server's challenge counter: values 0 to 999, taken and advanced as
// one step.
struct AuthCounter {
    std::mutex lock;
    int next = 0;
};

// "<" pid "." time "." counter "@" host name ">" into output (size bytes).
void Auth_MakeChallenge(AuthCounter* counter, char* output, size_t size);
