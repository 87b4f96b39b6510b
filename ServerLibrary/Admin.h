// The administration server: a line protocol on "nwd-mbadmin" (port 1655)
// for logging in as a mailbox that holds privileges, managing the
// installation, resolving login names for the other servers of the host
// (LOOKUP) and carrying event-log records in and out for programs that do
// not own the log files (WRITE LOG, READ LOG).
//
// Replies are CR LF lines beginning "+OK" (done), "-" (refused), "#"
// (failure at the server), "<" or ">" (version mismatch).
#pragma once

#include "AdminLogin.h"
#include "BufIo.h"

#include <string>

// Command keywords, in the order they are tried.
enum AdminCommand {
    ADMIN_EMPTY = 0, // a line of blanks, tabs, CR and LF only
    ADMIN_UNKNOWN,   // any other line that matches no keyword
    ADMIN_VERSION,
    ADMIN_LOGOUT,
    ADMIN_CREATE,
    ADMIN_DELETE,
    ADMIN_REMOVE,
    ADMIN_LOOKUP,
    ADMIN_LOGIN,
    ADMIN_WRITE,
    ADMIN_PROXY,
    ADMIN_RESET,
    ADMIN_QUIT,
    ADMIN_SHOW,
    ADMIN_READ,
    ADMIN_HELP,
    ADMIN_TEST,
    ADMIN_ADD,
    ADMIN_SET,
};

// Object keywords, in the order they are tried.
enum AdminObject {
    ADMIN_NOOBJECT = 0,
    ADMIN_ENVIRONMENT,
    ADMIN_HOSTNAME,
    ADMIN_MESSAGE,
    ADMIN_ADDRESS,
    ADMIN_DOMAIN,
    ADMIN_MAILBOX,
    ADMIN_SERVER,
    ADMIN_CLEAR,
    ADMIN_MD5,
    ADMIN_LOG,
};

// Privilege bits, from the mailbox attribute "Privileges".
enum {
    ADMIN_PRIV_ADMINISTRATION = 1, // also gives the three below
    ADMIN_PRIV_MONITOR = 2,
    ADMIN_PRIV_READALLMAIL = 4,
    ADMIN_PRIV_WRITELOG = 8,
};

enum {
    ADMIN_LINESIZE = 1024,     // command lines and the texts kept from them
    ADMIN_LOGIN_TIMEOUT = 900, // read time-out (s) of commands while not logged in
    ADMIN_READLOG_IDLE = 37,   // READ LOG: seconds between tests of the client
};

// Session states.
enum { ADMIN_FAILED = 0, ADMIN_LOGGEDOUT = 1, ADMIN_LOGGEDIN = 2, ADMIN_ENDED = 3 };

// One connection's session; it lives on the receiver thread.
struct AdminSession {
    BufIo** channel;
    const char* peerAddress; // the real peer, as accepted
    int state;
    std::string challenge;     // the login challenge of the greeting
    std::string proxyAddress;  // claimed with PROXY ADDRESS (empty: none)
    std::string proxyHostName; // claimed with PROXY HOSTNAME (empty: none)
    std::string loginName;     // "User name" of the last login
    std::string mailboxName;   // "Administrator name" of the last login
    int privileges;
};

// A handler of an object command of a logged-in session: it writes its own
// replies and returns 0 when it has answered, -1 when it failed at the
// server (the session then writes the error stack to "Errors" and answers
// "#ObjectAccessFailed See Errors log for details").
typedef int (*AdminHandler)(AdminSession* session, int command, int object, const char* operand);

// The module function of "Administration Listener"; never returns.
void Admin_Listener();

// Runs the session of one accepted connection and disconnects it.  0 when
// it ended normally, -1 when the connection failed (posted).
int Admin_ServeConnection(BufIo** channel, const char* peerAddress);

// The keyword parsers.  Admin_ParseCommand returns the offset of the
// operand in line; Admin_ParseObject the offset of the operand in text
// (ADMIN_NOOBJECT and offset 0 when text begins with no object keyword).
int Admin_ParseCommand(const char* line, int* command, int* object);
int Admin_ParseObject(const char* text, int* object);

// Writes the help text for the session's condition; below 0 when a write
// failed.
int Admin_Help(int loggedIn, int localPeer, BufIo** channel);

// Remote log writing and reading.  Only the logs of the system
// (Log_IsKnownName) are served.
// WRITE LOG: 1 when a stream was served, 0 when refused with an answer
// (the session ends either way), -1 when the log could not be opened for
// writing (posted; the session answers and goes on).
int Admin_WriteLog(const char* logName, BufIo** channel, int privileges);
// READ LOG: 1 when a stream was served (the session then ends), 0 when it
// was refused with an answer (no privilege, or no such log; the session
// goes on), below 0 on failure (posted; the session answers and goes on).
int Admin_ReadLog(const char* operand, BufIo** channel, int privileges);
