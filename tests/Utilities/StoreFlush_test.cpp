// Directory flushes shared by the writers of one directory: a file is
// reported kept only after a flush that began after its rename, a flush that
// fails fails every writer it covered, and a process killed after N files
// were reported kept has all N under their final names.
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::set<std::string> finalNames(const std::string& directory)
{
    std::vector<std::string> names = FilesIn(directory, ".821");
    return {names.begin(), names.end()};
}

// The directory flushes of the test, in place of fsync.  The first flush
// holds until `others` more files are in place (so that their writers all
// join while it runs), and the flush numbered failAt (from 1) fails.  Each
// flush notes the final names present when it began: the files it covers
// are among them.
struct Flushes {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::set<std::string>> begun; // names at the start of each flush
    int ended = 0;
    bool firstRunning = false;
    std::string directory;
    size_t others = 0;
    int failAt = 0;
};

Flushes* flushes = nullptr;

int recordingFlush(int)
{
    Flushes& f = *flushes;
    std::unique_lock<std::mutex> guard(f.lock);
    f.begun.push_back(finalNames(f.directory));
    size_t number = f.begun.size();
    if (number == 1) {
        f.firstRunning = true;
        f.changed.notify_all();
        guard.unlock();
        // Until the others have all renamed and wait for the next flush
        // (bounded: a store that flushed each writer on its own would never
        // make them wait).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Store_FlushWaiters(f.directory.c_str()) < static_cast<int>(f.others) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        guard.lock();
    }
    f.ended++;
    f.changed.notify_all();
    if (static_cast<int>(number) == f.failAt) {
        errno = EIO;
        return -1;
    }
    return 0;
}

class StoreFlushTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_Clear();
        ASSERT_EQ(Store_Init(), 0);
        dir = root.workspace() + "/queue";
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
        state.directory = dir;
        flushes = &state;
        Store_SetSyncHooks(nullptr, recordingFlush);
    }
    void TearDown() override
    {
        Store_SetSyncHooks(nullptr, nullptr);
        flushes = nullptr;
    }

    struct Written {
        int result = 0;
        std::string name;     // its final name
        bool covered = false; // a flush that began with it in place had ended at return
    };

    // Writes one file; at return notes whether a flush that saw its final
    // name at its start had ended by then.
    Written write(const std::string& content)
    {
        Written w;
        std::set<std::string> before = finalNames(dir);
        BufIo* h = nullptr;
        if (Store_CreateFile(dir.c_str(), "821", &h) != 0)
            return Written{-2, "", false};
        BufIo_WriteText(&h, content.c_str());
        w.result = Store_CloseFile(&h);
        std::lock_guard<std::mutex> guard(state.lock);
        for (const std::string& n : finalNames(dir))
            if (before.count(n) == 0 && ReadFile(dir + "/" + n) == content)
                w.name = n;
        for (int i = 0; i < state.ended; i++)
            if (state.begun[static_cast<size_t>(i)].count(w.name) != 0)
                w.covered = true;
        return w;
    }

    // One writer first; while its flush runs, `others` more; then one alone.
    std::vector<Written> writeWhileTheFirstFlushRuns(size_t others, int failAt)
    {
        state.others = others;
        state.failAt = failAt;
        std::vector<Written> out(others + 2);
        std::thread first([&] { out[0] = write("first\r\n"); });
        {
            std::unique_lock<std::mutex> guard(state.lock);
            EXPECT_TRUE(state.changed.wait_for(guard, std::chrono::seconds(20), [&] { return state.firstRunning; }));
        }
        std::vector<std::thread> rest;
        for (size_t i = 1; i <= others; i++)
            rest.emplace_back([&, i] { out[i] = write("writer " + std::to_string(i) + "\r\n"); });
        first.join();
        for (std::thread& t : rest)
            t.join();
        out[others + 1] = write("alone\r\n");
        return out;
    }

    TempRoot root;
    std::string dir;
    Flushes state;
};

TEST_F(StoreFlushTest, WritersThatRenameTogetherShareOneFlushAndEachWaitsForItsOwn)
{
    const size_t others = 6;
    std::vector<Written> w = writeWhileTheFirstFlushRuns(others, 0);
    for (size_t i = 0; i < w.size(); i++) {
        EXPECT_EQ(w[i].result, 0) << i;
        EXPECT_FALSE(w[i].name.empty()) << i;
        EXPECT_TRUE(w[i].covered) << "writer " << i << " returned before a flush that covers it";
    }
    // The first writer's flush, one for the six that came while it ran, one
    // for the last.
    std::lock_guard<std::mutex> guard(state.lock);
    EXPECT_EQ(state.begun.size(), 3u);
    EXPECT_EQ(finalNames(dir).size(), others + 2);
}

TEST_F(StoreFlushTest, AFailedFlushFailsEveryWriterItCoveredAndNoOther)
{
    const size_t others = 5;
    std::vector<Written> w = writeWhileTheFirstFlushRuns(others, 2);
    EXPECT_EQ(w[0].result, 0);
    for (size_t i = 1; i <= others; i++)
        EXPECT_EQ(w[i].result, -1) << "writer " << i << " was covered by the failed flush";
    EXPECT_EQ(w[others + 1].result, 0) << "a later flush is tried again";
    EXPECT_TRUE(w[others + 1].covered);
    std::lock_guard<std::mutex> guard(state.lock);
    EXPECT_EQ(state.begun.size(), 3u);
}

TEST_F(StoreFlushTest, WithoutDiskFlushNoWriterWaits)
{
    Store_SetDiskFlush(0);
    Written w = write("unflushed\r\n");
    Store_SetDiskFlush(1);
    EXPECT_EQ(w.result, 0);
    std::lock_guard<std::mutex> guard(state.lock);
    EXPECT_TRUE(state.begun.empty());
}

// A process whose threads write files at once is killed after it has
// reported N of them kept: all N are there, whole, under their final names.
TEST(StoreFlushKill, EveryFileReportedKeptBeforeAKillIsThere)
{
    Thread_Init();
    TempRoot root;
    std::string dir = root.workspace() + "/queue";
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    const int threads = 8;
    const size_t enough = 200;
    const size_t recordSize = 12; // "tNN-NNNNNN" CR LF
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(reports[0]);
        ErrMsg_Clear();
        Store_Init();
        std::mutex writing;
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; t++)
            writers.emplace_back([&, t] {
                for (int i = 0;; i++) {
                    char content[64];
                    std::snprintf(content, sizeof content, "t%02d-%06d\r\n", t, i);
                    BufIo* h = nullptr;
                    if (Store_CreateFile(dir.c_str(), "821", &h) != 0)
                        _exit(3);
                    BufIo_WriteText(&h, content);
                    if (Store_CloseFile(&h) != 0)
                        _exit(4);
                    std::lock_guard<std::mutex> guard(writing);
                    if (::write(reports[1], content, recordSize) != static_cast<ssize_t>(recordSize))
                        _exit(5);
                }
            });
        for (std::thread& w : writers)
            w.join();
        _exit(0);
    }
    close(reports[1]);
    std::set<std::string> reported;
    char record[recordSize];
    size_t have = 0;
    while (reported.size() < enough) {
        ssize_t n = read(reports[0], record + have, sizeof record - have);
        ASSERT_GT(n, 0) << "the writer ended early";
        have += static_cast<size_t>(n);
        if (have == sizeof record) {
            reported.insert(std::string(record, sizeof record));
            have = 0;
        }
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(reports[0]);

    std::set<std::string> kept;
    for (const std::string& name : finalNames(dir))
        kept.insert(ReadFile(dir + "/" + name));
    for (const std::string& r : reported)
        EXPECT_EQ(kept.count(r), 1u) << r << " was reported kept and is missing";
}

} // namespace
