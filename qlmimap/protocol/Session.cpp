/*
 * Serves one IMAP client from greeting to farewell: ImapSession_Run takes over the connection,
 * reads one command at a time and passes it to dispatch until the client logs out, the channel is
 * lost or the account is gone. Result lines are built in the session's single line buffer and go
 * out through ImapSession_SendLine, which opens a writer for them. Closing a writer is what
 * records a channel failure in the session. View, trace and spool file hang on the session and are
 * released in a fixed order at the end.
 */
#include "Session.h"

#include "SessionInternal.h"

#include "Account.h"
#include "Clock.h"
#include "CommandReader.h"
#include "CommandTable.h"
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

using namespace imapsession;

namespace {

// "ImapIdleTimeout" (seconds; absent or 0: the read time-out stays), held
// between connections and read again once "ConfigurationPollInterval" has
// passed since the last reading, so that a connection opens no settings.
std::atomic<long long> idleReadAt{-1}; // milliseconds on the monotonic clock
std::atomic<int> idleHeld{0};
// Seconds between readings, itself replaced by each successful reading.
std::atomic<int> idlePoll{SETTINGS_CONFIGURATIONPOLLINTERVAL};

// Returns the held value without touching the settings while it is fresh. With a poll interval of
// 60, the first connection at least 60000 ms after the last reading reads again.
int idleTimeout()
{
    long long now = Clock_MonotonicMs();
    long long last = idleReadAt.load(std::memory_order_relaxed);
    if (last < 0 || now - last >= 1000LL * idlePoll.load(std::memory_order_relaxed)) {
        int poll = SETTINGS_CONFIGURATIONPOLLINTERVAL;
        int timeout = 0;
        // Both settings must be read before anything is stored; after a failure the old values and
        // the old time stay, so the next connection tries again.
        if (Config_ReadNatural("ConfigurationPollInterval", SETTINGS_CONFIGURATIONPOLLINTERVAL, &poll) >= 0 &&
            Config_ReadNatural("ImapIdleTimeout", 0, &timeout) >= 0) {
            idleHeld.store(timeout, std::memory_order_relaxed);
            idlePoll.store(poll, std::memory_order_relaxed);
            idleReadAt.store(now, std::memory_order_relaxed);
        }
        ErrMsg_Clear();
    }
    return idleHeld.load(std::memory_order_relaxed);
}

// 1 the account still exists, 0 it was removed, -1 the check could not
// be made (logged; tried again before the next command).
int accountExists(ImapSession* s)
{
    // The check file in the folders directory stands for the account: if it can be opened, the
    // account exists.
    std::string path = Path_FoldersDir(s->account->mailboxDirectory, 1) + "_check.dat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 1;
    }
    // Only a missing file or directory proves removal. Other errors, such as running out of
    // descriptors, must not end the session of an account that exists.
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_CHECK_FLAG, path.c_str(), nullptr);
    return -1;
}

// The result is added to what the line already holds, so the line has to begin with the tag or "*"
// before this call.
void answer(ImapSession* s, int code)
{
    ImapSession_Result(s, code);
    ImapSession_SendLine(s);
}

// Answers what the reader found that is no command; runs a command.
void dispatch(ImapSession* s, int code, int argc, char** argv)
{
    switch (code) {
    case CMD_UNKNOWN:
        answer(s, IMAP_COMMAND_UNRECOGNIZED);
        break;
    case CMD_EMPTY:
        // An empty line brings no tag to answer with, so the reply goes out untagged.
        Str_Copy(s->line, sizeof s->line, "*");
        answer(s, IMAP_EMPTY_LINE);
        break;
    case CMD_NO_COMMAND:
        answer(s, IMAP_COMMAND_MISSING);
        break;
    case CMD_REFUSED:
        answer(s, IMAP_MALFORMED);
        break;
    default:
        ImapCommand_Run(s, code, argc, argv);
        break;
    }
}

} // namespace

// Looks the name up on first use and keeps the outcome, even a failed one, so a slow lookup is not
// repeated; the name is then empty. The returned pointer belongs to the session.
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

// Does nothing without an open view, so the end of the session can call it whatever the state.
void ImapSession_CloseView(ImapSession* s)
{
    if (s->view == nullptr)
        return;
    int count = 0, error = 0;
    Mbx_CloseView(s->view, 0, &count, &error);
    Mbx_FreeView(&s->view);
}

void ImapSession_OpenWriter(ImapSession* s, ResponseWriter** writer)
{
    Response_Open(writer, &s->client, s->trace);
}

void ImapSession_CloseWriter(ImapSession* s, ResponseWriter** writer, long* dataCount)
{
    // The failure has to be asked for before the close, which ends the writer. The flag stays set
    // and makes ImapSession_Run report the connection as lost.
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
    ImapResult_AppendLine(s->line, " OK");
    ImapResult_AppendLine(s->line, text != nullptr ? text : " completed");
}

// Clearing the path makes further calls do nothing; it is called after each command and once more
// at the end of the session.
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
    // ctime_r ends its text with a newline; a blank in its place keeps the stamp and the text
    // after it on one line.
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = ' ';
    traceWrite(s, text, n);
}

// The name comes from the session number: 42 gives "_imap00042". The stamp setting is stored
// before the first stamp, which depends on it. Returns -1 when the file could not be created, and
// the session then runs without a trace.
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
    // Expunges shift the sequence numbers of later messages, so a caller can hold them back while
    // the client still relies on the old ones; new messages are reported either way.
    if (!noExpunge)
        Mbx_ReportExpunged(view, &report);
    ImapSession_CloseWriter(s, &w);
}

// Takes the connection from the caller, whose pointer becomes null, and disconnects it before
// returning. 1 when the channel was lost or a write failed, otherwise 0.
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
        // The flag is cleared only once the account is found. A check that could not be made
        // leaves it set, and the command is still served.
        if (s->account != nullptr && s->accountCheck) {
            int r = accountExists(s);
            if (r == 0) {
                ImapLog_MailboxRemoved(s);
                // Leaves the state as it is, so the farewell below is still sent, with the text
                // for a deleted account.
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
        // A spool file lasts no longer than the command that made it.
        ImapSession_RemoveSpool(s);
    }

    freeTokens(s);
    // The view is closed before the account's session is ended.
    ImapSession_CloseView(s);
    if (s->account != nullptr)
        ImapAccount_EndSession(s->account);
    // Settled before the farewell is written, so a failure to send that line does not change the
    // return value.
    int lost = s->state == STATE_LOST || s->channelError;
    // After a logout nothing more is sent; otherwise the client gets an untagged line with the
    // reason, tried even on a lost channel.
    if (s->state != STATE_LOGGED_OUT) {
        Str_Copy(s->line, sizeof s->line, "*");
        ImapSession_Result(s, s->farewell == 2 ? IMAP_ACCOUNT_DELETED : IMAP_CHANNEL_LOST);
        ImapSession_SendLine(s);
    }
    // Pushes out buffered replies while the connection is still open.
    BufIo_Flush(&s->client);
    ImapSession_StopTrace(s);
    ImapLog_ConnectionEnded(s);
    ImapSession_RemoveSpool(s);
    Sock_Disconnect(&s->client);
    ErrMsg_Clear();
    // Comes after the log entry, spool removal and disconnect, which all still use the session.
    delete s;
    Lock_EndSession();
    return lost ? 1 : 0;
}
