// Records the store's flushes to disk in the order they happen, through the
// store's sync hooks (Store_SetSyncHooks): each data flush with the path of
// the file at that moment, each directory flush with the directory's path
// and the names in it then.  A probe of the test's own runs at each flush,
// and what it answers is kept with the event (what a peer had been told by
// then, whether a source file was still there).  The flushes themselves are
// left out: a test is about their order, not the disk.
//
// One recorder at a time; it removes its hooks when it goes.
#pragma once

#include "Store.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

struct SyncEvent {
    bool directory;              // a directory's entries, else a file's data
    std::string path;            // the file's path then, or the directory's
    std::set<std::string> names; // a directory's entries then
    std::string probe;           // what the test's probe answered
};

class SyncRecorder {
public:
    using Probe = std::function<std::string(const SyncEvent&)>;

    explicit SyncRecorder(Probe probe = nullptr) : probe_(std::move(probe))
    {
        current() = this;
        Store_SetSyncHooks(fileHook, directoryHook);
    }
    ~SyncRecorder()
    {
        Store_SetSyncHooks(nullptr, nullptr);
        current() = nullptr;
    }
    SyncRecorder(const SyncRecorder&) = delete;
    SyncRecorder& operator=(const SyncRecorder&) = delete;

    void setProbe(Probe probe)
    {
        std::lock_guard<std::mutex> guard(lock_);
        probe_ = std::move(probe);
    }

    // The events whose path lies in directory (the directory's own flushes
    // included), in order.
    std::vector<SyncEvent> under(const std::string& directory) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return eventsUnder(canonical(directory));
    }

    // Waits until count events lie in directory, at most seconds.
    bool waitFor(const std::string& directory, size_t count, int seconds = 20)
    {
        std::string path = canonical(directory);
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(seconds),
                                 [&] { return eventsUnder(path).size() >= count; });
    }

    // The path with its links resolved, as the events give it.
    static std::string canonical(const std::string& path)
    {
        char resolved[PATH_MAX];
        return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
    }

    static std::string pathOf(int descriptor)
    {
        char path[4096];
        std::string link = "/proc/self/fd/" + std::to_string(descriptor);
        ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
        return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    }

    static std::set<std::string> namesIn(const std::string& directory)
    {
        std::vector<std::string> names = FilesIn(directory);
        return {names.begin(), names.end()};
    }

private:
    std::vector<SyncEvent> eventsUnder(const std::string& directory) const
    {
        std::vector<SyncEvent> out;
        for (const SyncEvent& e : events_)
            if (e.path == directory || e.path.compare(0, directory.size() + 1, directory + "/") == 0)
                out.push_back(e);
        return out;
    }

    static SyncRecorder*& current()
    {
        static SyncRecorder* recorder = nullptr;
        return recorder;
    }

    void record(SyncEvent e)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (probe_)
            e.probe = probe_(e);
        events_.push_back(std::move(e));
        changed_.notify_all();
    }

    static int fileHook(int descriptor)
    {
        current()->record(SyncEvent{false, pathOf(descriptor), {}, ""});
        return 0;
    }

    static int directoryHook(int descriptor)
    {
        std::string path = pathOf(descriptor);
        current()->record(SyncEvent{true, path, namesIn(path), ""});
        return 0;
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<SyncEvent> events_;
    Probe probe_;
};

inline bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The only file of a directory ending with ext ("" when none or more).
inline std::string OnlyFile(const std::string& directory, const std::string& ext)
{
    std::vector<std::string> files = FilesIn(directory, ext);
    return files.size() == 1 ? files[0] : std::string();
}

// The events of a one-file rewrite of a directory: the file's data flushed
// under its temporary name (ending temporaryEnd), then the directory flushed
// with the file under its final name and the temporary one gone.
// How a file without a name yet (Store_CreateUnnamedFile) shows in a data
// flush's path: "#" and its number, then this.
inline const char kUnnamedFile[] = " (deleted)";

inline void ExpectFlushedRewrite(const std::vector<SyncEvent>& events, const std::string& directory,
                                 const std::string& temporaryEnd, const std::string& finalName)
{
    std::string dir = SyncRecorder::canonical(directory);
    ASSERT_EQ(events.size(), 2u) << directory;
    EXPECT_FALSE(events[0].directory) << directory;
    EXPECT_EQ(events[0].path.substr(0, events[0].path.rfind('/')), dir);
    EXPECT_TRUE(EndsWith(events[0].path, temporaryEnd)) << events[0].path;
    EXPECT_TRUE(events[1].directory) << directory;
    EXPECT_EQ(events[1].path, dir);
    std::string temporary = events[0].path.substr(events[0].path.rfind('/') + 1);
    if (temporaryEnd == kUnnamedFile) {
        EXPECT_EQ(temporary[0], '#') << events[0].path;
    }
    EXPECT_EQ(events[1].names.count(temporary), 0u) << temporary << " not renamed before the flush";
    EXPECT_FALSE(finalName.empty()) << directory;
    EXPECT_EQ(events[1].names.count(finalName), 1u) << finalName << " not there at the flush";
}
