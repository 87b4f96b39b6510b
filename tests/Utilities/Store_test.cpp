#include "OpenDescriptors.h"
#include "Sanitizer.h"
#include "SteppedCalls.h"
#include "SyncRecorder.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char alphabet[] = "ABCDEFGHJKMNPRSTUVWXYZ0123456789";

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_Clear();
        ASSERT_EQ(Store_Init(), 0);
        dir = root.workspace() + "/queue";
    }

    TempRoot root;
    std::string dir;
};

// Runs body in a forked child; returns its pid.  The child's exit status
// is body's result.
pid_t forkChild(const std::function<int()>& body)
{
    pid_t pid = fork();
    if (pid == 0) {
        int code = body();
        _exit(code);
    }
    return pid;
}

int waitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> scanFiles(const std::string& path, int flags, const char* pattern)
{
    std::vector<std::string> names;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    while (Store_ScanFiles(path.c_str(), flags, pattern, name, nullptr, &cursor) == 1)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> scanDirectories(const std::string& path, int flags, const char* pattern)
{
    std::vector<std::string> names;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    while (Store_ScanDirectories(path.c_str(), flags, pattern, name, &cursor) == 1)
        names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

bool isStoreName(const std::string& name)
{
    return name.size() == 8 && name.find_first_not_of(alphabet) == std::string::npos;
}

// Creates a store file holding content; returns Store_CloseFile's result.
int storeFile(const std::string& dir, const std::string& content)
{
    BufIo* h = nullptr;
    if (Store_CreateFile(dir.c_str(), "821", &h) != 0)
        return -1;
    BufIo_WriteText(&h, content.c_str());
    return Store_CloseFile(&h);
}

std::string readAll(BufIo** h)
{
    std::string out;
    char buf[256];
    int n;
    while ((n = BufIo_Read(h, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

} // namespace

TEST(StoreName, FormIsEightCharactersOfTheAlphabet)
{
    struct Case {
        time_t now;
        unsigned counter;
        const char* name;
    };
    const Case cases[] = {
        {0, 0, "AAAAAAAA"},
        {(1L << 27) - 1, 8191, "99999999"},
        {1L << 22, 0, "BAAAAAAA"}, // bits 26-22
        {1L << 2, 0, "AAAABAAA"},  // bits 6-2
        {1, 0, "AAAAAJAA"},        // a low time bit in character 6
        {0, 1 << 10, "AAAAABAA"},  // a high counter bit in character 6
        {3, 7 << 10, "AAAAA9AA"},
        {0, 33, "AAAAAABB"},             // counter bits 9-5 and 4-0
        {(1L << 27) | 5, 0, "AAAABJAA"}, // bits above 26 do not count
    };
    for (const Case& c : cases) {
        char name[9];
        Store_FormatName(c.now, c.counter, name);
        EXPECT_STREQ(name, c.name) << c.now << " " << c.counter;
        // Read back: the time's low 27 bits, then the counter's 13.
        unsigned long long bits = 0;
        ASSERT_EQ(Store_ReadName(name, &bits), 1) << name;
        EXPECT_EQ(bits >> STORE_NAME_COUNTERBITS, static_cast<unsigned long long>(c.now) & ((1ULL << 27) - 1)) << name;
        EXPECT_EQ(bits & 8191u, c.counter) << name;
    }
    // Names the store never makes are not read.
    for (const char* other : {"AAAAAAAI", "aaaaaaaa", "AAAAAAA", "AAAA-AAA"}) {
        unsigned long long bits = 0;
        EXPECT_EQ(Store_ReadName(other, &bits), 0) << other;
    }
    // No I, L, O or Q, and every value of a character position is distinct.
    std::set<std::string> seen;
    for (unsigned counter = 0; counter < 8192; counter++) {
        char name[9];
        Store_FormatName(1700000000, counter, name);
        ASSERT_TRUE(isStoreName(name)) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 8192u);
}

TEST(StoreName, NameDirectoryCleansAndStaysInsideTheParent)
{
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"Mail/Box*1", "W/Mail_Box_1"},
        {"Ab Cd!#$%&'()+,-.;=@[]^_{}", "W/Ab Cd!#$%&'()+,-.;=@[]^_{}"},
        {"a//\\\\b", "W/a_b"},
        {"\xc3\xa9t\xc3\xa9", "W/_t_"},
        {"", "W/_"},
        {".", "W/_"},
        {"..", "W/_."},
        {"../etc", "W/_._etc"},
        {".hidden", "W/_hidden"},
        {"/", "W/_"},
    };
    for (const Case& c : cases) {
        char out[STORE_PATHSIZE];
        Store_NameDirectory("W", c.name, out);
        EXPECT_STREQ(out, c.expected) << c.name;
    }
    std::string allowed(300, 'x');
    char out[STORE_PATHSIZE] = "W";
    Store_NameDirectory(out, allowed.c_str(), out); // the parent's own buffer
    EXPECT_EQ(std::string(out), "W/" + std::string(254, 'x'));
    Store_NameDirectory("W", ("." + allowed).c_str(), out);
    EXPECT_EQ(std::string(out), "W/_" + std::string(253, 'x'));
}

TEST_F(StoreTest, CreatedFileAppearsUnderAFreshNameOnlyWhenClosed)
{
    std::string deep = dir + "/a/b";
    BufIo* h = nullptr;
    ASSERT_EQ(Store_CreateFile(deep.c_str(), "821", &h), 0); // creates the directories
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    std::string tmp = Store_FilePath(&h);
    ASSERT_EQ(tmp.substr(0, deep.size() + 1), deep + "/");
    std::string tmpName = tmp.substr(deep.size() + 1);
    ASSERT_EQ(tmpName.size(), 12u);
    EXPECT_TRUE(isStoreName(tmpName.substr(0, 8)));
    EXPECT_EQ(tmpName.substr(8), ".tmp");
    EXPECT_EQ(modeOf(tmp), 0600u);

    std::string body(40000, 'm');
    ASSERT_EQ(BufIo_WriteText(&h, body.c_str()), 40000);
    EXPECT_EQ(scanFiles(deep, STORE_SCAN_PREFIX, ".821"), std::vector<std::string>{});
    ASSERT_EQ(Store_CloseFile(&h), 0);
    EXPECT_EQ(h, nullptr);

    EXPECT_FALSE(FileExists(tmp));
    std::vector<std::string> names = scanFiles(deep, STORE_SCAN_SUFFIX, nullptr);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isStoreName(names[0].substr(0, 8)));
    EXPECT_EQ(names[0].substr(8), ".821");
    EXPECT_NE(names[0].substr(0, 8), tmpName.substr(0, 8));
    EXPECT_EQ(ReadFile(deep + "/" + names[0]), body);
    EXPECT_EQ(modeOf(deep + "/" + names[0]), 0600u);
}

// A file written without a name shows in its directory only under its
// store name, once its data is on disk, and is flushed there before the
// close returns; one deleted leaves nothing.
TEST_F(StoreTest, AFileWrittenWithoutANameAppearsOnlyUnderItsStoreNameWhenClosed)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    static std::vector<std::string>* order = nullptr;
    static std::string watched;
    std::vector<std::string> seen;
    order = &seen;
    watched = dir;
    Store_SetSyncHooks(
        [](int) {
            order->push_back("data with " + std::to_string(scanFiles(watched, 0, "*").size()) + " names");
            return 0;
        },
        [](int) {
            order->push_back("directory with " + std::to_string(scanFiles(watched, 0, "*").size()) + " names");
            return 0;
        });
    BufIo* h = nullptr;
    ASSERT_EQ(Store_CreateUnnamedFile(dir.c_str(), "821", &h), 0);
    ASSERT_GE(BufIo_Write(&h, "MAIL FROM:<a@b>\r\n", 17), 0);
    ASSERT_GE(BufIo_Flush(&h), 0);
    EXPECT_TRUE(scanFiles(dir, 0, "*").empty());
    ASSERT_EQ(Store_CloseFile(&h), 0);
    Store_SetSyncHooks(nullptr, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"data with 0 names", "directory with 1 names"}));
    std::vector<std::string> names = scanFiles(dir, 0, "*");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isStoreName(names[0].substr(0, 8))) << names[0];
    EXPECT_EQ(names[0].substr(8), ".821");
    EXPECT_EQ(ReadFile(dir + "/" + names[0]), "MAIL FROM:<a@b>\r\n");
    EXPECT_EQ(modeOf(dir + "/" + names[0]), 0600u);

    ASSERT_EQ(Store_CreateUnnamedFile(dir.c_str(), "821", &h), 0);
    ASSERT_GE(BufIo_Write(&h, "MAIL FROM:<c@d>\r\n", 17), 0);
    EXPECT_EQ(Store_DeleteFile(&h), 0);
    EXPECT_EQ(scanFiles(dir, 0, "*"), names);
    // A directory that is not there yet is made.
    ASSERT_EQ(Store_CreateUnnamedFile((dir + "/new/level").c_str(), "821", &h), 0);
    ASSERT_EQ(Store_CloseFile(&h), 0);
    EXPECT_EQ(scanFiles(dir + "/new/level", 0, "*").size(), 1u);
}

TEST_F(StoreTest, OpenReadRewindAndDelete)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    WriteFile(dir + "/ABCDEFGH.821", "line one\r\nline two\r\n");
    BufIo* h = nullptr;
    EXPECT_EQ(Store_OpenFile(dir.c_str(), "MISSING.821", &h), 0);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h), 1);
    EXPECT_EQ(std::string(Store_FilePath(&h)), dir + "/ABCDEFGH.821");
    BufIo* again = nullptr;
    EXPECT_EQ(Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &again), 0); // held by h
    EXPECT_EQ(readAll(&h), "line one\r\nline two\r\n");
    ASSERT_EQ(BufIo_Rewind(&h), 0);
    char line[BUFIO_LINESIZE];
    BufIo_ReadLine(&h, line, nullptr);
    EXPECT_STREQ(line, "line one");
    ASSERT_EQ(Store_CloseFile(&h), 0);
    EXPECT_TRUE(FileExists(dir + "/ABCDEFGH.821")); // an opened file keeps its name

    ASSERT_EQ(Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h), 1);
    ASSERT_EQ(Store_DeleteFile(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(FileExists(dir + "/ABCDEFGH.821"));
    EXPECT_EQ(Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h), 0);
}

namespace {

// What the stepped opener below found: Store_OpenFile's result and the
// text of the file it got.
int openedResult = -2;
std::string openedText;

// Opens the file REUSED01.821 of directory as a taker does.
bool openReused(const std::string& directory, int)
{
    BufIo* file = nullptr;
    openedResult = Store_OpenFile(directory.c_str(), "REUSED01.821", &file);
    if (openedResult == 1) {
        char buffer[64] = {};
        int n = BufIo_Read(&file, buffer, sizeof buffer - 1);
        openedText.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        Store_CloseFile(&file);
    }
    return openedResult >= 0;
}

} // namespace

// A taker that opened a file by its name, which was handed on and given to
// a new file before the taker got the lock, has opened neither: the name
// no longer leads to what it holds.  (The taker stands still before its
// lock; meanwhile the file moves on and a new one takes its name.)
TEST_F(StoreTest, AFileHandedOnWhileBeingOpenedIsNotTakenForTheNewFileOfItsName)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    std::string next = root.workspace() + "/next";
    ASSERT_EQ(Store_CreateDirectory(next.c_str()), 0);
    WriteFile(dir + "/REUSED01.821", "handed on\r\n");
    SteppedWorker taker;
    ASSERT_TRUE(taker.start(SteppedWorker::HERE, dir, openReused, SteppedWorker::LOCK_CHANGES))
        << "no seccomp listener for the taker's locks: " << std::strerror(errno);
    bool moved = false;
    EXPECT_EQ(taker.go(0,
                       [&] {
                           if (moved)
                               return;
                           moved = true;
                           EXPECT_EQ(rename((dir + "/REUSED01.821").c_str(), (next + "/REUSED01.821").c_str()), 0);
                           WriteFile(dir + "/REUSED01.821", "new\r\n");
                       }),
              1);
    EXPECT_TRUE(moved);
    if (openedResult == 1)
        EXPECT_EQ(openedText, "new\r\n") << "took the handed-on file for the new one";
    else
        EXPECT_EQ(openedResult, 0);
}

// A read at an offset gives the bytes from there, fewer only at the end of
// the file, and leaves the read position where it was.
TEST_F(StoreTest, ReadAtGivesTheBytesFromTheOffsetAndFewerOnlyAtTheEnd)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    WriteFile(dir + "/READAT01.821", "0123456789");
    BufIo* h = nullptr;
    ASSERT_EQ(Store_OpenFile(dir.c_str(), "READAT01.821", &h), 1);
    const struct {
        long long offset;
        int n;
        const char* read;
    } rows[] = {
        {0, 4, "0123"},        {3, 4, "3456"},        {6, 4, "6789"}, {6, 10, "6789"}, // to the end, and past it
        {0, 10, "0123456789"}, {0, 64, "0123456789"}, {10, 5, ""},    {12, 5, ""},
    };
    for (const auto& row : rows) {
        char buffer[64] = {};
        int got = Store_ReadAt(&h, row.offset, buffer, row.n);
        EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), row.read) << row.offset << " " << row.n;
    }
    EXPECT_EQ(readAll(&h), "0123456789");
    ASSERT_EQ(Store_CloseFile(&h), 0);
}

namespace {

// Deletes n store files one after another: 0 when each name went before
// Store_DeleteFile returned and every descriptor was closed within 10 s
// after the last, else the number of the step that failed.
int deleteMany(const std::string& dir, int n)
{
    int before = OpenDescriptors();
    for (int i = 0; i < n; i++) {
        std::string name = "F" + std::to_string(i) + ".821";
        WriteFile(dir + "/" + name, "x");
        BufIo* h = nullptr;
        if (Store_OpenFile(dir.c_str(), name.c_str(), &h) != 1)
            return 2;
        if (Store_DeleteFile(&h) != 0 || h != nullptr)
            return 3;
        if (FileExists(dir + "/" + name))
            return 4;
    }
    return WaitUntil([&] { return OpenDescriptors() <= before; }, std::chrono::seconds(10)) ? 0 : 5;
}

} // namespace

TEST_F(StoreTest, TheNamesOfOneProcessSortInTheOrderItMadeThem)
{
    // Across a wrap of the names' counter too: a counter that starts near
    // its end (each process starts at a random point) must not give later
    // files names that sort before the earlier ones of the same second.
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    for (unsigned start : {8189u, 8191u, 0u, 4000u}) {
        SCOPED_TRACE(start);
        RemoveTree(dir);
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
        Store_SetNameCounter(start);
        std::vector<std::string> made;
        for (int i = 0; i < 6; i++) {
            std::set<std::string> before;
            for (const std::string& n : scanFiles(dir, 0, "*"))
                before.insert(n);
            ASSERT_EQ(storeFile(dir, "x"), 0);
            for (const std::string& n : scanFiles(dir, 0, "*"))
                if (before.count(n) == 0)
                    made.push_back(n);
        }
        ASSERT_EQ(made.size(), 6u);
        // In the order of what the names say (their letters don't sort as
        // text: the alphabet's digits come last).
        unsigned long long previous = 0;
        for (const std::string& name : made) {
            unsigned long long bits = 0;
            ASSERT_EQ(Store_ReadName(name.c_str(), &bits), 1) << name;
            EXPECT_GT(bits, previous) << name;
            previous = bits;
        }
    }
}

TEST_F(StoreTest, ADeletedFilesNameGoesAtOnceAndItsDescriptorSoonAfter)
{
    // The descriptor of a deleted file is closed by a thread of the store's
    // own; more files than it keeps waiting at once.
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    EXPECT_EQ(deleteMany(dir, 300), 0);
}

TEST_F(StoreTest, AChildForkedOnceTheClosingThreadRanClosesWhatItDeletes)
{
    QLM_SKIP_UNDER_THREAD_SANITIZER("the sanitizer starts no thread in a child forked from a threaded process");
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    ASSERT_EQ(deleteMany(dir, 5), 0);
    EXPECT_EQ(waitChild(forkChild([this] { return deleteMany(dir, 20); })), 0);
}

TEST_F(StoreTest, ThreeProcessesCreatingInOneDirectoryLoseNothing)
{
    const int perProcess = 3000;
    std::vector<pid_t> children;
    for (int p = 0; p < 3; p++) {
        children.push_back(forkChild([&, p] {
            // What is checked here is naming, not durability: no disk flush.
            Store_SetDiskFlush(0);
            for (int i = 0; i < perProcess; i++) {
                std::string content = "p" + std::to_string(p) + " " + std::to_string(i) + "\r\n";
                if (storeFile(dir, content) != 0) {
                    ErrMsg_Print();
                    return 1;
                }
            }
            return 0;
        }));
    }
    for (pid_t pid : children)
        EXPECT_EQ(waitChild(pid), 0);

    std::vector<std::string> names = scanFiles(dir, STORE_SCAN_SUFFIX, nullptr);
    std::set<std::string> contents;
    for (const std::string& name : names) {
        ASSERT_EQ(name.substr(8), ".821") << name; // no ".tmp" left behind
        contents.insert(ReadFile(dir + "/" + name));
    }
    EXPECT_EQ(names.size(), 9000u);
    std::set<std::string> expected;
    for (int p = 0; p < 3; p++)
        for (int i = 0; i < perProcess; i++)
            expected.insert("p" + std::to_string(p) + " " + std::to_string(i) + "\r\n");
    EXPECT_EQ(contents, expected);
}

TEST_F(StoreTest, TwoThreadsOpeningOneFileGetItOnce)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    WriteFile(dir + "/ABCDEFGH.821", "x");
    const int rounds = 300;
    std::barrier sync(2);
    int results[2][rounds] = {};
    auto worker = [&](int self) {
        ErrMsg_InitThread();
        for (int r = 0; r < rounds; r++) {
            BufIo* h = nullptr;
            sync.arrive_and_wait();
            results[self][r] = Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h);
            sync.arrive_and_wait(); // both have tried before either lets go
            Store_CloseFile(&h);
        }
        ErrMsg_ExitThread();
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    for (int r = 0; r < rounds; r++)
        ASSERT_EQ(results[0][r] + results[1][r], 1) << "round " << r;
}

TEST_F(StoreTest, TwoProcessesOpeningOneFileGetItOnce)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    WriteFile(dir + "/ABCDEFGH.821", "x");
    const int rounds = 200;
    int down[2], up[2];
    ASSERT_EQ(pipe(down), 0);
    ASSERT_EQ(pipe(up), 0);
    pid_t pid = forkChild([&] {
        close(down[1]);
        close(up[0]);
        char c;
        while (read(down[0], &c, 1) == 1) {
            if (c == 'g') {
                BufIo* h = nullptr;
                char got = static_cast<char>('0' + Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h));
                if (write(up[1], &got, 1) != 1 || read(down[0], &c, 1) != 1) // 'r': let go
                    return 1;
                Store_CloseFile(&h);
                if (write(up[1], "d", 1) != 1)
                    return 1;
            }
        }
        return 0;
    });
    close(down[0]);
    close(up[1]);
    int both = 0;
    for (int r = 0; r < rounds; r++) {
        BufIo* h = nullptr;
        ASSERT_EQ(write(down[1], "g", 1), 1);
        int mine = Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h);
        char theirs = 0;
        ASSERT_EQ(read(up[0], &theirs, 1), 1);
        EXPECT_EQ(mine + (theirs - '0'), 1) << "round " << r;
        both += mine + (theirs - '0');
        Store_CloseFile(&h);
        ASSERT_EQ(write(down[1], "r", 1), 1);
        char done;
        ASSERT_EQ(read(up[0], &done, 1), 1);
    }
    close(down[1]);
    EXPECT_EQ(waitChild(pid), 0);
    close(up[0]);
    EXPECT_EQ(both, rounds);
}

// Two processes pass one file along: whoever gets it reads its number,
// deletes it and stores the next number under the same name.  A process
// that opened the old file just before the other one deleted it must not
// get it once the other has let go, or a number is taken twice.
int flushNothing(int)
{
    return 0;
}

// Two takers, processes or threads of one process, take one file name in
// turn, each putting the next number under it once it took one: whoever
// opened the name as the other deleted the file, or handed it on to another
// directory, must not take it again.
TEST_F(StoreTest, AFileDeletedOrHandedOnByOneTakerIsNeverOpenedByAnother)
{
    // The child of the process variants starts the store's closing thread,
    // which the thread sanitizer allows only in a child of a process that
    // had no other thread at the fork (as this case has when run alone).
    if (FilesIn("/proc/self/task").size() > 1)
        QLM_SKIP_UNDER_THREAD_SANITIZER("an earlier case left threads: the forked child could start none");
    for (auto [handOn, threads] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::string(handOn ? "handed on" : "deleted") + (threads ? ", threads" : ", processes"));
        RemoveTree(dir);
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
        const int last = 3000;
        const std::string name = "RELAY.821", done = dir + "/done", moved = dir + "/moved";
        ASSERT_EQ(Store_CreateDirectory(moved.c_str()), 0);
        WriteFile(dir + "/" + name, "0");
        // The disk is not what this is about.
        Store_SetSyncHooks(flushNothing, flushNothing);
        auto worker = [&](int self) {
            std::string taken;
            std::string scratch = dir + "/next" + std::to_string(self);
            auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!FileExists(done) && std::chrono::steady_clock::now() < stop) {
                BufIo* h = nullptr;
                int r = Store_OpenFile(dir.c_str(), name.c_str(), &h);
                if (r < 0)
                    return 2;
                if (r == 0)
                    continue;
                int n = std::atoi(readAll(&h).c_str());
                if (handOn ? Store_MoveFile(&h, moved.c_str(), "821") < 0 : Store_DeleteFile(&h) < 0)
                    return 3;
                taken += std::to_string(n) + "\n";
                if (n == last) {
                    WriteFile(done, "");
                    break;
                }
                WriteFile(scratch, std::to_string(n + 1));
                rename(scratch.c_str(), (dir + "/" + name).c_str());
            }
            WriteFile(dir + "/taken" + std::to_string(self), taken);
            return 0;
        };
        if (threads) {
            int other = -1;
            std::thread t([&] {
                ErrMsg_InitThread();
                other = worker(1);
                ErrMsg_ExitThread();
            });
            EXPECT_EQ(worker(0), 0);
            t.join();
            EXPECT_EQ(other, 0);
        } else {
            pid_t child = forkChild([&] { return worker(1); });
            EXPECT_EQ(worker(0), 0) << handOn;
            EXPECT_EQ(waitChild(child), 0) << handOn;
        }
        Store_SetSyncHooks(nullptr, nullptr);
        ASSERT_TRUE(FileExists(done)) << handOn;

        std::vector<int> taken;
        for (int self = 0; self < 2; self++) {
            std::string text = ReadFile(dir + "/taken" + std::to_string(self));
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                taken.push_back(std::atoi(text.substr(at, end - at).c_str()));
                at = end + 1;
            }
        }
        std::sort(taken.begin(), taken.end());
        std::vector<int> expected(last + 1);
        for (int i = 0; i <= last; i++)
            expected[static_cast<size_t>(i)] = i;
        EXPECT_EQ(taken, expected) << handOn;
    }
}

int failFlush(int)
{
    errno = EIO;
    return -1;
}

// A file handed on has one name at every instant: renamed into the new
// directory under a fresh store name while held, that directory flushed,
// and then the old one (its removal there on disk before the caller counts
// it gone).  When the new directory's flush fails, the file is back under
// its old name, still held.
TEST_F(StoreTest, AHandedOnFileHasOneNameAtEveryFlushAndIsOnDiskWhereItWentFirst)
{
    std::string queue = dir + "/queue", box = dir + "/box";
    ASSERT_EQ(Store_CreateDirectory(queue.c_str()), 0);
    ASSERT_EQ(Store_CreateDirectory(box.c_str()), 0);
    WriteFile(queue + "/A.821", "MAIL FROM:<a@b>\r\n");
    BufIo* h = nullptr;
    ASSERT_EQ(Store_OpenFile(queue.c_str(), "A.821", &h), 1);
    EXPECT_EQ(Store_FileLinks(&h), 1);
    Store_SetSyncHooks(nullptr, failFlush);
    EXPECT_EQ(Store_MoveFile(&h, box.c_str(), "821"), -1);
    Store_SetSyncHooks(nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(scanFiles(box, 0, "*").empty());
    EXPECT_TRUE(FileExists(queue + "/A.821"));
    // Still held: nobody else takes it meanwhile.
    BufIo* other = nullptr;
    EXPECT_EQ(Store_OpenFile(queue.c_str(), "A.821", &other), 0);

    // Each directory flush: which directory, and where the file was then.
    std::vector<std::string> flushes;
    {
        SyncRecorder recorder([&](const SyncEvent& e) {
            bool queued = FileExists(queue + "/A.821");
            size_t boxed = scanFiles(box, 0, "*").size();
            return std::string(e.path == SyncRecorder::canonical(box) ? "box" : "queue") + (queued ? " queued" : "") +
                   (boxed > 0 ? " boxed" : "");
        });
        EXPECT_EQ(Store_MoveFile(&h, box.c_str(), "821"), 0);
        for (const SyncEvent& e : recorder.under(dir))
            flushes.push_back(e.probe);
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(flushes, (std::vector<std::string>{"box boxed", "queue boxed"}));
    EXPECT_FALSE(FileExists(queue + "/A.821"));
    std::vector<std::string> names = scanFiles(box, 0, "*");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isStoreName(names[0].substr(0, 8))) << names[0];
    EXPECT_EQ(names[0].substr(8), ".821");
    EXPECT_EQ(ReadFile(box + "/" + names[0]), "MAIL FROM:<a@b>\r\n");
    // Free for its next taker there, under its one name.
    ASSERT_EQ(Store_OpenFile(box.c_str(), names[0].c_str(), &other), 1);
    EXPECT_EQ(Store_FileLinks(&other), 1);
    EXPECT_EQ(Store_CloseFile(&other), 0);
}

TEST_F(StoreTest, LockHeldByAnotherProgram)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    std::string path = dir + "/ABCDEFGH.821";
    WriteFile(path, "x");
    const char* script = "import fcntl, os, struct, sys\n"
                         "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                         "fcntl.fcntl(fd, 37, struct.pack('hhqqi4x', fcntl.F_WRLCK, 0, 0, 1, 0))\n"
                         "sys.stdout.write('locked\\n')\n"
                         "sys.stdout.flush()\n"
                         "sys.stdin.read()\n";
    const char* env = std::getenv("QLM_TEST_PYTHON");
    std::string python = env != nullptr && env[0] != '\0' ? env : "python3";
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        execlp(python.c_str(), python.c_str(), "-c", script, path.c_str(), nullptr);
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    char ready[8] = {};
    ASSERT_EQ(read(fromChild[0], ready, 7), 7);
    EXPECT_STREQ(ready, "locked\n");

    BufIo* h = nullptr;
    EXPECT_EQ(Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h), 0);
    EXPECT_EQ(h, nullptr);
    int fd = open(path.c_str(), O_RDWR);
    EXPECT_EQ(FLock_Locked(path.c_str(), fd), 1);
    EXPECT_EQ(FLock_Lock(path.c_str(), fd, 0), 0);

    close(toChild[1]); // the script ends and its lock goes with it
    EXPECT_EQ(waitChild(pid), 0);
    close(fromChild[0]);
    EXPECT_EQ(FLock_Locked(path.c_str(), fd), 0);
    close(fd);
    ASSERT_EQ(Store_OpenFile(dir.c_str(), "ABCDEFGH.821", &h), 1);
    Store_CloseFile(&h);
}

TEST_F(StoreTest, FileThatCannotBeWrittenWholeKeepsItsTemporaryName)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    pid_t pid = forkChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        BufIo* h = nullptr;
        if (Store_CreateFile(dir.c_str(), "821", &h) != 0)
            return 2;
        BufIo_WriteText(&h, std::string(5000, 'z').c_str());
        if (Store_CloseFile(&h) != -1 || h != nullptr)
            return 3;
        return std::strcmp(ErrMsg_Text(0), "Can't write file") == 0 ? 0 : 4;
    });
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(scanFiles(dir, STORE_SCAN_PREFIX, ".821"), std::vector<std::string>{});
    EXPECT_EQ(scanFiles(dir, STORE_SCAN_PREFIX, ".tmp").size(), 1u);
}

TEST_F(StoreTest, ScanPatternsAndFlags)
{
    ASSERT_EQ(Store_CreateDirectory((dir + "/SUB.821").c_str()), 0);
    for (const char* f : {"ABCDEFGH.821", "ABCDEFGH.tmp", ".hidden.821", "KMNPRSTU.822", "lower.821"})
        WriteFile(dir + "/" + f, "x");
    ASSERT_EQ(symlink("ABCDEFGH.821", (dir + "/LINKNAME.821").c_str()), 0);

    using Names = std::vector<std::string>;
    const Names all{"ABCDEFGH.821", "ABCDEFGH.tmp", "KMNPRSTU.822", "lower.821"};
    struct Case {
        int flags;
        const char* pattern;
        Names expected;
    };
    const Case cases[] = {
        {STORE_SCAN_PREFIX, ".821", {"ABCDEFGH.821", "lower.821"}},
        {STORE_SCAN_PREFIX, ".TMP", {"ABCDEFGH.tmp"}},
        {STORE_SCAN_SUFFIX, nullptr, all},
        {STORE_SCAN_PREFIX, nullptr, all},
        {STORE_SCAN_PREFIX | STORE_SCAN_SUFFIX, nullptr, all},
        {STORE_SCAN_SUFFIX, "ABCDEFGH", {"ABCDEFGH.821", "ABCDEFGH.tmp"}},
        {STORE_SCAN_PREFIX | STORE_SCAN_SUFFIX, "def", {"ABCDEFGH.821", "ABCDEFGH.tmp"}},
        {0, "abcdefgh.821", {"ABCDEFGH.821"}},
        {0, "ABCDEFGH.8?1", {"ABCDEFGH.821"}},
        {0, "ABCDEFGH", {}},
        {0, nullptr, {}},
        {STORE_SCAN_PREFIX, ".82", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scanFiles(dir, c.flags, c.pattern), c.expected)
            << c.flags << " " << (c.pattern ? c.pattern : "(null)");

    EXPECT_EQ(scanFiles(dir + "/missing", STORE_SCAN_SUFFIX, nullptr), Names{});
    EXPECT_EQ(scanDirectories(dir, STORE_SCAN_SUFFIX, nullptr), Names{"SUB.821"});
    EXPECT_EQ(scanDirectories(dir, STORE_SCAN_PREFIX, ".821"), Names{"SUB.821"});
    EXPECT_EQ(scanDirectories(dir, 0, "ABCDEFGH.821"), Names{});
}

TEST_F(StoreTest, ScanGivesTimesAndEndsEarly)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    WriteFile(dir + "/ABCDEFGH.821", "x");
    WriteFile(dir + "/BCDEFGHJ.821", "x");
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/ABCDEFGH.821").c_str(), times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/BCDEFGHJ.821").c_str(), times, 0), 0);

    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    time_t when = 0;
    ASSERT_EQ(Store_ScanFiles(dir.c_str(), STORE_SCAN_PREFIX, ".821", name, &when, &cursor), 1);
    EXPECT_EQ(when, 1000000000);
    EXPECT_NE(cursor, nullptr);
    EXPECT_EQ(Store_ScanFiles(dir.c_str(), STORE_SCAN_PREFIX, ".821", nullptr, nullptr, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(Store_ScanFiles(dir.c_str(), 0, nullptr, nullptr, nullptr, &cursor), 0);
    EXPECT_EQ(scanFiles(dir, STORE_SCAN_PREFIX, ".821").size(), 2u); // starts afresh
}

TEST_F(StoreTest, FindAndCreateDirectory)
{
    EXPECT_EQ(Store_FindDirectory(dir.c_str()), 0);
    ASSERT_EQ(Store_CreateDirectory((dir + "/x/y/").c_str()), 0);
    EXPECT_EQ(Store_FindDirectory((dir + "/x/y").c_str()), 1);
    EXPECT_EQ(Store_CreateDirectory((dir + "/x/y").c_str()), 0); // already there
    EXPECT_EQ(modeOf(dir + "/x"), 0700u);

    WriteFile(dir + "/file", "x");
    EXPECT_EQ(Store_CreateDirectory((dir + "/file/sub").c_str()), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't create directory");
    EXPECT_EQ(std::string(ErrMsg_Parameter(0, "Directory name")), dir + "/file/sub");

    ErrMsg_Clear();
    BufIo* h = nullptr;
    EXPECT_EQ(Store_CreateFile((dir + "/file/sub").c_str(), "821", &h), -1);
    EXPECT_EQ(h, nullptr);
    EXPECT_GE(ErrMsg_Count(), 1);
}

TEST_F(StoreTest, DeleteDirectoryRemovesTheTreeButNotWhatLinksPointTo)
{
    std::string outside = root.workspace() + "/outside";
    ASSERT_EQ(Store_CreateDirectory((outside).c_str()), 0);
    WriteFile(outside + "/keep.821", "keep");
    ASSERT_EQ(Store_CreateDirectory((dir + "/a/b").c_str()), 0);
    WriteFile(dir + "/top.821", "x");
    WriteFile(dir + "/a/b/.hidden", "x");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.821").c_str(), (dir + "/a/file-link").c_str()), 0);

    ASSERT_EQ(Store_DeleteDirectory(dir.c_str()), 0);
    EXPECT_FALSE(FileExists(dir));
    EXPECT_EQ(ReadFile(outside + "/keep.821"), "keep");

    std::string link = root.workspace() + "/dirlink";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    ASSERT_EQ(Store_DeleteDirectory(link.c_str()), 0);
    EXPECT_FALSE(FileExists(link));
    EXPECT_EQ(ReadFile(outside + "/keep.821"), "keep");

    EXPECT_EQ(Store_DeleteDirectory(dir.c_str()), -1); // gone already
    EXPECT_GE(ErrMsg_Count(), 1);
}

TEST_F(StoreTest, PurgeRemovesOnlyEmptyBranches)
{
    ASSERT_EQ(Store_CreateDirectory((dir + "/empty/inner").c_str()), 0);
    ASSERT_EQ(Store_CreateDirectory((dir + "/full/deep").c_str()), 0);
    WriteFile(dir + "/full/deep/msg.821", "x");
    ASSERT_EQ(Store_PurgeDirectory(dir.c_str()), 0);
    EXPECT_TRUE(FileExists(dir));
    EXPECT_FALSE(FileExists(dir + "/empty"));
    EXPECT_TRUE(FileExists(dir + "/full/deep/msg.821"));
    EXPECT_EQ(Store_PurgeDirectory((dir + "/missing").c_str()), -1);
}

namespace {

// A message file (names ending ".821") in the directory, made there.
void put(const std::string& dir, const char* name)
{
    ASSERT_TRUE(Store_FindDirectory(dir.c_str()) == 1 || Store_CreateDirectory(dir.c_str()) == 0);
    WriteFile(dir + "/" + name, "MAIL FROM:<a@b>\r\n");
}

// Every file Spool_Next hands out, closed again at once.
std::set<std::string> walk(const std::string& dir)
{
    std::set<std::string> seen;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    BufIo* file = nullptr;
    int r;
    while ((r = Spool_Next(dir.c_str(), name, &file, &cursor)) == 1) {
        EXPECT_NE(file, nullptr);
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(Store_CloseFile(&file), 0);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(file, nullptr);
    return seen;
}

} // namespace

TEST_F(StoreTest, SpoolNextOpensEveryMessageFileThisProcessCanLockAndPassesOverTheRest)
{
    put(dir, "AAAAAAAA.821");
    put(dir, "BBBBBBBB.821");
    put(dir, "CCCCCCCC.821");
    put(dir, "DDDDDDDD.tmp");
    put(dir, ".EEEEEEE.821");
    put(dir, "FFFFFFFF.821x");
    BufIo* held = nullptr;
    ASSERT_EQ(Store_OpenFile(dir.c_str(), "BBBBBBBB.821", &held), 1);

    EXPECT_EQ(walk(dir), (std::set<std::string>{"AAAAAAAA.821", "CCCCCCCC.821"}));
    EXPECT_EQ(ErrMsg_Count(), 0);

    ASSERT_EQ(Store_CloseFile(&held), 0);
    EXPECT_EQ(walk(dir), (std::set<std::string>{"AAAAAAAA.821", "BBBBBBBB.821", "CCCCCCCC.821"}));
}

TEST_F(StoreTest, SpoolListingNamesWithoutOpeningAndEndingEarly)
{
    put(dir, "AAAAAAAA.821");
    put(dir, "BBBBBBBB.821");
    BufIo* held = nullptr;
    ASSERT_EQ(Store_OpenFile(dir.c_str(), "AAAAAAAA.821", &held), 1);

    // Listing gives held files too: the caller decides when to open.
    std::set<std::string> listed;
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    while (Spool_List(dir.c_str(), name, &cursor) == 1)
        listed.insert(name);
    EXPECT_EQ(listed, (std::set<std::string>{"AAAAAAAA.821", "BBBBBBBB.821"}));
    EXPECT_EQ(cursor, nullptr);

    ASSERT_EQ(Spool_List(dir.c_str(), name, &cursor), 1);
    EXPECT_NE(cursor, nullptr);
    Spool_End(&cursor);
    EXPECT_EQ(cursor, nullptr);
    Spool_End(&cursor); // nothing to end

    BufIo* file = nullptr;
    EXPECT_EQ(Spool_Open(dir.c_str(), "AAAAAAAA.821", &file), 0); // held
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(Spool_Open(dir.c_str(), "MISSING0.821", &file), 0); // gone
    ASSERT_EQ(Spool_Open(dir.c_str(), "BBBBBBBB.821", &file), 1);
    EXPECT_EQ(Store_CloseFile(&file), 0);
    EXPECT_EQ(Store_CloseFile(&held), 0);
    EXPECT_EQ(ErrMsg_Count(), 0);
}

TEST_F(StoreTest, SpoolAMissingDirectoryHoldsNothing)
{
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    BufIo* file = nullptr;
    std::string missing = dir + "/none";
    EXPECT_EQ(Spool_Next(missing.c_str(), name, &file, &cursor), 0);
    EXPECT_EQ(Spool_List(missing.c_str(), name, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
}
