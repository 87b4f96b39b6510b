#include "Session.h"

#include "Account.h"
#include "Attr.h"
#include "Clock.h"
#include "Commands.h"
#include "Config.h"
#include "ErrMsg.h"
#include "ImapLog.h"
#include "Lock.h"
#include "Log.h"
#include "Login.h"
#include "Mbx.h"
#include "Settings.h"
#include "Sock.h"
#include "Str.h"
#include "Updates.h"
#include "Version.h"
#include "Vm.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace {

// "ImapIdleTimeout" (seconds; absent or 0: the read time-out stays), held
// between connections and read again once "ConfigurationPollInterval" has
// passed since the last reading, so that a connection opens no settings.
std::atomic<long long> idleReadAt{-1};   // milliseconds on the monotonic clock
std::atomic<int> idleHeld{0};
std::atomic<int> idlePoll{SETTINGS_CONFIGURATIONPOLLINTERVAL};

int idleTimeout()
{
    long long now = Clock_MonotonicMs();
    long long last = idleReadAt.load(std::memory_order_relaxed);
    if (last < 0 || now - last >= 1000LL * idlePoll.load(std::memory_order_relaxed)) {
        int poll = SETTINGS_CONFIGURATIONPOLLINTERVAL;
        int timeout = 0;
        if (Config_ReadNatural("ConfigurationPollInterval", SETTINGS_CONFIGURATIONPOLLINTERVAL,
                               &poll) >= 0 &&
            Config_ReadNatural("ImapIdleTimeout", 0, &timeout) >= 0) {
            idleHeld.store(timeout, std::memory_order_relaxed);
            idlePoll.store(poll, std::memory_order_relaxed);
            idleReadAt.store(now, std::memory_order_relaxed);
        }
        ErrMsg_Clear();
    }
    return idleHeld.load(std::memory_order_relaxed);
}

// Internal reader result: a line refused whole (answered with code 5).
enum { CMD_REFUSED = 100 };

const char* const keywords[] = {
    "APPEND", "AUTHENTICATE", "CAPABILITY", "CHECK", "CLOSE", "COPY", "CREATE", "DELETE",
    "EXAMINE", "EXPUNGE", "FETCH", "FIND", "GETUIDS", "LIST", "LOGIN", "LOGOUT", "LSUB",
    "NOOP", "RENAME", "SEARCH", "SELECT", "STATUS", "STORE", "SUBSCRIBE", "TEST", "UID",
    "UNSUBSCRIBE", "XFETCH",
};
const int keywordCodes[] = {
    CMD_APPEND, CMD_AUTHENTICATE, CMD_CAPABILITY, CMD_CHECK, CMD_CLOSE, CMD_COPY, CMD_CREATE,
    CMD_DELETE, CMD_EXAMINE, CMD_EXPUNGE, CMD_FETCH, CMD_FIND, CMD_GETUIDS, CMD_LIST, CMD_LOGIN,
    CMD_LOGOUT, CMD_LSUB, CMD_NOOP, CMD_RENAME, CMD_SEARCH, CMD_SELECT, CMD_STATUS, CMD_STORE,
    CMD_SUBSCRIBE, CMD_TEST, CMD_UID, CMD_UNSUBSCRIBE, CMD_XFETCH,
};

void traceWrite(ImapSession* s, const void* bytes, size_t n)
{
    if (s->trace != nullptr)
        ImapFile_Write(s->trace, bytes, n);
}

void freeTokens(ImapSession* s)
{
    for (int i = 0; i < IMAP_MAXTOKENS; i++) {
        Str_Free(&s->tokens[i]);
        s->tokenLengths[i] = 0;
    }
    s->tokenCount = 0;
}

void addToken(ImapSession* s, const char* bytes, size_t n)
{
    char* copy = static_cast<char*>(Vm_Alloc(n + 1));
    std::memcpy(copy, bytes, n);
    s->tokens[s->tokenCount] = copy;
    s->tokenLengths[s->tokenCount] = static_cast<int>(n);
    s->tokenCount++;
}

// Splits a line into tokens after those the command has; at most
// IMAP_MAXTOKENS, the rest of the line is ignored.
void tokenise(ImapSession* s, const std::string& line)
{
    size_t i = 0, n = line.size();
    while (i < n && s->tokenCount < IMAP_MAXTOKENS) {
        while (i < n && line[i] == ' ')
            i++;
        if (i >= n)
            break;
        size_t start = i;
        if (line[i] == '(') {
            int depth = 0;
            for (; i < n; i++) {
                if (line[i] == '(')
                    depth++;
                else if (line[i] == ')' && --depth == 0) {
                    i++;
                    break;
                }
            }
            while (i < n && line[i] != ' ')
                i++;
        } else if (line[i] == '"') {
            for (i++; i < n; i++) {
                if (line[i] == '\\' && i + 1 < n)
                    i++;
                else if (line[i] == '"') {
                    i++;
                    break;
                }
            }
        } else {
            int depth = 0;
            for (; i < n; i++) {
                if (line[i] == '[')
                    depth++;
                else if (line[i] == ']' && depth > 0)
                    depth--;
                else if (line[i] == ' ' && depth == 0)
                    break;
            }
        }
        addToken(s, line.data() + start, i - start);
    }
}

// Reads one line, its pieces joined: 1 read, 0 channel lost, -1 longer
// than IMAP_COMMANDMAX (drained).
int readLine(ImapSession* s, std::string* line)
{
    line->clear();
    bool tooLong = false;
    for (;;) {
        char piece[BUFIO_LINESIZE];
        char end[BUFIO_ENDSIZE];
        int n = BufIo_ReadLine(&s->client, piece, end);
        if (n < 0 || (n == 0 && end[0] == '\0')) {
            s->channelError = 1;
            return 0;
        }
        if (!tooLong) {
            if (line->size() + static_cast<size_t>(n) > IMAP_COMMANDMAX) {
                tooLong = true;
                line->clear();
            } else {
                line->append(piece, static_cast<size_t>(n));
            }
        }
        if (end[0] != '\0')
            return tooLong ? -1 : 1;
    }
}

// Writes a received line to the trace, hiding the secret of LOGIN and of
// TEST CLEAR.
void traceLine(ImapSession* s, const std::string& line, int maskFrom)
{
    if (s->trace == nullptr)
        return;
    ImapSession_TraceStamp(s);
    if (maskFrom >= 0 && static_cast<size_t>(maskFrom) < line.size()) {
        traceWrite(s, line.data(), static_cast<size_t>(maskFrom));
        traceWrite(s, "****", 4);
    } else {
        traceWrite(s, line.data(), line.size());
    }
    traceWrite(s, "\r\n", 2);
}

// Where a line's secret begins: after the command word of LOGIN plus the
// name, or of TEST CLEAR; -1 when it has none.  Continuation lines of such
// a command are hidden whole (0).
int secretStart(ImapSession* s, const std::string& line, int firstLine, int* masked)
{
    if (!firstLine)
        return *masked ? 0 : -1;
    *masked = 0;
    if (s->tokenCount < 2)
        return -1;
    int code = Imap_CommandFromKeyword(s->tokens[1]);
    int keep = 0;
    if (code == CMD_LOGIN)
        keep = 3;
    else if (code == CMD_TEST && s->tokenCount >= 3 && strcasecmp(s->tokens[2], "CLEAR") == 0)
        keep = 3;
    else
        return -1;
    *masked = 1;
    // The offset just past the kept tokens.
    size_t at = 0;
    for (int t = 0; t < keep && t < s->tokenCount; t++) {
        at = line.find(s->tokens[t], at);
        if (at == std::string::npos)
            return 0;
        at += static_cast<size_t>(s->tokenLengths[t]);
    }
    return static_cast<int>(at < line.size() ? at + 1 : line.size());
}

// A literal count: 1 to 10 digits within 32 bits.  1 with *count, 0 not
// an announcement, -1 refused.
int literalCount(const char* token, int length, unsigned long long* count)
{
    if (length < 2 || token[0] != '{' || token[length - 1] != '}')
        return 0;
    int digits = length - 2;
    if (digits < 1 || digits > 10)
        return -1;
    unsigned long long value = 0;
    for (int i = 1; i <= digits; i++) {
        if (token[i] < '0' || token[i] > '9')
            return -1;
        value = value * 10 + static_cast<unsigned>(token[i] - '0');
    }
    if (value > 0xffffffffULL)
        return -1;
    *count = value;
    return 1;
}

int sendText(ImapSession* s, const char* text)
{
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    Response_WriteLine(w, text, 0);
    int failed = Response_Failed(w);
    Response_Close(&w, nullptr, nullptr);
    if (BufIo_Flush(&s->client) < 0)
        failed = 1;
    if (failed)
        s->channelError = 1;
    return failed ? -1 : 0;
}

// Reads a literal of count bytes into the spool file: 0, or -1.
int spoolLiteral(ImapSession* s, unsigned long long count, int masked)
{
    std::string directory = Path_FoldersDir(s->account->mailboxDirectory, 1);
    ImapFile* file = nullptr;
    ImapFile_Create(&file, directory.c_str(), s->spoolName, "tmp", 0, IMAPFILE_TMPFILE);
    if (file == nullptr)
        return -1;
    s->spoolPath = directory + s->spoolFileName;
    if (sendText(s, "+ Ready") < 0) {
        ImapFile_Close(&file);
        return -1;
    }
    unsigned long long left = count;
    char buffer[1024];
    while (left > 0) {
        int want = left < sizeof buffer ? static_cast<int>(left) : static_cast<int>(sizeof buffer);
        int n = BufIo_Read(&s->client, buffer, want);
        if (n <= 0) {
            s->channelError = 1;
            ImapFile_Close(&file);
            return -1;
        }
        ImapFile_Write(file, buffer, static_cast<size_t>(n));
        if (!masked)
            traceWrite(s, buffer, static_cast<size_t>(n));
        left -= static_cast<unsigned long long>(n);
    }
    if (ImapFile_Close(&file) != 1)
        return -1;
    s->spooled = 1;
    s->spooledSize = static_cast<long long>(count);
    return 0;
}

// Reads a literal into memory as the last token: 0, or -1.
int readLiteral(ImapSession* s, unsigned long long count, int masked)
{
    if (count > IMAP_LITERALMAX)
        return -1;
    if (sendText(s, "+ Ready") < 0)
        return -1;
    std::string bytes;
    while (bytes.size() < count) {
        char buffer[IMAP_LITERALMAX];
        int n = BufIo_Read(&s->client, buffer, static_cast<int>(count - bytes.size()));
        if (n <= 0) {
            s->channelError = 1;
            return -1;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    if (masked)
        traceWrite(s, "****", 4);
    else
        traceWrite(s, bytes.data(), bytes.size());
    addToken(s, bytes.data(), bytes.size());
    return 0;
}

void setTag(ImapSession* s)
{
    if (s->tokenLengths[0] > IMAP_TAGMAX)
        Str_Copy(s->line, sizeof s->line, "*");
    else
        Str_Copy(s->line, sizeof s->line, s->tokens[0]);
}

// Drops the tag and the command word.
void shiftTokens(ImapSession* s, int* argc)
{
    Str_Free(&s->tokens[0]);
    Str_Free(&s->tokens[1]);
    for (int i = 2; i < IMAP_MAXTOKENS; i++) {
        s->tokens[i - 2] = s->tokens[i];
        s->tokenLengths[i - 2] = s->tokenLengths[i];
    }
    s->tokens[IMAP_MAXTOKENS - 2] = s->tokens[IMAP_MAXTOKENS - 1] = nullptr;
    s->tokenCount -= 2;
    *argc = s->tokenCount;
}

void postSecurity(ImapSession* s, const char* mailboxFound)
{
    LogWrite* record = nullptr;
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

void afterLogin(ImapSession* s)
{
    std::snprintf(s->spoolName, sizeof s->spoolName, "l%07d", s->sessionNumber);
    std::snprintf(s->spoolFileName, sizeof s->spoolFileName, "l%07d.tmp", s->sessionNumber);
    ImapLog_Login(s, s->loginName.c_str(), s->clientTypeError);
    s->state = STATE_AUTHENTICATED;
    ErrMsg_PostContext("Login name", s->loginName.c_str());
    ErrMsg_PostContext("Mailbox", ImapAccount_Name(s->account));
    char value[ATTR_BUFSIZE];
    if (Attr_Read(s->account->mailboxDirectory, CONFIG_FILE, "ImapTrace", 1, value) == 1) {
        if (strcasecmp(value, "off") != 0)
            ImapSession_StartTrace(s->account, s, 1);
    } else {
        ErrMsg_Clear();
    }
    if (strcasecmp(ImapAccount_Name(s->account), "POSTMASTER") == 0)
        s->postmaster = 1;
}

void closeView(ImapSession* s)
{
    if (s->view == nullptr)
        return;
    int count = 0, error = 0;
    Mbx_CloseView(s->view, 0, &count, &error);
    Mbx_FreeView(&s->view);
}

void leaveSelected(ImapSession* s)
{
    s->state = STATE_AUTHENTICATED;
    ErrMsg_PostContext("Selected IMAP Mailbox", nullptr);
}

// 1 the account still exists, 0 it was removed, -1 the check could not
// be made (logged; tried again before the next command).
int accountExists(ImapSession* s)
{
    std::string path = Path_FoldersDir(s->account->mailboxDirectory, 1) + "_check.dat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_CHECK_FLAG, path.c_str(), nullptr);
    return -1;
}

void answer(ImapSession* s, int code)
{
    ImapSession_Result(s, code);
    ImapSession_SendLine(s);
}

void runUid(ImapSession* s, int argc, char** argv)
{
    if (argc < 1) {
        answer(s, IMAP_MALFORMED);
        return;
    }
    int code = Imap_CommandFromKeyword(argv[0]);
    int rest = argc - 1;
    char** args = argv + 1;
    s->uidMode = 1;
    switch (code) {
    case CMD_EXPUNGE: {
        ImapSession_SendUpdates(s, s->view, 0);
        int count = 0;
        if (ImapCmd_Expunge(s, rest, args, &count) && count > 0)
            ImapLog_Expunge(s, s->selectedName.c_str(), count);
        break;
    }
    case CMD_SEARCH:
        ImapSession_SendUpdates(s, s->view, 1);
        ImapCmd_Search(s, rest, args);
        break;
    case CMD_FETCH: {
        ImapSession_SendUpdates(s, s->view, 1);
        long size = 0;
        if (ImapCmd_Fetch(s, rest, args, &size) && size > 0)
            ImapLog_Fetch(s, s->selectedName.c_str(), size);
        break;
    }
    case CMD_STORE:
        ImapSession_SendUpdates(s, s->view, 1);
        ImapCmd_Store(s, rest, args);
        break;
    case CMD_COPY: {
        ImapSession_SendUpdates(s, s->view, 0);
        int count = 0;
        long long size = 0;
        if (ImapCmd_Copy(s, rest, args, &count, &size) && count > 0)
            ImapLog_Copy(s, s->selectedName.c_str(), rest >= 2 ? args[1] : "", count, size);
        break;
    }
    default:
        s->uidMode = 0;
        answer(s, IMAP_MALFORMED);
        return;
    }
    s->uidMode = 0;
    ImapSession_SendLine(s);
}

// Runs one command in the state the session is in.
void dispatch(ImapSession* s, int code, int argc, char** argv)
{
    int state = s->state;
    bool selected = state == STATE_SELECTED;
    if (code == CMD_UNKNOWN) {
        answer(s, IMAP_COMMAND_UNRECOGNIZED);
        return;
    }
    if (code == CMD_EMPTY) {
        Str_Copy(s->line, sizeof s->line, "*");
        answer(s, IMAP_EMPTY_LINE);
        return;
    }
    if (code == CMD_NO_COMMAND) {
        answer(s, IMAP_COMMAND_MISSING);
        return;
    }
    if (code == CMD_REFUSED) {
        answer(s, IMAP_MALFORMED);
        return;
    }
    switch (code) {
    case CMD_CAPABILITY:
    case CMD_NOOP:
        if (selected)
            ImapSession_SendUpdates(s, s->view, 0);
        if (code == CMD_CAPABILITY)
            ImapCmd_Capability(s, argc, argv);
        else
            ImapCmd_Noop(s, argc, argv);
        break;
    case CMD_LOGOUT:
        ImapCmd_Logout(s, argc, argv);
        s->state = STATE_LOGGED_OUT;
        break;
    case CMD_AUTHENTICATE:
        ImapSession_Result(s, state == STATE_NOT_AUTHENTICATED ? IMAP_NOT_SUPPORTED : IMAP_BAD_STATE);
        break;
    case CMD_LOGIN:
        if (state != STATE_NOT_AUTHENTICATED) {
            ImapSession_Result(s, IMAP_BAD_STATE);
            break;
        }
        if (ImapCmd_Login(s, argc, argv)) {
            afterLogin(s);
        } else {
            if (s->loginSecurity)
                postSecurity(s, s->lookupName.c_str());
            ImapLog_LoginRefused(s, s->loginName.c_str(),
                                 s->loginReason != nullptr ? s->loginReason : "IMAP login failure");
        }
        break;
    case CMD_TEST:
        ImapCmd_Test(s, argc, argv);
        break;
    case CMD_SELECT:
    case CMD_EXAMINE:
        if (state == STATE_NOT_AUTHENTICATED) {
            ImapSession_Result(s, IMAP_NOT_LOGGED_IN);
            break;
        }
        if (selected) {
            closeView(s);
            leaveSelected(s);
        }
        if (ImapCmd_Select(s, argc, argv, code == CMD_SELECT)) {
            s->state = STATE_SELECTED;
            ErrMsg_PostContext("Selected IMAP Mailbox", s->selectedName.c_str());
        }
        break;
    case CMD_CREATE:
    case CMD_DELETE:
    case CMD_RENAME:
    case CMD_SUBSCRIBE:
    case CMD_UNSUBSCRIBE:
    case CMD_LIST:
    case CMD_LSUB:
    case CMD_STATUS:
    case CMD_APPEND:
    case CMD_FIND:
        if (state == STATE_NOT_AUTHENTICATED) {
            ImapSession_Result(s, IMAP_NOT_LOGGED_IN);
            break;
        }
        if (selected)
            ImapSession_SendUpdates(s, s->view, 0);
        switch (code) {
        case CMD_CREATE: ImapCmd_Create(s, argc, argv); break;
        case CMD_DELETE: {
            int messages = 0;
            if (ImapCmd_Delete(s, argc, argv, &messages) && messages > 0)
                ImapLog_DeleteFolder(s, argv[0], messages);
            break;
        }
        case CMD_RENAME: ImapCmd_Rename(s, argc, argv); break;
        case CMD_SUBSCRIBE: ImapCmd_Subscribe(s, argc, argv); break;
        case CMD_UNSUBSCRIBE: ImapCmd_Unsubscribe(s, argc, argv); break;
        case CMD_LIST: ImapCmd_List(s, argc, argv); break;
        case CMD_LSUB: ImapCmd_Lsub(s, argc, argv); break;
        case CMD_STATUS: ImapCmd_Status(s, argc, argv); break;
        case CMD_FIND: ImapCmd_Find(s, argc, argv); break;
        case CMD_APPEND: {
            long long size = 0;
            if (ImapCmd_Append(s, argc, argv, s->tokenLengths, &size))
                ImapLog_Append(s, argv[0], size);
            break;
        }
        }
        break;
    default:
        if (state == STATE_NOT_AUTHENTICATED) {
            ImapSession_Result(s, IMAP_NOT_LOGGED_IN);
            break;
        }
        if (!selected) {
            ImapSession_Result(s, IMAP_NOT_SELECTED);
            break;
        }
        switch (code) {
        case CMD_CHECK:
            ImapSession_SendUpdates(s, s->view, 0);
            ImapCmd_Check(s, argc, argv);
            break;
        case CMD_EXPUNGE: {
            ImapSession_SendUpdates(s, s->view, 0);
            int count = 0;
            if (ImapCmd_Expunge(s, argc, argv, &count) && count > 0)
                ImapLog_Expunge(s, s->selectedName.c_str(), count);
            break;
        }
        case CMD_CLOSE: {
            leaveSelected(s);
            int count = 0;
            std::string name = s->selectedName;
            if (ImapCmd_Close(s, argc, argv, &count) && count > 0)
                ImapLog_Expunge(s, name.c_str(), count);
            break;
        }
        case CMD_SEARCH:
            ImapSession_SendUpdates(s, s->view, 1);
            ImapCmd_Search(s, argc, argv);
            break;
        case CMD_FETCH: {
            ImapSession_SendUpdates(s, s->view, 1);
            long size = 0;
            if (ImapCmd_Fetch(s, argc, argv, &size) && size > 0)
                ImapLog_Fetch(s, s->selectedName.c_str(), size);
            break;
        }
        case CMD_STORE:
            ImapSession_SendUpdates(s, s->view, 1);
            ImapCmd_Store(s, argc, argv);
            break;
        case CMD_COPY: {
            ImapSession_SendUpdates(s, s->view, 1);
            int count = 0;
            long long size = 0;
            if (ImapCmd_Copy(s, argc, argv, &count, &size) && count > 0)
                ImapLog_Copy(s, s->selectedName.c_str(), argc >= 2 ? argv[1] : "", count, size);
            break;
        }
        case CMD_UID:
            runUid(s, argc, argv);
            return;
        case CMD_GETUIDS:
            ImapCmd_GetUids(s, argc, argv);
            break;
        default:   // XFETCH
            ImapSession_Result(s, IMAP_COMMAND_UNRECOGNIZED);
            break;
        }
        break;
    }
    ImapSession_SendLine(s);
}

} // namespace

int Imap_CommandFromKeyword(const char* word)
{
    for (size_t i = 0; i < sizeof keywords / sizeof keywords[0]; i++)
        if (strcasecmp(word, keywords[i]) == 0)
            return keywordCodes[i];
    return CMD_UNKNOWN;
}

const char* ImapSession_PeerName(ImapSession* s)
{
    if (!s->peerNameDone) {
        s->peerNameDone = 1;
        char name[SOCK_NAMESIZE];
        if (Sock_PeerName(&s->client, 10, name) > 0)
            s->peerName = name;
        else
            ErrMsg_Clear();
    }
    return s->peerName.c_str();
}

void ImapSession_OpenWriter(ImapSession* s, ResponseWriter** writer)
{
    Response_Open(writer, &s->client, s->trace);
}

void ImapSession_CloseWriter(ImapSession* s, ResponseWriter** writer, long* dataCount)
{
    if (Response_Failed(*writer))
        s->channelError = 1;
    Response_Close(writer, nullptr, dataCount);
}

void ImapSession_SendLine(ImapSession* s)
{
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    Response_WriteLine(w, s->line, 0);
    ImapSession_CloseWriter(s, &w);
}

void ImapSession_Result(ImapSession* s, int code, const char* extra)
{
    Imap_FormatResult(static_cast<unsigned>(code), s->line, extra);
}

void ImapSession_Ok(ImapSession* s, const char* text)
{
    // A completion carries a text: clients refuse a bare "OK".
    Imap_AppendLine(s->line, " OK");
    Imap_AppendLine(s->line, text != nullptr ? text : " completed");
}

void ImapSession_RemoveSpool(ImapSession* s)
{
    if (!s->spoolPath.empty()) {
        unlink(s->spoolPath.c_str());
        s->spoolPath.clear();
    }
}

void ImapSession_TraceStamp(ImapSession* s)
{
    if (s->trace == nullptr || !s->traceStamps)
        return;
    time_t now = std::time(nullptr);
    char text[64];
    ctime_r(&now, text);
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = ' ';
    traceWrite(s, text, n);
}

int ImapSession_StartTrace(ImapAccount* account, ImapSession* s, int stamps)
{
    std::snprintf(s->traceName, sizeof s->traceName, "_imap%05d", s->sessionNumber);
    s->traceStamps = stamps;
    std::string directory = Path_FoldersDir(account->mailboxDirectory, 1);
    ImapFile_Create(&s->trace, directory.c_str(), s->traceName, "log", 0, IMAPFILE_TRACE_LOG);
    if (s->trace == nullptr)
        return -1;
    ImapSession_TraceStamp(s);
    ImapFile_Printf(s->trace, "Starting logging for %s\r\n", ImapAccount_Name(account));
    ImapFile_Flush(s->trace);
    return 0;
}

void ImapSession_StopTrace(ImapSession* s)
{
    if (s->trace != nullptr)
        ImapFile_Close(&s->trace);
}

void ImapSession_SendUpdates(ImapSession* s, FolderView* view, int noExpunge)
{
    if (view == nullptr)
        return;
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    ResponseReport report(w);
    Mbx_CheckNew(view, &report);
    if (!noExpunge)
        Mbx_ReportExpunged(view, &report);
    ImapSession_CloseWriter(s, &w);
}

int ImapSession_ReadCommand(ImapAccount* account, ImapSession* s, int* argc, char** tokens,
                            int* tokenCount)
{
    (void)tokens;
    freeTokens(s);
    s->line[0] = '\0';
    s->spooled = 0;
    s->spooledSize = 0;
    ImapSession_RemoveSpool(s);
    *argc = 0;
    if (BufIo_Flush(&s->client) < 0) {
        s->channelError = 1;
        return CMD_LOST;
    }
    std::string line;
    bool first = true;
    int masked = 0;
    int code = CMD_EMPTY;
    for (;;) {
        int r = readLine(s, &line);
        if (r == 0)
            return CMD_LOST;
        if (r < 0) {
            traceLine(s, "(line too long)", -1);
            // The line is gone: only its tag, when it fits, is answered.
            if (first)
                Str_Copy(s->line, sizeof s->line, "*");
            else
                setTag(s);
            *tokenCount = s->tokenCount;
            return CMD_REFUSED;
        }
        int before = s->tokenCount;
        tokenise(s, line);
        traceLine(s, line, secretStart(s, line, first, &masked));
        if (first && s->tokenCount >= 2) {
            code = Imap_CommandFromKeyword(s->tokens[1]);
            if (code == CMD_UNKNOWN) {
                setTag(s);
                *tokenCount = s->tokenCount;
                return CMD_UNKNOWN;
            }
        }
        first = false;
        if (s->tokenLengths[0] > IMAP_TAGMAX && s->tokenCount > 0) {
            // Never echoed, and its literal is not read.
            Str_Copy(s->line, sizeof s->line, "*");
            *tokenCount = s->tokenCount;
            return CMD_REFUSED;
        }
        unsigned long long count = 0;
        int last = s->tokenCount - 1;
        int lit = s->tokenCount > before && last >= 0
                      ? literalCount(s->tokens[last], s->tokenLengths[last], &count)
                      : 0;
        if (lit == 0)
            break;
        if (lit < 0)
            return CMD_LOST;
        Str_Free(&s->tokens[last]);
        s->tokenLengths[last] = 0;
        s->tokenCount--;
        bool spool = code == CMD_APPEND && account != nullptr && !s->spooled &&
                     s->tokenCount >= 3 && s->tokenCount <= 5;
        if (spool) {
            if (spoolLiteral(s, count, masked) < 0)
                return CMD_LOST;
            addToken(s, s->spoolFileName, std::strlen(s->spoolFileName));
        } else if (s->tokenCount >= IMAP_MAXTOKENS || readLiteral(s, count, masked) < 0) {
            return CMD_LOST;
        }
    }
    *tokenCount = s->tokenCount;
    if (s->tokenCount == 0)
        return CMD_EMPTY;
    setTag(s);
    if (s->tokenCount == 1)
        return CMD_NO_COMMAND;
    shiftTokens(s, argc);
    *tokenCount = s->tokenCount;
    return code;
}

int ImapSession_Run(BufIo** client, const char* peerAddress)
{
    ImapSession* s = new ImapSession;
    s->client = *client;
    *client = nullptr;
    s->peerAddress = peerAddress;
    Uid_Generate(s->connectionId);
    ImapLog_Connection(s);
    Sock_SetTimeout(&s->client, IMAP_TIMEOUT, IMAP_TIMEOUT);
    // A shorter idle time-out may be set for tests of the farewell.
    int timeout = idleTimeout();
    if (timeout > 0)
        Sock_SetTimeout(&s->client, timeout, IMAP_TIMEOUT);
    char challenge[IMAP_CHALLENGESIZE];
    Imap_MakeChallenge(challenge);
    std::string greeting = std::string("* OK ") + Version_Name() + " IMAP ready " + challenge;
    sendText(s, greeting.c_str());

    while (s->state != STATE_LOGGED_OUT && s->state != STATE_LOST) {
        if (s->account != nullptr && s->accountCheck) {
            int r = accountExists(s);
            if (r == 0) {
                ImapLog_MailboxRemoved(s);
                s->farewell = 2;
                break;
            }
            if (r > 0)
                s->accountCheck = 0;
        }
        int argc = 0;
        int count = 0;
        int code = ImapSession_ReadCommand(s->account, s, &argc, s->tokens, &count);
        if (code == CMD_LOST) {
            s->state = STATE_LOST;
            s->farewell = 1;
            break;
        }
        dispatch(s, code, argc, s->tokens);
        ImapSession_RemoveSpool(s);
    }

    freeTokens(s);
    closeView(s);
    if (s->account != nullptr)
        ImapAccount_EndSession(s->account);
    int lost = s->state == STATE_LOST || s->channelError;
    if (s->state != STATE_LOGGED_OUT) {
        Str_Copy(s->line, sizeof s->line, "*");
        ImapSession_Result(s, s->farewell == 2 ? IMAP_ACCOUNT_DELETED : IMAP_CHANNEL_LOST);
        ImapSession_SendLine(s);
    }
    BufIo_Flush(&s->client);
    ImapSession_StopTrace(s);
    ImapLog_ConnectionEnded(s);
    ImapSession_RemoveSpool(s);
    Sock_Disconnect(&s->client);
    ErrMsg_Clear();
    delete s;
    Lock_EndSession();
    return lost ? 1 : 0;
}
