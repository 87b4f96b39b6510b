#include "LogFile.h"

#include "Config.h"
#include "ErrMsg.h"
#include "Store.h"
#include "TimeCnv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace eventlog;

namespace {

constexpr int EXPIRY_MIN = 60;
constexpr int EXPIRY_MAX = 2419200;
constexpr int PERIOD_MIN = 300;
constexpr int PERIOD_MAX = 86400;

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

} // namespace

// "EventExpiryInterval", kept between 60 s and 4 weeks.
int LogFile_ReadExpiry()
{
    int value = EXPIRY_DEFAULT;
    if (Config_ReadInterval("EventExpiryInterval", EXPIRY_DEFAULT, &value) < 0) {
        value = EXPIRY_DEFAULT;
        deferReport();
    }
    return std::clamp(value, EXPIRY_MIN, EXPIRY_MAX);
}

int LogFile_Start(LogObject* o)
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
    o->expiry = LogFile_ReadExpiry();
    int period = std::clamp(o->expiry / 16, PERIOD_MIN, PERIOD_MAX);
    o->nextFile = t + period;
    return 0;
}

// The files of the directory named by a decimal creation time not later
// than now, oldest first.
int LogFile_List(LogObject* o)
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
int LogFile_Directory(const std::string& logs, const char* name, std::string* directory)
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

// Writes the whole text to the current file; on failure the file is cut
// back, so it only ever holds whole records.
int LogFile_Write(LogObject* o, const std::string& text)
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
