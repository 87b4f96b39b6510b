// The mail client API: what a client program of the mail server (a
// gateway, a list manager, the IMAP server) needs to register its client
// type as a service, start, take the messages of its mailboxes and settle
// every recipient, and hand new messages to the router.
//
// Every call returns int: below 0 is a failure, which the call has posted
// on the thread's error stack and, for the message calls, written to the
// "Errors" log itself.  A message handle lives in the caller's variable;
// every message call that fails frees the handle and clears the variable,
// and a call on a cleared variable returns -1.
#pragma once

#include "Thread.h"

struct ApiMessage;
struct ListCursor;
struct ScanCursor;

enum {
    QLM_BUFSIZE = 1024,  // every text output buffer holds at least this
    QLM_IDSIZE = 160,    // Received-ID buffers
    QLM_MAXOUTPUTS = 32, // redirection and expansion files of one message
};

// --- Client types -------------------------------------------------------

// Version below 1: 0 and nothing done; above 2: 2 and nothing done; else
// the library is initialised for this process: 1, or -1.
int Qlm_Init(int version);
// Registers the type as an automatic service that depends on the mail
// server and runs under the workspace's service account, which receives a
// new password (so do the mail server's service and its dependents under
// that account).  Administrators only.  0, or -1.
int Qlm_RegisterClientType(const char* typeName, const char* description, const char* programPath);
int Qlm_DeregisterClientType(const char* typeName, const char* description);
// 0 when the program may go on: at once in a console (standard output a
// terminal), or once the service reported running.  -1 on failure.
int Qlm_StartClientType(const char* typeName, const char* description);
// A detached thread with its own error stack: 0, or -1 (logged).
int Qlm_CreateThread(ThreadFn function, void* argument);

// --- Reading messages ---------------------------------------------------

// 1 with the directory (and address) of the next mailbox of the type, 0 at
// the end, -1.  A call with directory null ends the iteration early.  A
// mailbox whose directory path does not fit QLM_BUFSIZE is skipped (logged).
int Qlm_ScanMailboxes(const char* typeName, int reserved, char* directory, char* address, ListCursor** cursor);
// 1 with the next message file name, 0 at the end, -1.  fileName null ends
// the iteration early.
int Qlm_ScanMessages(const char* typeName, const char* description, const char* directory, char* fileName,
                     ScanCursor** cursor);
// 1 with the handle; 0 when the file is missing, held by another reader, or
// was bad and has been moved to the dead-letter mailbox; -1.
int Qlm_GetMessage(const char* typeName, const char* description, const char* directory, const char* comment,
                   const char* fileName, ApiMessage** message, char* sender, char* receivedId);
// 1 with the next recipient, 0 when there are no more, -1.
int Qlm_GetRecipient(ApiMessage** message, char* recipient);
int Qlm_AcceptRecipient(ApiMessage** message, const char* foreignAddress);
int Qlm_RejectRecipient(ApiMessage** message, const char* term, const char* reason);
int Qlm_RedirectRecipient(ApiMessage** message, const char* newReturnPath, const char* newRecipient);
int Qlm_ExpandRecipient(ApiMessage** message, const char* newReturnPath, const char* member);
int Qlm_RetryRecipient(ApiMessage** message);
// 1 with a field, 0 at the end of the header, -1.  The value is cut to
// size - 1 characters.
int Qlm_GetHeaderField(ApiMessage** message, int size, char* name, char* value);
// 1 with a line (at most 1023 characters: a longer line comes in pieces), 0
// at the end, -1.
int Qlm_GetContentLine(ApiMessage** message, char* line);
// Qlm_GetContentLine that also tells whether the piece ends its line
// (*lineEnds 1) or the line goes on in the next piece (0).
int Qlm_GetContentPiece(ApiMessage** message, char* line, int* lineEnds);

// --- Writing messages ---------------------------------------------------

// 0 with a new handle and its Received-ID, -1.
int Qlm_PutMessage(const char* typeName, const char* description, const char* directory, const char* comment,
                   const char* sender, ApiMessage** message, char* receivedId);
int Qlm_PutRecipient(ApiMessage** message, const char* recipient, const char* foreignAddress);
int Qlm_PutHeaderField(ApiMessage** message, const char* name, const char* value);
int Qlm_PutContentLine(ApiMessage** message, const char* line);

// --- Both directions ------------------------------------------------------

// Publishes what the message produced and frees the handle: 0, or -1.
int Qlm_EndMessage(ApiMessage** message, const char* returnPathForeignAddress, const char* foreignMessageId);
// Drops what the message produced and frees the handle: 0, or -1.
int Qlm_AbortMessage(ApiMessage** message);
