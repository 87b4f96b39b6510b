#include "Sender.h"

#include "Clock.h"
#include "Config.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Modules.h"
#include "Router.h"
#include "Settings.h"
#include "SmtpClient.h"
#include "Spool.h"
#include "Store.h"
#include "Str.h"
#include "Target.h"
#include "TestHook.h"
#include "Thread.h"
#include "Vm.h"
#include "Wake.h"

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void defaultSleep(int seconds)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
    sleep(static_cast<unsigned>(seconds));
}

int defaultStart(const char* target)
{
    char* copy = Str_Alloc(target);
    if (Thread_Detach(Sender_TransmitterThread, copy) < 0) {
        Str_Free(&copy);
        return -1;
    }
    return 1;
}

TestHook<SenderSleepFn> sleeper{defaultSleep};
TestHook<SenderStartFn> starter{defaultStart};

void pause(int seconds)
{
    sleeper(seconds);
}

int workPollInterval()
{
    int seconds = SETTINGS_WORKPOLLINTERVAL;
    if (Config_ReadInterval("WorkPollInterval", SETTINGS_WORKPOLLINTERVAL, &seconds) < 0) {
        Log_PostError();
        seconds = SETTINGS_WORKPOLLINTERVAL;
    }
    return seconds;
}

// 1 when the directory holds a file with the extension ".821" (a scan
// failure is logged and counts as holding one), else 0.
int holdsMessages(const char* directory)
{
    int r = Spool_Holds(directory);
    if (r < 0) {
        Log_PostError();
        return 1;
    }
    return r;
}

// Ends the stamp of a transmitter that never ran, so that its target is not
// skipped for the lifetime of a dead lease.
void endStamp(const char* directory)
{
    CheckinLease* lease = nullptr;
    if (Checkin_Begin(directory, SENDER_LEASEPERIOD, 0, &lease) < 0 || Checkin_End(&lease) < 0)
        Log_PostError();
}

// A target directory that is due and holds work gets a transmitter.  1
// started, 0 not, -1 posted.
int startTarget(const char* name, const char* directory, int limit, SenderRunning** running)
{
    int alive = Checkin_IsAlive(directory, SENDER_LEASEPERIOD, 0);
    if (alive < 0)
        Log_PostError();
    if (alive != 0)
        return 0;
    int due = Retry_IsDue(directory);
    if (due < 0)
        Log_PostError(); // the defaults: due
    if (due == 0 || !holdsMessages(directory))
        return 0;
    while (Sender_PruneRunning(running) >= limit)
        pause(workPollInterval());
    if (Checkin_Stamp(directory, 0) < 0)
        return -1;
    if (starter(name) < 0) {
        endStamp(directory);
        return -1;
    }
    auto* entry = static_cast<SenderRunning*>(Vm_Alloc(sizeof(SenderRunning)));
    entry->directory = Str_Alloc(directory);
    entry->next = *running;
    *running = entry;
    return 1;
}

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

void Sender_SetSleep(SenderSleepFn sleep)
{
    sleeper.set(sleep);
}

void Sender_SetStarter(SenderStartFn start)
{
    starter.set(start);
}

// ---------------------------------------------------------------------------
// Module and scan.

void Sender_Main()
{
    char domains[STORE_PATHSIZE];
    Target_NameDirectory("", 1, domains); // ends the process when it fails
    Sender_Watch(domains, nullptr, nullptr);
}

void Sender_Watch(const char* domains, const std::atomic<bool>* stop, std::atomic<int>* scans)
{
    WakeSignal* arrivals = Wake_Signal(domains, 1);
    unsigned long long seen = Wake_Count(arrivals);
    SenderRunning* running = nullptr;
    while (stop == nullptr || !stop->load()) {
        int minimum, maximum;
        if (Retry_ReadBounds(&minimum, &maximum) < 0)
            Log_PostError();
        std::vector<std::string> places;
        Wake_TakePlaces(arrivals, &places); // the whole scan looks there too
        int started = Sender_ScanDomains(domains, &running);
        if (scans != nullptr)
            ++*scans;
        // Until the next whole scan, files published meanwhile are looked
        // at where they are.
        double next = Clock_Monotonic() + (started > 0 ? SENDER_BUSYPAUSE : workPollInterval());
        for (;;) {
            double left = next - Clock_Monotonic();
            if (left <= 0 || Wake_Wait(arrivals, &seen, static_cast<int>(left + 0.999)) == 0 ||
                (stop != nullptr && stop->load()))
                break;
            if (Wake_TakePlaces(arrivals, &places) == 0)
                break; // too many, or no place given
            for (const std::string& place : places)
                Sender_StartArrived(domains, place.c_str(), &running);
        }
    }
    Sender_FreeRunning(&running);
}

std::string Sender_TargetOfDirectory(const char* domains, const char* directory)
{
    size_t n = std::strlen(domains);
    if (std::strncmp(directory, domains, n) != 0 || directory[n] != '/')
        return "";
    std::vector<std::string> parts;
    for (const char* p = directory + n; *p == '/';) {
        const char* end = std::strchr(p + 1, '/');
        std::string part = end != nullptr ? std::string(p + 1, end) : std::string(p + 1);
        if (part.empty() || part[0] == '@' || part[0] == '.')
            return "";
        parts.push_back(part);
        if (end == nullptr)
            break;
        p = end;
    }
    if (parts.empty())
        return "";
    bool literal = parts[0][0] == '[';
    std::string name;
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string& part = literal ? parts[i] : parts[parts.size() - 1 - i];
        name += (i == 0 ? "" : ".") + part;
    }
    return name;
}

int Sender_StartArrived(const char* domains, const char* directory, SenderRunning** running)
{
    std::string name = Sender_TargetOfDirectory(domains, directory);
    if (name.empty())
        return 0;
    int r = startTarget(name.c_str(), directory, SENDER_TRANSMITTERS, running);
    if (r < 0)
        Log_PostError();
    return r;
}

int Sender_ScanDomains(const char* domains, SenderRunning** running)
{
    int started = 0;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    int s;
    while ((s = Store_ScanDirectories(domains, STORE_SCAN_SUFFIX, nullptr, name, &cursor)) == 1) {
        if (name[0] == '@')
            continue;
        std::string path = std::string(domains) + "/" + name;
        int r = Sender_ScanTargets(name, path.c_str(), name[0] == '[', SENDER_TRANSMITTERS, running);
        if (r < 0)
            Log_PostError();
        else if (r > 0)
            started = 1;
    }
    if (s < 0)
        Log_PostError();
    return started;
}

int Sender_ScanTargets(const char* name, const char* directory, int literal, int limit, SenderRunning** running)
{
    int started = 0;
    ScanCursor* cursor = nullptr;
    char sub[STORE_NAMESIZE];
    int s;
    while ((s = Store_ScanDirectories(directory, STORE_SCAN_SUFFIX, nullptr, sub, &cursor)) == 1) {
        if (sub[0] == '@')
            continue;
        std::string child = literal ? std::string(name) + "." + sub : std::string(sub) + "." + name;
        std::string path = std::string(directory) + "/" + sub;
        int r = Sender_ScanTargets(child.c_str(), path.c_str(), literal, limit, running);
        if (r < 0)
            Log_PostError();
        else if (r > 0)
            started = 1;
    }
    if (s < 0)
        return -1;
    int r = startTarget(name, directory, limit, running);
    return r < 0 ? -1 : (r > 0 ? 1 : started);
}

int Sender_PruneRunning(SenderRunning** running)
{
    int count = 0;
    for (SenderRunning** p = running; *p != nullptr;) {
        int alive = Checkin_IsAlive((*p)->directory, SENDER_LEASEPERIOD, 0);
        if (alive < 0)
            Log_PostError();
        if (alive == 1) {
            count++;
            p = &(*p)->next;
            continue;
        }
        SenderRunning* gone = *p;
        *p = gone->next;
        Str_Free(&gone->directory);
        Vm_Free(&gone);
    }
    return count;
}

void Sender_FreeRunning(SenderRunning** running)
{
    while (*running != nullptr) {
        SenderRunning* gone = *running;
        *running = gone->next;
        Str_Free(&gone->directory);
        Vm_Free(&gone);
    }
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
    char domains[STORE_PATHSIZE];
    Target_NameDirectory("", 0, domains);
    WakeSignal* arrivals = Wake_Signal(domains, 1);
    unsigned long long listed = Wake_Count(arrivals);
    std::set<std::string> taken; // each file once in a run
    // Files queued while the directory is walked go on the same
    // connection: the directory is walked again when anything came.
    auto next = [&] {
        int n = Spool_Next(directory, name, &message, &cursor);
        while (n == 0 && Wake_Count(arrivals) != listed) {
            listed = Wake_Count(arrivals);
            n = Spool_Next(directory, name, &message, &cursor);
        }
        return n;
    };
    int s;
    while ((s = next()) == 1) {
        if (!taken.insert(name).second) {
            finishFile(&message, 0); // kept earlier in this run
            continue;
        }
        // A connection is made only for a file that can be sent, so that
        // every connection carries a message.
        int checked = Smtp_CheckMessage(name, &message);
        if (checked != SMTP_SENDABLE) {
            finishFile(&message, checked);
            continue;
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
    if (Wake_Count(arrivals) != listed)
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
    SmtpReply reply;
    if (Smtp_ReadReply(&c, Smtp_Timeout(SMTP_TIMEOUT_INITIAL220), &reply, t->lease) < 0) {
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
