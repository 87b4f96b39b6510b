// The administration login: the challenge of the greeting, LOGIN CLEAR and
// LOGIN MD5 checked against the mailbox's password (counted under
// "Administration"), the privileges of the mailbox that logs in, and the
// "Administration login refused" record of a refusal.
#pragma once

#include "BufIo.h"

// The login challenge "<pid.time.counter@host>" into output (ADMIN_LINESIZE).
void Admin_MakeChallenge(char* output);

// LOGIN with object kind (ADMIN_CLEAR, ADMIN_MD5 or another).  1 logged in
// (outputs of ADMIN_LINESIZE filled), 0 refused (the refusal is logged),
// -1 failure at the server (posted).
int Admin_Login(BufIo** channel, const char* operand, int kind, const char* challenge, const char* peerAddress,
                const char* proxyAddress, const char* proxyHostName, char* loginName, char* mailboxName,
                int* privileges);

// The "Administration login refused" record, to "AdministrationOperations"
// and "Security".  Empty or null texts are not known.
void Admin_LogLoginRefused(BufIo** channel, const char* peerAddress, const char* proxyAddress,
                           const char* proxyHostName, const char* loginName, const char* mailboxName,
                           const char* reason);

// For tests only: the look-up of login names (null: Delivery_LookupUser).
// The server never calls it.
typedef int (*AdminLookupFn)(const char* address, char* mailboxName, char* mailboxDirectory, char* redirection);
void Admin_SetLookup(AdminLookupFn lookup);
