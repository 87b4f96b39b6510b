// The transmission of one target's queued message files: the
// "SMTP Transmitter" thread, its connection and its greeting, the files
// sent one after another, the ending.
#include "Sender.h"

#include "Checkin.h"
#include "Clock.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Retry.h"
#include "Router.h"
#include "SmtpClient.h"
#include "Spool.h"
#include "Store.h"
#include "Str.h"
#include "Target.h"
#include "TestHook.h"
#include "Uid.h"
#include "Wake.h"

#include <atomic>
#include <cstring>
#include <set>
#include <string>

namespace {

std::atomic<int> lingerSeconds{SENDER_LINGER};
std::atomic<int> runs{0}; // transmitter runs going in this process
void walkEnded(const char* /*directory*/) {}
TestHook<SenderWalkEndFn> walkEnd{walkEnded};

// Counts a run for as long as it lives.
struct RunCount {
    RunCount() { runs++; }
    ~RunCount() { runs--; }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
};

void logEvent(const char* event, const SenderTransmission* t)
{
    Smtp_LogEvent("SmtpOperations", {{"Event", event}, {"Hostname", t->server}});
}

// The server's outcome in the retry state (0 success, below 0 failure).
// 0, or -1 posted.
int recordOutcome(const SenderTransmission* t, int status)
{
    return Retry_RecordOutcome(t->server, status) < 0 ? -1 : 0;
}

// "QUIT", its reply, and the connection closed; failures are cleared.
void quit(BufIo** connection)
{
    SmtpReply reply;
    if (BufIo_WriteLine(connection, "QUIT") < 0 ||
        Smtp_ReadReply(connection, Smtp_Timeout(SMTP_TIMEOUT_ACK), &reply) < 0)
        ErrMsg_Clear();
    if (Sock_Disconnect(connection) < 0)
        ErrMsg_Clear();
}

// Sends verb and name and reads the reply ("SmtpTimeoutAck").  0 read,
// -1 posted.
int greet(BufIo** connection, const char* verb, const char* name, const SenderTransmission* t, SmtpReply* reply)
{
    std::string line = std::string(verb) + name;
    if (BufIo_WriteLine(connection, line.c_str()) < 0 ||
        Smtp_ReadReply(connection, Smtp_Timeout(SMTP_TIMEOUT_ACK), reply, t->lease) < 0)
        return -1;
    return 0;
}

// A file that is finished with (result above 0) is deleted, any other is
// kept for a later run.
void finishFile(BufIo** message, int result)
{
    if ((result > 0 ? Store_DeleteFile(message) : Store_CloseFile(message)) < 0)
        Log_PostError();
}

void postConnectionFailed(const SenderTransmission* t)
{
    ErrMsg_PostMessage("Outbound SMTP connection failed");
    ErrMsg_PostParameter("Hostname", t->server);
}

} // namespace

void Sender_SetLinger(int seconds)
{
    lingerSeconds = seconds < 0 ? SENDER_LINGER : seconds;
}

void Sender_SetWalkEnd(SenderWalkEndFn hook)
{
    walkEnd.set(hook);
}

void Sender_TransmitterThread(void* argument)
{
    char* target = static_cast<char*>(argument);
    ErrMsg_PostContext("Module", "SMTP Transmitter");
    ErrMsg_PostContext("Partner", target);
    BufIo* connection = nullptr;
    if (Sender_TransmitTarget(&connection, target) < 0 && ErrMsg_Count() > 0)
        Log_PostError();
    Str_Free(&target);
}

// ---------------------------------------------------------------------------
// Transmission.

int Sender_TransmitTarget(BufIo** connection, const char* target)
{
    char directory[STORE_PATHSIZE];
    int found = Target_NameDirectory(target, 0, directory);
    if (found <= 0) {
        if (*connection != nullptr && Sock_Disconnect(connection) < 0)
            ErrMsg_Clear();
        return found;
    }
    CheckinLease* lease = nullptr;
    if (Checkin_Begin(directory, SENDER_LEASEPERIOD, 0, &lease) < 0)
        return -1;
    if (Smtp_ReadTimeouts() < 0)
        Log_PostError(); // the values held are used

    RunCount counted;
    SenderTransmission t{};
    t.target = target;
    t.lease = lease;
    t.connection = *connection;
    *connection = nullptr;
    int result = 0;
    int missing = 0;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    BufIo* message = nullptr;
    // Files published in the target's directory: the walks and the linger
    // follow its own signal (raised before those of the directories above
    // it, which a woken run would otherwise find not raised yet).
    WakeSignal* queued = Wake_Signal(directory, 0);
    unsigned long long listed = Wake_Count(queued);
    bool walked = false;         // the last walk came to its end
    std::set<std::string> taken; // each file once in a run
    // Files queued while the directory is walked go on the same
    // connection: the directory is walked again when anything came.
    auto next = [&](char* into, BufIo** file) {
        for (;;) {
            if (cursor == nullptr && walked) {
                if (Wake_Count(queued) == listed) {
                    walkEnd(directory);
                    return 0;
                }
                listed = Wake_Count(queued);
            }
            int n = Spool_Next(directory, into, file, &cursor);
            if (n != 0)
                return n;
            walked = true;
        }
    };
    // The next file that can be sent, checked up to its DATA line (a
    // connection is made only for such a file, so that every connection
    // carries a message): 1, 0 none, -1 posted.
    auto nextSendable = [&](char* into, BufIo** file, SmtpEnvelope* envelope) {
        int n;
        while ((n = next(into, file)) == 1) {
            if (!taken.insert(into).second) {
                finishFile(file, 0); // kept earlier in this run
                continue;
            }
            int checked = Smtp_CheckMessage(into, file, envelope);
            if (checked == SMTP_SENDABLE)
                return 1;
            finishFile(file, checked);
        }
        return n;
    };
    // The file whose group goes behind the "." of the one sent before it.
    char aheadName[STORE_NAMESIZE];
    BufIo* ahead = nullptr;
    t.takeNext = [&](SmtpEnvelope* envelope) {
        int n = nextSendable(aheadName, &ahead, envelope);
        if (n < 0)
            Log_PostError(); // the walk is begun again for the next file
        return n == 1;
    };
    // After the last file: true when a file was queued here within the
    // linger, with the connection still open.
    double lastSent = Clock_Monotonic();
    auto lingered = [&] {
        int seconds = lingerSeconds;
        if (t.connection == nullptr || seconds <= 0 || runs > SENDER_TRANSMITTERS / 2)
            return false;
        if (Checkin_Refresh(lease) < 0)
            Log_PostError();
        // The walk that came to its end saw the signal at listed: a file
        // published since then ends the wait at once.
        unsigned long long seen = listed;
        for (;;) {
            double left = lastSent + seconds - Clock_Monotonic();
            if (left <= 0)
                return false;
            if (Wake_Wait(queued, &seen, static_cast<int>(left + 0.999)) == 1) {
                // A server that spoke or hung up meanwhile (a limit of its
                // own on idle sessions) is left: the next file gets a
                // connection of its own.
                int input = Sock_HasInput(&t.connection);
                if (input < 0)
                    Log_PostError();
                if (input != 0) {
                    Smtp_DropConnection(&t);
                    // Its servers are gone through again from the first.
                    if (Retry_NextServer(t.target, nullptr, &t.cursor) < 0)
                        Log_PostError();
                }
                return true;
            }
        }
    };
    int s = 0;
    for (;;) {
        if (ahead != nullptr) {
            std::memcpy(name, aheadName, sizeof name);
            message = ahead;
            ahead = nullptr;
        } else if ((s = nextSendable(name, &message, nullptr)) != 1) {
            if (s == 0 && lingered())
                continue;
            break;
        }
        int e = Sender_EnsureConnection(&t, lease);
        if (e < 1) {
            Store_CloseFile(&message);
            if (e == -1)
                result = -1;
            missing = e == -2;
            break;
        }
        int r = Smtp_SendMessage(name, &message, &t, lease);
        finishFile(&message, r);
        lastSent = Clock_Monotonic();
        if (r > 0) {
            if (t.sent++ == 0 && recordOutcome(&t, 0) < 0)
                Log_PostError();
        } else if (t.refused++ == 0 && recordOutcome(&t, -1) < 0) {
            Log_PostError();
        }
        // A failed connection, or one dropped in the middle of a message,
        // ends the run; the rest waits for the next one.
        if (r < 0 || t.connection == nullptr) {
            if (r < 0)
                result = -1;
            break;
        }
    }
    finishFile(&ahead, 0); // its group went on a connection that ended
    Spool_End(&cursor);
    if (s < 0)
        result = -1;
    if (result < 0)
        Log_PostError(); // written now: the ending clears what it meets
    if (Sender_Disconnect(&t) < 0)
        result = -1;
    if (missing && Sender_NonDeliverTarget(target, "Target domain does not exist") < 0)
        result = -1;
    if (Checkin_End(&lease) < 0)
        result = -1;
    // A file queued after the last walk, while the module still saw this
    // lease, is the module's to start a transmitter for.
    if (Wake_Count(queued) != listed)
        Wake_Published(directory, nullptr);
    return result;
}

int Sender_EnsureConnection(SenderTransmission* t, CheckinLease* lease)
{
    if (t->connection != nullptr)
        return 1;
    for (;;) {
        int r = Retry_NextServer(t->target, t->server, &t->cursor);
        if (r < 1)
            return r;
        int c = Sender_Connect(t);
        if (c == 1)
            return 1;
        if (c < 0)
            Log_PostError();
        if (lease != nullptr && Checkin_Refresh(lease) < 0)
            Log_PostError();
    }
}

int Sender_Connect(SenderTransmission* t)
{
    BufIo* c = nullptr;
    int r = Sock_Connect(t->server, "smtp", 25, &c);
    if (r < 0) {
        ErrMsg_Clear();
        Smtp_LogEvent("SmtpOperations", {{"Event", "Outbound SMTP establishment failure"},
                                         {"Hostname", t->server},
                                         {"Severity", r == -1 ? "Retryable" : "Non-retryable"}});
        return recordOutcome(t, r);
    }
    // Anything after the greeting would be taken for the reply to the
    // command after it: such a server is failed as one that can't be read.
    SmtpReply reply;
    int unasked = 0;
    if (Smtp_ReadReply(&c, Smtp_Timeout(SMTP_TIMEOUT_INITIAL220), &reply, t->lease) < 0 ||
        (unasked = Smtp_Unasked(&c)) != 0) {
        if (unasked > 0) {
            ErrMsg_PostMessage("Invalid SMTP response");
            ErrMsg_PostParameter("Problem", "Reply before its command was sent");
        }
        Sock_Disconnect(&c);
        logEvent("Outbound SMTP connection failed", t);
        postConnectionFailed(t);
        recordOutcome(t, -1);
        return -1;
    }
    if (reply.digit[0] != '2' || reply.digit[1] != '2') {
        if (Sock_Disconnect(&c) < 0)
            ErrMsg_Clear();
        Smtp_LogEvent(
            "SmtpOperations",
            {{"Event", "Outbound SMTP connection rejected"}, {"Hostname", t->server}, {"Response", reply.text}});
        return recordOutcome(t, -1);
    }
    char name[SOCK_NAMESIZE];
    Sock_HeloName(&c, name);
    if (std::strpbrk(name, "\r\n") != nullptr) {
        ErrMsg_PostMessage("Invalid local host name");
        ErrMsg_PostParameter("Hostname", name);
        quit(&c);
        recordOutcome(t, -1);
        return -1;
    }
    // EHLO first, for the server's extensions; a server that refuses it
    // for good is greeted the older way.
    int greeted = greet(&c, "EHLO ", name, t, &reply);
    bool extended = greeted == 0 && reply.digit[0] == '2';
    if (greeted == 0 && reply.digit[0] == '5')
        greeted = greet(&c, "HELO ", name, t, &reply);
    if (greeted < 0) {
        logEvent("Outbound SMTP connection failed", t);
        quit(&c);
        postConnectionFailed(t);
        recordOutcome(t, -1);
        return -1;
    }
    if (reply.digit[0] == '2' && reply.digit[1] == '5') {
        Uid_Generate(t->connectionId);
        t->connection = c;
        t->pipelining = extended && reply.pipelining;
        Smtp_LogEvent(
            "SmtpOperations",
            {{"Event", "Outbound SMTP connection"}, {"Hostname", t->server}, {"Connection-ID", t->connectionId}});
        return 1;
    }
    Smtp_LogEvent("SmtpOperations",
                  {{"Event", "Outbound SMTP connection rejected"}, {"Hostname", t->server}, {"Response", reply.text}});
    quit(&c);
    return recordOutcome(t, -1);
}

int Sender_Disconnect(SenderTransmission* t)
{
    int result = 0;
    if (t->connection != nullptr) {
        SmtpReply reply;
        if (BufIo_WriteLine(&t->connection, "QUIT") < 0 ||
            Smtp_ReadReply(&t->connection, Smtp_Timeout(SMTP_TIMEOUT_ACK), &reply) < 0)
            ErrMsg_Clear(); // the server may have gone already
        if (Sock_Disconnect(&t->connection) < 0)
            result = -1;
        t->connection = nullptr;
        Smtp_LogEvent(
            "SmtpOperations",
            {{"Event", "Outbound SMTP connection ended"}, {"Hostname", t->server}, {"Connection-ID", t->connectionId}});
        t->connectionId[0] = '\0';
    }
    if (Retry_NextServer(t->target, nullptr, &t->cursor) < 0)
        result = -1;
    return result;
}

int Sender_NonDeliverTarget(const char* target, const char* reason)
{
    char directory[STORE_PATHSIZE];
    int found = Target_NameDirectory(target, 0, directory);
    if (found <= 0)
        return found;
    CheckinLease* lease = nullptr;
    if (Checkin_Begin(directory, SENDER_LEASEPERIOD, 0, &lease) < 0)
        return -1;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    BufIo* message = nullptr;
    int s;
    while ((s = Spool_Next(directory, name, &message, &cursor)) == 1) {
        if (Router_NonDeliverMessage(name, reason, &message, nullptr) < 0) {
            Log_PostError();
            if (Store_CloseFile(&message) < 0)
                Log_PostError();
        } else if (Store_DeleteFile(&message) < 0) {
            Log_PostError();
        }
        Checkin_Refresh(lease);
    }
    int result = s < 0 ? -1 : 0;
    if (Checkin_End(&lease) < 0)
        result = -1;
    return result;
}
