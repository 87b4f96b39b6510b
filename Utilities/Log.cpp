#include "Log.h"

#include "Clock.h"
#include "Cv.h"
#include "ErrMsg.h"
#include "Home.h"
#include "LogClient.h"
#include "LogFile.h"
#include "LogInternal.h"
#include "LogRead.h"
#include "Sock.h"
#include "Store.h"
#include "TimeCnv.h"
#include "Uid.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace eventlog;

namespace {

const char* const knownNames[] = {
    "Errors",         "Security", "MessageOperations", "SmtpOperations", "Pop3Operations", "AdministrationOperations",
    "ImapOperations",
};

} // namespace

struct LogWrite {
    LogObject* object = nullptr;
    std::string text;        // the lines buffered so far
    size_t recordBytes = 0;  // bytes of the current record
    bool recordFull = false; // the current record reached LOG_RECORDMAX
    time_t lastDate = 0;     // of the current record (owner mode)
    std::string lastEventId;
};

TestHook<LogClockFn> eventlog::clockHook{Clock_Wall};

namespace {

int logMode = 0;
Cv* listLock = nullptr;
// Guarded by listLock; the objects live until the process ends (or a test's
// Log_Forget).
std::vector<LogObject*>* objects = new std::vector<LogObject*>;

// Set while the thread writes its error stack to "Errors", and while it is
// inside a locked section of this module: an error report that arises
// there is printed instead, so reporting never recurses.
thread_local bool postingError = false;
thread_local int busy = 0;
// A failure (of reading "EventExpiryInterval") waits to be written to
// "Errors" once the locks are released.
thread_local bool reportPending = false;

void reportAfterwards()
{
    if (!reportPending)
        return;
    reportPending = false;
    if (postingError || busy > 0 || ErrMsg_Count() == 0)
        return; // a report in progress writes or prints the messages
    Log_PostError();
}

bool validName(const char* name)
{
    if (name == nullptr || name[0] == '\0' || std::strpbrk(name, "\r\n") != nullptr) {
        ErrMsg_PostMessage("Invalid log name");
        ErrMsg_PostParameter("Name", name);
        return false;
    }
    return true;
}

} // namespace

void eventlog::enterBusy()
{
    busy++;
}

void eventlog::leaveBusy()
{
    busy--;
}

void eventlog::deferReport()
{
    reportPending = true;
}

namespace {

// ---------------------------------------------------------------------------
// Log objects.

using Connection = ScopedHandle<BufIo, Sock_Disconnect>;

// Makes the object of a log not yet in the list (the caller holds the list
// lock); a client takes over the connection made for it.  1 made, 0 no such
// log (a reader), -1 failure.
int createObject(const char* name, bool writer, Connection* channel, LogObject** made)
{
    auto o = std::make_unique<LogObject>();
    o->name = name;
    if (logMode != 1) {
        o->channel = channel->release();
    } else {
        const char* home = Home();
        if (home[0] == '\0') {
            ErrMsg_PostMessage("Can't create log directory");
            ErrMsg_PostParameter("Directory name", "Logs");
            return -1;
        }
        std::string logs = std::string(home) + "/Logs";
        int found = Store_FindDirectory(logs.c_str());
        if (found == 0)
            found = Store_CreateDirectory(logs.c_str());
        int r = found < 0 ? -1 : LogFile_Directory(logs, name, &o->directory);
        if (r > 0) {
            found = Store_FindDirectory(o->directory.c_str());
            if (found == 0 && !writer)
                r = 0;
            else if (found == 0)
                r = Store_CreateDirectory(o->directory.c_str()) < 0 ? -1 : 1;
            else if (found < 0)
                r = -1;
        }
        if (r < 1)
            return r;
        o->expiry = LogFile_ReadExpiry();
        if (LogFile_List(o.get()) < 0 || LogFile_Start(o.get()) < 0)
            return -1;
    }
    if (Cv_Create(&o->cv) < 0)
        return -1;
    objects->push_back(o.get());
    *made = o.release();
    return 1;
}

// Finds or makes the object of a log: 1, 0 no such log (a reader), -1.
int findObject(const char* name, bool writer, LogObject** found)
{
    *found = nullptr;
    if (!validName(name))
        return -1;
    if (listLock == nullptr) {
        ErrMsg_PostMessage("Event logs are not set up");
        return -1;
    }
    BusyScope scope;
    // A client connects for a new log without the list lock (a slow
    // server must not hold up the writers of every other log), then looks
    // again: a connection made in vain is closed.
    Connection channel;
    for (;;) {
        {
            CvGuard guard(&listLock);
            if (!guard.locked())
                return -1;
            for (LogObject* o : *objects) {
                if (strcasecmp(o->name.c_str(), name) == 0) {
                    *found = o;
                    return 1;
                }
            }
            if (logMode == 1 || channel)
                return createObject(name, writer, &channel, found);
        }
        if (LogClient_Connect("Write log", name, 0, channel.handle()) < 1)
            return -1;
    }
}

// ---------------------------------------------------------------------------
// Writes.

void addLine(LogWrite* w, const char* data, size_t n)
{
    if (w->recordFull)
        return;
    if (w->recordBytes + n + 3 > LOG_RECORDMAX) {
        w->recordFull = true;
        return;
    }
    w->text.append(data, n);
    w->recordBytes += n;
}

void startRecord(LogWrite* w)
{
    w->recordBytes = 0;
    w->recordFull = false;
    if (logMode != 1)
        return;
    char date[TIMECNV_BUFSIZE];
    char id[UID_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(now(), date);
    Uid_Generate(id);
    Log_WriteField(w, "Date", date);
    Log_WriteField(w, "Event-ID", id);
    w->lastDate = TimeCnv_TimeTFromRfc821Time(date);
    w->lastEventId = id;
}

void endRecord(LogWrite* w)
{
    w->text += ".\r\n";
}

void freeWrite(LogWrite** write)
{
    delete *write;
    *write = nullptr;
}

int commitOwner(LogObject* o, LogWrite* w)
{
    if (LogFile_Write(o, w->text) < 0)
        return -1;
    if (now() > o->nextFile && LogFile_Start(o) < 0)
        ErrMsg_Print(); // the records are written: the commit stands
    LogRing& ring = o->ring;
    advance(&ring.index, &ring.generation);
    RingEntry& entry = ring.entries[ring.index];
    entry.text = std::move(w->text);
    entry.lastDate = w->lastDate;
    entry.lastEventId = w->lastEventId;
    ring.lastWrite = now();
    Cv_Signal(&o->cv);
    return 0;
}

int commit(LogWrite* w)
{
    LogObject* o = w->object;
    BusyScope scope;
    CvGuard guard(&o->cv);
    if (!guard.locked())
        return -1;
    return logMode == 1 ? commitOwner(o, w) : LogClient_Commit(o, w->text);
}

// The thread's error stack as ErrMsg_Write gives it: the contexts, then
// each message (newest first) as an "Error" field and its parameters.
struct StackCopy {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> texts; // the messages, newest first
};

int collectField(void* copy, const char* name, const char* value)
{
    static_cast<StackCopy*>(copy)->fields.emplace_back(name, value);
    return 0;
}

StackCopy copyStack()
{
    StackCopy copy;
    ErrMsg_Write(collectField, &copy);
    for (int i = 0; i < ErrMsg_Count(); i++)
        copy.texts.emplace_back(ErrMsg_Text(i));
    return copy;
}

// Posts the newest count messages of a copy again, oldest first.
void repostMessages(const StackCopy& copy, size_t count)
{
    const auto& fields = copy.fields;
    size_t skip = fields.size(); // the contexts before the first message
    for (size_t i = 0; i < fields.size() && skip == fields.size(); i++)
        if (fields[i].first == "Error")
            skip = i;
    std::vector<size_t> starts;
    for (size_t i = skip; i < fields.size(); i++)
        if (fields[i].first == "Error")
            starts.push_back(i);
    if (starts.size() != copy.texts.size())
        return; // a context or parameter named "Error": leave the stack as it is
    starts.push_back(fields.size());
    for (size_t m = std::min(count, copy.texts.size()); m-- > 0;) {
        ErrMsg_PostMessage(fields[starts[m]].second.c_str());
        for (size_t i = starts[m] + 1; i < starts[m + 1]; i++)
            ErrMsg_PostParameter(fields[i].first.c_str(), fields[i].second.c_str());
    }
}

} // namespace

// ---------------------------------------------------------------------------

int Log_Init(int mode)
{
    logMode = mode;
    if (listLock == nullptr && Cv_Create(&listLock) < 0)
        return -1;
    return 0;
}

int Log_IsKnownName(const char* name)
{
    if (name == nullptr)
        return 0;
    for (const char* known : knownNames)
        if (strcasecmp(known, name) == 0)
            return 1;
    return 0;
}

void Log_SetClock(LogClockFn nowFn)
{
    clockHook.set(nowFn);
}

void Log_SetScanHook(LogScanFn hook)
{
    scanHook.set(hook);
}

void Log_SetWaitHook(LogWaitHookFn hook)
{
    waitHook.set(hook);
}

void Log_Forget()
{
    if (listLock == nullptr)
        return;
    CvGuard guard(&listLock);
    for (LogObject* o : *objects)
        delete o;
    objects->clear();
}

int Log_StartWrite(const char* logName, LogWrite** write)
{
    *write = nullptr;
    LogObject* o = nullptr;
    int r = findObject(logName, true, &o);
    reportAfterwards();
    if (r < 1)
        return -1;
    auto* w = new LogWrite;
    w->object = o;
    startRecord(w);
    *write = w;
    return 0;
}

void Log_WriteField(LogWrite* write, const char* name, const char* value)
{
    if (write == nullptr)
        return;
    std::string line = name != nullptr ? name : "";
    line += ": ";
    line += value != nullptr ? value : "";
    if (line.size() > LOG_FIELDMAX - 2)
        line.resize(LOG_FIELDMAX - 2);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    line += "\r\n";
    addLine(write, line.data(), line.size());
}

void Log_Write(LogWrite* write, const char* text, int length)
{
    if (write == nullptr || text == nullptr || length <= 0)
        return;
    addLine(write, text, static_cast<size_t>(length));
}

void Log_WriteNext(LogWrite* write)
{
    if (write == nullptr)
        return;
    endRecord(write);
    startRecord(write);
}

int Log_EndWrite(LogWrite** write)
{
    LogWrite* w = *write;
    if (w == nullptr)
        return 0;
    if (w->object == nullptr) {
        freeWrite(write);
        return 0;
    }
    endRecord(w);
    int r = commit(w);
    freeWrite(write);
    reportAfterwards();
    return r < 0 ? -1 : 0;
}

void Log_AbortWrite(LogWrite** write)
{
    freeWrite(write);
}

int Log_Open(const char* logName, int age, int timeout, BufIo** reader)
{
    *reader = nullptr;
    if (logMode != 1) {
        if (!validName(logName))
            return -1;
        int r = LogClient_Connect("Read log", logName, age, reader);
        if (r == 1)
            Sock_SetTimeout(reader, timeout > 0 ? timeout : -1, -1);
        return r;
    }
    LogObject* o = nullptr;
    int r = findObject(logName, false, &o);
    reportAfterwards();
    if (r < 1)
        return r;
    return LogRead_Open(o, age, timeout, reader);
}

int Log_Close(BufIo** reader)
{
    if (*reader == nullptr)
        return 0;
    if (logMode != 1)
        return Sock_Disconnect(reader);
    return LogRead_Close(reader);
}

void Log_PostError()
{
    if (postingError || busy > 0) {
        ErrMsg_Print();
        return;
    }
    postingError = true;
    // A failure on the way (a refused connection, say) may replace the
    // stack: work from a copy of it.
    StackCopy original = copyStack();
    bool written = false;
    LogWrite* w = nullptr;
    if ((logMode != 1 || Home()[0] != '\0') && Log_StartWrite("Errors", &w) >= 0) {
        for (const auto& [name, value] : original.fields)
            Log_WriteField(w, name.c_str(), value.c_str());
        written = Log_EndWrite(&w) >= 0;
    }
    StackCopy current = copyStack();
    if (current.texts == original.texts) {
        if (written)
            ErrMsg_Clear();
        else
            ErrMsg_Print();
    } else {
        // Print the failures of logging, with the stack itself when it
        // could not be written.
        size_t n = original.texts.size();
        bool kept = current.texts.size() >= n && std::equal(original.texts.begin(), original.texts.end(),
                                                            current.texts.end() - static_cast<std::ptrdiff_t>(n));
        size_t fresh = kept ? current.texts.size() - n : current.texts.size();
        ErrMsg_Clear();
        if (!written)
            repostMessages(original, original.texts.size());
        repostMessages(current, fresh);
        ErrMsg_Print();
    }
    postingError = false;
}
