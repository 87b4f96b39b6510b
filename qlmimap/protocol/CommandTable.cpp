/*
 * Decides whether a command may run in the session's present state, runs it and sends its answer.
 * One table holds for each command the handler, the states that allow it, the mailbox updates sent
 * before it and the operations log record written after it. ImapCommand_Run takes the row by code,
 * replaces a UID row by the one its first argument names, checks the state and calls the handler.
 * Handlers fill an ImapCmdReport, from which the log functions take their counts and sizes. The
 * step functions wrap the handlers of commands that move the session between states, so s->state
 * changes here around the handler calls.
 */
#include "CommandTable.h"

#include "Account.h"
#include "Attr.h"
#include "Config.h"
#include "ErrMsg.h"
#include "ImapLog.h"
#include "Log.h"
#include "Response.h"

#include <cstdio>
#include <strings.h>

namespace {

// Changes the state and the error context only. The view is the caller's business, and
// selectedName stays, which the log record of CLOSE relies on.
void leaveSelected(ImapSession* s)
{
    s->state = STATE_AUTHENTICATED;
    ErrMsg_PostContext("Selected IMAP Mailbox", nullptr);
}

// The "Security" record of a login refused for a password, lock-out or
// mailbox reason.
void postSecurity(ImapSession* s, const char* mailboxFound)
{
    LogWrite* record = nullptr;
    // A record that cannot be started is reported and given up; the login is refused all the same.
    if (Log_StartWrite("Security", &record) < 0) {
        Log_PostError();
        return;
    }
    Log_WriteField(record, "Event", "IMAP login refused");
    const char* name = ImapSession_PeerName(s);
    if (name[0] != '\0')
        Log_WriteField(record, "Hostname", name);
    Log_WriteField(record, "Host address", s->peerAddress);
    if (!s->loginName.empty())
        Log_WriteField(record, "User name", s->loginName.c_str());
    Log_WriteField(record, "Mailbox", mailboxFound);
    Log_WriteField(record, "Connection-ID", s->connectionId);
    Log_WriteField(record, "Reason", s->loginReason != nullptr ? s->loginReason : "");
    if (Log_EndWrite(&record) < 0)
        Log_PostError();
}

// Completes a successful login; s->account and s->sessionNumber must be set by then.
void afterLogin(ImapSession* s)
{
    // The command reader spools large literals under these names, so they must exist before the
    // first APPEND. Session 12 gets "l0000012" and "l0000012.tmp".
    std::snprintf(s->spoolName, sizeof s->spoolName, "l%07d", s->sessionNumber);
    std::snprintf(s->spoolFileName, sizeof s->spoolFileName, "l%07d.tmp", s->sessionNumber);
    ImapLog_Login(s, s->loginName.c_str(), s->clientTypeError);
    s->state = STATE_AUTHENTICATED;
    ErrMsg_PostContext("Login name", s->loginName.c_str());
    ErrMsg_PostContext("Mailbox", ImapAccount_Name(s->account));
    char value[ATTR_BUFSIZE];
    // Any value except "off", in upper or lower case, starts the trace. When no value is read, the
    // error is cleared so that it does not stay behind after a login that succeeded.
    if (Attr_Read(s->account->mailboxDirectory, CONFIG_FILE, "ImapTrace", 1, value) == 1) {
        if (strcasecmp(value, "off") != 0)
            ImapSession_StartTrace(s->account, s, 1);
    } else {
        ErrMsg_Clear();
    }
    if (strcasecmp(ImapAccount_Name(s->account), "POSTMASTER") == 0)
        s->postmaster = 1;
}

// The commands that move the session between states.  LOGIN writes its
// own records, on success and on failure: the login record goes out before
// the trace the mailbox asks for starts.
int loginStep(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    if (ImapCmd_Login(s, argc, argv, report)) {
        afterLogin(s);
        return 1;
    }
    // The login handler decides through loginSecurity whether the refusal also gets a "Security"
    // record; the ordinary refusal record is written in both cases.
    if (s->loginSecurity)
        postSecurity(s, s->lookupName.c_str());
    ImapLog_LoginRefused(s, s->loginName.c_str(), s->loginReason != nullptr ? s->loginReason : "IMAP login failure");
    return 0;
}

// The session counts as logged out whatever the handler returns.
int logoutStep(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    int r = ImapCmd_Logout(s, argc, argv, report);
    s->state = STATE_LOGGED_OUT;
    return r;
}

// SELECT and EXAMINE leave the folder selected before, unexpunged.
int openFolder(ImapSession* s, int argc, char** argv, int readWrite)
{
    // The old folder is left before the new one is tried, so a SELECT that fails ends in the
    // authenticated state with no folder selected.
    if (s->state == STATE_SELECTED) {
        ImapSession_CloseView(s);
        leaveSelected(s);
    }
    if (!ImapCmd_Select(s, argc, argv, readWrite))
        return 0;
    s->state = STATE_SELECTED;
    ErrMsg_PostContext("Selected IMAP Mailbox", s->selectedName.c_str());
    return 1;
}

int selectStep(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    return openFolder(s, argc, argv, 1);
}

int examineStep(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    return openFolder(s, argc, argv, 0);
}

// The folder is left whatever the handler finds.
int closeStep(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    // The state changes first, so a handler that fails cannot keep the session in the selected
    // state.
    leaveSelected(s);
    return ImapCmd_Close(s, argc, argv, report);
}

// Returning 0 means no log record; the result set here is sent by ImapCommand_Run.
int authenticate(ImapSession* s, int, char**, ImapCmdReport*)
{
    ImapSession_Result(s, IMAP_NOT_SUPPORTED);
    return 0;
}

// XFETCH is known to the reader and refused like an unknown word.
int unrecognized(ImapSession* s, int, char**, ImapCmdReport*)
{
    ImapSession_Result(s, IMAP_COMMAND_UNRECOGNIZED);
    return 0;
}

// The operations log records (only records that count something).
void logAppend(ImapSession* s, int, char** argv, const ImapCmdReport& r)
{
    ImapLog_Append(s, argv[0], r.size);
}

void logDelete(ImapSession* s, int, char** argv, const ImapCmdReport& r)
{
    if (r.count > 0)
        ImapLog_DeleteFolder(s, argv[0], r.count);
}

// EXPUNGE, UID EXPUNGE and CLOSE: the folder selected (CLOSE has left it).
void logExpunge(ImapSession* s, int, char**, const ImapCmdReport& r)
{
    if (r.count > 0)
        ImapLog_Expunge(s, s->selectedName.c_str(), r.count);
}

void logCopy(ImapSession* s, int argc, char** argv, const ImapCmdReport& r)
{
    // For UID COPY the word COPY is already skipped, so argv[1] is the target folder in both
    // forms: "1:3 Trash".
    if (r.count > 0)
        ImapLog_Copy(s, s->selectedName.c_str(), argc >= 2 ? argv[1] : "", r.count, r.size);
}

void logFetch(ImapSession* s, int, char**, const ImapCmdReport& r)
{
    if (r.size > 0)
        ImapLog_Fetch(s, s->selectedName.c_str(), static_cast<long>(r.size));
}

constexpr unsigned notAuthenticated = IMAP_IN_NOT_AUTHENTICATED;
constexpr unsigned selected = IMAP_IN_SELECTED;
constexpr unsigned loggedIn = IMAP_IN_LOGGED_IN;
constexpr unsigned any = IMAP_IN_ANY;
constexpr ImapUpdates none = IMAP_UPDATES_NONE;
// For commands that name messages by number: an expunge reported just before them would shift the
// numbers the client has already written into the command.
constexpr ImapUpdates held = IMAP_UPDATES_NEW; // expunges held back
constexpr ImapUpdates all = IMAP_UPDATES_ALL;

// Code and UID form together identify a row, and the lookup takes the first match. The null
// handler marks UID as a prefix, so any other row needs a handler. A command gets a UID form by a
// second row with the same code and 1 in the UID column.
const ImapCommand commands[] = {
    // code, name, handler, states, updates, UID form, log
    {CMD_APPEND, "APPEND", ImapCmd_Append, loggedIn, all, 0, logAppend},
    {CMD_AUTHENTICATE, "AUTHENTICATE", authenticate, notAuthenticated, none, 0, nullptr},
    {CMD_CAPABILITY, "CAPABILITY", ImapCmd_Capability, any, all, 0, nullptr},
    {CMD_CHECK, "CHECK", ImapCmd_Check, selected, all, 0, nullptr},
    {CMD_CLOSE, "CLOSE", closeStep, selected, none, 0, logExpunge},
    {CMD_COPY, "COPY", ImapCmd_Copy, selected, held, 0, logCopy},
    {CMD_CREATE, "CREATE", ImapCmd_Create, loggedIn, all, 0, nullptr},
    {CMD_DELETE, "DELETE", ImapCmd_Delete, loggedIn, all, 0, logDelete},
    {CMD_EXAMINE, "EXAMINE", examineStep, loggedIn, none, 0, nullptr},
    {CMD_EXPUNGE, "EXPUNGE", ImapCmd_Expunge, selected, all, 0, logExpunge},
    {CMD_FETCH, "FETCH", ImapCmd_Fetch, selected, held, 0, logFetch},
    {CMD_FIND, "FIND", ImapCmd_Find, loggedIn, all, 0, nullptr},
    {CMD_GETUIDS, "GETUIDS", ImapCmd_GetUids, selected, none, 0, nullptr},
    {CMD_LIST, "LIST", ImapCmd_List, loggedIn, all, 0, nullptr},
    {CMD_LOGIN, "LOGIN", loginStep, notAuthenticated, none, 0, nullptr},
    {CMD_LOGOUT, "LOGOUT", logoutStep, any, none, 0, nullptr},
    {CMD_LSUB, "LSUB", ImapCmd_Lsub, loggedIn, all, 0, nullptr},
    {CMD_NOOP, "NOOP", ImapCmd_Noop, any, all, 0, nullptr},
    {CMD_RENAME, "RENAME", ImapCmd_Rename, loggedIn, all, 0, nullptr},
    {CMD_SEARCH, "SEARCH", ImapCmd_Search, selected, held, 0, nullptr},
    {CMD_SELECT, "SELECT", selectStep, loggedIn, none, 0, nullptr},
    {CMD_STATUS, "STATUS", ImapCmd_Status, loggedIn, all, 0, nullptr},
    {CMD_STORE, "STORE", ImapCmd_Store, selected, held, 0, nullptr},
    {CMD_SUBSCRIBE, "SUBSCRIBE", ImapCmd_Subscribe, loggedIn, all, 0, nullptr},
    {CMD_TEST, "TEST", ImapCmd_Test, any, none, 0, nullptr},
    {CMD_UID, "UID", nullptr, selected, none, 0, nullptr},
    {CMD_UNSUBSCRIBE, "UNSUBSCRIBE", ImapCmd_Unsubscribe, loggedIn, all, 0, nullptr},
    {CMD_XFETCH, "XFETCH", unrecognized, selected, none, 0, nullptr},

    {CMD_COPY, "UID COPY", ImapCmd_Copy, selected, held, 1, logCopy},
    {CMD_EXPUNGE, "UID EXPUNGE", ImapCmd_Expunge, selected, all, 1, logExpunge},
    {CMD_FETCH, "UID FETCH", ImapCmd_Fetch, selected, held, 1, logFetch},
    {CMD_SEARCH, "UID SEARCH", ImapCmd_Search, selected, held, 1, nullptr},
    {CMD_STORE, "UID STORE", ImapCmd_Store, selected, held, 1, nullptr},
};

// For refusals, where no handler runs: sets the result and sends it at once.
void answer(ImapSession* s, int code)
{
    ImapSession_Result(s, code);
    ImapSession_SendLine(s);
}

} // namespace

std::span<const ImapCommand> ImapCommand_Table()
{
    return commands;
}

// Null when the command has no such form: FETCH is found with uidForm 0 and 1, NOOP with 0 only.
const ImapCommand* ImapCommand_Lookup(int code, int uidForm)
{
    for (const ImapCommand& command : commands)
        if (command.code == code && command.uidForm == uidForm)
            return &command;
    return nullptr;
}

// Skips the UID rows, so FETCH gives CMD_FETCH whether it stands alone or after UID; the form is
// chosen later by the lookup.
int Imap_CommandFromKeyword(const char* word)
{
    for (const ImapCommand& command : commands)
        if (!command.uidForm && strcasecmp(word, command.name) == 0)
            return command.code;
    return CMD_UNKNOWN;
}

// 0 when the command may run, else the result code to answer. The mask has one bit for each state,
// at the position of the state's value. After login and before SELECT, FETCH gives
// IMAP_NOT_SELECTED, while a second LOGIN gives IMAP_BAD_STATE, as selecting a folder would not
// help it.
int ImapCommand_Refusal(const ImapCommand& command, int state)
{
    if ((command.states & (1U << state)) != 0)
        return 0;
    if (state == STATE_NOT_AUTHENTICATED)
        return IMAP_NOT_LOGGED_IN;
    if (state == STATE_AUTHENTICATED && (command.states & IMAP_IN_SELECTED) != 0)
        return IMAP_NOT_SELECTED;
    return IMAP_BAD_STATE;
}

// Each way through sends the answer line once: the refusals through answer, the rest at the end.
void ImapCommand_Run(ImapSession* s, int code, int argc, char** argv)
{
    const ImapCommand* command = ImapCommand_Lookup(code, 0);
    if (command == nullptr) {
        answer(s, IMAP_COMMAND_UNRECOGNIZED);
        return;
    }
    int refusal = ImapCommand_Refusal(*command, s->state);
    // The state is checked first, so UID without a selected folder is refused for the state before
    // its argument is looked at.
    if (refusal == 0 && command->handler == nullptr) {
        // UID: the UID form of the command its first argument names.
        command = argc > 0 ? ImapCommand_Lookup(Imap_CommandFromKeyword(argv[0]), 1) : nullptr;
        if (command == nullptr) {
            answer(s, IMAP_MALFORMED);
            return;
        }
        // Moves past the inner command word, so that handlers and log functions see the same
        // arguments in both forms: "FETCH 5 FLAGS" becomes "5 FLAGS".
        argc--;
        argv++;
        // The UID form has a states mask of its own, so the check is made again for the row that
        // will run.
        refusal = ImapCommand_Refusal(*command, s->state);
    }
    if (refusal != 0) {
        answer(s, refusal);
        return;
    }
    // Updates go out before the handler runs; the last argument is true when expunges must be held
    // back.
    if (command->updates != IMAP_UPDATES_NONE)
        ImapSession_SendUpdates(s, s->view, command->updates == IMAP_UPDATES_NEW);
    ImapCmdReport report;
    // Set around the handler call alone, so that the next command does not inherit it. Log
    // functions run after the reset and cannot tell the form from it.
    s->uidMode = command->uidForm;
    int done = command->handler(s, argc, argv, &report);
    s->uidMode = 0;
    // Only a handler that reports success is logged, and the log function may still skip a report
    // that counts nothing.
    if (done && command->log != nullptr)
        command->log(s, argc, argv, report);
    ImapSession_SendLine(s);
}
