/*
 * Resolves a login name to a mailbox, checks the password and keeps the lock-out of clients that
 * fail too often. AdminLookup_Resolve holds a short line dialogue with the administration service;
 * Login_CheckPassword then passes the mailbox it found to Auth_Login, which works by loginRule,
 * the lock-out functions and admitClientType. A lock lives in two places, the volatile store per
 * address and mailbox and an attribute in the mailbox's configuration file, and both must agree
 * before a client counts as locked out. Code 15 stands for a refusal and code 16 for a failure on
 * the server side.
 */
#include "Login.h"

#include "Attr.h"
#include "Auth.h"
#include "Config.h"
#include "ErrMsg.h"
#include "Guard.h"
#include "Lockout.h"
#include "Log.h"
#include "Mailbox.h"
#include "Sock.h"
#include "Store.h"
#include "Str.h"
#include "TimeCnv.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

// Recording, checking and clearing must all use this one prefix, or they would not meet the same
// entries of the volatile store.
const char* const lockoutPrefix = "IMAP";
const char* const lockAttribute = "ImapLockedOutUntil";

// The step tells in the log which exchange failed: 1 the connection, 2 the greeting, 3 the proxy
// address, 4 the lookup itself.
int lookupFailure(int step, int* code)
{
    char text[80];
    std::snprintf(text, sizeof text, "Failed to connect to administration server (%d)", step);
    ErrMsg_PostMessage(text);
    Log_PostError();
    *code = 16;
    return -1;
}

// Sends one command line and reads its reply: 0, or -1 on a read error.
int ask(BufIo** channel, const char* command, char* first, char* text)
{
    // The line may still be buffered after this; AdminLookup_ReadReply flushes it before it waits,
    // otherwise both sides would wait for each other.
    if (BufIo_WriteLine(channel, command) < 0)
        return -1;
    return AdminLookup_ReadReply(channel, 30, first, text);
}

int mailboxDirectory(const char* mailbox, char* directory)
{
    return Mailbox_NameDirectory(mailbox, 0, directory);
}

// The IMAP login: a clear password compared exactly, an empty stored
// secret matching nothing, and this server's own lock-out, whose lock end
// also goes into the mailbox's attribute file.
const AuthLockout imapLockout = {ImapLockout_RecordAttack, ImapLockout_IsLockedOut, ImapLockout_Clear};
const AuthRule loginRule = {lockoutPrefix, AUTH_EXACT_CASE, 0, nullptr, &imapLockout};

// The last step, once the password matched and no lock holds: the mailbox
// needs a client type, and one other than "IMAP:" is noted.
int admitClientType(void* clientTypeError, const char* directory, const char** reason)
{
    char value[ATTR_BUFSIZE];
    int r = Attr_Read(directory, CONFIG_FILE, "ClientType", 1, value);
    if (r < 0)
        return -1;
    if (r == 0) {
        *reason = "Mailbox has no client type";
        return 0;
    }
    // The comparison ignores case and looks at the prefix only, so "imap:x" passes unnoted while
    // "POP3:x" sets the flag. The login is admitted in both cases.
    if (std::strlen(value) < 5 || strncasecmp(value, "IMAP:", 5) != 0)
        *static_cast<int*>(clientTypeError) = 1;
    return 1;
}

} // namespace

// AdminLookup_Resolve puts the name into a command line as it stands, so a CR or LF in it would
// split that line; names have to pass here first.
int Login_NameIsValid(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    // Read as unsigned, because with a signed char the bytes from 128 up would be negative and be
    // refused as control characters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        if (*p < 32 || *p == 127)
            return 0;
    return 1;
}

int AdminLookup_ReadReply(BufIo** channel, int seconds, char* first, char* text)
{
    if (BufIo_Flush(channel) < 0)
        return -1;
    Sock_SetTimeout(channel, seconds, -1);
    for (;;) {
        char end[BUFIO_ENDSIZE];
        int n = BufIo_ReadLine(channel, text, end);
        // No characters and no line end means the input is over; no characters but a line end is
        // an empty line, which the outer loop skips.
        if (n < 0 || (n == 0 && end[0] == '\0'))
            return -1;
        // A long reply comes in pieces: the rest is drained.
        while (n == BUFIO_LINEMAX && end[0] == '\0') {
            // The rest goes into its own buffer so that text keeps the first piece. Undrained, it
            // would be taken for the reply to the next command.
            char rest[BUFIO_LINESIZE];
            int m = BufIo_ReadLine(channel, rest, end);
            if (m < 0 || (m == 0 && end[0] == '\0'))
                return -1;
            if (m < BUFIO_LINEMAX)
                break;
        }
        if (n > 0) {
            *first = text[0];
            return 0;
        }
    }
}

// Takes four steps in fixed order: connect, read the greeting, announce the client's address, look
// up the name. *code is written only on failure, and mailboxName is empty unless 0 is returned.
int AdminLookup_Resolve(const char* loginName, char* mailboxName, const char* peerAddress, int* code)
{
    mailboxName[0] = '\0';
    BufIo* channel = nullptr;
    if (Sock_Connect(nullptr, "nwd-mbadmin", 1655, &channel) != 0)
        return lookupFailure(1, code);
    int result = -1;
    char first = 0;
    char text[BUFIO_LINESIZE];
    // Declared before the first goto, since a jump to done may not pass over its initialization.
    std::string command;
    if (AdminLookup_ReadReply(&channel, 30, &first, text) < 0 || first != '+') {
        lookupFailure(2, code);
        goto done;
    }
    command = std::string("proxy address [") + peerAddress + "]";
    if (ask(&channel, command.c_str(), &first, text) < 0) {
        lookupFailure(3, code);
        goto done;
    }
    command = std::string("LOOKUP ") + loginName;
    if (ask(&channel, command.c_str(), &first, text) < 0) {
        lookupFailure(4, code);
        goto done;
    }
    // The name starts after a four-character prefix: "+OK box7" gives "box7". A "+" reply with
    // nothing behind the prefix falls to the next branch as unexpected.
    if (first == '+' && std::strlen(text) > 4 && text[4] != '\0') {
        Str_Copy(mailboxName, LOGIN_NAMESIZE, text + 4);
        result = 0;
    } else if (first == '+' || std::strncmp(text, "-NoSuchObject", 13) != 0) {
        // Neither a name nor "no such name": the service is not answering
        // as it should.
        ErrMsg_PostMessage("Unexpected reply from administration server");
        ErrMsg_PostParameter("Reply", text);
        Log_PostError();
        *code = 16;
    } else {
        *code = 15;
    }
done:
    // Reached by success and failure alike once connected. The reply to QUIT is not awaited, and
    // errors of the farewell do not change the result.
    BufIo_WriteLine(&channel, "QUIT");
    BufIo_Flush(&channel);
    Sock_Disconnect(&channel);
    ErrMsg_Clear();
    return result;
}

int Login_CheckPassword(const char* peerAddress, const char* mailboxName, const char* password, int* code,
                        const char** reason, int* clientTypeError)
{
    *reason = nullptr;
    *clientTypeError = 0;
    *code = 15;
    // Code 15 is already set at this point, so plain refusals only have to return; the server-side
    // failures below overwrite it with 16.
    if (mailboxName == nullptr || mailboxName[0] == '\0') {
        *reason = "Mailbox does not exist";
        return 0;
    }
    ErrMsg_PostContext("Mailbox", mailboxName);
    char directory[STORE_PATHSIZE];
    if (mailboxDirectory(mailboxName, directory) < 0) {
        Log_PostError();
        *code = 16;
        return 0;
    }
    AuthAttempt attempt{};
    attempt.kind = AUTH_CLEAR;
    attempt.password = password;
    attempt.address = peerAddress;
    attempt.mailbox = mailboxName;
    attempt.directory = directory;
    attempt.admit = admitClientType;
    attempt.context = clientTypeError;
    int r = Auth_Login(&loginRule, &attempt, reason);
    if (r < 0) {
        Log_PostError();
        *code = 16;
        return 0;
    }
    // The code stays 15, and the reason is whatever Auth_Login left.
    if (r == 0)
        return 0;
    *code = 0;
    return 1;
}

int ImapLockout_RecordAttack(const char* peerAddress, const char* mailboxName, const char* password, int window,
                             int limit, int lock)
{
    // The counters (with a salted digest of the password, never the
    // password or a short hash of it) live in the volatile store.
    int r = Lockout_RecordAttack(lockoutPrefix, peerAddress, mailboxName, password != nullptr ? password : "", window,
                                 limit, lock);
    // Only an attempt that brings about the lock goes on to write the attribute; a merely counted
    // one or an error is handed back as it is.
    if (r != 1)
        return r;
    char directory[STORE_PATHSIZE];
    char until[TIMECNV_BUFSIZE];
    // The end is an absolute time: a lock of 600 seconds set at 12:00 is stored as 12:10.
    TimeCnv_TimeTToRfc821Time(std::time(nullptr) + lock, until);
    if (mailboxDirectory(mailboxName, directory) < 0 || Attr_Write(directory, CONFIG_FILE, lockAttribute, 0, until) < 0)
        return -1;
    return 1;
}

int ImapLockout_Clear(const char* peerAddress, const char* mailboxName)
{
    // The mailbox attribute is left alone. It does no harm there, because ImapLockout_IsLockedOut
    // still asks the volatile store for this address.
    return Lockout_Clear(lockoutPrefix, peerAddress, mailboxName);
}

int ImapLockout_IsLockedOut(const char* peerAddress, const char* mailboxName)
{
    char directory[STORE_PATHSIZE];
    char value[ATTR_BUFSIZE];
    if (mailboxDirectory(mailboxName, directory) < 0)
        return -1;
    int r = Attr_Read(directory, CONFIG_FILE, lockAttribute, 1, value);
    // Without the attribute nobody is locked out, whatever the volatile store holds; that is how
    // removing it lifts the lock for all addresses.
    if (r <= 0)
        return r;
    time_t until = TimeCnv_TimeTFromRfc821Time(value);
    // A lock whose end has passed is dropped by writing a null value. One that ends in this very
    // second still holds.
    if (until < std::time(nullptr))
        return Attr_Write(directory, CONFIG_FILE, lockAttribute, 0, nullptr) < 0 ? -1 : 0;
    // The file names the latest lock of any address; the volatile entry
    // says whether it is this address's.
    return Lockout_IsLockedOut(lockoutPrefix, peerAddress, mailboxName);
}

namespace {
int challengeCounter = 0; // under the process lock
}

void Imap_MakeChallenge(char* output)
{
    int n;
    {
        ProcessLockGuard guard;
        // Taken and advanced under the guard, so that two threads cannot get the same n. After 999
        // the counter reaches 1000 and goes back to 0, so n itself stays within 0 to 999.
        n = challengeCounter++;
        if (challengeCounter > 999)
            challengeCounter = 0;
    }
    std::snprintf(output, IMAP_CHALLENGESIZE, "<%ld.%ld.%d@%s>", static_cast<long>(getpid()),
                  static_cast<long>(std::time(nullptr)), n, Sock_HostName());
}
