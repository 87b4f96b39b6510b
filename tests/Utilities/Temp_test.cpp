/*
 * Exercises temporary files whose use is shown by a lock and not by their age alone. Writers make
 * or open a temporary and keep its descriptor; the cleaner removes a file only if its name is of a
 * temporary kind, it was last changed before the cut-off and nobody holds it. The tests play both
 * sides within one process, through threads and separate descriptors, and across processes, where
 * a killed writer loses its lock. The fixture gives each test a queue directory, and oldFile fills
 * it with leftovers.
 */
#include "StartedThread.h"
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class TempTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        // Starts from an empty error list, so that a later ErrMsg_Count sees only what the test
        // itself caused.
        ErrMsg_Clear();
        ASSERT_EQ(Store_Init(), 0);
        dir = root.workspace() + "/queue";
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    }

    // A file last changed an hour ago.
    std::string oldFile(const std::string& name, const std::string& directory = "")
    {
        std::string path = (directory.empty() ? dir : directory) + "/" + name;
        WriteFile(path, "left behind");
        // Set after the write, which would otherwise move the modification time back to now. Entry
        // 0 is the access time, entry 1 the modification time.
        timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    }

    TempRoot root;
    std::string dir;
};

// Holds byte 0 of path through a descriptor of its own, as another writer
// does.
class Holder {
public:
    // The lock belongs to this descriptor and ends when the destructor closes it, so the file
    // counts as held just as long as the Holder lives.
    explicit Holder(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        EXPECT_EQ(FLock_Lock(path.c_str(), fd_, 0), 1);
    }
    ~Holder() { close(fd_); }
    // A copy would close the same descriptor a second time.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    int fd_;
};

bool isMine(const char* name)
{
    return Temp_IsTemporary(name);
}

// A child process that makes a temporary the way one writer does, says so
// on a pipe and waits to be killed.
pid_t writerChild(const std::function<std::string()>& make, std::string* made)
{
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string path = make();
        // The newline marks the end of the path: a pipe is a byte stream, so the parent may
        // receive the path in pieces and reads on until it sees this.
        path += "\n";
        if (write(pipeFds[1], path.data(), path.size()) < 0)
            _exit(1);
        // The child must not return, or it would run the rest of the test as a second process.
        // While it waits, the descriptors opened by make stay open, and with them the lock.
        for (;;)
            pause();
    }
    // The parent gives up its own write end, or read would never report the end of the stream. If
    // the child exits early, the loop then stops and made comes out empty.
    close(pipeFds[1]);
    char buffer[4096];
    std::string text;
    ssize_t n;
    while (text.find('\n') == std::string::npos && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    *made = text.substr(0, text.find('\n'));
    return pid;
}

void killChild(pid_t pid)
{
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone. Its descriptors are closed by then, so a sweep after
    // this call finds the file unheld.
    waitpid(pid, &status, 0);
}

} // namespace

TEST_F(TempTest, KindsOfTheMailServersWorkspace)
{
    // The ending counts in either case, and so does .tmp. followed by six characters. Below,
    // x.tmp.ab has only two after it and a bare tmp lacks the dot.
    for (const char* name :
         {"ABCDEFGH.tmp", "_Lock.tmp", "_Members.TMP", "_Usernames.tmp", "_Configuration.dat.tmp.a1B2c3"})
        EXPECT_TRUE(Temp_IsTemporary(name)) << name;
    for (const char* name :
         {"ABCDEFGH.821", "_Members.bak", "_Members.dat", "_Configuration.dat", "tmp", "x.tmp.ab", "_Usernames.idx"})
        EXPECT_FALSE(Temp_IsTemporary(name)) << name;
}

TEST_F(TempTest, OnlyALeftoverThatNobodyHoldsAndThatIsOlderThanTheCutOffGoes)
{
    // Taken before the files are made: FRESH001 is written later and so is not older than the
    // cut-off, while the files from oldFile lie an hour before it.
    timespec now = Temp_Now();
    std::string stale = oldFile("STALE001.tmp");
    EXPECT_EQ(Temp_RemoveStale(dir.c_str(), "STALE001.tmp", now), 1);
    EXPECT_FALSE(FileExists(stale));

    // Held by a live writer: it stays, however old.
    std::string held = oldFile("HELD0001.tmp");
    {
        Holder writer(held);
        EXPECT_EQ(Temp_RemoveStale(dir.c_str(), "HELD0001.tmp", now), 0);
        EXPECT_TRUE(FileExists(held));
    }
    // Changed at or after the cut-off: it stays.
    std::string fresh = dir + "/FRESH001.tmp";
    WriteFile(fresh, "being written");
    EXPECT_EQ(Temp_RemoveStale(dir.c_str(), "FRESH001.tmp", now), 0);
    EXPECT_TRUE(FileExists(fresh));
    // Gone already: nothing to do.
    EXPECT_EQ(Temp_RemoveStale(dir.c_str(), "MISSING1.tmp", now), 0);
    // Leaving a file alone or finding none is an ordinary result and must not record an error.
    EXPECT_EQ(ErrMsg_Count(), 0);
}

TEST_F(TempTest, ALockOnAFileThatLostItsNameHoldsNothing)
{
    std::string path = dir + "/NAMED001.tmp";
    WriteFile(path, "x");
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor stays usable after unlink, so a lock on it could succeed although the path no
    // longer leads to that file. The result 0 tells the caller so.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(FLock_LockNamed(path.c_str(), fd, 0), 0);
    close(fd);

    // Replaced by another file under the same name.
    WriteFile(path, "first");
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    WriteFile(dir + "/other", "second");
    // Now the path names the second file while fd still refers to the first, so locking fd would
    // not protect what others find under the name.
    ASSERT_EQ(rename((dir + "/other").c_str(), path.c_str()), 0);
    EXPECT_EQ(FLock_LockNamed(path.c_str(), fd, 0), 0);
    EXPECT_EQ(FLock_Locked(path.c_str(), fd), 0); // released again
    close(fd);

    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(FLock_LockNamed(path.c_str(), fd, 0), 1);
    close(fd);
}

TEST_F(TempTest, SweepTakesTheKindsAskedForInTheTreeAndLeavesClientDirectories)
{
    std::string sub = dir + "/box/inner";
    std::string client = dir + "/box/@folders";
    ASSERT_EQ(Store_CreateDirectory(sub.c_str()), 0);
    ASSERT_EQ(Store_CreateDirectory(client.c_str()), 0);
    std::vector<std::string> leftovers = {oldFile("AAAAAAAA.tmp"), oldFile("_Members.tmp", dir + "/box"),
                                          oldFile("_Configuration.dat.tmp.Qx81Zz", sub), oldFile("_Lock.tmp", sub)};
    // The last entry is a temporary by name and old enough; only its place below a directory
    // starting with @ keeps it.
    std::vector<std::string> kept = {oldFile("AAAAAAAA.821"), oldFile("_Members.bak", dir + "/box"),
                                     oldFile("_Members.dat", dir + "/box"), oldFile("_Configuration.dat", sub),
                                     oldFile("l0000006.tmp", client)};
    std::string held = oldFile("HHHHHHHH.tmp", sub);
    // Lives to the end of the test, so the held file escapes the second sweep too.
    Holder writer(held);
    kept.push_back(held);

    // The second argument 1 takes in the subdirectories, and the result is the number of files
    // removed, here 4.
    EXPECT_EQ(Temp_Sweep(dir.c_str(), 1, isMine, Temp_Now()), static_cast<int>(leftovers.size()));
    for (const std::string& path : leftovers)
        EXPECT_FALSE(FileExists(path)) << path;
    for (const std::string& path : kept)
        EXPECT_TRUE(FileExists(path)) << path;

    // Without the tree, only the directory's own files.
    std::string top = oldFile("BBBBBBBB.tmp");
    std::string below = oldFile("CCCCCCCC.tmp", sub);
    EXPECT_EQ(Temp_Sweep(dir.c_str(), 0, isMine, Temp_Now()), 1);
    EXPECT_FALSE(FileExists(top));
    EXPECT_TRUE(FileExists(below));
}

TEST_F(TempTest, AWritersTemporaryStaysWhileItLivesAndGoesOnceItIsKilled)
{
    struct Case {
        const char* name;
        std::function<std::string()> make; // run in the writer's process
    };
    const std::string queue = dir;
    // Each make leaves its file open on purpose and returns the path. On failure it exits before
    // anything reaches the pipe, which the parent notices as an empty path.
    const std::vector<Case> cases = {
        {"store file",
         [queue] {
             BufIo* file = nullptr;
             if (Store_CreateFile(queue.c_str(), "821", &file) < 0)
                 _exit(2);
             BufIo_WriteLine(&file, "MAIL FROM:<a@b>");
             BufIo_Flush(&file);
             return std::string(Store_FilePath(&file));
         }},
        {"attribute file",
         [queue] {
             std::string path = queue + "/_Configuration.dat.tmp.XXXXXX";
             // The string is passed by address and returned only after the call, so the parent
             // learns the name actually made.
             if (Temp_Create(&path) < 0)
                 _exit(2);
             return path;
         }},
        {"list or index",
         [queue] {
             std::string path = queue + "/_Members.tmp";
             if (Temp_Open(path.c_str()) < 0)
                 _exit(2);
             return path;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string made;
        pid_t pid = writerChild(c.make, &made);
        ASSERT_FALSE(made.empty());
        // Older than any cut-off, and still held: it stays.
        timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, made.c_str(), times, 0), 0);
        EXPECT_EQ(Temp_Sweep(dir.c_str(), 1, isMine, Temp_Now()), 0);
        EXPECT_TRUE(FileExists(made));
        killChild(pid);
        // Exactly 1, because the sweep in the previous round already removed that round's
        // temporary.
        EXPECT_EQ(Temp_Sweep(dir.c_str(), 1, isMine, Temp_Now()), 1);
        EXPECT_FALSE(FileExists(made));
    }
}

TEST_F(TempTest, WritersLoseNothingToACleanerThatTakesEveryFileNobodyHolds)
{
    // A cleaner whose cut-off lies in the future takes any temporary the
    // moment nobody holds it: every write must still come through.
    timespec future = Temp_Now();
    future.tv_sec += 3600;
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        ErrMsg_InitThread();
        while (!done)
            Temp_Sweep(dir.c_str(), 0, isMine, future);
        ErrMsg_ExitThread();
    });
    int attributes = 0, lists = 0, stored = 0;
    for (int i = 0; i < 100; i++) {
        std::string value = std::to_string(i);
        // Success is 1 here, but 0 for List_Add and Store_CloseFile.
        if (Attr_Write(dir.c_str(), "_Configuration.dat", "Count", 0, value.c_str()) == 1)
            attributes++;
        if (List_Add(dir.c_str(), "_Members.dat", ("member" + value).c_str()) == 0)
            lists++;
        BufIo* file = nullptr;
        if (Store_CreateFile(dir.c_str(), "821", &file) == 0 && BufIo_WriteLine(&file, value.c_str()) >= 0 &&
            Store_CloseFile(&file) == 0)
            stored++;
    }
    // Must come before the join, or the cleaner's loop would never end.
    done = true;
    cleaner.join();
    EXPECT_EQ(attributes, 100);
    EXPECT_EQ(lists, 100);
    EXPECT_EQ(stored, 100);
    char value[ATTR_BUFSIZE];
    EXPECT_EQ(Attr_Read(dir.c_str(), "_Configuration.dat", "Count", 1, value), 1);
    // The last round wrote 99, so the final replacement of the file came through as well.
    EXPECT_STREQ(value, "99");
}

TEST_F(TempTest, AFixedTemporaryServesOneWriterAtATimeAndStartsEmpty)
{
    std::string path = dir + "/_Usernames.tmp";
    WriteFile(path, "what an earlier writer left");
    int first = Temp_Open(path.c_str());
    ASSERT_GE(first, 0);
    struct stat st;
    ASSERT_EQ(fstat(first, &st), 0);
    // The text left by the earlier writer is gone: opening takes over an existing file and empties
    // it.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second writer waits until the first has finished (renamed it away).
    std::atomic<int> second{-1};
    std::thread waiter = StartedThread([&] { second = Temp_Open(path.c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the bound of the absence check
    EXPECT_EQ(second.load(), -1);
    // Renamed before the close, because the close lets the waiter in. The other way round, it
    // could lock the old file while that still had the name and then see it renamed away.
    ASSERT_EQ(rename(path.c_str(), (dir + "/_Usernames.idx").c_str()), 0);
    close(first);
    waiter.join();
    ASSERT_GE(second.load(), 0);
    // It holds a new file under the name, not the one renamed away.
    struct stat held, named;
    ASSERT_EQ(fstat(second, &held), 0);
    ASSERT_EQ(lstat(path.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    close(second);
}
