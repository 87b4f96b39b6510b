// The object commands of a logged-in administration session: creating and
// deleting mailboxes, deleting and re-processing queued messages, resetting
// a mailbox's lock-outs and a domain's retry state, the self-test reports,
// and the attribute dialogue of ADD, REMOVE, SET and SHOW (AdminAttr.cpp)
// over the objects of the attribute catalogue (Catalogue.h).
//
// Each handler writes its replies itself and returns 0 when it has
// answered, or -1 when it failed at the server (posted; the session then
// writes the error stack to "Errors" and answers "#ObjectAccessFailed See
// Errors log for details").  Every change is one record in
// "AdministrationOperations".  Where the objects are is AdminObject.h's,
// included here for the handlers and the attribute dialogue alike.
#pragma once

#include "Admin.h"
#include "AdminObject.h"
#include "BufIo.h"

#include <ctime>
#include <initializer_list>

enum {
    ADMIN_DEFAULTSIZE = 16, // Admin_ServerDefault outputs
};

// Replies that several handlers give.
#define ADMIN_REPLY_NORIGHT "-NoRight No privilege for attempted operation"
#define ADMIN_REPLY_OPERAND "-InappropriateRequest Invalid operand"
#define ADMIN_REPLY_NOMESSAGE "-NoSuchObject Message is locked or does not exist"
#define ADMIN_REPLY_FAILED "#ObjectAccessFailed See Errors log for details"

// The handler that the session calls for CREATE, DELETE, RESET, TEST, ADD,
// REMOVE, SET and SHOW (an AdminHandler).
int Admin_ObjectCommand(AdminSession* session, int command, int object, const char* operand);

int Admin_CreateMailbox(const char* operand, BufIo** channel, const char* mailboxName, int privileges);
int Admin_DeleteMailbox(const char* operand, BufIo** channel, const char* mailboxName, int privileges);
int Admin_DeleteMessage(const char* operand, BufIo** channel, const char* loginName, const char* mailboxName,
                        int privileges);
int Admin_ResetMessage(const char* operand, BufIo** channel, const char* loginName, const char* mailboxName,
                       int privileges);
int Admin_ResetMailbox(const char* operand, BufIo** channel, const char* mailboxName, int privileges);
int Admin_ResetDomain(const char* operand, BufIo** channel, const char* mailboxName, int privileges);
// TEST SERVER and TEST DOMAIN (the session has checked the Monitor
// privilege): the report between "+OK Test report ends with '.'" and ".",
// then the verdict.
int Admin_Test(int object, const char* operand, BufIo** channel);
// The attribute dialogue; command is ADMIN_ADD, ADMIN_REMOVE, ADMIN_SET or
// ADMIN_SHOW.
int Admin_EditAttributes(int command, int object, const char* operand, BufIo** channel, const char* mailboxName,
                         int privileges);

// The value that SHOW SERVER gives a server attribute without a value, or
// "" when it has none (text of ADMIN_DEFAULTSIZE).
void Admin_ServerDefault(const char* name, char* text);

// Writes the lines of the part name ("Text", "ReportTarget", "Recipients",
// "Header", "HeaderFields", "Body" or "Header-" and a field name) of the
// open message file to channel.  *lines counts the lines written; reading
// stops once it reaches maximum (0: no limit).  0; -1 when the file could
// not be read, -2 when the channel could not be written (posted).
int Admin_ReadMessageAttribute(BufIo** channel, BufIo** message, const char* name, int maximum, int* lines);

// ---------------------------------------------------------------------------
// Shared by the handlers.

// A reply line: 0, or -1 when the channel failed.
int Admin_Reply(BufIo** channel, const char* text);
// A value line of a listing, with a "." put in front of a line that begins
// with one: 0 or -1.
int Admin_ReplyValue(BufIo** channel, const char* text);

// One record of "AdministrationOperations"; fields whose value is null are
// left out.  The result of the log calls is not checked.
struct AdminField {
    const char* name;
    const char* value;
};
void Admin_LogOperation(std::initializer_list<AdminField> fields);
