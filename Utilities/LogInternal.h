// The parts of the event logs that their files share (Log.h is the
// interface): the object of a log with its files and its ring of recent
// writes, the clock and the test hooks, and the thread's state while it
// reports errors.
//   Log.cpp        the log objects, the writes and their commit, the error
//                  reports
//   LogFile.cpp    the files of an owned log
//   LogClient.cpp  a client's connection to the log owner
//   LogRead.cpp    the readers of an owned log
// Only these files include it.
#pragma once

#include "Cv.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Settings.h"
#include "Sock.h"
#include "TestHook.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace eventlog {

constexpr int RING_SIZE = 64;
constexpr uint32_t GENERATION_LAST = 4294967294u;
constexpr uint32_t GENERATION_NONE = 4294967295u; // a reader not following the ring
constexpr int EXPIRY_DEFAULT = SETTINGS_EVENTEXPIRYINTERVAL;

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

extern TestHook<LogClockFn> clockHook;
extern TestHook<LogScanFn> scanHook;
extern TestHook<LogWaitHookFn> waitHook;

// The thread's state while it reports errors, kept in Log.cpp.  Inside a
// locked section of the logs (a BusyScope) an error report is printed
// instead of written (see Log_PostError); a failure noted by deferReport
// (of reading "EventExpiryInterval") is written to "Errors" once the locks
// are released.
void enterBusy();
void leaveBusy();
void deferReport();

struct BusyScope {
    BusyScope() { enterBusy(); }
    ~BusyScope() { leaveBusy(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

inline time_t now()
{
    return clockHook();
}

inline void postFileError(const char* service, const char* text, const std::string& path)
{
    RtlErrFile(service, text, path.c_str());
}

inline uint32_t nextGeneration(uint32_t generation)
{
    return generation >= GENERATION_LAST ? 1 : generation + 1;
}

inline void advance(int* index, uint32_t* generation)
{
    if (++*index == RING_SIZE) {
        *index = 0;
        *generation = nextGeneration(*generation);
    }
}

} // namespace eventlog
