#include "LogRead.h"

#include "Clock.h"
#include "ErrMsg.h"
#include "TimeCnv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace eventlog;

namespace {

constexpr int SCAN_WINDOW = 8192;
constexpr size_t EVENTID_MAX = 79;
constexpr size_t PARSE_LINEMAX = 128; // enough of a line for "Date" and "Event-ID"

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

void noScanStep() {}
void noWaitStep(const char*) {}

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

TestHook<LogScanFn> eventlog::scanHook{noScanStep};
TestHook<LogWaitHookFn> eventlog::waitHook{noWaitStep};

int LogRead_Open(LogObject* o, int age, int timeout, BufIo** reader)
{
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

int LogRead_Close(BufIo** reader)
{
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
