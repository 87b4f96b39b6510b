#include "Pop3.h"

#include "Auth.h"
#include "Delivery.h"
#include "Listener.h"
#include "Modules.h"
#include "MsgFile.h"
#include "Pop3Internal.h"
#include "Pop3Mailbox.h"
#include "Secret.h"
#include "qlmutil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool known(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

} // namespace

namespace pop3 {

void writeRecord(const char* log, std::initializer_list<Field> fields)
{
    LogWrite* write = nullptr;
    if (Log_StartWrite(log, &write) < 0) {
        Log_PostError();
        return;
    }
    for (const Field& f : fields)
        if (known(f.value) || f.always)
            Log_WriteField(write, f.name, f.value != nullptr ? f.value : "");
    if (Log_EndWrite(&write) < 0)
        Log_PostError();
}

} // namespace pop3

using namespace pop3;

namespace {

enum { SESSION_TIMEOUT = 900 };

// Where the parts of a command line begin: the command word, then one
// separator, then its argument.
enum {
    WORD_LENGTH = 4,                  // USER, PASS, LIST, ... and APOP
    TOP_WORD_LENGTH = 3,              // TOP
    ARGUMENT_START = WORD_LENGTH + 1, // the argument of a four-letter word
    // "APOP", a separator, a name (may be empty), a separator, the digest.
    APOP_SHORTEST = ARGUMENT_START + 1 + AUTH_DIGESTLENGTH,
};

enum SessionState { FAILED, AUTHORIZATION, TRANSACTION, ENDED };

// The POP3 login: counted under its own prefix, PASS compared exactly, and
// an empty stored secret matches nothing.
const AuthRule loginRule = {"Pop3", AUTH_EXACT_CASE, 0, nullptr, nullptr};

const char* const serverProblem = "-ERR Login failed due to problem at server system";
const char* const listingProblem = "-ERR Listing failed due to problem at server system";
const char* const retrieveProblem = "-ERR Retrieve failed due to problem at server system";
const char* const noSuchMessage = "-ERR No such message";
const char* const markedForDelete = "-ERR Message is marked for delete";
const char* const multiLine = "+OK Responses finish with '.'";
AuthCounter challengeCounter;

// ---------------------------------------------------------------------------
// The session.

struct Session {
    BufIo** channel;
    const char* peerAddress;
    char connectionId[UID_BUFSIZE] = "";
    char peerName[SOCK_NAMESIZE] = "";
    char challenge[POP3_CHALLENGESIZE] = "";
    std::string userName;
    char mailbox[DELIVERY_BUFSIZE] = "";
    SessionState state = AUTHORIZATION;
    Pop3Hold* hold = nullptr;
    std::vector<Pop3Message*> numbered; // the entries that have numbers
    bool numberedBuilt = false;
};

void reply(Session* s, const char* text)
{
    if (BufIo_WriteLine(s->channel, text) < 0) {
        ErrMsg_Clear();
        s->state = FAILED;
    }
}

void reply(Session* s, const std::string& text)
{
    reply(s, text.c_str());
}

// The peer's host name when known within seconds; "" otherwise.
const char* peerName(Session* s, int seconds)
{
    if (s->peerName[0] == '\0' && Sock_PeerName(s->channel, seconds, s->peerName) < 0) {
        ErrMsg_Clear();
        s->peerName[0] = '\0';
    }
    return s->peerName;
}

// Reads one command line; the rest of a line too long for the buffer is
// read and dropped.  1 a line, 0 the end of the connection or a failure.
int readCommand(Session* s, char* line)
{
    char lineEnd[BUFIO_ENDSIZE];
    int n = BufIo_ReadLine(s->channel, line, lineEnd);
    if (n < 0 || (n == 0 && line[0] == '\0' && lineEnd[0] == '\0')) {
        ErrMsg_Clear();
        return 0;
    }
    char rest[BUFIO_LINESIZE];
    while (lineEnd[0] == '\0') {
        n = BufIo_ReadLine(s->channel, rest, lineEnd);
        if (n < 0 || (n == 0 && rest[0] == '\0' && lineEnd[0] == '\0')) {
            ErrMsg_Clear();
            Secret_Wipe(rest, sizeof rest);
            return 0;
        }
    }
    Secret_Wipe(rest, sizeof rest);
    return 1;
}

// The message number after the command word and one separator: 1 or more,
// or 0 when there is none.
int messageNumber(const char* text, const char** end)
{
    char* stop = nullptr;
    errno = 0;
    long n = std::strtol(text, &stop, 10);
    if (end != nullptr)
        *end = stop;
    if (stop == text || errno != 0 || n < 1 || n > INT_MAX)
        return 0;
    return static_cast<int>(n);
}

// TOP's line count after the blank that follows the message number: 0 or
// more, or -1 when there is none.
int lineCount(const char* afterNumber)
{
    if (*afterNumber != ' ' && *afterNumber != '\t')
        return -1;
    const char* start = afterNumber + 1;
    char* stop = nullptr;
    errno = 0;
    long m = std::strtol(start, &stop, 10);
    if (stop == start || errno != 0 || m < 0 || m > INT_MAX)
        return -1;
    return static_cast<int>(m);
}

const char* afterWord(const char* line, size_t wordLength)
{
    size_t length = std::strlen(line);
    return line + (length > wordLength ? wordLength + 1 : length);
}

// Waits for the scan and numbers the list once it is complete.  1 with the
// mutex held; 0 after replying failure (written to "Errors").
int useList(Session* s, const char* failure)
{
    if (Pop3_WaitForScan(s->hold) < 0) {
        Log_PostError();
        reply(s, failure);
        return 0;
    }
    if (!s->numberedBuilt) {
        // Once the scan is complete the numbered entries stay as they are
        // until QUIT: later finds of the scanner stay hidden.
        for (Pop3Message* m = s->hold->messages; m != nullptr; m = m->next)
            if (!(m->flags & POP3_HIDDEN))
                s->numbered.push_back(m);
        s->numberedBuilt = true;
    }
    return 1;
}

void releaseList(Session* s)
{
    if (Cv_Unlock(&s->hold->cv) < 0)
        Log_PostError();
}

Pop3Message* numberedEntry(Session* s, int n)
{
    if (n < 1 || static_cast<size_t>(n) > s->numbered.size())
        return nullptr;
    return s->numbered[static_cast<size_t>(n) - 1];
}

void refuse(Session* s, const char* mailbox, const char* reason)
{
    Pop3_LogLoginRefused(s->channel, s->peerAddress, s->connectionId, s->userName.c_str(), mailbox, reason);
}

void login(Session* s, const char* line, int command)
{
    bool apop = command == POP3_APOP;
    SecretText password;
    std::string digest;
    if (!apop) {
        if (s->userName.empty())
            return refuse(s, nullptr, "Mailbox does not exist");
        password.text = afterWord(line, WORD_LENGTH);
    } else {
        size_t length = std::strlen(line);
        if (length < APOP_SHORTEST)
            return refuse(s, nullptr, "MD5 digest not presented");
        digest.assign(line + length - AUTH_DIGESTLENGTH);
        // The name runs up to the separator before the digest.
        s->userName.assign(line + ARGUMENT_START, length - AUTH_DIGESTLENGTH - 1 - ARGUMENT_START);
        ErrMsg_PostContext("User name", s->userName.c_str());
    }

    char mailbox[DELIVERY_BUFSIZE], directory[DELIVERY_BUFSIZE], redirection[DELIVERY_BUFSIZE];
    int found = Delivery_LookupUser(s->userName.c_str(), mailbox, directory, redirection);
    if (found < 0) {
        Log_PostError();
        return reply(s, serverProblem);
    }
    if (found == 0)
        return refuse(s, nullptr, "Mailbox does not exist");
    ErrMsg_PostContext("Mailbox", mailbox);

    AuthAttempt attempt{};
    attempt.kind = apop ? AUTH_DIGEST : AUTH_CLEAR;
    attempt.password = apop ? digest.c_str() : password.text.c_str();
    attempt.challenge = s->challenge;
    attempt.address = s->peerAddress;
    attempt.mailbox = mailbox;
    attempt.directory = directory;
    const char* reason = nullptr;
    int r = Auth_Login(&loginRule, &attempt, &reason);
    if (r < 0) {
        Log_PostError();
        return reply(s, serverProblem);
    }
    if (r == 0)
        return refuse(s, mailbox, reason);

    int held = Pop3_LockMailbox(mailbox, directory, &s->hold);
    if (held < 0) {
        Log_PostError();
        return reply(s, serverProblem);
    }
    if (held == 0)
        return reply(s, "-ERR Mailbox is locked - try again later");
    Str_Copy(s->mailbox, sizeof s->mailbox, mailbox);
    writeRecord("Pop3Operations", {{"Event", apop ? "POP3 Login" : "POP3 login"},
                                   {"Hostname", peerName(s, 0)},
                                   {"Host address", s->peerAddress},
                                   {"User name", s->userName.c_str()},
                                   {"Mailbox", s->mailbox},
                                   {"Connection-ID", s->connectionId}});
    reply(s, "+OK");
    s->state = TRANSACTION;
}

void authorization(Session* s, const char* line, int command)
{
    switch (command) {
    case POP3_USER:
        s->userName = std::strlen(line) <= ARGUMENT_START ? "" : line + ARGUMENT_START;
        ErrMsg_PostContext("User name", s->userName.c_str());
        return reply(s, "+OK");
    case POP3_PASS:
    case POP3_APOP:
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the session's own login step, not the C library's
        return login(s, line, command);
    case POP3_QUIT:
        reply(s, "+OK POP3 server signing off");
        s->state = ENDED;
        return;
    case POP3_UNKNOWN:
        return reply(s, "-ERR Command not recognized");
    default:
        return reply(s, "-ERR Command out of sequence");
    }
}

// Sends text as it is stored: the transparency of the file carries over.
bool sendText(Session* s, const char* text, int length, bool lineEnds)
{
    if ((length > 0 && BufIo_Write(s->channel, text, length) < 0) ||
        (lineEnds && BufIo_Write(s->channel, "\r\n", 2) < 0)) {
        ErrMsg_Clear();
        s->state = FAILED;
        return false;
    }
    return true;
}

void postAndLog(const char* text, const char* fileName)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Filename", fileName);
    Log_PostError();
}

// Sends the message text of RETR (lines < 0) or TOP: the header, then the
// body or its first lines.  The message is open at the DATA line.
void sendMessageText(Session* s, MsgFileReader* reader, int lines)
{
    bool header = true;
    bool open = false; // the last piece sent did not end its line
    int sent = 0;
    for (;;) {
        if (!header && lines >= 0 && sent >= lines)
            return;
        int r = MsgFile_ReadText(reader);
        if (r < 0) {
            if (open)
                sendText(s, nullptr, 0, true);
            if (header)
                sendText(s, nullptr, 0, true);
            postAndLog("Message read failure: partial message retrieved", reader->fileName);
            return;
        }
        if (r == 0) {
            if (open)
                sendText(s, nullptr, 0, true);
            if (!reader->complete)
                postAndLog("Message ended prematurely: partial message retrieved", reader->fileName);
            return;
        }
        bool ends = reader->lineEnd[0] != '\0';
        if (!sendText(s, reader->piece, reader->length, ends))
            return;
        open = !ends;
        if (header && reader->lineStart && reader->length == 0 && ends)
            header = false;
        else if (!header && ends)
            sent++;
    }
}

void retrieve(Session* s, const char* line, int command)
{
    bool top = command == POP3_TOP;
    int lines = -1; // RETR: the whole body
    int n = 0;
    if (std::strlen(line) >= ARGUMENT_START) {
        const char* end = nullptr;
        n = messageNumber(afterWord(line, top ? TOP_WORD_LENGTH : WORD_LENGTH), &end);
        if (n > 0 && top && (lines = lineCount(end)) < 0)
            n = 0;
    }
    if (n == 0)
        return reply(s, noSuchMessage);
    if (!useList(s, retrieveProblem))
        return;
    Pop3Message* entry = numberedEntry(s, n);
    if (entry == nullptr || (entry->flags & POP3_DELETED)) {
        releaseList(s);
        return reply(s, entry == nullptr ? noSuchMessage : markedForDelete);
    }
    std::string fileName = entry->fileName;
    std::string receivedId = entry->receivedId;
    releaseList(s);

    OpenMessage m;
    m.path = Store_JoinPath(s->hold->directory, fileName.c_str());
    int opened = Store_OpenFile(s->hold->directory, fileName.c_str(), &m.file);
    if (opened < 0) {
        Log_PostError();
        return reply(s, retrieveProblem);
    }
    if (opened == 0) {
        // Held elsewhere or gone: left out of the index written at the end.
        if (Cv_Lock(&s->hold->cv) == 0) {
            entry->flags |= POP3_UNCONFIRMED;
            releaseList(s);
        } else {
            Log_PostError();
        }
        return reply(s, "-ERR Can't open message: try re-connecting later");
    }
    m.start();
    int mail = MsgFile_ReadMail(&m.reader);
    if (mail <= 0) {
        ErrMsg_Clear();
        reply(s, mail < 0 ? retrieveProblem : "-ERR Message has invalid internal syntax; please DELEte it");
    } else {
        reply(s, "+OK Message ends with '.'");
        reply(s, std::string(returnPathField) + MsgFile_ReturnPath(m.reader.line, 0));
        int data = readEnvelope(&m.reader);
        if (data <= 0) {
            Log_PostError();
            sendText(s, nullptr, 0, true);
        } else {
            sendMessageText(s, &m.reader, top ? lines : -1);
        }
    }
    if (m.close() < 0)
        Log_PostError();
    if (mail <= 0)
        return;
    reply(s, ".");
    writeRecord("Pop3Operations", {{"Event", "POP3 message retrieved"},
                                   {"Hostname", peerName(s, 1)},
                                   {"Host address", s->peerAddress},
                                   {"User name", s->userName.c_str()},
                                   {"Mailbox", s->mailbox},
                                   {"Connection-ID", s->connectionId},
                                   {"Received-ID", receivedId.c_str(), true}});
}

// LIST and UIDL: every numbered entry not deleted, or the one named.
void listing(Session* s, const char* line, bool uidl)
{
    auto entryLine = [uidl](int number, const Pop3Message* m) {
        return std::to_string(number) + " " + (uidl ? m->fileName : std::to_string(m->size));
    };
    if (std::strlen(line) <= ARGUMENT_START) {
        if (!useList(s, listingProblem))
            return;
        std::string text = std::string(multiLine) + "\r\n";
        for (size_t i = 0; i < s->numbered.size(); i++)
            if (!(s->numbered[i]->flags & POP3_DELETED))
                text += entryLine(static_cast<int>(i + 1), s->numbered[i]) + "\r\n";
        releaseList(s);
        text += ".";
        return reply(s, text);
    }
    int n = messageNumber(line + ARGUMENT_START, nullptr);
    if (n == 0)
        return reply(s, noSuchMessage);
    if (!useList(s, listingProblem))
        return;
    Pop3Message* m = numberedEntry(s, n);
    std::string text = m == nullptr                ? noSuchMessage
                       : (m->flags & POP3_DELETED) ? markedForDelete
                                                   : "+OK " + entryLine(n, m);
    releaseList(s);
    reply(s, text);
}

void transaction(Session* s, const char* line, int command)
{
    switch (command) {
    case POP3_USER:
    case POP3_PASS:
    case POP3_APOP:
        return reply(s, "-ERR Mailbox already locked");
    case POP3_STAT: {
        if (!useList(s, listingProblem))
            return;
        long long count = 0, total = 0;
        for (const Pop3Message* m : s->numbered)
            if (!(m->flags & POP3_DELETED)) {
                count++;
                total += m->size;
            }
        releaseList(s);
        return reply(s, "+OK " + std::to_string(count) + " " + std::to_string(total));
    }
    case POP3_LIST:
        return listing(s, line, false);
    case POP3_UIDL:
        return listing(s, line, true);
    case POP3_RETR:
    case POP3_TOP:
        return retrieve(s, line, command);
    case POP3_DELE: {
        int n = messageNumber(afterWord(line, WORD_LENGTH), nullptr);
        if (n == 0)
            return reply(s, noSuchMessage);
        if (!useList(s, listingProblem))
            return;
        Pop3Message* m = numberedEntry(s, n);
        const char* text = m == nullptr                ? noSuchMessage
                           : (m->flags & POP3_DELETED) ? "-ERR Message is already marked for delete"
                                                       : "+OK Message will be deleted when you QUIT";
        if (m != nullptr)
            m->flags |= POP3_DELETED;
        releaseList(s);
        return reply(s, text);
    }
    case POP3_NOOP:
        return reply(s, "+OK");
    case POP3_RSET:
        if (!useList(s, listingProblem))
            return;
        for (Pop3Message* m : s->numbered)
            m->flags &= ~POP3_DELETED;
        releaseList(s);
        return reply(s, "+OK Any messages marked for delete are now not so marked");
    case POP3_QUIT: {
        int r = Pop3_DeleteMarked(peerName(s, 0), s->peerAddress, s->userName.c_str(), s->mailbox, s->connectionId,
                                  s->hold);
        s->numbered.clear();
        if (r < 0)
            Log_PostError();
        reply(s, r < 0 ? "-ERR Some requests to delete messages may have failed" : "+OK POP3 server signing off");
        s->state = ENDED;
        return;
    }
    default:
        return reply(s, "-ERR Command not recognized");
    }
}

// Lets a scanner that is still at work finish first (at most
// POP3_WAITSECONDS), so that the mailbox is free again when the client hears
// the end of its session.
void waitForScanner(Pop3Hold* hold)
{
    if (Cv_Lock(&hold->cv) < 0) {
        Log_PostError();
        return;
    }
    double deadline = Clock_Monotonic() + static_cast<double>(POP3_WAITSECONDS);
    while (hold->references > 1) {
        double left = deadline - Clock_Monotonic();
        if (left <= 0)
            break;
        if (Cv_Wait(&hold->cv, static_cast<int>(left) + 1) < 0) {
            Log_PostError();
            break;
        }
    }
    if (Cv_Unlock(&hold->cv) < 0)
        Log_PostError();
}

} // namespace

// ---------------------------------------------------------------------------

void Pop3_Busy(BufIo** channel)
{
    BufIo_WriteLine(channel, "-ERR Too many connections - try again later");
}

void Listener_Main()
{
    static ListenerSpec info = {
        "Pop3InboundPort",
        "pop3", // the setting, else the service (the platform root's override first)
        110,
        "Can't listen for POP3 connections: will try again later",
        "POP3 Receiver",
        "Can't create receiver",
        Pop3_Session,
        nullptr,
        Pop3_Busy,
        true, // the first record names the peer
    };
    Listener_Run(&info);
}

int Pop3_ParseCommand(const char* line)
{
    static const struct {
        const char* word;
        int command;
    } words[] = {
        {"USER", POP3_USER}, {"PASS", POP3_PASS}, {"QUIT", POP3_QUIT}, {"STAT", POP3_STAT},
        {"LIST", POP3_LIST}, {"RETR", POP3_RETR}, {"DELE", POP3_DELE}, {"NOOP", POP3_NOOP},
        {"RSET", POP3_RSET}, {"UIDL", POP3_UIDL}, {"APOP", POP3_APOP},
    };
    for (const auto& w : words)
        if (strncasecmp(line, w.word, WORD_LENGTH) == 0)
            return w.command;
    if (strncasecmp(line, "TOP", TOP_WORD_LENGTH) == 0)
        return POP3_TOP;
    return POP3_UNKNOWN;
}

void Pop3_MakeChallenge(char* output)
{
    Auth_MakeChallenge(&challengeCounter, output, POP3_CHALLENGESIZE);
}

void Pop3_LogLoginRefused(BufIo** channel, const char* peerAddress, const char* connectionId, const char* userName,
                          const char* mailbox, const char* reason)
{
    char name[SOCK_NAMESIZE] = "";
    if (Sock_PeerName(channel, 10, name) < 0) {
        ErrMsg_Clear();
        name[0] = '\0';
    }
    for (const char* log : {"Pop3Operations", "Security"})
        writeRecord(log, {{"Event", "POP3 login refused"},
                          {"Hostname", name},
                          {"Host address", peerAddress},
                          {"User name", userName},
                          {"Mailbox", mailbox},
                          {"Connection-ID", connectionId},
                          {"Reason", reason}});
    if (BufIo_WriteLine(channel, "-ERR Login refused") < 0)
        ErrMsg_Clear();
}

int Pop3_Session(BufIo** channel, const char* peerAddress)
{
    Session s;
    s.channel = channel;
    s.peerAddress = peerAddress;
    Uid_Generate(s.connectionId);
    writeRecord("Pop3Operations", {{"Event", "POP3 connection"},
                                   {"Hostname", peerName(&s, 10)},
                                   {"Host address", peerAddress},
                                   {"Connection-ID", s.connectionId}});
    Sock_SetTimeout(channel, SESSION_TIMEOUT, SESSION_TIMEOUT);
    Pop3_MakeChallenge(s.challenge);
    reply(&s, std::string("+OK ") + Version_Name() + " POP3 ready " + s.challenge);

    char line[BUFIO_LINESIZE];
    while (s.state == AUTHORIZATION || s.state == TRANSACTION) {
        if (BufIo_Flush(channel) < 0 || !readCommand(&s, line)) {
            ErrMsg_Clear();
            s.state = FAILED;
            break;
        }
        int command = Pop3_ParseCommand(line);
        if (s.state == AUTHORIZATION)
            authorization(&s, line, command);
        else
            transaction(&s, line, command);
        Secret_Wipe(line, sizeof line);
    }

    if (s.hold != nullptr) {
        waitForScanner(s.hold);
        if (Pop3_UnlockMailbox(&s.hold) < 0)
            Log_PostError();
    }
    if (BufIo_Flush(channel) < 0)
        ErrMsg_Clear();
    peerName(&s, 10);
    if (Sock_Disconnect(channel) < 0)
        ErrMsg_Clear();
    writeRecord("Pop3Operations", {{"Event", "POP3 connection ended"},
                                   {"Hostname", s.peerName},
                                   {"Host address", peerAddress},
                                   {"Connection-ID", s.connectionId}});
    ErrMsg_Clear();
    return 0;
}
