/*
 * Carries out the IMAP commands: each handler checks its arguments, calls the account, mailbox,
 * search or fetch code, and leaves the result of the command in the session. Untagged responses go
 * out through a ResponseWriter that is closed again before the result is set, so the data precedes
 * the line that completes the command. A handler returns 1 for success and 0 otherwise, and fills
 * the report with the counts and sizes it has. The session carries the shared state: the selected
 * view, the UID mode that decides how message sets are read, and accountCheck, which asks for a
 * look at the account before the next command. Argument tokens are rewritten in place, so checks
 * against their recorded lengths must come first.
 */
#include "Commands.h"

#include "Account.h"
#include "Args.h"
#include "Attr.h"
#include "Config.h"
#include "ErrMsg.h"
#include "Fetch.h"
#include "FolderName.h"
#include "ImapFile.h"
#include "Log.h"
#include "Login.h"
#include "Mbx.h"
#include "Search.h"
#include "Secret.h"
#include "Session.h"
#include "Str.h"
#include "Updates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// Sets the result and returns 0, so a handler can refuse and leave in one statement. It leaves
// accountCheck alone: a mistake in the command says nothing about the account.
int answer(ImapSession* s, int code, const char* extra = nullptr)
{
    ImapSession_Result(s, code, extra);
    return 0;
}

// Returns 1, which the handlers pass on as their own success. Where a command is answered OK
// without counting as a success, the caller drops this value and returns 0, as CLOSE and COPY do.
int ok(ImapSession* s, const char* text = nullptr)
{
    ImapSession_Ok(s, text);
    return 1;
}

// A failure reported by the account, the folders or the subscriptions:
// the next command first checks that the account still exists.
int failed(ImapSession* s, int code, const char* extra = nullptr)
{
    s->accountCheck = 1;
    return answer(s, code, extra);
}

// Opens and closes a writer for one complete line. It must not be called while the handler holds a
// writer of its own, and it comes before the call that sets the result.
void writeLine(ImapSession* s, const char* text)
{
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    Response_WriteLine(w, text, 0);
    ImapSession_CloseWriter(s, &w);
}

// The values "*" stands for: the highest UID in UID mode, else the count.
uint32_t setLimit(ImapSession* s)
{
    // With three messages of UIDs 10, 20 and 30, "*" is 30 in UID mode and 3 in sequence mode.
    // When the counts cannot be had the limit is 0, the same as for an empty folder.
    uint32_t highest = 0, count = 0;
    if (Mbx_GetCounts(s->view, &highest, &count) < 0)
        return 0;
    return s->uidMode ? highest : count;
}

// Parses a message set: 1 parsed, 0 answered (code 6, or for an empty
// set code 10 in sequence mode and " OK" in UID mode, *done set).
int parseSet(ImapSession* s, const char* text, std::vector<SequenceRange>* ranges, int* done)
{
    *done = 0;
    // The parser is given a bare pointer and no capacity, so the vector gets its full size
    // beforehand. The later users of the set also receive only the pointer.
    ranges->assign(SEQUENCE_MAXRANGES, SequenceRange{});
    int r = SequenceSet_Parse(setLimit(s), s->uidMode, text, ranges->data());
    if (r < 0)
        return answer(s, IMAP_BAD_SET);
    if (r == 0) {
        *done = 1;
        // In UID mode this returns 1 although nothing was parsed, so the return value alone does
        // not tell whether to go on. Callers must test done as well, and then return 0 because the
        // answer is already set.
        return s->uidMode ? ok(s) : answer(s, IMAP_NO_MESSAGES);
    }
    return 1;
}

// Whether one of the folder-name arguments at the indexes held a NUL (from a
// literal): such a name is refused as one holding CR or LF is, never cut.
bool nameHasNul(ImapSession* s, char* const* argv, int argc, std::initializer_list<int> indexes)
{
    // A negative index counts from the end: -1 with two arguments is argument 1. An index outside
    // the arguments is skipped, so a command whose name is optional can pass -1 even with no
    // arguments.
    for (int i : indexes) {
        if (i < 0)
            i += argc;
        if (i < 0 || i >= argc)
            continue;
        // argv may start some tokens into s->tokens, so the position is worked out from the
        // address: with argv at token 2, argument 0 is token 2. A literal of the three bytes a,
        // NUL, b has a recorded length of 3 but a strlen of 1, and the difference gives it away.
        // The test only holds for an untouched token, so it has to run before the name is unquoted
        // or normalised.
        ptrdiff_t at = &argv[i] - s->tokens;
        if (at >= 0 && at < IMAP_MAXTOKENS && std::strlen(argv[i]) != static_cast<size_t>(s->tokenLengths[at]))
            return true;
    }
    return false;
}

// Tells the session of the messages an APPEND or COPY put into the folder
// it has selected, before the command completes (RFC 3501 §6.3.11).
void reportNew(ImapSession* s)
{
    // APPEND can run with no folder selected, and then there is nobody to tell.
    if (s->view == nullptr)
        return;
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    ResponseReport report(w);
    Mbx_CheckNew(s->view, &report);
    ImapSession_CloseWriter(s, &w);
}

// APPEND and COPY: a missing target folder asks the client to create it.
int targetFailure(ImapSession* s, const char* name, int code)
{
    // Any other failure goes through failed and so asks for an account check. A missing folder
    // does not: it is an ordinary answer that the client can act on.
    if (code != IMAP_NO_FOLDER)
        return failed(s, code);
    int check = 0;
    if (FolderName_Validate(name, &check) != 1)
        return answer(s, check, "[TRYCREATE]");
    return answer(s, IMAP_NO_FOLDER, "[TRYCREATE]");
}

const char* const testHelp[] = {
    "TEST command takes the following parameters:",
    "",
    "TEST CLEAR {clear all mailboxes}",
    "TEST EVENT FILE [operation [type [filename [errno]]]] {error events}",
    "TEST LIST",
    "TEST SHOW",
    "TEST SLEEP (n seconds)",
    "TEST TRACE ON/OFF {enable/disable trace logging}",
};

// Returns the position of the word in the table, ignoring case, or the fallback when it is not
// there.
int wordIndex(const char* word, const char* const* words, int count, int fallback)
{
    for (int i = 0; i < count; i++)
        if (strcasecmp(word, words[i]) == 0)
            return i;
    return fallback;
}

// With no further words it posts the general error event, with FILE a made-up file error.
// Operation, type, file name and errno are optional from the right, each with its own default.
int testEvent(ImapSession* s, int argc, char** argv)
{
    if (argc == 1) {
        Log_PostError();
        return ok(s);
    }
    if (strcasecmp(argv[1], "FILE") != 0)
        return answer(s, IMAP_MALFORMED);
    // The position in these tables is the number passed to ImapFile_ReportError, so their order
    // must follow its numbering. "TEST EVENT FILE write message_file" gives operation 2 and type
    // 6; an unknown operation becomes 0 and an unknown type IMAPFILE_TMPFILE.
    static const char* const operations[] = {"OPEN", "CREATE", "WRITE", "READ", "FLUSH", "CLOSE"};
    static const char* const types[] = {"UNKNOWN",       "ACCOUNTS_INDEX",    "TRACE_LOG",
                                        "MAILBOX_INDEX", "SUBSCRIPTION_LIST", "MESSAGE_INDEX",
                                        "MESSAGE_FILE",  "TMPFILE",           "ID_FILE"};
    int operation = argc > 2 ? wordIndex(argv[2], operations, 6, 0) : 0;
    int type = argc > 3 ? wordIndex(argv[3], types, 9, IMAPFILE_TMPFILE) : IMAPFILE_TMPFILE;
    const char* file = argc > 4 ? argv[4] : "test-event.dat";
    // Set directly before the report, with no call in between that could change errno.
    errno = argc > 5 ? std::atoi(argv[5]) : 0;
    ImapFile_ReportError(operation, type, file, nullptr);
    return ok(s);
}

// With no further word it shows the trace name or says that none is running. Switching on a trace
// that already runs is answered OK and leaves the running one as it is.
int testTrace(ImapSession* s, int argc, char** argv)
{
    char text[64];
    std::snprintf(text, sizeof text, "* TRACE %s", s->traceName);
    if (argc == 1) {
        if (s->trace == nullptr)
            return ok(s, " not tracing");
        writeLine(s, text);
        return ok(s);
    }
    if (strcasecmp(argv[1], "ON") == 0) {
        if (s->trace != nullptr) {
            writeLine(s, text);
            return ok(s, " already tracing");
        }
        // Time stamps are the default: "TRACE ON" and "TRACE ON TIMESTAMPS" both give 1, and any
        // other third word gives 0.
        int stamps = argc > 2 && strcasecmp(argv[2], "TIMESTAMPS") != 0 ? 0 : 1;
        ImapSession_StartTrace(s->account, s, stamps);
        // Formatted a second time because the first text was built before the trace was started
        // and may hold an older name.
        std::snprintf(text, sizeof text, "* TRACE %s", s->traceName);
        writeLine(s, text);
        return ok(s);
    }
    if (strcasecmp(argv[1], "OFF") == 0) {
        ImapSession_StopTrace(s);
        return ok(s);
    }
    return answer(s, IMAP_MALFORMED);
}

} // namespace

int ImapCmd_Capability(ImapSession* s, int, char**, ImapCmdReport*)
{
    // UIDPLUS (RFC 4315): UID EXPUNGE, APPENDUID and COPYUID.
    writeLine(s, "* CAPABILITY IMAP4rev1 IMAP4 UIDPLUS");
    return ok(s);
}

int ImapCmd_Noop(ImapSession* s, int, char**, ImapCmdReport*)
{
    // Makes the next command look at the account first. The handler itself reports no mailbox
    // changes: those come from the update pass that runs before it.
    s->accountCheck = 1;
    return ok(s);
}

int ImapCmd_Check(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    // Every change is on disk when its command completes: a checkpoint has
    // nothing left to do.
    return ImapCmd_Noop(s, argc, argv, report);
}

int ImapCmd_Logout(ImapSession* s, int, char**, ImapCmdReport*)
{
    writeLine(s, "* BYE Logging out");
    return ok(s);
}

// Logs in in three steps: the name is checked, AdminLookup_Resolve turns it into a mailbox name,
// and AccountRegistry_Activate checks that mailbox in with the password. Each failure leaves a
// reason in the session beside the result code. The account and session number are stored only
// once all three steps have succeeded.
int ImapCmd_Login(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    // What an earlier, failed LOGIN of the same session left behind must not be taken for the
    // outcome of this one.
    s->loginName.clear();
    s->lookupName.clear();
    s->loginReason = nullptr;
    s->loginSecurity = 0;
    if (argc < 1 || argc > 2) {
        s->loginReason = "Login command malformed";
        return answer(s, IMAP_MALFORMED);
    }
    FolderName_UnquoteArg(&argv[0]);
    if (argc == 2)
        FolderName_UnquoteArg(&argv[1]);
    // LOGIN with a name alone is accepted here and goes on with an empty password; the activation
    // decides about it.
    const char* password = argc == 2 ? argv[1] : "";
    // A name the look-up could not carry in one line is refused here.
    if (!Login_NameIsValid(argv[0])) {
        s->loginReason = "Login command malformed";
        return answer(s, IMAP_LOGIN_REFUSED);
    }
    s->loginName = argv[0];
    char mailbox[LOGIN_NAMESIZE];
    int code = 0;
    if (AdminLookup_Resolve(argv[0], mailbox, s->peerAddress, &code) < 0) {
        s->loginReason = "Mailbox does not exist";
        // Marked only when the look-up refused the login; other codes, such as those of a failed
        // look-up, leave it 0.
        s->loginSecurity = code == IMAP_LOGIN_REFUSED;
        return answer(s, code);
    }
    s->lookupName = mailbox;
    const char* reason = nullptr;
    ImapAccount* account = nullptr;
    int number = 0;
    int r = AccountRegistry_Activate(s->peerAddress, mailbox, &account, password, &number, &code, &reason);
    // Wiped before the result is looked at, so the argument is cleared whether the activation
    // succeeded or failed. The password pointer refers to the same bytes and must not be used
    // after this.
    if (argc == 2)
        Secret_Wipe(argv[1], std::strlen(argv[1]));
    if (r < 0) {
        s->loginSecurity = reason != nullptr && code == IMAP_LOGIN_REFUSED;
        // The activation may fail without giving a reason; the text of the result code then takes
        // its place, so loginReason is set on this path in either case.
        s->loginReason = reason != nullptr ? reason : Imap_ResultText(static_cast<unsigned>(code));
        return answer(s, code);
    }
    s->account = account;
    s->sessionNumber = number;
    s->clientTypeError = account->clientTypeError;
    // The fetcher has to be started before the wait below, which is for the mail it brings in.
    ImapAccount_StartFetcher(account);
    // The mail that waits in the mail store is in INBOX before the first
    // SELECT.
    ImapAccount_AwaitFetch(account, LOGIN_FETCH_WAIT);
    return ok(s, s->clientTypeError ? " Client type error, no new mail will be fetched" : nullptr);
}

int ImapCmd_Create(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    if (argc != 1)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {0}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    // Normalised first, so that the validation judges the very name the folder would be created
    // under.
    FolderName_NormalizeArg(&argv[0], nullptr, 0);
    int code = 0;
    if (FolderName_Validate(argv[0], &code) != 1)
        return answer(s, code);
    if (ImapAccount_CreateFolder(s->account, argv[0], &code) < 0)
        return failed(s, code);
    return ok(s);
}

int ImapCmd_Delete(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    if (argc != 1)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {0}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    // The name is not put through FolderName_Validate as in CREATE: whether it names a folder that
    // can be deleted is left to ImapAccount_DeleteFolder. The count goes into the report for the
    // log record.
    FolderName_NormalizeArg(&argv[0], nullptr, 1);
    int code = 0;
    if (ImapAccount_DeleteFolder(s->account, argv[0], &code, &report->count) < 0)
        return failed(s, code);
    return ok(s);
}

int ImapCmd_Rename(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    if (argc != 2)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {0, 1}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    FolderName_NormalizeArg(&argv[0], nullptr, 1);
    FolderName_NormalizeArg(&argv[1], nullptr, 0);
    int code = 0;
    // Only the new name is validated, since it is the one about to be created; a wrong old name
    // comes back as a failure of the rename itself.
    if (FolderName_Validate(argv[1], &code) != 1)
        return answer(s, code);
    if (ImapAccount_RenameFolder(s->account, argv[0], argv[1], &code) < 0)
        return failed(s, code);
    return ok(s);
}

namespace {

// SUBSCRIBE and UNSUBSCRIBE: "folder" or "MAILBOX folder".
int subscription(ImapSession* s, int argc, char** argv, int add)
{
    if (argc < 1 || argc > 2 || (argc == 2 && strcasecmp(argv[0], "MAILBOX") != 0))
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {-1}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    // The folder is the last argument in both forms: argument 0 of "SUBSCRIBE work", argument 1 of
    // "SUBSCRIBE MAILBOX work".
    char** name = &argv[argc - 1];
    FolderName_NormalizeArg(name, nullptr, add ? 0 : 1);
    int code = 0;
    SubscriptionList* list = &s->account->subscriptions;
    int r = add ? SubscriptionList_Add(list, *name, s->account->mailboxDirectory, &code)
                : SubscriptionList_Remove(list, *name, s->account->mailboxDirectory, &code);
    if (r < 0)
        return code == IMAP_BAD_FOLDER_NAME ? answer(s, code) : failed(s, code);
    return ok(s);
}

// LIST and LSUB.
int listing(ImapSession* s, int argc, char** argv, int lsub)
{
    if (argc != 2)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {0, 1}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    std::string referencePrefix, patternPrefix;
    FolderName_NormalizeReference(&argv[0], &referencePrefix);
    FolderName_NormalizeArg(&argv[1], &patternPrefix, 0);
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    // An empty pattern asks for the hierarchy delimiter rather than for folders (RFC 3501), so one
    // fixed line answers it and no folder is looked at. The pattern is tested in its normalised
    // form.
    if (argv[1][0] == '\0') {
        Response_WriteLine(w, lsub ? "* LSUB (\\Noselect) \"/\" \"\"" : "* LIST (\\Noselect) \"/\" \"\"", 0);
    } else if (lsub) {
        SubscriptionList_ListMatching(&s->account->subscriptions, argv[0], argv[1], w, referencePrefix.c_str(),
                                      patternPrefix.c_str());
    } else {
        ImapAccount_ListFolders(s->account, argv[0], argv[1], w, referencePrefix.c_str(), patternPrefix.c_str());
    }
    ImapSession_CloseWriter(s, &w);
    return ok(s);
}

} // namespace

int ImapCmd_Subscribe(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    return subscription(s, argc, argv, 1);
}

int ImapCmd_Unsubscribe(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    return subscription(s, argc, argv, 0);
}

int ImapCmd_List(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    // Kept for the rest of the session, until a FIND sets it to 0. APPEND passes the value on with
    // the message.
    s->clientKind = 1;
    return listing(s, argc, argv, 0);
}

int ImapCmd_Lsub(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    return listing(s, argc, argv, 1);
}

// FIND takes an optional keyword and an optional pattern. "FIND" and "FIND MAILBOXES" list
// everything, "FIND work*" uses argument 0 and "FIND ALL.MAILBOXES work*" uses argument 1. A
// single argument that is a keyword is never taken as a pattern.
int ImapCmd_Find(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    s->clientKind = 0;
    auto keyword = [](const char* word) {
        return strcasecmp(word, "MAILBOXES") == 0 || strcasecmp(word, "ALL.MAILBOXES") == 0;
    };
    char* all = nullptr;
    char** pattern = &all;
    if (argc > 2 || (argc == 2 && !keyword(argv[0])))
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {-1}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    if (argc == 2)
        pattern = &argv[1];
    else if (argc == 1 && !keyword(argv[0]))
        pattern = &argv[0];
    // The pattern still points at all here, so this also fills in *pattern. It is an allocated
    // string, not a constant, because normalising works on the argument through its pointer.
    if (*pattern == nullptr)
        all = Str_Alloc("*");
    std::string prefix;
    FolderName_NormalizeArg(pattern, &prefix, 0);
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    ImapAccount_FindFolders(s->account, *pattern, w, prefix.c_str());
    ImapSession_CloseWriter(s, &w);
    // Frees the default pattern; when the client gave one, all is still null.
    Str_Free(&all);
    return ok(s);
}

// Shared by the read-write and the read-only way of selecting, which differ in the open mode and
// in the text of the answer. Its last parameter is a flag and not a report, so it does not fit
// ImapCmdHandler and needs a caller that supplies the flag.
int ImapCmd_Select(ImapSession* s, int argc, char** argv, int readWrite)
{
    if (argc != 1)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {0}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    FolderName_NormalizeArg(&argv[0], nullptr, 1);
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    int code = 0;
    uint32_t validity = 0;
    int r = ImapAccount_OpenFolder(s->account, s, readWrite ? MBX_READWRITE : MBX_READONLY, argv[0], &s->view, w, &code,
                                   &validity);
    ImapSession_CloseWriter(s, &w);
    if (r < 0) {
        // A failed open must leave no view behind, since other code takes a view that is not null
        // for a selected folder. The selected name is set only after a successful open.
        s->view = nullptr;
        return failed(s, code);
    }
    s->selectedName = argv[0];
    return ok(s, readWrite ? " [READ-WRITE] completed" : " [READ-ONLY] completed");
}

int ImapCmd_Status(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    if (argc != 2)
        return answer(s, IMAP_MALFORMED);
    // The item list is parsed before the folder is opened, so a malformed one is refused without
    // any work on the folder.
    int items = 0;
    if (StatusItems_Parse(argv[1], &items) < 0)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {0}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    FolderName_NormalizeArg(&argv[0], nullptr, 0);
    FolderView* view = nullptr;
    int code = 0;
    uint32_t validity = 0;
    // Opened as the session's: the folder it has selected answers as its
    // own view counts.
    if (ImapAccount_OpenFolder(s->account, s, MBX_READONLY, argv[0], &view, nullptr, &code, &validity) < 0)
        return failed(s, code);
    std::string head = "* STATUS ";
    FolderName_Quote(argv[0], &head, "");
    head += " ";
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    // Only the start of the line, without its end: Status_Write adds the items behind it. Both
    // therefore need the same open writer.
    Response_WriteText(w, head.c_str(), 0);
    int r = Status_Write(view, items, w, &code);
    ImapSession_CloseWriter(s, &w);
    int count = 0, closeCode = 0;
    // The view is closed and freed before the result of Status_Write is looked at, so a failure
    // does not leave it open. The close has its own code variable and cannot overwrite the code
    // that is reported.
    Mbx_CloseView(view, 0, &count, &closeCode);
    Mbx_FreeView(&view);
    if (r < 0)
        return failed(s, code);
    return ok(s);
}

// The message is always the last argument, with flags and date optional before it. It comes either
// from the spool file or from the argument itself, and both ways yield the UID and UIDVALIDITY for
// the APPENDUID answer.
int ImapCmd_Append(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    report->size = 0;
    if (argc < 2 || argc > 4)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {0}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    FolderName_NormalizeArg(&argv[0], nullptr, 1);
    const char* flags = "()";
    const char* date = nullptr;
    int message = argc - 1;
    int dateIndex = 0;
    // With three arguments the middle one may be either: "(\Seen)" starts with a parenthesis and
    // is the flag list, anything else is taken as the date. With four the order is fixed, flags
    // then date.
    if (argc == 3) {
        if (argv[1][0] == '(')
            flags = argv[1];
        else
            dateIndex = 1;
    } else if (argc == 4) {
        flags = argv[1];
        dateIndex = 2;
    }
    if (dateIndex > 0) {
        FolderName_UnquoteQuotedArg(&argv[dateIndex]);
        date = argv[dateIndex];
        if (!Imap_CheckDateTime(date))
            return answer(s, IMAP_MALFORMED);
    }
    int code = 0;
    uint32_t validity = 0, uid = 0;
    int r;
    if (s->spooled) {
        // For a spooled message the argument holds the spool file's name in place of the text. If
        // the last argument is something else, the spooled literal was not in the message's
        // position and the command is malformed.
        if (std::strcmp(argv[message], s->spoolFileName) != 0)
            return answer(s, IMAP_MALFORMED);
        report->size = s->spooledSize;
        r = ImapAccount_AppendFile(s->account, argv[0], flags, date, s->spoolPath.c_str(), s->spooledSize, &code,
                                   s->clientKind, &validity, &uid);
    } else {
        // A literal may hold NUL bytes, so its recorded length counts and not strlen. Unquoting
        // changes the text of a quoted string, so that one is measured again afterwards.
        int length = s->tokenLengths[message];
        if (argv[message][0] == '"') {
            FolderName_UnquoteArg(&argv[message]);
            length = static_cast<int>(std::strlen(argv[message]));
        }
        report->size = length;
        r = ImapAccount_AppendText(s->account, argv[0], flags, date, argv[message], length, &code, s->clientKind,
                                   &validity, &uid);
    }
    if (r < 0) {
        ImapSession_RemoveSpool(s);
        return targetFailure(s, argv[0], code);
    }
    reportNew(s);
    char text[64];
    // UIDVALIDITY 5 and UID 12 give " [APPENDUID 5 12] completed". Two numbers of ten digits make
    // 44 characters, so the buffer holds the longest case.
    std::snprintf(text, sizeof text, " [APPENDUID %u %u] completed", validity, uid);
    return ok(s, text);
}

// Copies from the selected view into a second view opened just for this command. Once the target
// is open, every outcome runs through the clean-up at the end, which is why the result is kept in
// a variable and not returned at once.
int ImapCmd_Copy(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    report->count = 0;
    report->size = 0;
    if (argc != 2)
        return answer(s, IMAP_MALFORMED);
    if (nameHasNul(s, argv, argc, {1}))
        return answer(s, IMAP_BAD_FOLDER_NAME);
    std::vector<SequenceRange> set;
    int done = 0;
    if (parseSet(s, argv[0], &set, &done) != 1 || done)
        return 0;
    FolderName_NormalizeArg(&argv[1], nullptr, 1);
    FolderView* target = nullptr;
    int code = 0;
    uint32_t validity = 0;
    // Opened without the session, unlike in STATUS, so the target has a view of its own even when
    // it is the selected folder. The selected view then learns of the copies through reportNew.
    if (ImapAccount_OpenFolder(s->account, nullptr, MBX_READWRITE, argv[1], &target, nullptr, &code, &validity) < 0)
        return targetFailure(s, argv[1], code);
    char* sourceUids = nullptr;
    char* targetUids = nullptr;
    int r = Mbx_Copy(s->view, set.data(), target, &report->count, &report->size, &code, &validity, &sourceUids,
                     &targetUids);
    int result;
    if (r < 0) {
        result = failed(s, code);
    } else if (report->count > 0) {
        reportNew(s);
        std::string text = " [COPYUID " + std::to_string(validity) + " " + (sourceUids ? sourceUids : "") + " " +
                           (targetUids ? targetUids : "") + "] completed";
        result = ok(s, text.c_str());
    } else {
        // Nothing matched: a UID set may name no message left.
        if (s->uidMode)
            ok(s);
        else
            answer(s, IMAP_NO_MESSAGES);
        // Nothing was copied, so the command does not count as a success even where UID mode has
        // answered OK.
        result = 0;
    }
    int closed = 0, closeCode = 0;
    Mbx_CloseView(target, 0, &closed, &closeCode);
    Mbx_FreeView(&target);
    Str_Free(&sourceUids);
    Str_Free(&targetUids);
    return result;
}

int ImapCmd_Expunge(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    report->count = 0;
    // UID EXPUNGE needs exactly one argument, its set; plain EXPUNGE takes none.
    if (argc != (s->uidMode ? 1 : 0))
        return answer(s, IMAP_MALFORMED);
    std::vector<SequenceRange> set;
    if (s->uidMode) {
        int done = 0;
        if (parseSet(s, argv[0], &set, &done) != 1 || done)
            return 0;
    }
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    int code = 0;
    ResponseReport updates(w);
    // The null pointer marks the plain form, which is not limited to a set. The expunges are told
    // through the report while the writer is open, and the count goes to the log record.
    int r = Mbx_Expunge(s->view, s->uidMode ? set.data() : nullptr, &updates, &report->count, &code);
    ImapSession_CloseWriter(s, &w);
    if (r < 0)
        return failed(s, code);
    return ok(s);
}

int ImapCmd_Close(ImapSession* s, int, char**, ImapCmdReport* report)
{
    report->count = 0;
    int code = 0;
    int r = Mbx_CloseView(s->view, 1, &report->count, &code);
    // The view is freed and the pointer cleared before the result is examined, so no path leaves
    // the session with a closed view.
    Mbx_FreeView(&s->view);
    if (r < 0) {
        // The folder is closed either way: the failure goes out untagged.
        char text[IMAP_LINESIZE] = "*";
        Imap_FormatResult(static_cast<unsigned>(code), text, nullptr);
        writeLine(s, text);
        s->accountCheck = 1;
        // The client is told OK because the folder is closed, but the handler returns 0, so the
        // failed close is not taken for a success.
        ok(s);
        return 0;
    }
    return ok(s);
}

int ImapCmd_Store(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    if (argc < 3)
        return answer(s, IMAP_MALFORMED);
    // A flag list may arrive as several arguments and is put together again with single spaces:
    // "\Seen" and "\Flagged" become "\Seen \Flagged". The joined text may have at most 1023
    // characters.
    std::string flags = argv[2];
    for (int i = 3; i < argc; i++)
        flags += std::string(" ") + argv[i];
    if (flags.size() >= 1024)
        return answer(s, IMAP_MALFORMED);
    std::vector<SequenceRange> set;
    int done = 0;
    if (parseSet(s, argv[0], &set, &done) != 1 || done)
        return 0;
    StoreItem item{};
    if (StoreItem_Parse(argv[1], flags.c_str(), &item) < 0)
        return answer(s, IMAP_MALFORMED);
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    int code = 0;
    ResponseReport report(w);
    int r = Mbx_Store(s->view, &item, set.data(), &report, &code);
    ImapSession_CloseWriter(s, &w);
    if (r < 0) {
        // Messages named by UID may be gone already, which is no error in UID mode. In sequence
        // mode the same code is a failure.
        if (code == IMAP_NO_MESSAGES && s->uidMode)
            return ok(s);
        return failed(s, code);
    }
    return ok(s);
}

int ImapCmd_GetUids(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    if (argc != 1)
        return answer(s, IMAP_MALFORMED);
    // Text that is no number reads as 0 and is accepted as the bound; only a negative number is
    // refused, before the cast would turn it into a huge one.
    int bound = std::atoi(argv[0]);
    if (bound < 0)
        return answer(s, IMAP_MALFORMED);
    int count = 0;
    char* text = nullptr;
    if (Mbx_GetUids(s->view, static_cast<uint32_t>(bound), &count, &text) < 0) {
        Str_Free(&text);
        return failed(s, IMAP_SERVER_FAILURE);
    }
    std::string line = "* GETUIDS";
    // Three UIDs give "* GETUIDS 3 " followed by their text; with none the line is just "*
    // GETUIDS".
    if (count > 0)
        line += " " + std::to_string(count) + " " + (text ? text : "");
    Str_Free(&text);
    writeLine(s, line.c_str());
    return ok(s);
}

int ImapCmd_Test(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    // For other sessions the command answers as an unknown word would, whatever its arguments.
    if (!s->postmaster)
        return answer(s, IMAP_COMMAND_UNRECOGNIZED);
    if (argc == 0) {
        for (const char* line : testHelp)
            writeLine(s, line);
        return ok(s);
    }
    const char* word = argv[0];
    if (strcasecmp(word, "CLEAR") == 0) {
        char access[ATTR_BUFSIZE] = "gleep";
        if (Config_ReadString("ImapTestClearPassword", access) <= 0)
            Str_Copy(access, sizeof access, "gleep");
        int match = argc == 2 && Secret_Equal(argv[1], access, 0);
        Secret_Wipe(access, sizeof access);
        if (argc >= 2)
            Secret_Wipe(argv[1], std::strlen(argv[1]));
        if (!match) {
            // These refusals have their own wording and no result code, so they are appended
            // straight to the session's result line instead of going through answer.
            ImapResult_AppendLine(s->line, " NO login required");
            return 0;
        }
        if (!ImapAccount_Clear(s->account)) {
            ImapResult_AppendLine(s->line, " NO command execution failed");
            return 0;
        }
        return ok(s);
    }
    if (strcasecmp(word, "EVENT") == 0)
        return testEvent(s, argc, argv);
    if (strcasecmp(word, "LIST") == 0) {
        ResponseWriter* w = nullptr;
        ImapSession_OpenWriter(s, &w);
        ImapAccount_DumpFolders(s->account, w);
        ImapSession_CloseWriter(s, &w);
        return ok(s);
    }
    if (strcasecmp(word, "SHOW") == 0) {
        std::string line = std::string("* Account name is ") + ImapAccount_Name(s->account);
        writeLine(s, line.c_str());
        if (s->state == STATE_SELECTED)
            line = "* Currently selected mailbox is " + s->selectedName;
        else
            line = "* No currently selected mailbox";
        writeLine(s, line.c_str());
        return ok(s);
    }
    if (strcasecmp(word, "SLEEP") == 0) {
        // At least one second: "SLEEP", "SLEEP 0" and "SLEEP abc" all wait for 1. The calling
        // thread is blocked meanwhile.
        int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
        sleep(static_cast<unsigned>(seconds < 1 ? 1 : seconds));
        return ok(s);
    }
    if (strcasecmp(word, "TRACE") == 0)
        return testTrace(s, argc, argv);
    return answer(s, IMAP_MALFORMED);
}

// Joins the item arguments, parses set and items, and lets Fetch_Run write the responses. The
// order after that matters: closing the writer yields the byte count, and the flag check comes
// before the result is judged, because a fetch that fails midway may already have sent data and
// changed flags.
int ImapCmd_Fetch(ImapSession* s, int argc, char** argv, ImapCmdReport* report)
{
    report->size = 0;
    if (argc < 2)
        return answer(s, IMAP_MALFORMED);
    std::string items = argv[1];
    for (int i = 2; i < argc; i++)
        items += std::string(" ") + argv[i];
    std::vector<SequenceRange> set;
    int done = 0;
    if (parseSet(s, argv[0], &set, &done) != 1 || done)
        return 0;
    // The item list is parsed here, once; the store hands the messages to
    // the writer of its responses.
    FetchRequest request = Fetch_ParseRequest(items.c_str());
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    int code = 0;
    int r = Fetch_Run(s->view, set.data(), request, w, &code);
    long sent = 0;
    ImapSession_CloseWriter(s, &w, &sent);
    report->size = sent;
    // Fetching a message body can set \Seen (RFC 3501), so flags may change without a STORE.
    // Taking the mark here applies it to this command.
    if (Mbx_TakeFlagsChanged(s->view))
        s->accountCheck = 1;
    if (r == 0)
        return ok(s);
    if (code == IMAP_CHANNEL_LOST) {
        // A literal came out shorter than announced: the client cannot be
        // brought back into step, so the session ends here.
        s->channelError = 1;
        s->state = STATE_LOGGED_OUT;
        // The line begins with the command's tag until now; putting "*" in its place makes the
        // last answer untagged.
        Str_Copy(s->line, sizeof s->line, "*");
        return answer(s, IMAP_CHANNEL_LOST);
    }
    if (code == IMAP_NO_MESSAGES && s->uidMode)
        return ok(s);
    return failed(s, code);
}

int ImapCmd_Search(ImapSession* s, int argc, char** argv, ImapCmdReport*)
{
    if (argc < 1)
        return answer(s, IMAP_MALFORMED);
    // "CHARSET name" before the criteria: the name is not used.
    if (argc >= 3 && strcasecmp(argv[0], "CHARSET") == 0) {
        argc -= 2;
        argv += 2;
    }
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    int code = 0;
    // The arguments go to the search unparsed, together with the UID mode. No message set is
    // parsed here, since sets are just one kind of criterion.
    int r = Search_Folder(s->view, argc, argv, s->uidMode, w, &code);
    ImapSession_CloseWriter(s, &w, nullptr);
    if (Mbx_TakeFlagsChanged(s->view))
        s->accountCheck = 1;
    if (r == 0)
        return ok(s);
    return failed(s, code);
}
