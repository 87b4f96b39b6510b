// The POP3 server's session: the listener's connection, its commands in the
// authorization and transaction states, the login by USER/PASS or APOP, and
// the records it writes to "Pop3Operations" and "Security".  The mailbox a
// login holds, its message list and the message sizes are Pop3Mailbox.h's.
#pragma once

#include "BufIo.h"

// Pop3_ParseCommand results.
enum {
    POP3_UNKNOWN = 0,
    POP3_USER,
    POP3_PASS,
    POP3_QUIT,
    POP3_STAT,
    POP3_LIST,
    POP3_RETR,
    POP3_DELE,
    POP3_NOOP,
    POP3_RSET,
    POP3_UIDL,
    POP3_APOP,
    POP3_TOP,
};

enum {
    POP3_CHALLENGESIZE = 1100, // login challenge buffers
};

// The session of one connection (a ListenerSession).  Always 0: its end is
// logged as "POP3 connection ended", never as a failure.
int Pop3_Session(BufIo** channel, const char* peerAddress);
// The listener's answer to a connection it cannot serve now.
void Pop3_Busy(BufIo** channel);

// Logs a refused login to "Pop3Operations" and "Security" and replies
// "-ERR Login refused".  userName and mailbox may be null or empty.
void Pop3_LogLoginRefused(BufIo** channel, const char* peerAddress, const char* connectionId, const char* userName,
                          const char* mailbox, const char* reason);

// The command word of a line: its first four characters in any case, or
// the first three for TOP; POP3_UNKNOWN otherwise.
int Pop3_ParseCommand(const char* line);

// The greeting's login challenge "<pid.time.counter@host>" into output
// (POP3_CHALLENGESIZE); the counter runs from 0 to 999.
void Pop3_MakeChallenge(char* output);
