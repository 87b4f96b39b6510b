// Wake-ups on arrival: a file the store publishes raises the signal of its
// directory (and of the trees holding it) in this process, a file another
// process publishes raises it through the directory's watch.  Each waiter
// here waits two minutes at the longest, and the test a minute for it:
// only a wake-up ends the wait in time.
//
// Arrival order: the message files of a directory are listed oldest first,
// whatever order the directory itself gives them in.
#include "Sanitizer.h"
#include "SteppedCalls.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kLongest = 120;                        // every waiter's longest wait, in seconds
const auto kDeadline = std::chrono::seconds(60); // the test's wait for a waiter

class WakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_Clear();
        ASSERT_EQ(Store_Init(), 0);
        dir = root.workspace() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    }

    // Publishes one message file in directory as every writer does.
    static void publish(const std::string& directory)
    {
        BufIo* file = nullptr;
        ASSERT_EQ(Store_CreateFile(directory.c_str(), "821", &file), 0);
        EXPECT_GE(BufIo_Write(&file, "MAIL FROM:<a@b>\r\n", 17), 0);
        EXPECT_EQ(Store_CloseFile(&file), 0);
    }

    enum Publishing {
        PUBLISH_RENAMED,   // written locked under a temporary name, renamed while held
        PUBLISH_HANDED_ON, // queued in a sibling directory, handed on from there (Store_MoveFile)
        PUBLISH_UNNAMED,   // written without a name, linked in while held (Store_CreateUnnamedFile)
    };

    // Publishes one message file in directory through this process's store
    // as how says (PUBLISH_RENAMED: Store_CreateFile); true when it did.
    static bool publishWithTheStore(const std::string& directory, Publishing how)
    {
        BufIo* file = nullptr;
        auto written = [&](int created) {
            return created == 0 && BufIo_Write(&file, "MAIL FROM:<a@b>\r\n", 17) == 17 && Store_CloseFile(&file) == 0;
        };
        if (how == PUBLISH_RENAMED)
            return written(Store_CreateFile(directory.c_str(), "821", &file));
        if (how == PUBLISH_UNNAMED)
            return written(Store_CreateUnnamedFile(directory.c_str(), "821", &file));
        std::string queue = directory + "-queue";
        char queued[STORE_NAMESIZE];
        ScanCursor* cursor = nullptr;
        bool listed = Store_CreateDirectory(queue.c_str()) == 0 &&
                      written(Store_CreateFile(queue.c_str(), "821", &file)) &&
                      Store_ScanFiles(queue.c_str(), STORE_SCAN_PREFIX, ".821", queued, nullptr, &cursor) == 1;
        Spool_End(&cursor);
        return listed && Store_OpenFile(queue.c_str(), queued, &file) == 1 &&
               Store_MoveFile(&file, directory.c_str(), "821") == 0;
    }

    static bool publishAs(const std::string& directory, int how)
    {
        return publishWithTheStore(directory, static_cast<Publishing>(how));
    }

    // Publishes one message file from another process as the store does;
    // returns once it did.  The child uses nothing of this process's locks.
    static void publishElsewhere(const std::string& directory, Publishing how = PUBLISH_RENAMED)
    {
        static int n = 0;
        std::string name = "WAKEFIL" + std::string(1, static_cast<char>('A' + n++ % 20));
        pid_t child = fork();
        if (child == 0 && how != PUBLISH_RENAMED) {
            // Held for 300 ms after its link, as its new directory is
            // flushed: the watch sees it come while held (a watch slower
            // than that sees it free, and the case only proves less).
            Store_SetSyncHooks(nullptr, [](int fd) {
                usleep(300000);
                return fsync(fd);
            });
            _exit(publishWithTheStore(directory, how) ? 0 : 1);
        }
        if (child == 0) {
            std::string tmp = directory + "/" + name + ".tmp";
            int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_len = 1;
            bool ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &range) == 0 && write(fd, "MAIL FROM:<a@b>\r\n", 17) == 17 &&
                      rename(tmp.c_str(), (directory + "/" + name + ".821").c_str()) == 0;
            _exit(ok && close(fd) == 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 6000 && (ended = waitpid(child, &status, WNOHANG)) == 0; i++)
            usleep(10000);
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_EQ(ended, child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Waits (kLongest at most) on another thread: the future's value is
    // Wake_Wait's.
    static std::future<int> waiter(WakeSignal* signal, unsigned long long seen)
    {
        return std::async(std::launch::async, [signal, seen] {
            unsigned long long s = seen;
            return Wake_Wait(signal, &s, kLongest);
        });
    }
    // The waiter's result once it ended within the deadline, else -1.
    static int woken(std::future<int>& f) { return f.wait_for(kDeadline) == std::future_status::ready ? f.get() : -1; }

    TempRoot root;
    std::string dir;
};

TEST_F(WakeTest, AFilePublishedHereWakesTheWaiterOfItsDirectoryAndOfItsTree)
{
    std::string sub = dir + "/com/example";
    ASSERT_EQ(Store_CreateDirectory(sub.c_str()), 0);
    ASSERT_EQ(Store_CreateDirectory((dir + "/other").c_str()), 0);
    WakeSignal* here = Wake_Signal(sub.c_str(), 0);
    WakeSignal* tree = Wake_Signal(dir.c_str(), 1);
    WakeSignal* other = Wake_Signal((dir + "/other").c_str(), 0);
    // Above the directory only tree signals are raised, and a name that
    // merely begins like one above it is no tree holding it.
    WakeSignal* middleTree = Wake_Signal((dir + "/com").c_str(), 1);
    WakeSignal* middleOwn = Wake_Signal((dir + "/com").c_str(), 0);
    WakeSignal* lookalike = Wake_Signal((dir + "/co").c_str(), 1);
    EXPECT_EQ(Wake_Signal((sub + "/").c_str(), 0), here); // one signal per directory
    std::vector<std::string> places;
    Wake_TakePlaces(tree, &places);
    unsigned long long otherSeen = Wake_Count(other);
    unsigned long long middleTreeSeen = Wake_Count(middleTree);
    unsigned long long middleOwnSeen = Wake_Count(middleOwn);
    unsigned long long lookalikeSeen = Wake_Count(lookalike);

    std::future<int> direct = waiter(here, Wake_Count(here));
    std::future<int> below = waiter(tree, Wake_Count(tree));
    publish(sub);
    EXPECT_EQ(woken(direct), 1);
    EXPECT_EQ(woken(below), 1);
    // The tree's signal tells where; the sibling's was not raised.
    EXPECT_EQ(Wake_TakePlaces(tree, &places), 1);
    EXPECT_EQ(places, std::vector<std::string>{sub});
    EXPECT_EQ(Wake_Count(other), otherSeen);
    EXPECT_NE(Wake_Count(middleTree), middleTreeSeen);
    EXPECT_EQ(Wake_Count(middleOwn), middleOwnSeen);
    EXPECT_EQ(Wake_Count(lookalike), lookalikeSeen);
    // A raise without a place asks for a look everywhere, once: the places
    // after it are told again.
    Wake_Raise(tree);
    EXPECT_EQ(Wake_TakePlaces(tree, &places), 0);
    publish(sub);
    EXPECT_EQ(Wake_TakePlaces(tree, &places), 1);
    EXPECT_EQ(places, std::vector<std::string>{sub});
}

TEST_F(WakeTest, AWaitThatNothingRaisesEndsAtItsLongestWait)
{
    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    unsigned long long seen = Wake_Count(s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Wake_Wait(s, &seen, 1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // A raise before the wait is not missed.
    Wake_Raise(s);
    EXPECT_EQ(Wake_Wait(s, &seen, kLongest), 1);
    EXPECT_EQ(seen, Wake_Count(s));
}

// However another process publishes a file: renamed in, handed on from
// another directory, or written without a name and linked in.
TEST_F(WakeTest, AFileOfAnotherProcessWakesTheWaiterThroughTheWatch)
{
    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    ASSERT_EQ(Wake_WatchSignal(s), 1);
    std::future<int> wait = waiter(s, Wake_Count(s));
    publishElsewhere(dir, PUBLISH_RENAMED);
    EXPECT_EQ(woken(wait), 1);
}

// A directory removed under its signal's watch and made again: the watch
// went with it, and a new call watches it again, so that a file of another
// process wakes the waiter as before.
TEST_F(WakeTest, ASignalWhoseDirectoryWentIsWatchedAgainOnceItIsMadeAgain)
{
    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    ASSERT_EQ(Wake_WatchSignal(s), 1);
    const int watching = Wake_WatchCount();
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Wake_WatchCount() == watching - 1; }, kDeadline))
        << "the watch of a removed directory still counts";
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    ASSERT_EQ(Wake_WatchSignal(s), 1);
    EXPECT_EQ(Wake_WatchCount(), watching);
    std::future<int> wait = waiter(s, Wake_Count(s));
    publishElsewhere(dir, PUBLISH_RENAMED);
    EXPECT_EQ(woken(wait), 1);
}

// The same for a file the other process's store hands on or writes without
// a name.  That child takes the store's locks, which a child forked from a
// process with threads may find held for ever under the thread sanitizer's
// own locking.
TEST_F(WakeTest, AFileTheStoreOfAnotherProcessPublishesWakesTheWaiter)
{
    QLM_SKIP_UNDER_THREAD_SANITIZER("a forked child of a threaded process takes the store's locks");
    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    ASSERT_EQ(Wake_WatchSignal(s), 1);
    for (Publishing how : {PUBLISH_HANDED_ON, PUBLISH_UNNAMED}) {
        std::future<int> wait = waiter(s, Wake_Count(s));
        publishElsewhere(dir, how);
        EXPECT_EQ(woken(wait), 1) << how;
    }
}

// A file another process makes under its final name (not as the store
// makes files) is told at its close, not as it is made: a waiter is not
// woken while the writer still writes (checked for 500 ms), and is at the
// close.
TEST_F(WakeTest, AFileMadeUnderItsNameIsToldAtItsCloseNotBefore)
{
    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    ASSERT_EQ(Wake_WatchSignal(s), 1);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::future<int> wait = waiter(s, Wake_Count(s));
    pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        int fd = open((dir + "/WRITTEN1.821").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        char c = 0;
        bool ok = fd >= 0 && write(fd, "MAIL FROM:<a@b>\r\n", 17) == 17 && read(go[0], &c, 1) == 1 &&
                  write(fd, "RCPT TO:<c@d>\r\n", 15) == 15 && close(fd) == 0;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    close(go[0]);
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "woken while the file was being written";
    EXPECT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    EXPECT_EQ(woken(wait), 1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The end of what this process's watcher has read: a file made and closed
// in a directory of its own, whose watch tells it back.  Twice, as the
// events read together are told together.
class EventMarks {
public:
    explicit EventMarks(const std::string& directory) : directory_(directory)
    {
        if (Store_CreateDirectory(directory.c_str()) == 0)
            Wake_Watch(
                directory.c_str(), [](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &told_, &watch_);
    }
    ~EventMarks() { Wake_Unwatch(&watch_); }
    EventMarks(const EventMarks&) = delete;
    EventMarks& operator=(const EventMarks&) = delete;

    bool watched() const { return watch_ != nullptr; }
    // true once every event queued before the call has been read (and its
    // tells made).
    bool allRead()
    {
        for (int round = 0; round < 2; round++) {
            int before = told_.load();
            WriteFile(directory_ + "/MARK" + std::to_string(made_++) + ".821", "x");
            if (!WaitUntil([&] { return told_.load() != before; }, kDeadline))
                return false;
        }
        return true;
    }

private:
    std::string directory_;
    std::atomic<int> told_{0};
    WakeWatch* watch_ = nullptr;
    int made_ = 0;
};

// Whether byte 0 of the file can be locked now (a read lock: it conflicts
// with a writer's as a taker's does, and its close tells no watch).
bool lockable(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_len = 1;
    bool free = fd >= 0 && fcntl(fd, F_OFD_SETLK, &range) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

// A waiter in this process told by its watch of the files another process
// publishes: at each tell it tries the byte-0 lock of each message file it
// has not taken yet, and takes those it gets.  A file told while its writer
// still holds it would be passed over (and, its tell spent, wait for the
// waiter's longest wait).
struct LockingWaiter {
    std::string directory;
    std::mutex lock;
    std::vector<std::string> taken;
    std::vector<std::string> heldWhenTold;

    static void told(void* argument)
    {
        auto* w = static_cast<LockingWaiter*>(argument);
        std::lock_guard<std::mutex> guard(w->lock);
        for (const std::string& name : FilesIn(w->directory, ".821")) {
            if (std::find(w->taken.begin(), w->taken.end(), name) != w->taken.end())
                continue;
            if (lockable(w->directory + "/" + name))
                w->taken.push_back(name);
            else
                w->heldWhenTold.push_back(name);
        }
    }
    size_t takenCount()
    {
        std::lock_guard<std::mutex> guard(lock);
        return taken.size();
    }
    std::vector<std::string> held()
    {
        std::lock_guard<std::mutex> guard(lock);
        return heldWhenTold;
    }
};

// However the store of another process publishes a file, a watch tells of
// it only once its writer has let it go, and does tell then: the writer
// stands still at each of its lock changes (the last one lets the file go)
// until this process's watcher has read every event that came before (a
// file made and closed in a second watched directory, told back twice,
// marks the end of what was read); no tell may find the file held then, and
// once the writer is done the waiter takes the file.
TEST_F(WakeTest, AWatchTellsOfAFileOfAnotherProcessOnlyOnceItsWriterLetItGo)
{
    SteppedWorker writer;
    ASSERT_TRUE(writer.start(SteppedWorker::ELSEWHERE, dir, publishAs, SteppedWorker::LOCK_CHANGES))
        << "no seccomp listener for the writer's locks: " << std::strerror(errno);
    LockingWaiter waiter;
    waiter.directory = dir;
    WakeWatch* watch = nullptr;
    ASSERT_EQ(Wake_Watch(dir.c_str(), LockingWaiter::told, &waiter, &watch), 1);
    EventMarks marks(dir + "-marks");
    ASSERT_TRUE(marks.watched());

    size_t published = 0;
    for (Publishing how : {PUBLISH_RENAMED, PUBLISH_HANDED_ON, PUBLISH_UNNAMED}) {
        int steps = 0;
        bool marked = true;
        EXPECT_EQ(writer.go(how,
                            [&] {
                                steps++;
                                marked = marked && marks.allRead();
                            }),
                  1)
            << how;
        EXPECT_TRUE(marked) << how;
        EXPECT_GE(steps, 2) << how; // held, then let go
        EXPECT_EQ(waiter.held(), std::vector<std::string>{}) << "told while its writer held it: " << how;
        published++;
        EXPECT_TRUE(WaitUntil([&] { return waiter.takenCount() == published; }, kDeadline))
            << "not told once its writer let it go: " << how;
    }
    EXPECT_EQ(waiter.takenCount(), 3U);
    Wake_Unwatch(&watch);
}

// In this process the store raises the directory's signal only once the
// writer has let the file go (a waiter woken before would find it held and
// pass it over), and the waiter it wakes can take the file: the signal
// stays as it was at each of the writer's lock changes, the last one
// included, and is raised when the writer is done.
TEST_F(WakeTest, AFilePublishedHereRaisesItsSignalOnlyOnceItsWriterLetItGo)
{
    SteppedWorker writer;
    ASSERT_TRUE(writer.start(SteppedWorker::HERE, dir, publishAs, SteppedWorker::LOCK_CHANGES))
        << "no seccomp listener for the writer's locks: " << std::strerror(errno);
    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    std::vector<std::string> seenFiles;
    for (Publishing how : {PUBLISH_RENAMED, PUBLISH_HANDED_ON, PUBLISH_UNNAMED}) {
        unsigned long long seen = Wake_Count(s);
        int steps = 0;
        bool raisedWhileHeld = false;
        EXPECT_EQ(writer.go(how,
                            [&] {
                                steps++;
                                raisedWhileHeld = raisedWhileHeld || Wake_Count(s) != seen;
                            }),
                  1)
            << how;
        EXPECT_GE(steps, 2) << how;
        EXPECT_FALSE(raisedWhileHeld) << how;
        EXPECT_NE(Wake_Count(s), seen) << "not raised once its writer let it go: " << how;
        std::vector<std::string> files = FilesIn(dir, ".821");
        EXPECT_EQ(files.size(), seenFiles.size() + 1) << how;
        for (const std::string& name : files)
            EXPECT_TRUE(lockable(dir + "/" + name)) << name;
        seenFiles = files;
    }
}

// A file this process publishes in a watched directory wakes its waiters
// once, whichever comes first: the store's word (Wake_Published) or the
// watch's event for it.
TEST_F(WakeTest, AFilePublishedHereUnderAWatchWakesItsWaitersOnce)
{
    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    ASSERT_EQ(Wake_WatchSignal(s), 1);
    EventMarks marks(dir + "-marks");
    ASSERT_TRUE(marks.watched());
    auto arrive = [&](const std::string& name) {
        WriteFile(dir + "/" + name + ".tmp", "MAIL FROM:<a@b>\r\n");
        return rename((dir + "/" + name + ".tmp").c_str(), (dir + "/" + name).c_str()) == 0;
    };

    // The store's word first, then the watch's event.
    unsigned long long seen = Wake_Count(s);
    Wake_Published(dir.c_str(), "WORDFRST.821");
    EXPECT_EQ(Wake_Count(s), seen + 1);
    ASSERT_TRUE(arrive("WORDFRST.821"));
    ASSERT_TRUE(marks.allRead());
    EXPECT_EQ(Wake_Count(s), seen + 1) << "the watch woke the waiters again";

    // The watch's event first, then the store's word.
    seen = Wake_Count(s);
    ASSERT_TRUE(arrive("EVNTFRST.821"));
    ASSERT_TRUE(marks.allRead());
    EXPECT_EQ(Wake_Count(s), seen + 1);
    Wake_Published(dir.c_str(), "EVNTFRST.821");
    EXPECT_EQ(Wake_Count(s), seen + 1) << "the store's word woke the waiters again";

    // Each of another name wakes them once more.
    Wake_Published(dir.c_str(), "SECOND01.821");
    EXPECT_EQ(Wake_Count(s), seen + 2);
}

TEST_F(WakeTest, AWatchTellsItsOwnerUntilItEnds)
{
    std::atomic<int> told{0};
    std::atomic<int> witnessed{0};
    auto count = [](void* n) { ++*static_cast<std::atomic<int>*>(n); };
    WakeWatch* watch = nullptr;
    WakeWatch* witness = nullptr;
    int before = Wake_WatchCount();
    ASSERT_EQ(Wake_Watch(dir.c_str(), count, &told, &watch), 1);
    ASSERT_EQ(Wake_Watch(dir.c_str(), count, &witnessed, &witness), 1);
    EXPECT_EQ(Wake_WatchCount(), before + 2);

    publishElsewhere(dir);
    for (int i = 0; i < 6000 && told.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(told.load(), 0);

    // Ended: the next file tells the witness, and the ended watch no more
    // (both would be told from the same events).
    Wake_Unwatch(&watch);
    EXPECT_EQ(watch, nullptr);
    int toldBefore = told.load();
    int witnessedBefore = witnessed.load();
    publishElsewhere(dir);
    for (int i = 0; i < 6000 && witnessed.load() == witnessedBefore; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(witnessed.load(), witnessedBefore);
    EXPECT_EQ(told.load(), toldBefore);
    Wake_Unwatch(&witness);
    EXPECT_EQ(Wake_WatchCount(), before);
}

TEST_F(WakeTest, ADirectoryThatCannotBeWatchedIsReported)
{
    WakeWatch* watch = nullptr;
    EXPECT_EQ(Wake_Watch((dir + "/missing").c_str(), [](void*) {}, nullptr, &watch), 0);
    EXPECT_EQ(watch, nullptr);
    EXPECT_EQ(ErrMsg_Count(), 0); // written to the log, not left posted
}

// Names as the store makes them, for times and counters given.
std::string storeName(time_t t, unsigned counter)
{
    char name[16];
    Store_FormatName(t, counter, name);
    return std::string(name) + ".821";
}

void touch(const std::string& path, time_t when)
{
    WriteFile(path, "MAIL FROM:<a@b>\r\n");
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST_F(WakeTest, MessageFilesAreListedOldestFirstWhateverTheirOrderOnDisk)
{
    time_t now = time(nullptr);
    // In arrival order: counters across the letters and digits of the
    // alphabet (21 is "Z", 22 is "0"), across a second, and names of
    // another form placed by their last-write time.
    std::vector<std::string> arrival = {
        "OLDFILE.821", // an hour ago
        storeName(now - 2, 8190),
        storeName(now - 1, 3),
        storeName(now - 1, 21),
        storeName(now - 1, 22),
        storeName(now - 1, 1055),
        "LATER.821", // at now
        storeName(now, 0),
        storeName(now, 31),
        storeName(now, 32),
    };
    std::vector<size_t> created = {9, 4, 0, 7, 2, 8, 1, 6, 5, 3}; // out of that order
    for (size_t i : created) {
        if (arrival[i] == "OLDFILE.821")
            touch(dir + "/" + arrival[i], now - 3600);
        else if (arrival[i] == "LATER.821")
            touch(dir + "/" + arrival[i], now);
        else
            WriteFile(dir + "/" + arrival[i], "MAIL FROM:<a@b>\r\n");
    }
    WriteFile(dir + "/AAAAAAAA.tmp", ""); // not a message file

    std::vector<std::string> listed;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    while (Spool_List(dir.c_str(), name, &cursor) == 1)
        listed.push_back(name);
    EXPECT_EQ(listed, arrival);
    EXPECT_EQ(cursor, nullptr);

    // Opening in that order too.
    std::vector<std::string> opened;
    BufIo* file = nullptr;
    while (Spool_Next(dir.c_str(), name, &file, &cursor) == 1) {
        opened.push_back(name);
        EXPECT_EQ(Store_CloseFile(&file), 0);
    }
    EXPECT_EQ(opened, arrival);
    EXPECT_EQ(Spool_Holds(dir.c_str()), 1);
    EXPECT_EQ(Spool_Holds((dir + "/none").c_str()), 0);
}

TEST_F(WakeTest, StoreNamesAreKnownByTheirForm)
{
    EXPECT_EQ(Spool_IsStoreName("ABCDEFGH.821"), 1);
    EXPECT_EQ(Spool_IsStoreName("Z0123456"), 1);
    EXPECT_EQ(Spool_IsStoreName("ABCDEFGI.821"), 0); // I is not in the alphabet
    EXPECT_EQ(Spool_IsStoreName("ABCDEFG.821"), 0);
    EXPECT_EQ(Spool_IsStoreName("ABCDEFGHJ.821"), 0);
    EXPECT_EQ(Spool_IsStoreName("abcdefgh.821"), 0);
}

} // namespace
