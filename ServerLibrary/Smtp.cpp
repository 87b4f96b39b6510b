#include "Smtp.h"
#include "SmtpInternal.h"

#include "Delivery.h"
#include "Listener.h"
#include "Modules.h"
#include "MsgFile.h"
#include "Name.h"
#include "Retry.h"
#include "SmtpClient.h"
#include "qlmutil.h"

#include <cstring>
#include <string>
#include <sys/socket.h>

void Smtp_Busy(BufIo** connection)
{
    std::string line = std::string("421 ") + Sock_HostName() + " Service not available, closing transmission channel";
    BufIo_WriteLine(connection, line.c_str());
}

void Smtp_Listener()
{
    static ListenerSpec info = {
        "SmtpInboundPort",
        "smtp",
        25,
        "Can't listen for connections: will try again later",
        "SMTP Receiver",
        "Can't create SMTP receiver",
        Smtp_ReceiveSession,
        nullptr,
        Smtp_Busy,
        true, // the first record names the peer
    };
    Listener_Run(&info);
}

using smtptext::blankOrTab;
using smtptext::cutTrailing;

// ---------------------------------------------------------------------------
// The session.

namespace {

enum State { COMMAND, RECIPIENTS, DATA, DISCARDING, QUIT, LOST };

// Where the argument of a command line begins.
enum {
    HELO_ARGUMENT = 5, // "HELO" and one separator
    MAIL_PATH = 10,    // "MAIL FROM:"
    RCPT_PATH = 8,     // "RCPT TO:"
};

const char* const WRITE_FAILED = "452 Failed to write message file";

struct Session {
    BufIo** connection;
    const char* peerAddress;
    std::string bracketed; // "[" address "]"
    char peerName[SOCK_NAMESIZE];
    std::string confirmedName; // the peer name last confirmed
    std::string heloName;
    char connectionId[UID_BUFSIZE];
    char router[STORE_PATHSIZE];
    std::string host; // H of the greeting and the replies
    BufIo* message = nullptr;
    char line[BUFIO_LINESIZE];
    int length = 0;
    char lineEnd[BUFIO_ENDSIZE];
    bool lineStart = true;  // the piece read begins a line
    std::string receivedId; // of the message being received
    int trust = -2;         // Smtp_IsTrustedPeer, -2 until needed
    State state = COMMAND;
};

// Writes the error stack to "Errors" and starts a fresh one.
void logFailure()
{
    Log_PostError();
    ErrMsg_Clear();
}

// Reads the peer name again (the look-up runs in the background); after
// the connection is closed the name last read stays.
void readPeerName(Session* s)
{
    if (*s->connection == nullptr)
        return;
    if (Sock_PeerName(s->connection, 10, s->peerName) < 0) {
        s->peerName[0] = '\0';
        ErrMsg_Clear();
    }
}

// A record of the session: "Event", "Hostname" (when known), "Host address",
// "Connection-ID" and one more field when extraName is given.
void writeRecord(Session* s, const char* log, const char* event, const char* extraName = nullptr,
                 const char* extraValue = nullptr)
{
    readPeerName(s);
    LogWrite* w = nullptr;
    if (Log_StartWrite(log, &w) < 0) {
        logFailure();
        return;
    }
    Log_WriteField(w, "Event", event);
    if (s->peerName[0] != '\0')
        Log_WriteField(w, "Hostname", s->peerName);
    Log_WriteField(w, "Host address", s->peerAddress);
    Log_WriteField(w, "Connection-ID", s->connectionId);
    if (extraName != nullptr)
        Log_WriteField(w, extraName, extraValue);
    if (Log_EndWrite(&w) < 0)
        logFailure();
}

// Tells the sender that mail queued for the peer may be tried again: only
// for a peer name whose forward look-up gives the peer's address back.
void recordPeerSuccess(Session* s)
{
    if (s->peerName[0] == '\0')
        return;
    if (strcasecmp(s->confirmedName.c_str(), s->peerName) != 0) {
        if (!Smtp_IsConfirmedName(s->peerName, s->peerAddress))
            return;
        s->confirmedName = s->peerName;
    }
    if (Retry_RecordOutcome(s->peerName, 0) < 0)
        logFailure();
}

void reply(Session* s, const char* text)
{
    if (s->state != LOST && BufIo_WriteLine(s->connection, text) < 0) {
        ErrMsg_Clear();
        s->state = LOST;
    }
}

void replyHost(Session* s, const char* before, const char* after)
{
    reply(s, (std::string(before) + s->host + after).c_str());
}

// Reads the next piece into s->line.  false when the connection is lost
// (end, failure or time-out).
bool readPiece(Session* s, char* line, int* length, char* lineEnd)
{
    int r = BufIo_ReadLine(s->connection, line, lineEnd);
    if (r < 0 || (r == 0 && lineEnd[0] == '\0')) {
        ErrMsg_Clear();
        s->state = LOST;
        return false;
    }
    *length = r;
    return true;
}

// Reads one command line.  1 a whole line in s->line; 0 a line longer
// than a piece, read to its end and dropped; -1 the connection is lost.
int readCommand(Session* s)
{
    if (!readPiece(s, s->line, &s->length, s->lineEnd))
        return -1;
    if (s->lineEnd[0] != '\0')
        return 1;
    // A piece of the longest length: the line is whole only when its line
    // end follows at once.
    char rest[BUFIO_LINESIZE];
    char restEnd[BUFIO_ENDSIZE];
    int restLength = 0;
    if (!readPiece(s, rest, &restLength, restEnd))
        return -1;
    if (restLength == 0) {
        std::memcpy(s->lineEnd, restEnd, sizeof restEnd);
        return 1;
    }
    while (restEnd[0] == '\0')
        if (!readPiece(s, rest, &restLength, restEnd))
            return -1;
    return 0;
}

void dropMessage(Session* s)
{
    if (s->message != nullptr && Store_DeleteFile(&s->message) < 0)
        logFailure();
    s->message = nullptr;
}

bool writeText(Session* s, const char* text, size_t length, const char* end)
{
    if (BufIo_Write(&s->message, text, static_cast<int>(length)) < 0 ||
        (end[0] != '\0' && BufIo_WriteText(&s->message, end) < 0)) {
        logFailure();
        return false;
    }
    return true;
}

// An envelope line that can't be written leaves the file in no known
// state: the transaction is dropped.
void envelopeWriteFailed(Session* s)
{
    dropMessage(s);
    reply(s, WRITE_FAILED);
    s->state = COMMAND;
}

void takeHelo(Session* s)
{
    // One word: the text after "HELO " up to the first blank.
    std::string rest = s->length > HELO_ARGUMENT ? std::string(s->line + HELO_ARGUMENT) : std::string();
    size_t start = 0;
    while (start < rest.size() && blankOrTab(rest[start]))
        start++;
    size_t end = start;
    while (end < rest.size() && !blankOrTab(rest[end]))
        end++;
    s->heloName = rest.substr(start, end - start);
    readPeerName(s);
    recordPeerSuccess(s);
}

void checkReturnPath(Session* s)
{
    std::string copy(s->line);
    cutTrailing(&copy);
    std::string path = copy.size() > MAIL_PATH ? copy.substr(MAIL_PATH) : std::string();
    size_t start = 0;
    while (start < path.size() && (path[start] == '<' || blankOrTab(path[start])))
        start++;
    path.erase(0, start);
    std::string stored(s->line);
    size_t at = path.rfind('@');
    if (at != std::string::npos && at > 0) {
        if (path.find('.', at + 1) == std::string::npos) {
            reply(s, "501-Syntax error in return path");
            reply(s, "501-You must use a fully-qualified domain name:");
            reply(s, "501 'MAIL FROM:<user@example.com>', not 'MAIL FROM:<user@host>'");
            return;
        }
    } else if (!path.empty()) {
        std::string address = path + "@" + s->host;
        char mailbox[DELIVERY_BUFSIZE], directory[DELIVERY_BUFSIZE], redirection[DELIVERY_BUFSIZE];
        int r = Delivery_LookupUser(address.c_str(), mailbox, directory, redirection);
        if (r < 0) {
            logFailure();
            reply(s, "452 Failed to look up address");
            return;
        }
        if (r == 0) {
            reply(s, "550-That address does not exist");
            reply(s, "550 If your mail were non-delivered you would never hear about it");
            return;
        }
        stored = "MAIL FROM:<" + address + ">";
    }
    if (Store_CreateUnnamedFile(s->router, "821", &s->message) < 0) {
        logFailure();
        reply(s, "452 Failed to create message file");
        return;
    }
    if (!writeText(s, stored.c_str(), stored.size(), s->lineEnd)) {
        dropMessage(s);
        reply(s, WRITE_FAILED);
        return;
    }
    s->state = RECIPIENTS;
    reply(s, "250 OK");
}

void takeRecipient(Session* s)
{
    // A trusted peer may send anywhere; only others need the domain test,
    // which may ask the name service.
    if (s->trust < 0)
        s->trust = Smtp_IsTrustedPeer(s->peerAddress);
    if (s->trust < 0) {
        logFailure();
        s->trust = -2; // asked again at the next recipient
        reply(s, "452 Failed to look up address");
        return;
    }
    if (s->trust == 0) {
        int needsTrust = 0;
        const char* text = s->length > RCPT_PATH ? s->line + RCPT_PATH : "";
        if (Smtp_ExamineRecipient(text, &needsTrust) < 0) {
            logFailure();
            reply(s, "452 Failed to look up address");
            return;
        }
        if (needsTrust) {
            reply(s, "550 Relaying denied");
            return;
        }
    }
    if (!writeText(s, s->line, std::strlen(s->line), "\r\n")) {
        envelopeWriteFailed(s);
        return;
    }
    reply(s, "250 OK");
}

void startData(Session* s)
{
    if (!writeText(s, s->line, std::strlen(s->line), "\r\n")) {
        envelopeWriteFailed(s);
        return;
    }
    readPeerName(s);
    MsgFileReceived field{};
    field.role = MSGFILE_LISTENER;
    field.peerName = s->peerName;
    field.peerAddress = s->peerAddress;
    if (strcasecmp(s->heloName.c_str(), s->peerName) != 0 && strcasecmp(s->heloName.c_str(), s->bracketed.c_str()) != 0)
        field.heloName = s->heloName.c_str();
    Str_Copy(field.host, sizeof field.host, s->host.c_str());
    if (MsgFile_WriteReceived(&s->message, &field) < 0) {
        logFailure();
        envelopeWriteFailed(s);
        return;
    }
    s->receivedId = field.id;
    s->lineStart = true;
    s->state = DATA;
    reply(s, "354 Start mail input; end with <CRLF>.<CRLF>");
}

void endMessage(Session* s)
{
    bool written = writeText(s, ".", 1, "\r\n");
    if (!written) {
        dropMessage(s);
    } else if (Store_CloseFile(&s->message) < 0) {
        s->message = nullptr;
        logFailure();
        written = false;
    }
    s->state = COMMAND;
    if (!written) {
        reply(s, WRITE_FAILED);
        return;
    }
    writeRecord(s, "SmtpOperations", "Message received", "Received-ID", s->receivedId.c_str());
    reply(s, "250 OK");
}

void dataLine(Session* s)
{
    bool start = s->lineStart;
    s->lineStart = s->lineEnd[0] != '\0';
    bool endLine = start && s->length == 1 && s->line[0] == '.' && s->lineEnd[0] != '\0';
    if (s->state == DISCARDING) {
        if (endLine) {
            s->state = COMMAND;
            reply(s, WRITE_FAILED);
        }
        return;
    }
    if (endLine) {
        endMessage(s);
        return;
    }
    if (!writeText(s, s->line, static_cast<size_t>(s->length), s->lineEnd[0] != '\0' ? "\r\n" : "")) {
        dropMessage(s);
        s->state = DISCARDING;
    }
}

// The commands that take no transaction state apart from their own reply.
void helo(Session* s)
{
    dropMessage(s);
    s->state = COMMAND;
    takeHelo(s);
    reply(s, "250 OK");
}

void notImplemented(Session* s)
{
    reply(s, "502 Command not implemented");
}

void rset(Session* s)
{
    dropMessage(s);
    s->state = COMMAND;
    reply(s, "250 OK");
}

void vrfy(Session* s)
{
    reply(s, "252 Cannot VRFY, but will take message and attempt delivery");
}

void help(Session* s)
{
    reply(s, s->state == RECIPIENTS ? "214 Try RCPT <recipient>, DATA or RSET" : "214 Try MAIL <originator> or QUIT");
}

void noop(Session* s)
{
    reply(s, "250 OK");
}

void quit(Session* s)
{
    dropMessage(s);
    s->state = QUIT;
    replyHost(s, "221 ", " closing connection");
}

void suspicious(Session* s)
{
    writeRecord(s, "Security", "Suspicious SMTP command received", "Command", s->line);
    reply(s, "500 Command not recognized");
}

// Where a command is allowed: outside a transaction (state COMMAND), in
// one (RECIPIENTS, after MAIL), or in both.  Elsewhere it is out of
// sequence.
enum : unsigned { OUTSIDE = 1, INSIDE = 2, EITHER = OUTSIDE | INSIDE };

struct SmtpCommand {
    int command; // an Rfc821_CommandFromLine code
    unsigned states;
    void (*run)(Session* s);
};

const SmtpCommand commands[] = {
    {RFC821_HELO, EITHER, helo},
    {RFC821_MAIL, OUTSIDE, checkReturnPath},
    {RFC821_RCPT, INSIDE, takeRecipient},
    {RFC821_DATA, INSIDE, startData},
    {RFC821_SEND, OUTSIDE, notImplemented},
    {RFC821_SOML, OUTSIDE, notImplemented},
    {RFC821_SAML, OUTSIDE, notImplemented},
    {RFC821_TURN, OUTSIDE, notImplemented},
    {RFC821_EXPN, EITHER, notImplemented},
    {RFC821_RSET, EITHER, rset},
    {RFC821_VRFY, EITHER, vrfy},
    {RFC821_HELP, EITHER, help},
    {RFC821_NOOP, EITHER, noop},
    {RFC821_QUIT, EITHER, quit},
    {RFC821_DEBUG, EITHER, suspicious},
};

void command(Session* s)
{
    int word = Rfc821_CommandFromLine(s->line);
    for (const SmtpCommand& c : commands) {
        if (c.command != word)
            continue;
        if ((c.states & (s->state == RECIPIENTS ? INSIDE : OUTSIDE)) == 0)
            reply(s, "503 Command out of sequence");
        else
            c.run(s);
        return;
    }
    reply(s, "500 Command not recognized");
}

int findRouter(Session* s)
{
    if (Name_WorkspaceDirectory("Router", s->router) > 0) {
        if (Store_FindDirectory(s->router) == 1)
            return 0;
        if (Store_CreateDirectory(s->router) == 0 && Store_FindDirectory(s->router) == 1)
            return 0;
    }
    ErrMsg_PostMessage("Can't create or find Router directory");
    return -1;
}

void setTimeouts(Session* s)
{
    if (Smtp_ReadTimeouts() < 0)
        logFailure();
    Sock_SetTimeout(s->connection, Smtp_Timeout(SMTP_TIMEOUT_COMMAND), Smtp_Timeout(SMTP_TIMEOUT_DATAWRITE));
}

} // namespace

int Smtp_ReceiveSession(BufIo** connection, const char* peerAddress)
{
    Session session;
    Session* s = &session;
    s->connection = connection;
    s->peerAddress = peerAddress;
    s->bracketed = std::string("[") + peerAddress + "]";
    s->peerName[0] = '\0';
    if (findRouter(s) < 0) {
        Sock_Disconnect(connection);
        return -1;
    }
    Uid_Generate(s->connectionId);
    s->host = Sock_HostName();
    writeRecord(s, "SmtpOperations", "Inbound SMTP connection");
    recordPeerSuccess(s);
    replyHost(s, "220 ", std::string(" ").append(Version_Name()).append(" SMTP ready").c_str());
    setTimeouts(s);

    while (s->state != QUIT && s->state != LOST) {
        if (BufIo_Flush(connection) < 0) {
            ErrMsg_Clear();
            s->state = LOST;
            break;
        }
        if (s->state == DATA || s->state == DISCARDING) {
            if (readPiece(s, s->line, &s->length, s->lineEnd))
                dataLine(s);
            continue;
        }
        int r = readCommand(s);
        if (r > 0)
            command(s);
        else if (r == 0)
            reply(s, "500 Line too long");
    }

    readPeerName(s);
    if (Sock_Disconnect(connection) < 0)
        ErrMsg_Clear();
    writeRecord(s, "SmtpOperations", "Inbound SMTP connection ended");
    dropMessage(s);
    return 0;
}
