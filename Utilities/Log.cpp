#include "Log.h"

#include "Clock.h"
#include "Config.h"
#include "Cv.h"
#include "ErrMsg.h"
#include "Home.h"
#include "Settings.h"
#include "Sock.h"
#include "Store.h"
#include "Str.h"
#include "TestHook.h"
#include "TimeCnv.h"
#include "Uid.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int RING_SIZE = 64;
constexpr uint32_t GENERATION_LAST = 4294967294u;
constexpr uint32_t GENERATION_NONE = 4294967295u; // a reader not following the ring
constexpr int SCAN_WINDOW = 8192;
constexpr size_t EVENTID_MAX = 79;
constexpr size_t PARSE_LINEMAX = 128; // enough of a line for "Date" and "Event-ID"
constexpr int EXPIRY_DEFAULT = SETTINGS_EVENTEXPIRYINTERVAL;
constexpr int EXPIRY_MIN = 60;
constexpr int EXPIRY_MAX = 2419200;
constexpr int PERIOD_MIN = 300;
constexpr int PERIOD_MAX = 86400;
constexpr int ADMIN_PORT = 1655;

const char* const knownNames[] = {
    "Errors",         "Security", "MessageOperations", "SmtpOperations", "Pop3Operations", "AdministrationOperations",
    "ImapOperations",
};

struct LogFile {
    std::string path;
    time_t created;
    int readers; // LogReaders that are reading it
};

// One completed write: its text and the "Date" and "Event-ID" of its last
// record.
struct RingEntry {
    std::string text;
    time_t lastDate = 0;
    std::string lastEventId;
};

struct LogRing {
    RingEntry entries[RING_SIZE];
    time_t lastWrite = 0;
    int index = 0;
    uint32_t generation = 1;
};

// The objects in the list live until the process ends; the destructor
// serves an object whose set-up failed.
struct LogObject {
    std::string name;
    Cv* cv = nullptr;         // guards everything below; wakes live readers
    BufIo* channel = nullptr; // client: the write connection (null while not connected)
    // Owner mode.
    std::string directory;
    std::vector<LogFile*> files; // oldest first; the newest is the current file
    LogRing ring;
    int fd = -1; // the current file
    int expiry = EXPIRY_DEFAULT;
    time_t nextFile = 0;
    // Counts the failed writes cut back from the current file: the only
    // time a file does not just grow.
    unsigned long cuts = 0;

    LogObject() = default;
    LogObject(const LogObject&) = delete;
    LogObject& operator=(const LogObject&) = delete;
    ~LogObject()
    {
        if (channel != nullptr)
            Sock_Disconnect(&channel);
        if (fd >= 0)
            close(fd);
        for (LogFile* f : files)
            delete f;
        if (cv != nullptr)
            Cv_Delete(&cv);
    }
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

namespace {

// Follows records line by line: the "Date" of a record's first line, the
// "Event-ID" of its second, and the line "." that ends it.
class RecordParser {
public:
    // Takes the next byte; true when it completed a record, whose values
    // are then date() and eventId().
    bool feed(char c)
    {
        if (c != '\n') {
            if (line_.size() < PARSE_LINEMAX)
                line_ += c;
            lineLength_++;
            return false;
        }
        size_t length = lineLength_;
        if (length > 0 && lineLength_ <= PARSE_LINEMAX && line_.back() == '\r') {
            line_.pop_back();
            length--;
        }
        bool ended = length == 1 && line_ == ".";
        if (ended) {
            date_ = currentDate_;
            eventId_ = currentId_;
            currentDate_ = 0;
            currentId_.clear();
            lineNo_ = 0;
        } else {
            if (lineNo_ == 0 && strncasecmp(line_.c_str(), "Date:", 5) == 0)
                currentDate_ = TimeCnv_TimeTFromRfc821Time(line_.c_str() + 5);
            else if (lineNo_ == 1 && strncasecmp(line_.c_str(), "Event-ID:", 9) == 0)
                currentId_ = trimmed(line_.c_str() + 9);
            lineNo_++;
        }
        line_.clear();
        lineLength_ = 0;
        return ended;
    }

    void reset()
    {
        line_.clear();
        lineLength_ = 0;
        lineNo_ = 0;
        currentDate_ = 0;
        currentId_.clear();
    }

    time_t date() const { return date_; }
    const std::string& eventId() const { return eventId_; }

    static std::string trimmed(const char* value)
    {
        while (*value == ' ' || *value == '\t')
            value++;
        std::string id(value);
        while (!id.empty() && (id.back() == ' ' || id.back() == '\t'))
            id.pop_back();
        if (id.size() > EVENTID_MAX)
            id.resize(EVENTID_MAX);
        return id;
    }

private:
    std::string line_;
    size_t lineLength_ = 0;
    int lineNo_ = 0;
    time_t currentDate_ = 0;
    std::string currentId_;
    time_t date_ = 0;
    std::string eventId_;
};

} // namespace

struct LogReader {
    LogObject* object = nullptr;
    LogFile* file = nullptr; // the file being read, or null
    int fd = -1;
    bool positioning = false; // the file is still to be skipped to the wanted position
    LogFile* held = nullptr;  // kept from expiry for the position being looked for
    std::string pending;      // taken from the ring, not yet handed out
    size_t pendingAt = 0;
    int timeout = 0;
    int index = 0;
    uint32_t generation = GENERATION_NONE;
    time_t wanted = -1;      // records later than this are delivered; -1 all
    std::string lastEventId; // of the last record read
    RecordParser delivered;  // follows the records handed out from files
    // A reader opened for the records from now on, until it takes its first
    // ring entry: where the files ended when it was opened (that file is
    // kept for it).
    LogFile* startFile = nullptr;
    off_t startOffset = 0;
};

namespace {

int logMode = 0;
Cv* listLock = nullptr;
// Guarded by listLock; the objects live until the process ends (or a test's
// Log_Forget).
std::vector<LogObject*>* objects = new std::vector<LogObject*>;
void noScanStep() {}
void noWaitStep(const char*) {}

TestHook<LogClockFn> clockHook{Clock_Wall};
TestHook<LogScanFn> scanHook{noScanStep};
TestHook<LogWaitHookFn> waitHook{noWaitStep};

// Set while the thread writes its error stack to "Errors", and while it is
// inside a locked section of this module: an error report that arises
// there is printed instead, so reporting never recurses.
thread_local bool postingError = false;
thread_local int busy = 0;
// A failure (of reading "EventExpiryInterval") waits to be written to
// "Errors" once the locks are released.
thread_local bool reportPending = false;

struct BusyScope {
    BusyScope() { busy++; }
    ~BusyScope() { busy--; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

time_t now()
{
    return clockHook();
}

void reportAfterwards()
{
    if (!reportPending)
        return;
    reportPending = false;
    if (postingError || busy > 0 || ErrMsg_Count() == 0)
        return; // a report in progress writes or prints the messages
    Log_PostError();
}

void postFileError(const char* service, const char* text, const std::string& path)
{
    RtlErrFile(service, text, path.c_str());
}

uint32_t nextGeneration(uint32_t generation)
{
    return generation >= GENERATION_LAST ? 1 : generation + 1;
}

void advance(int* index, uint32_t* generation)
{
    if (++*index == RING_SIZE) {
        *index = 0;
        *generation = nextGeneration(*generation);
    }
}

// "EventExpiryInterval", kept between 60 s and 4 weeks.
int readExpiry()
{
    int value = EXPIRY_DEFAULT;
    if (Config_ReadInterval("EventExpiryInterval", EXPIRY_DEFAULT, &value) < 0) {
        value = EXPIRY_DEFAULT;
        reportPending = true;
    }
    return std::clamp(value, EXPIRY_MIN, EXPIRY_MAX);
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

// ---------------------------------------------------------------------------
// Owner mode: files.

// Removes old files, from the oldest, while its newer neighbour is older
// than the expiry interval and nobody reads it.  The newest file stays.
int expireFiles(LogObject* o)
{
    time_t t = now();
    while (o->files.size() >= 2) {
        LogFile* oldest = o->files[0];
        if (!(t - o->files[1]->created > o->expiry) || oldest->readers > 0)
            break;
        if (unlink(oldest->path.c_str()) != 0 && errno != ENOENT) {
            postFileError("remove", "Can't delete old log file", oldest->path);
            return -1;
        }
        o->files.erase(o->files.begin());
        delete oldest;
    }
    return 0;
}

int startNewFile(LogObject* o)
{
    if (expireFiles(o) < 0)
        return -1;
    time_t t = now();
    char number[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToString(t, number);
    std::string path = o->directory + "/" + number + ".log";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool reused = false;
    if (fd < 0 && errno == EEXIST && !o->files.empty() && o->files.back()->created == t &&
        o->files.back()->path == path && o->fd < 0) {
        // A file of this very second from an earlier start: go on in it.
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        reused = fd >= 0;
    }
    if (fd < 0) {
        postFileError("open", "Can't create log file", path);
        return -1;
    }
    if (!reused)
        o->files.push_back(new LogFile{path, t, 0});
    if (o->fd >= 0) {
        const std::string& previous = o->files[o->files.size() - 2]->path;
        if (close(o->fd) != 0) {
            postFileError("close", "Can't close log file", previous);
            ErrMsg_Print();
        }
    }
    o->fd = fd;
    o->expiry = readExpiry();
    int period = std::clamp(o->expiry / 16, PERIOD_MIN, PERIOD_MAX);
    o->nextFile = t + period;
    return 0;
}

// The files of the directory named by a decimal creation time not later
// than now, oldest first.
int listFiles(LogObject* o)
{
    time_t limit = now();
    char name[STORE_NAMESIZE];
    ScanCursor* cursor = nullptr;
    int r;
    while ((r = Store_ScanFiles(o->directory.c_str(), STORE_SCAN_PREFIX, ".log", name, nullptr, &cursor)) > 0) {
        size_t digits = std::strspn(name, "0123456789");
        if (digits == 0 || digits > 18 || std::strcmp(name + digits, ".log") != 0)
            continue;
        time_t created = TimeCnv_TimeTFromString(name);
        if (created > limit)
            continue;
        o->files.push_back(new LogFile{o->directory + "/" + name, created, 0});
    }
    std::sort(o->files.begin(), o->files.end(),
              [](const LogFile* a, const LogFile* b) { return a->created < b->created; });
    return r;
}

// The directory of a log: the clean name under "Logs", in the spelling
// already on disk when one differs only in case.
int logDirectory(const std::string& logs, const char* name, std::string* directory)
{
    char path[STORE_PATHSIZE];
    Store_NameDirectory(logs.c_str(), name, path);
    const char* clean = path + logs.size() + 1;
    if (clean[0] == '\0' || clean[0] == '.') {
        ErrMsg_PostMessage("Invalid log name");
        ErrMsg_PostParameter("Name", name);
        return -1;
    }
    std::string chosen = clean;
    char found[STORE_NAMESIZE];
    ScanCursor* cursor = nullptr;
    int r;
    while ((r = Store_ScanDirectories(logs.c_str(), STORE_SCAN_SUFFIX, "", found, &cursor)) > 0) {
        if (strcasecmp(found, clean) == 0) {
            chosen = found;
            Store_ScanDirectories(logs.c_str(), STORE_SCAN_SUFFIX, "", nullptr, &cursor);
            break;
        }
    }
    if (r < 0)
        return -1;
    *directory = logs + "/" + chosen;
    return 1;
}

// ---------------------------------------------------------------------------
// Client mode: the administration connection.

// Reads a whole reply line (its first BUFIO_LINEMAX bytes count).
int readReply(BufIo** h, char* line)
{
    char end[BUFIO_ENDSIZE];
    int r = BufIo_ReadLine(h, line, end);
    if (r < 0)
        return r;
    char rest[BUFIO_LINESIZE];
    int more = r;
    while (more == BUFIO_LINEMAX && end[0] == '\0') {
        more = BufIo_ReadLine(h, rest, end);
        if (more < 0)
            return more;
    }
    return r;
}

// Connects and sends "Write log" or "Read log" for name; 1 accepted, 0 no
// such log (reading only), -1 failure (posted).
int connectLog(const char* command, const char* name, int age, BufIo** h)
{
    *h = nullptr;
    if (Sock_Connect(nullptr, "nwd-mbadmin", ADMIN_PORT, h) < 0)
        return -1;
    char line[BUFIO_LINESIZE];
    if (readReply(h, line) < 0) {
        Sock_Disconnect(h);
        return -1;
    }
    if (line[0] == '+') {
        std::string text = std::string(command) + " " + name;
        if (age != 0)
            text += " " + std::to_string(age);
        if (BufIo_WriteLine(h, text.c_str()) < 0 || BufIo_Flush(h) < 0 || readReply(h, line) < 0) {
            Sock_Disconnect(h);
            return -1;
        }
        if (line[0] == '+')
            return 1;
        if (strncasecmp(line, "-NoSuchObject", 13) == 0 && std::strcmp(command, "Read log") == 0) {
            Sock_Disconnect(h);
            return 0;
        }
    }
    ErrMsg_PostMessage("Connection to log rejected");
    ErrMsg_PostParameter("Response", line);
    Sock_Disconnect(h);
    return -1;
}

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
        int r = found < 0 ? -1 : logDirectory(logs, name, &o->directory);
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
        o->expiry = readExpiry();
        if (listFiles(o.get()) < 0 || startNewFile(o.get()) < 0)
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
        if (connectLog("Write log", name, 0, channel.handle()) < 1)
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

// Writes the whole text to the current file; on failure the file is cut
// back, so it only ever holds whole records.
int writeFile(LogObject* o, const std::string& text)
{
    off_t start = lseek(o->fd, 0, SEEK_END);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(o->fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            postFileError("write", "Can't write to log file", o->files.back()->path);
            if (start >= 0 && ftruncate(o->fd, start) == 0)
                lseek(o->fd, start, SEEK_SET);
            o->cuts++;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int commitClient(LogObject* o, const std::string& text)
{
    if (o->channel != nullptr && Sock_IsConnected(&o->channel) < 1) {
        // The server has gone away: what would be sent now would be lost.
        Sock_Disconnect(&o->channel);
    }
    if (o->channel == nullptr && connectLog("Write log", o->name.c_str(), 0, &o->channel) < 1)
        return -1;
    if (BufIo_Write(&o->channel, text.data(), static_cast<int>(text.size())) < 0 || BufIo_Flush(&o->channel) < 0) {
        Sock_Disconnect(&o->channel);
        return -1;
    }
    return 0;
}

int commitOwner(LogObject* o, LogWrite* w)
{
    if (writeFile(o, w->text) < 0)
        return -1;
    if (now() > o->nextFile && startNewFile(o) < 0)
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
    return logMode == 1 ? commitOwner(o, w) : commitClient(o, w->text);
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

// ---------------------------------------------------------------------------
// Readers (owner mode).  Everything here runs under the object's Cv, except
// the search for a reader's position (positionReader).

int openFile(LogReader* r, LogFile* f)
{
    int fd = open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        postFileError("open", "Can't open log file", f->path);
        return -1;
    }
    f->readers++;
    r->file = f;
    r->fd = fd;
    r->delivered.reset();
    return 0;
}

int leaveFile(LogReader* r)
{
    if (r->file == nullptr)
        return 0;
    int result = 0;
    if (close(r->fd) != 0) {
        postFileError("close", "Can't close log file", r->file->path);
        result = -1;
    }
    r->file->readers--;
    r->file = nullptr;
    r->fd = -1;
    r->positioning = false;
    return result;
}

LogFile* newerFile(LogObject* o, LogFile* f)
{
    auto it = std::find(o->files.begin(), o->files.end(), f);
    if (it == o->files.end() || ++it == o->files.end())
        return nullptr;
    return *it;
}

void followRing(LogReader* r)
{
    r->index = r->object->ring.index;
    r->generation = r->object->ring.generation;
}

// Whether the reader's next ring entry is still in the ring.
bool nextInRing(const LogReader* r, const LogRing& ring)
{
    if (r->generation == GENERATION_NONE)
        return false;
    if (ring.generation == r->generation)
        return ring.index > r->index;
    return ring.generation == nextGeneration(r->generation) && ring.index <= r->index;
}

void dropStart(LogReader* r)
{
    if (r->startFile != nullptr) {
        r->startFile->readers--;
        r->startFile = nullptr;
    }
}

void dropHeld(LogReader* r)
{
    if (r->held != nullptr) {
        r->held->readers--;
        r->held = nullptr;
    }
}

void takeEntry(LogReader* r)
{
    dropStart(r);
    advance(&r->index, &r->generation);
    const RingEntry& entry = r->object->ring.entries[r->index];
    if (entry.lastDate != 0) {
        r->wanted = entry.lastDate;
        r->lastEventId = entry.lastEventId;
    }
    r->pending = entry.text;
    r->pendingAt = 0;
}

// The file to search for the wanted time: the newest created before it
// (for -1 or when there is none, the oldest).
LogFile* chooseFile(LogObject* o, time_t wanted)
{
    if (o->files.empty())
        return nullptr;
    if (wanted != -1) {
        for (auto it = o->files.rbegin(); it != o->files.rend(); ++it)
            if ((*it)->created < wanted)
                return *it;
    }
    return o->files.front();
}

// Reads the records of a file from the start.  At the end of what is
// written so far it may go on: a file only grows.
class RecordScanner {
public:
    explicit RecordScanner(int fd) : fd_(fd) {}

    // 1 and the next whole record's offsets, date and "Event-ID"; 0 at the
    // end of the file; -1 on a read failure (errno set).
    int next(off_t* start, off_t* end, time_t* date, std::string* eventId)
    {
        for (;;) {
            if (pos_ == len_) {
                scanHook();
                ssize_t n = read(fd_, buffer_, sizeof buffer_);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return -1;
                if (n == 0)
                    return 0;
                len_ = static_cast<int>(n);
                pos_ = 0;
            }
            char c = buffer_[pos_++];
            offset_++;
            if (parser_.feed(c)) {
                *start = recordStart_;
                *end = offset_;
                *date = parser_.date();
                *eventId = parser_.eventId();
                recordStart_ = offset_;
                return 1;
            }
        }
    }

    // Where the last whole record read ends.
    off_t wholeEnd() const { return recordStart_; }

private:
    int fd_;
    char buffer_[SCAN_WINDOW];
    int len_ = 0;
    int pos_ = 0;
    off_t offset_ = 0;
    off_t recordStart_ = 0;
    RecordParser parser_;
};

// Where a reader's delivery starts: a file and an offset in it.
struct ReaderTarget {
    LogFile* file = nullptr;
    off_t offset = 0;
};

// Finds where a reader that has just opened a file goes on: at the first
// record after the one it read last.  Records earlier than the wanted time
// are skipped; of the records at exactly that time, the one with the
// reader's last "Event-ID" and those before it are skipped (when there is
// no such record, delivery starts at the first of them).  A record's date
// is taken when it starts, so a later date may come before the reader's
// last record in the file: with an "Event-ID" to find, the search goes on
// past later dates, which only give the place when that record is not
// found.  The search goes on in newer files when a file ends first; after
// the newest file the reader goes on at the end of its last whole record
// (it then follows the file and the ring).
//
// Runs without the object's lock, which it takes only to step from one
// file to the next: the files only grow (attachReader checks that none was
// cut back meanwhile), the file being read is kept from expiry by the
// reader and the target's file by r->held.  A file is left only after it
// has been read to its end once more after a newer file existed, so that
// the records completed in it meanwhile are seen.
int positionReader(LogReader* r, ReaderTarget* target)
{
    LogObject* o = r->object;
    for (;;) {
        RecordScanner scanner(r->fd);
        bool finished = false;
        off_t start = 0, end = 0;
        time_t date = 0;
        std::string eventId;
        for (;;) {
            int s = scanner.next(&start, &end, &date, &eventId);
            if (s < 0) {
                postFileError("read", "Can't read log file", r->file->path);
                return -1;
            }
            if (s > 0) {
                if (r->wanted != -1 && date < r->wanted)
                    continue;
                if (r->wanted != -1 && date == r->wanted) {
                    if (!r->lastEventId.empty() && eventId == r->lastEventId) {
                        *target = {r->file, end};
                        return 0;
                    }
                    if (target->file == nullptr)
                        *target = {r->file, start};
                    continue;
                }
                if (target->file == nullptr) // a later record
                    *target = {r->file, start};
                if (r->wanted == -1 || r->lastEventId.empty())
                    return 0;
                continue;
            }
            if (finished)
                break;
            LogFile* next = nullptr;
            {
                CvGuard step(&o->cv);
                if (!step.locked())
                    return -1;
                next = newerFile(o, r->file);
            }
            if (next == nullptr) {
                if (target->file == nullptr)
                    *target = {r->file, scanner.wholeEnd()};
                return 0;
            }
            finished = true; // written no more: read what came meanwhile
        }
        CvGuard step(&o->cv);
        if (!step.locked())
            return -1;
        LogFile* next = newerFile(o, r->file);
        if (target->file == r->file) {
            r->held = r->file;
            r->held->readers++;
        }
        leaveFile(r);
        if (openFile(r, next) < 0)
            return -1;
    }
}

// Under the lock again after positionReader: the reader goes on at the
// target, or searches again when a failed write was cut back meanwhile.
int attachReader(LogReader* r, const ReaderTarget& target, unsigned long cuts)
{
    r->positioning = false;
    int result = 0;
    if (r->object->cuts != cuts) {
        result = leaveFile(r); // the next read chooses a file again
    } else {
        if (target.file != r->file) {
            leaveFile(r);
            result = openFile(r, target.file);
        }
        if (result == 0)
            lseek(r->fd, target.offset, SEEK_SET);
    }
    dropHeld(r);
    r->delivered.reset();
    return result;
}

// Notes the "Date" and "Event-ID" of every record handed out from a file.
void noteDelivered(LogReader* r, const char* data, int n)
{
    for (int i = 0; i < n; i++) {
        if (r->delivered.feed(data[i]) && r->delivered.date() != 0) {
            r->wanted = r->delivered.date();
            r->lastEventId = r->delivered.eventId();
        }
    }
}

int readerRead(IoChannel channel, char* buffer, int n)
{
    auto* r = static_cast<LogReader*>(channel);
    LogObject* o = r->object;
    if (n <= 0)
        return 0;
    long long started = Clock_MonotonicMs();
    BusyScope scope;
    CvGuard guard(&o->cv);
    if (!guard.locked())
        return -1;
    for (;;) {
        if (r->pendingAt < r->pending.size()) {
            size_t count = std::min(static_cast<size_t>(n), r->pending.size() - r->pendingAt);
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the reader's buffer holds bytes, not a string
            std::memcpy(buffer, r->pending.data() + r->pendingAt, count);
            r->pendingAt += count;
            if (r->pendingAt == r->pending.size()) {
                r->pending.clear();
                r->pendingAt = 0;
            }
            return static_cast<int>(count);
        }
        if (r->file != nullptr) {
            if (r->positioning) {
                // The search may read much of old files: writers go on
                // meanwhile.
                unsigned long cuts = o->cuts;
                ReaderTarget target;
                guard.unlock();
                int found = positionReader(r, &target);
                if (!guard.lock())
                    return -1;
                if (found < 0) {
                    r->positioning = false;
                    dropHeld(r);
                    leaveFile(r);
                    return -1;
                }
                if (attachReader(r, target, cuts) < 0)
                    return -1;
                continue;
            }
            ssize_t k = read(r->fd, buffer, static_cast<size_t>(n));
            if (k < 0 && errno == EINTR)
                continue;
            if (k > 0) {
                noteDelivered(r, buffer, static_cast<int>(k));
                return static_cast<int>(k);
            }
            if (k < 0) {
                postFileError("read", "Can't read log file", r->file->path);
                leaveFile(r);
                return -1;
            }
            LogFile* next = newerFile(o, r->file);
            leaveFile(r);
            if (next != nullptr) {
                if (openFile(r, next) < 0)
                    return -1;
            } else {
                followRing(r);
            }
            continue;
        }
        if (nextInRing(r, o->ring)) {
            takeEntry(r);
            continue;
        }
        if (r->generation != o->ring.generation && r->startFile != nullptr) {
            // Fallen behind before reading anything: go on where the files
            // ended at the opening.
            LogFile* f = r->startFile;
            if (openFile(r, f) < 0)
                return -1;
            dropStart(r);
            lseek(r->fd, r->startOffset, SEEK_SET);
            continue;
        }
        if (r->generation != o->ring.generation) {
            LogFile* f = chooseFile(o, r->wanted);
            if (f == nullptr) {
                followRing(r);
                continue;
            }
            if (openFile(r, f) < 0)
                return -1;
            r->positioning = true;
            continue;
        }
        int seconds = 0;
        if (r->timeout > 0) {
            long long left = static_cast<long long>(r->timeout) * 1000 - (Clock_MonotonicMs() - started);
            if (left <= 0)
                return 0;
            seconds = static_cast<int>((left + 999) / 1000);
        }
        waitHook(o->name.c_str());
        if (Cv_Wait(&o->cv, seconds) < 0)
            return -1;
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
        int r = connectLog("Read log", logName, age, reader);
        if (r == 1)
            Sock_SetTimeout(reader, timeout > 0 ? timeout : -1, -1);
        return r;
    }
    LogObject* o = nullptr;
    int r = findObject(logName, false, &o);
    reportAfterwards();
    if (r < 1)
        return r;
    auto* lr = new LogReader;
    lr->object = o;
    lr->timeout = timeout;
    {
        CvGuard guard(&o->cv);
        if (!guard.locked()) {
            delete lr;
            return -1;
        }
        if (age == 0) {
            followRing(lr);
            const RingEntry& newest = o->ring.entries[o->ring.index];
            lr->wanted = newest.lastDate != 0 ? newest.lastDate : now();
            lr->lastEventId = newest.lastEventId;
            off_t end = lseek(o->fd, 0, SEEK_END);
            if (end >= 0) {
                lr->startFile = o->files.back();
                lr->startFile->readers++;
                lr->startOffset = end;
            }
        } else {
            lr->wanted = age > 0 ? now() - age : -1;
        }
    }
    BufIo_Open(lr, nullptr, readerRead, nullptr, nullptr, reader);
    return 1;
}

int Log_Close(BufIo** reader)
{
    if (*reader == nullptr)
        return 0;
    if (logMode != 1)
        return Sock_Disconnect(reader);
    auto* r = static_cast<LogReader*>(BufIo_IoChannel(reader));
    BufIo_Close(reader);
    int result = 0;
    {
        CvGuard guard(&r->object->cv);
        if (!guard.locked()) {
            result = -1;
        } else {
            dropStart(r);
            dropHeld(r);
            if (leaveFile(r) < 0)
                result = -1;
        }
    }
    delete r;
    return result;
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
