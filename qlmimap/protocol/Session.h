// One IMAP client connection, from the greeting to the farewell, on the
// receiver thread the listener started for it: the protocol state, the
// dispatch to the command handlers of what the command reader
// (CommandReader.h) read, the untagged updates of the selected folder, the
// account check and the optional trace file.
#pragma once

#include "BufIo.h"
#include "ImapFile.h"
#include "Response.h"
#include "Uid.h"

#include <string>

struct ImapAccount;
struct FolderView;

enum {
    IMAP_MAXTOKENS = 100,
    IMAP_TAGMAX = 64,            // longer tags are refused unseen
    IMAP_LITERALMAX = 2048,      // literals held in memory
    IMAP_COMMANDMAX = 64 * 1024, // a command line's pieces joined
    IMAP_TIMEOUT = 1800,
};

enum ImapState {
    STATE_LOST = 0,
    STATE_NOT_AUTHENTICATED = 1,
    STATE_AUTHENTICATED = 2,
    STATE_SELECTED = 3,
    STATE_LOGGED_OUT = 4,
};

enum ImapCommandCode {
    CMD_LOST = 0,
    CMD_UNKNOWN = 1,
    CMD_EMPTY = 2,
    CMD_NO_COMMAND = 3,
    CMD_CAPABILITY = 4,
    CMD_NOOP = 5,
    CMD_LOGOUT = 6,
    CMD_AUTHENTICATE = 7,
    CMD_LOGIN = 8,
    CMD_SELECT = 9,
    CMD_EXAMINE = 10,
    CMD_CREATE = 11,
    CMD_DELETE = 12,
    CMD_RENAME = 13,
    CMD_SUBSCRIBE = 14,
    CMD_UNSUBSCRIBE = 15,
    CMD_LIST = 16,
    CMD_LSUB = 17,
    CMD_STATUS = 18,
    CMD_APPEND = 19,
    CMD_CHECK = 20,
    CMD_CLOSE = 21,
    CMD_EXPUNGE = 22,
    CMD_SEARCH = 23,
    CMD_FETCH = 24,
    CMD_STORE = 25,
    CMD_COPY = 26,
    CMD_UID = 27,
    CMD_FIND = 28,
    CMD_TEST = 29,
    CMD_GETUIDS = 30,
    CMD_XFETCH = 31,
};

struct ImapSession {
    BufIo* client = nullptr;
    const char* peerAddress = "";
    char connectionId[UID_BUFSIZE] = "";
    int clientKind = 1; // 1 IMAP4 (after LIST), 0 IMAP2 (after FIND)
    int sessionNumber = 0;
    ImapFile* trace = nullptr;
    char traceName[32] = "";
    int traceStamps = 0;
    char line[IMAP_LINESIZE] = ""; // the tag, then the handler's result
    int spooled = 0;
    long long spooledSize = 0;
    int channelError = 0;
    char spoolName[32] = "";
    char spoolFileName[32] = "";
    int accountCheck = 1;
    // The session's locals that the handlers share.
    int state = STATE_NOT_AUTHENTICATED;
    ImapAccount* account = nullptr;
    FolderView* view = nullptr;
    std::string selectedName;
    int postmaster = 0;
    int farewell = 0; // 1 lost channel, 2 account deleted
    int uidMode = 0;
    std::string loginName; // of the current LOGIN command
    const char* loginReason = nullptr;
    int loginSecurity = 0; // the refusal was a security reason
    int clientTypeError = 0;
    std::string spoolPath;  // the spool file, while one exists
    std::string peerName;   // looked up once
    std::string lookupName; // the mailbox the LOGIN look-up found
    int peerNameDone = 0;
    char* tokens[IMAP_MAXTOKENS] = {};
    int tokenLengths[IMAP_MAXTOKENS] = {};
    int tokenCount = 0;
};

int ImapSession_Run(BufIo** client, const char* peerAddress);
void ImapSession_SendUpdates(ImapSession* session, FolderView* view, int noExpunge);
int ImapSession_StartTrace(ImapAccount* account, ImapSession* session, int stamps);
void ImapSession_StopTrace(ImapSession* session);
void ImapSession_TraceStamp(ImapSession* session);

// The peer's host name, looked up once per session (10 s); "" when none.
const char* ImapSession_PeerName(ImapSession* session);
// Sends the response line with CRLF (the tag and the handler's result).
void ImapSession_SendLine(ImapSession* session);
// Appends the formatted result of code to the response line.
void ImapSession_Result(ImapSession* session, int code, const char* extra = nullptr);
void ImapSession_Ok(ImapSession* session, const char* text = nullptr);
// A writer over the session's channel and trace.
void ImapSession_OpenWriter(ImapSession* session, ResponseWriter** writer);
void ImapSession_CloseWriter(ImapSession* session, ResponseWriter** writer, long* dataCount = nullptr);
// Closes the selected folder's view, without expunging, and frees it.
void ImapSession_CloseView(ImapSession* session);
// Removes the session's spool file when one is left.
void ImapSession_RemoveSpool(ImapSession* session);
