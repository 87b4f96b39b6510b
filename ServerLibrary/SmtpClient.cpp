// Sending one message file over a transmission's connection, in
// lock-step or in command groups, and the logging of the transmissions.
#include "SmtpClient.h"

#include "Checkin.h"
#include "ErrMsg.h"
#include "Log.h"
#include "MsgFile.h"
#include "Router.h"
#include "Sender.h"
#include "Sock.h"
#include "Split.h"

#include <cstring>
#include <string>
#include <vector>

void Smtp_LogEvent(const char* log, std::initializer_list<SmtpLogField> fields)
{
    LogWrite* w = nullptr;
    if (Log_StartWrite(log, &w) < 0) {
        Log_PostError();
        return;
    }
    for (const SmtpLogField& f : fields)
        Log_WriteField(w, f.name, f.value);
    if (Log_EndWrite(&w) < 0)
        Log_PostError();
}

void Smtp_DropConnection(SenderTransmission* t)
{
    if (t->connection == nullptr)
        return;
    if (Sock_Disconnect(&t->connection) < 0)
        ErrMsg_Clear();
    t->connection = nullptr;
    Smtp_LogEvent(
        "SmtpOperations",
        {{"Event", "Outbound SMTP connection ended"}, {"Hostname", t->server}, {"Connection-ID", t->connectionId}});
    t->connectionId[0] = '\0';
}

namespace {

// Writes one command line; the text must not hold a NUL before length.
int sendLine(BufIo** connection, const char* text)
{
    return BufIo_WriteLine(connection, text) < 0 ? -1 : 0;
}

// One message's transmission.
struct Sending {
    const char* fileName = nullptr;
    BufIo** message = nullptr;
    SenderTransmission* t = nullptr;
    CheckinLease* lease = nullptr;
    MsgFileReader reader;
    SplitHandle report; // the recipients the server refused
    std::string returnPath;
    SmtpEnvelope* envelope = nullptr; // where Smtp_CheckMessage keeps the envelope
    int accepted = 0;
    int refused = 0;
};

void renew(Sending* s)
{
    if (s->lease != nullptr && Checkin_Refresh(s->lease) < 0)
        Log_PostError();
}

int sendEnvelopeLine(Sending* s)
{
    return sendLine(&s->t->connection, s->reader.line);
}

bool isClass(const SmtpReply& reply, char first)
{
    return reply.digit[0] == first && reply.digit[1] == '5';
}

// The connection can no longer pair replies with their commands: it is
// ended without a word (the reply to a QUIT could be any of those still to
// come), so that the server drops what it holds, and the message waits for
// a later session.  -1, with the problem posted.
int outOfStep(Sending* s, const char* problem, const SmtpReply* reply)
{
    Smtp_DropConnection(s->t);
    ErrMsg_PostMessage("Invalid SMTP response");
    ErrMsg_PostParameter("Problem", problem);
    if (reply != nullptr)
        ErrMsg_PostParameter("Response received", (std::string(reply->digit, 3) + " " + reply->text).c_str());
    ErrMsg_PostParameter("Hostname", s->t->server);
    return -1;
}

// With every reply asked for read, the server must have said nothing more.
// 0, or -1 posted with the connection dropped.
int expectNothing(Sending* s)
{
    int unasked = Smtp_Unasked(&s->t->connection);
    if (unasked == 0)
        return 0;
    if (unasked < 0) {
        Smtp_DropConnection(s->t);
        return -1;
    }
    return outOfStep(s, "Reply before its command was sent", nullptr);
}

// Reads the reply to a command.  It must fit the command: positive (25x,
// or 35x to DATA), 4xx or 5xx; any other (a 2xx to DATA, a 3xx to anything
// else, a 1xx) is a reply to some other command, or to none.  Unless more
// replies are still to come (commands written behind this one), nothing
// may follow it.  0 read, or -1 posted with the connection dropped: every
// reply still to come is out of step once one could not be read, did not
// fit, or came unasked.
int readReply(Sending* s, int timeout, char positive, SmtpReply* reply, bool more = false)
{
    if (Smtp_ReadReply(&s->t->connection, Smtp_Timeout(timeout), reply, s->lease) < 0) {
        Smtp_DropConnection(s->t);
        return -1;
    }
    if (!isClass(*reply, positive) && reply->digit[0] != '4' && reply->digit[0] != '5')
        return outOfStep(s, "Reply does not fit its command", reply);
    return more ? 0 : expectNothing(s);
}

void postRejection(const SmtpReply& reply)
{
    ErrMsg_PostMessage("Remote host rejected mail");
    ErrMsg_PostParameter("Reason", reply.text);
    Log_PostError();
}

// The whole message to its return path.  1 done (the file is finished),
// 0 it could not be done (the file is kept; the failure is logged).
int nonDeliver(Sending* s, const char* reason, const char* reporter)
{
    if (Router_NonDeliverMessage(s->fileName, reason, s->message, reporter) < 0) {
        Log_PostError();
        return 0;
    }
    return 1;
}

// A file that can't be used goes to the dead letters.  1 moved, 0 kept.
int discard(Sending* s, const char* reason)
{
    return MsgFile_MoveBadFile(&s->reader, reason) < 0 ? 0 : 1;
}

// A 4xx or 5xx reply to MAIL, DATA or ".": 4xx keeps the file, 5xx
// non-delivers the whole message with the server's text.
int rejectWhole(Sending* s, const SmtpReply& reply)
{
    postRejection(reply);
    if (reply.digit[0] == '4')
        return 0;
    return nonDeliver(s, reply.text, s->t->server);
}

// The result of a write to the report of refused recipients.  A failed
// write has discarded the report, which is logged as lost; true when nothing
// was sent to the server either, so that the file is kept rather than lose
// the report.
bool reportLost(Sending* s, int written)
{
    if (written >= 0)
        return false;
    ErrMsg_PostMessage("Non-delivery information lost during transfer");
    Log_PostError();
    return s->accepted == 0;
}

// Whether an envelope line may go on the wire: no NUL inside it.
bool isSendable(const MsgFileReader* r)
{
    return r->line != nullptr && std::strlen(r->line) == static_cast<size_t>(r->lineLength);
}

// A bad envelope line: the file goes to the dead letters.
int discardBadLine(Sending* s, const char* problem)
{
    ErrMsg_PostMessage("Bad message found in store");
    ErrMsg_PostParameter("Problem", problem);
    ErrMsg_PostParameter("Filename", s->fileName);
    return discard(s, "Bad message found in store");
}

// The MAIL line, with the return path kept.  1 read; 0 when the file can't
// be sent (it went to the dead letters, with the result of
// Smtp_SendMessage in *result).
int takeMail(Sending* s, int* result)
{
    int m = MsgFile_ReadMail(&s->reader);
    if (m < 0)
        return *result = discard(s, "Failed to read message file"), 0;
    if (m == 0)
        return *result = discard(s, "MAIL command not found"), 0;
    if (!isSendable(&s->reader))
        return *result = discardBadLine(s, "NUL character in MAIL command"), 0;
    s->returnPath = MsgFile_ReturnPath(s->reader.line, 0);
    return 1;
}

enum { RECIPIENT_UNREADABLE = -1, RECIPIENT_NUL = -2 };

// The next RCPT line: 1 one that can be sent, 0 when the line read is not
// RCPT, else RECIPIENT_UNREADABLE or RECIPIENT_NUL.
int nextRecipient(Sending* s)
{
    int n = MsgFile_ReadRecipient(&s->reader);
    if (n < 0)
        return RECIPIENT_UNREADABLE;
    if (n > 0 && !isSendable(&s->reader))
        return RECIPIENT_NUL;
    return n;
}

// A file whose RCPT line can't be used goes to the dead letters.
int discardRecipient(Sending* s, int problem)
{
    if (problem == RECIPIENT_UNREADABLE)
        return discard(s, "Failed to read message file");
    return discardBadLine(s, "NUL character in RCPT command");
}

// A message whose recipients are not followed by DATA goes back to its
// return path.
int nonDeliverWithoutData(Sending* s)
{
    ErrMsg_PostParameter("Line read", s->reader.line != nullptr ? s->reader.line : "");
    Log_PostError();
    return nonDeliver(s, "Bad message: no DATA command", nullptr);
}

// Reads the envelope whole into *e: the MAIL line, at least one RCPT line
// and DATA, each fit to be sent.  True when it is; otherwise false, with the
// file's fate as Smtp_SendMessage gives it in *result.
bool readEnvelope(Sending* s, SmtpEnvelope* e, int* result)
{
    *e = SmtpEnvelope{};
    if (takeMail(s, result) == 0)
        return false;
    e->mail = s->reader.line;
    int n;
    while ((n = nextRecipient(s)) == 1)
        e->recipients.emplace_back(s->reader.line);
    if (n < 0)
        return *result = discardRecipient(s, n), false;
    if (e->recipients.empty())
        return *result = nonDeliver(s, "Message has no recipients to process", nullptr), false;
    if (!MsgFile_CheckData(&s->reader))
        return *result = nonDeliverWithoutData(s), false;
    e->data = s->reader.line;
    return true;
}

// Reads the envelope of a file before any connection is made for it.
// SMTP_SENDABLE when it can be sent; otherwise the file's fate, as
// Smtp_SendMessage gives it.
int checkEnvelope(Sending* s)
{
    SmtpEnvelope kept;
    int result = 0;
    return readEnvelope(s, s->envelope != nullptr ? s->envelope : &kept, &result) ? SMTP_SENDABLE : result;
}

// Whether DATA joins a message's group: only for one recipient.  With more,
// one refused for now beside one accepted would leave a "354" that only a
// dropped connection undoes, ending the run for the files behind it.
bool dataInGroup(const SmtpEnvelope& e)
{
    return e.recipients.size() == 1;
}

// Writes a message's group: MAIL, the RCPT lines and, as dataInGroup says,
// DATA.  0, or -1 posted.
int writeGroup(BufIo** c, const SmtpEnvelope& e)
{
    if (sendLine(c, e.mail.c_str()) < 0)
        return -1;
    for (const std::string& line : e.recipients)
        if (sendLine(c, line.c_str()) < 0)
            return -1;
    return dataInGroup(e) ? sendLine(c, e.data.c_str()) : 0;
}

// Behind a message's ".", the group of the next file the transmission
// holds, when the server takes groups.  0 (also when there is none), or -1
// posted.
int writeNextGroup(SenderTransmission* t)
{
    if (!t->pipelining || !t->takeNext || t->groupAhead)
        return 0;
    SmtpEnvelope next;
    if (!t->takeNext(&next))
        return 0;
    t->groupAhead = true;
    return writeGroup(&t->connection, next);
}

// A recipient refused for good goes into the report of refused
// recipients, begun at the first.  0, or -1 posted.
int refuseRecipient(Sending* s, const char* line, const SmtpReply& reply)
{
    int r = 0;
    if (!s->report)
        r = Split_BeginReport(s->returnPath.c_str(), s->t->server, nullptr, s->report.handle());
    if (r == 0)
        r = Split_ReportRecipient(s->report.handle(), MsgFile_Recipient(line, 0), nullptr, reply.text);
    if (r < 0)
        return -1;
    s->refused++;
    return 0;
}

// The RCPT lines.  1 on to DATA; 0 when the message ends here, with the
// result of Smtp_SendMessage in *result.
int sendRecipients(Sending* s, int* result)
{
    BufIo** c = &s->t->connection;
    for (;;) {
        int n = nextRecipient(s);
        if (n < 0) {
            if (Smtp_Reset(c) < 0)
                return *result = -1, 0;
            return *result = discardRecipient(s, n), 0;
        }
        if (n == 0)
            return 1;
        SmtpReply reply;
        if (sendEnvelopeLine(s) < 0)
            return *result = -1, 0;
        renew(s);
        if (readReply(s, SMTP_TIMEOUT_RCPT250, '2', &reply) < 0)
            return *result = -1, 0;
        if (isClass(reply, '2')) {
            s->accepted++;
        } else if (reply.digit[0] == '4') {
            return *result = Smtp_Reset(c) < 0 ? -1 : 0, 0;
        } else if (refuseRecipient(s, s->reader.line, reply) < 0) {
            Smtp_Reset(c);
            return *result = -1, 0;
        }
    }
}

// From DATA to the reply to ".".  dataReply is the reply to a DATA already
// sent in a group, or null.
int sendData(Sending* s, const SmtpReply* dataReply)
{
    BufIo** c = &s->t->connection;
    SmtpReply reply;
    if (s->accepted == 0) {
        // (A connection dropped after an unwanted "354" needs no RSET.)
        if (*c != nullptr && Smtp_Reset(c) < 0)
            return -1;
        if (s->refused == 0)
            return nonDeliver(s, "Message has no recipients to process", nullptr);
    }
    if (!MsgFile_CheckData(&s->reader)) {
        if (s->accepted > 0 && Smtp_Reset(c) < 0)
            return -1;
        return nonDeliverWithoutData(s);
    }
    if (reportLost(s, Split_WriteData(s->report.handle())))
        return 0;
    if (s->accepted > 0) {
        if (dataReply != nullptr)
            reply = *dataReply;
        else if (sendEnvelopeLine(s) < 0 || readReply(s, SMTP_TIMEOUT_DATA354, '3', &reply) < 0)
            return -1;
        if (!isClass(reply, '3')) {
            // The server still holds the envelope: clear it for the next message.
            int kept = rejectWhole(s, reply);
            return Smtp_Reset(c) < 0 ? -1 : kept;
        }
        Sock_SetTimeout(c, Smtp_Timeout(SMTP_TIMEOUT_ACK), Smtp_Timeout(SMTP_TIMEOUT_DATAWRITE));
    }

    MsgFileReader* r = &s->reader;
    MsgFileIdSearch search;
    MsgFile_StartIdSearch(&search);
    bool found = false;
    int t;
    while ((t = MsgFile_ReadText(r)) == 1) {
        if (!found)
            found = MsgFile_SearchId(&search, r->piece, r->length, r->lineStart) == 1;
        if (s->accepted > 0) {
            if (BufIo_Write(c, r->piece, r->length) < 0 || (r->lineEnd[0] != '\0' && BufIo_Write(c, "\r\n", 2) < 0))
                return -1;
        }
        if (reportLost(s, Split_WriteLine(s->report.handle(), r->piece, r->length, r->lineEnd)))
            return 0;
        renew(s);
    }
    if (t < 0 || !r->complete) {
        // Never end a message that was not read whole with ".".
        if (t == 0) {
            ErrMsg_PostMessage("Incomplete message file");
            ErrMsg_PostParameter("Filename", s->fileName);
        }
        if (s->accepted > 0)
            Smtp_DropConnection(s->t);
        return discard(s, "Failed to read message file");
    }

    if (s->accepted > 0 && sendLine(c, ".") < 0)
        return -1;
    if (reportLost(s, Split_WriteLine(s->report.handle(), ".", 1, "\r\n")))
        return 0;
    renew(s);
    if (s->accepted > 0) {
        if (writeNextGroup(s->t) < 0 || readReply(s, SMTP_TIMEOUT_DOT250, '2', &reply, s->t->groupAhead) < 0)
            return -1;
        if (!isClass(reply, '2'))
            return rejectWhole(s, reply);
    }
    if (reportLost(s, Split_Commit(s->report.handle(), search.id)))
        return 0;

    const char* server = s->t->server;
    if (s->accepted == 0) {
        Smtp_LogEvent("MessageOperations", {{"Event", "Entire message rejected by remote host"},
                                            {"Target domain", s->t->target},
                                            {"Hostname", server},
                                            {"Received-ID", search.id}});
    } else {
        Smtp_LogEvent("SmtpOperations", {{"Event", "Message transmitted"},
                                         {"Target domain", s->t->target},
                                         {"Hostname", server},
                                         {"Connection-ID", s->t->connectionId},
                                         {"Received-ID", search.id}});
        Smtp_LogEvent("MessageOperations", {{"Event", "Message transmitted"},
                                            {"Target domain", s->t->target},
                                            {"Hostname", server},
                                            {"Received-ID", search.id}});
    }
    return 1;
}

// A group whose reply to DATA was "354" although the message must not
// follow: only a connection ended without "." makes the server drop it.
void refuseOpenData(Sending* s, const SmtpReply* dataReply)
{
    if (dataReply != nullptr && isClass(*dataReply, '3'))
        Smtp_DropConnection(s->t);
}

// With the server's PIPELINING: the envelope is read whole from the file
// first, then its group goes in one write (unless it went behind the "."
// before), and the replies are read in order; each is then taken as the
// lock-step dialogue takes it.
int sendGroup(Sending* s)
{
    bool ahead = s->t->groupAhead;
    s->t->groupAhead = false;
    SmtpEnvelope envelope;
    int result = 0;
    if (!readEnvelope(s, &envelope, &result)) {
        // Its replies can no longer be matched to commands.
        if (ahead)
            Smtp_DropConnection(s->t);
        return result;
    }
    const std::vector<std::string>& recipients = envelope.recipients;
    BufIo** c = &s->t->connection;
    bool grouped = dataInGroup(envelope);
    if (!ahead && writeGroup(c, envelope) < 0)
        return -1;
    renew(s);
    // Nothing may follow the group's last reply.
    SmtpReply mailReply;
    if (readReply(s, SMTP_TIMEOUT_MAIL250, '2', &mailReply, true) < 0)
        return -1;
    std::vector<SmtpReply> replies(recipients.size());
    for (size_t i = 0; i < replies.size(); i++) {
        renew(s);
        if (readReply(s, SMTP_TIMEOUT_RCPT250, '2', &replies[i], grouped || i + 1 < replies.size()) < 0)
            return -1;
    }
    SmtpReply dataReply;
    const SmtpReply* data = grouped ? &dataReply : nullptr;
    if (grouped) {
        renew(s);
        if (readReply(s, SMTP_TIMEOUT_DATA354, '3', &dataReply) < 0)
            return -1;
    }

    if (!isClass(mailReply, '2')) {
        int kept = rejectWhole(s, mailReply);
        refuseOpenData(s, data);
        return kept;
    }
    for (size_t i = 0; i < replies.size(); i++) {
        const SmtpReply& reply = replies[i];
        if (isClass(reply, '2')) {
            s->accepted++;
            continue;
        }
        bool later = reply.digit[0] == '4';
        if (later || refuseRecipient(s, recipients[i].c_str(), reply) < 0) {
            // The whole message waits (for a later run, or after a failure).
            refuseOpenData(s, data);
            if (*c != nullptr && Smtp_Reset(c) < 0)
                return -1;
            return later ? 0 : -1;
        }
    }
    if (s->accepted == 0)
        refuseOpenData(s, data);
    return sendData(s, data);
}

int sendMessage(Sending* s)
{
    // What the server said since the last reply asked for (after a RSET, or
    // after the message before) is out of step; a group written ahead is
    // awaiting its replies.
    if (!s->t->groupAhead && expectNothing(s) < 0)
        return -1;
    if (s->t->pipelining)
        return sendGroup(s);
    int result = 0;
    if (takeMail(s, &result) == 0)
        return result;
    SmtpReply reply;
    if (sendEnvelopeLine(s) < 0)
        return -1;
    renew(s);
    if (readReply(s, SMTP_TIMEOUT_MAIL250, '2', &reply) < 0)
        return -1;
    if (!isClass(reply, '2'))
        return rejectWhole(s, reply);
    if (sendRecipients(s, &result) < 1)
        return result;
    return sendData(s, nullptr);
}

// One pass of step over a message file from its start.
int readFile(Sending* s, const char* fileName, BufIo** message, int (*step)(Sending*))
{
    s->fileName = fileName;
    s->message = message;
    MsgFile_StartReader(&s->reader, message, fileName);
    int result = step(s);
    MsgFile_EndReader(&s->reader);
    return result;
}

} // namespace

int Smtp_CheckMessage(const char* fileName, BufIo** message, SmtpEnvelope* envelope)
{
    Sending s;
    s.envelope = envelope;
    int result = readFile(&s, fileName, message, checkEnvelope);
    if (result == SMTP_SENDABLE && BufIo_Rewind(message) < 0) {
        Log_PostError(); // kept for a later run
        return 0;
    }
    return result;
}

int Smtp_SendMessage(const char* fileName, BufIo** message, SenderTransmission* t, CheckinLease* lease)
{
    Sending s;
    s.t = t;
    s.lease = lease;
    return readFile(&s, fileName, message, sendMessage);
}
