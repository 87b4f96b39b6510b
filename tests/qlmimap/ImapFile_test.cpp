/*
 * Checks the text files that are replaced as a whole: a new version is written beside the real
 * file and swapped in at the close, and a reader takes the real file or, if that is missing, the
 * ".old" one. The fixture's replace and read go through a full write and a full read of
 * _folders.idx in a fresh directory. Around them the tests make the disk flush, the writes or the
 * process itself fail and then look at which version is left. The others cover copying, renaming,
 * error reports, and the two text readers, measured against the line reader.
 */
#include "ImapFile.h"

#include "ChildProgress.h"
#include "ErrMsg.h"
#include "ImapTestEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// Each test works in a directory named after itself, so files left by one can't be seen by
// another.
class ImapFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir = FreshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
    // The hook outlives the test that sets it. Clearing it here keeps a test that stopped at a
    // failed ASSERT from leaving its hook to the next one.
    void TearDown() override { ImapFile_SetSyncHook(nullptr); }

    std::string path(const std::string& name) const { return dir + name; }

    // Writes lines as a replacement of _folders.idx; the close's result.
    int replace(const std::vector<std::string>& lines, int version = 1)
    {
        ImapFile* f = nullptr;
        ImapFile_CreateReplacement(&f, dir.c_str(), "_folders", "idx", version, IMAPFILE_MAILBOX_INDEX);
        if (f == nullptr)
            return -2;
        for (const auto& line : lines)
            ImapFile_WriteLine(f, line.c_str());
        int r = ImapFile_Close(&f);
        EXPECT_EQ(f, nullptr);
        return r;
    }

    // Opens _folders.idx: the result, and the version and lines read.
    int read(int* version, std::vector<std::string>* lines, std::string* openPath = nullptr)
    {
        ImapFile* f = nullptr;
        int r = ImapFile_Open(&f, dir.c_str(), "_folders", "idx", version, IMAPFILE_MAILBOX_INDEX);
        if (r != 1)
            return r;
        if (openPath != nullptr)
            *openPath = f->path;
        char line[BUFIO_LINESIZE];
        int length = 0;
        while (ImapFile_ReadLine(f, line, &length) == 1)
            lines->push_back(std::string(line, static_cast<size_t>(length)));
        EXPECT_EQ(ImapFile_CloseRead(&f), 0);
        return r;
    }

    std::string dir;
};

// The first line, with the version and the base name, is written by the create and consumed by the
// open, so it is absent from the lines read. The empty line in the middle has to survive as a line
// of its own.
TEST_F(ImapFileTest, ReplacementIsSwappedInWithItsVersionLineAndLeavesNoSideFiles)
{
    ASSERT_EQ(replace({"first", "", "x:y"}), 1);
    EXPECT_EQ(ReadFile(path("_folders.idx")), "1 _folders\r\nfirst\r\n\r\nx:y\r\n");
    ASSERT_EQ(replace({"second"}), 1);
    int version = 0;
    std::vector<std::string> lines;
    ASSERT_EQ(read(&version, &lines), 1);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"second"}));
    EXPECT_FALSE(FileExists(path("_folders.old")));
    EXPECT_FALSE(FileExists(path("_folders.new")));
    EXPECT_EQ(ErrMsg_Count(), 0);
}

// The four rows are the four combinations of the real file and the ".old" one. The real file wins
// when both exist; ".old" counts when it stands alone; with neither the result is 0, not a
// failure. After any of them a replacement must succeed and leave no ".old", which could otherwise
// be read as current later.
TEST_F(ImapFileTest, ReaderFallsBackToOldAndStaleOldIsRemovedByTheNextSwap)
{
    struct Case {
        const char* real; // null: missing
        const char* old;
        int result;
        const char* firstLine;
        const char* opened;
    } cases[] = {
        {"1 _folders\r\nreal\r\n", nullptr, 1, "real", "_folders.idx"},
        {nullptr, "1 _folders\r\nold\r\n", 1, "old", "_folders.old"},
        {"1 _folders\r\nreal\r\n", "1 _folders\r\nold\r\n", 1, "real", "_folders.idx"},
        {nullptr, nullptr, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.real ? "real " : "") + (c.old ? "old" : ""));
        // Each row starts from an empty directory, so that the files of the row before don't count
        // as real or old.
        dir = FreshDirectory("fallback");
        if (c.real)
            WriteFile(path("_folders.idx"), c.real);
        if (c.old)
            WriteFile(path("_folders.old"), c.old);
        int version = -1;
        std::vector<std::string> lines;
        std::string opened;
        ASSERT_EQ(read(&version, &lines, &opened), c.result);
        if (c.result == 1) {
            EXPECT_EQ(lines.at(0), c.firstLine);
            EXPECT_EQ(opened, path(c.opened));
        }
        ASSERT_EQ(replace({"new"}), 1);
        EXPECT_EQ(ReadFile(path("_folders.idx")), "1 _folders\r\nnew\r\n");
        EXPECT_FALSE(FileExists(path("_folders.old")));
    }
}

// The version is the number at the start of the first line: "12abc rest" gives 12, and a line
// without leading digits gives 0. The first line needs its line end, so "1 _folders" alone fails,
// while a last line without one is still read.
TEST_F(ImapFileTest, FirstLineDecidesTheVersionAndHeadlessFilesFail)
{
    struct Case {
        const char* content;
        int result;
        int version;
        std::vector<std::string> lines;
    } cases[] = {
        {"12abc rest\r\na\r\n", 1, 12, {"a"}},
        {"abc\r\na\r\n", 1, 0, {"a"}},
        {"\r\na\r\nlast without end", 1, 0, {"a"}},
        {"", -1, 0, {}},
        {"1 _folders", -1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile(path("_folders.idx"), c.content);
        int version = -1;
        std::vector<std::string> lines;
        ASSERT_EQ(read(&version, &lines), c.result);
        if (c.result == 1) {
            EXPECT_EQ(version, c.version);
            EXPECT_EQ(lines, c.lines);
        }
    }
    // An empty file is a failure, but no file error is reported for it.
    EXPECT_EQ(ErrorsText().find(path("_folders.idx")), std::string::npos);
}

// The new file is swapped in only after its flush succeeded. With the flush failing, the close
// returns -1, the real file keeps its old contents and the ".new" file stays where it was written.
TEST_F(ImapFileTest, FailedDiskFlushKeepsTheOldFileAndTheNewOneAside)
{
    ASSERT_EQ(replace({"old contents"}), 1);
    ImapFile_SetSyncHook([](int) {
        // The error number has to be set as a real flush would set it, since the hook stands in
        // for the system call.
        errno = ENOSPC;
        return -1;
    });
    EXPECT_EQ(replace({"new contents"}), -1);
    ImapFile_SetSyncHook(nullptr);
    EXPECT_EQ(ReadFile(path("_folders.idx")), "1 _folders\r\nold contents\r\n");
    EXPECT_TRUE(FileExists(path("_folders.new")));
    EXPECT_NE(ErrorsText().find("Cannot flush to IMAP mailbox index file"), std::string::npos);
}

// What the disk flushes saw: for each call, whether it flushed a directory
// and what the real file held at that moment.
struct SyncCall {
    bool directory;
    std::string real;
};
// The hook below captures nothing, so it finds the watched path and leaves its records in these
// two variables.
std::vector<SyncCall> syncCalls;
std::string syncWatched;

// The order matters for a crash at any moment: the new contents must be on disk before the name
// points to them, and the directory is flushed afterwards so that the renaming lasts too. At the
// first flush the real file must still hold the old contents, at the second the new ones.
TEST_F(ImapFileTest, NewFileIsOnDiskBeforeTheSwapAndTheDirectoryAfter)
{
    ASSERT_EQ(replace({"old contents"}), 1);
    syncCalls.clear();
    syncWatched = path("_folders.idx");
    ImapFile_SetSyncHook([](int fd) {
        struct stat st {};
        fstat(fd, &st);
        syncCalls.push_back({S_ISDIR(st.st_mode), ReadFile(syncWatched)});
        // The flush is really done, so the close takes its normal course.
        return fdatasync(fd);
    });
    ASSERT_EQ(replace({"new contents"}), 1);
    ASSERT_EQ(syncCalls.size(), 2u);
    EXPECT_FALSE(syncCalls[0].directory);
    EXPECT_EQ(syncCalls[0].real, "1 _folders\r\nold contents\r\n");
    EXPECT_TRUE(syncCalls[1].directory);
    EXPECT_EQ(syncCalls[1].real, "1 _folders\r\nnew contents\r\n");
}

// The limit applies to a whole process and can't be raised again here, as the hard limit is
// lowered too; the fork keeps it away from the other tests.
TEST_F(ImapFileTest, WritesFailingOnAFullFileSystemKeepTheOldFile)
{
    ASSERT_EQ(replace({"old contents"}), 1);
    // The child's files may not grow beyond 64 KiB: its writes then fail
    // as on a full file system.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this the first write beyond the limit would kill the child by a signal instead
        // of failing.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 20000 lines of 42 bytes with their ends are 840000 bytes, far above the limit of 65536.
        std::vector<std::string> lines(20000, std::string(40, 'x'));
        // Leaves the child at once, without the exit handlers it shares with the test program. The
        // status carries the one fact the parent needs: 0 if the close reported the failure.
        _exit(replace(lines) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path("_folders.idx")), "1 _folders\r\nold contents\r\n");
    EXPECT_FALSE(FileExists(path("_folders.old")));
}

// A text that doesn't fit is refused and never shortened.
TEST_F(ImapFileTest, OverlongTextsAndPathsFailWithoutCutting)
{
    ASSERT_EQ(replace({"old"}), 1);
    ImapFile* f = nullptr;
    ImapFile_CreateReplacement(&f, dir.c_str(), "_folders", "idx", 1, IMAPFILE_MAILBOX_INDEX);
    ASSERT_NE(f, nullptr);
    std::string big(IMAPFILE_PRINTFSIZE, 'b');
    EXPECT_EQ(ImapFile_Printf(f, "%s", big.c_str()), -1);
    EXPECT_EQ(ImapFile_Printf(f, "%s", big.c_str() + 1), 0); // 2047 characters fit
    // The good write in between doesn't wipe out the failed one: the file remembers the failure,
    // and the close refuses to swap it in.
    EXPECT_EQ(ImapFile_Close(&f), -1);
    EXPECT_EQ(ReadFile(path("_folders.idx")), "1 _folders\r\nold\r\n");

    // The name alone is as long as the whole path buffer, so no directory or extension fits beside
    // it. The error report must still show the full path.
    std::string longName(IMAPFILE_PATHSIZE, 'n');
    ImapFile_Create(&f, dir.c_str(), longName.c_str(), "822", 0, IMAPFILE_MESSAGE_FILE);
    EXPECT_EQ(f, nullptr);
    int version = 0;
    EXPECT_EQ(ImapFile_Open(&f, dir.c_str(), longName.c_str(), "822", &version, IMAPFILE_MESSAGE_FILE), -1);
    std::string errors = ErrorsText();
    EXPECT_NE(errors.find("Cannot create new IMAP message file"), std::string::npos);
    EXPECT_NE(errors.find(dir + longName + ".822"), std::string::npos);
}

// The target comes first, the source second. The result is 1 when done, 0 if the source is missing
// and -1 for any other failure, so a target directory that doesn't exist gives -1 although its
// system error is also that of a missing file.
TEST_F(ImapFileTest, CopyAndRenameTellMissingFilesFromFailures)
{
    WriteFile(path("empty"), "");
    EXPECT_EQ(ImapFile_Copy(path("copy").c_str(), path("empty").c_str(), IMAPFILE_MESSAGE_FILE), 1);
    EXPECT_EQ(ReadFile(path("copy")), "");
    std::string data(100000, 'd');
    WriteFile(path("data"), data);
    EXPECT_EQ(ImapFile_Copy(path("copy").c_str(), path("data").c_str(), IMAPFILE_MESSAGE_FILE), 1);
    EXPECT_EQ(ReadFile(path("copy")), data);
    EXPECT_EQ(ImapFile_Copy(path("c2").c_str(), path("missing").c_str(), IMAPFILE_MESSAGE_FILE), 0);
    EXPECT_EQ(ImapFile_Copy(path("no/such/dir").c_str(), path("data").c_str(), IMAPFILE_MESSAGE_FILE), -1);

    EXPECT_EQ(ImapFile_Rename(path("moved").c_str(), path("data").c_str(), IMAPFILE_MESSAGE_FILE), 1);
    EXPECT_EQ(ReadFile(path("moved")), data);
    // The source was moved away by the call before, so now it is missing.
    EXPECT_EQ(ImapFile_Rename(path("moved").c_str(), path("data").c_str(), IMAPFILE_MESSAGE_FILE), 0);
    // "moved" is a plain file and can't have anything beneath it, so this fails although the
    // source exists.
    EXPECT_EQ(ImapFile_Rename(path("moved/x").c_str(), path("copy").c_str(), IMAPFILE_MESSAGE_FILE), -1);
}

// Operations and kinds outside their tables are reported as "unknown" instead of being used as an
// index, below zero as well as above the end.
TEST_F(ImapFileTest, ReporterNamesOperationKindAndFiles)
{
    struct Case {
        int operation, kind;
        const char* message;
    } cases[] = {
        {0, 3, "Cannot open existing IMAP mailbox index file"},
        {2, 4, "Cannot write to IMAP subscription list file"},
        {5, 6, "Cannot close IMAP message file"},
        {6, 11, "Cannot rename IMAP folder directory file"},
        {7, 13, "Cannot unknown unknown file"},
        {-1, -1, "Cannot unknown unknown file"},
    };
    for (const Case& c : cases) {
        std::string name = path("report-" + std::to_string(c.operation) + "-" + std::to_string(c.kind));
        // The report takes its failure text from errno, so this has to stay directly before the
        // call.
        errno = ENOENT;
        ImapFile_ReportError(c.operation, c.kind, name.c_str(), "second.dat");
        std::vector<LogRecord> records = ParseLogRecords(ErrorsText());
        bool found = false;
        // The error text may hold other records too; the name, different for each row, picks out
        // the right one.
        for (auto& r : records)
            if (r["Filename"] == name) {
                found = true;
                EXPECT_EQ(r["Error"], c.message);
                EXPECT_EQ(r["Filename2"], "second.dat");
                EXPECT_EQ(r["Failure text"], "No such file or directory");
            }
        EXPECT_TRUE(found) << c.message;
    }
    EXPECT_STREQ(ImapFile_KindWord(7), "TMPFILE");
    EXPECT_EQ(ImapFile_KindWord(9), nullptr);
    EXPECT_STREQ(ImapFile_OperationWord(5), "CLOSE");
    // The short words cover fewer operations than the messages do: 6 has the message word "rename"
    // above, but no short word.
    EXPECT_EQ(ImapFile_OperationWord(6), nullptr);
}

// A file read in chunks or whole gives the lines a buffered reader gives:
// every kind of line end, pieces of long lines, a line end pair split by a
// chunk's end, a last line without its end.
TEST_F(ImapFileTest, TextReadersGiveTheLinesOfTheLineReader)
{
    std::string longLine(2500, 'x');
    std::vector<std::string> texts = {
        "1 v\r\na\rb\nc\n\rd\r\n\r\ne",
        "1 v\r\n" + longLine + "\r\n" + std::string(1023, 'y') + "\r\nend\r\n",
        "1 v\n" + std::string(65536 - 4 - 1, 'z') + "\r\nafter\r\n", // CR last in a chunk
        "1 v\n" + std::string(65536 - 3, 'z') + "\n\rafter",
        "",
        "no line end",
    };
    for (const std::string& text : texts) {
        WriteFile(path("_imap.idx"), text);
        std::vector<std::string> expected;
        ImapFile* f = nullptr;
        // Each reader gets a version variable of its own, so that none can pass with the value
        // another one left.
        int version = 0, v2 = 0, v3 = 0;
        int r = ImapFile_Open(&f, dir.c_str(), "_imap", "idx", &version, IMAPFILE_MAILBOX_INDEX);
        if (r == 1) {
            char line[BUFIO_LINESIZE];
            int length = 0;
            while (ImapFile_ReadLine(f, line, &length) == 1)
                expected.push_back(std::string(line));
            ImapFile_CloseRead(&f);
        }
        ImapText chunks, whole;
        EXPECT_EQ(ImapFile_OpenText(&chunks, dir.c_str(), "_imap", "idx", &v2, IMAPFILE_MAILBOX_INDEX), r)
            << text.size();
        EXPECT_EQ(ImapFile_ReadText(&whole, dir.c_str(), "_imap", "idx", &v3, IMAPFILE_MAILBOX_INDEX), r)
            << text.size();
        // For a file that doesn't open, the three readers have to agree on the result and there is
        // nothing more to compare.
        if (r != 1)
            continue;
        EXPECT_EQ(v2, version);
        EXPECT_EQ(v3, version);
        for (ImapText* t : {&chunks, &whole}) {
            std::vector<std::string> got;
            char line[BUFIO_LINESIZE];
            int length = 0;
            while (ImapText_ReadLine(t, line, &length) == 1) {
                EXPECT_EQ(static_cast<size_t>(length), std::strlen(line));
                got.push_back(line);
            }
            EXPECT_EQ(got, expected) << text.substr(0, 40);
        }
    }
}

// A child rewrites the file in a loop and is killed at a random point after
// 1 to 5 finished rewrites: every time, a reader finds a complete version
// (the file or its ".old").
TEST_F(ImapFileTest, KilledRewriterAlwaysLeavesAReadableVersion)
{
    const char* env = std::getenv("QLM_IMAPFILE_KILLS");
    int rounds = env != nullptr ? std::atoi(env) : 50;
    std::vector<std::string> lines(200, "entry:with:fields");
    // A last line unlike the others; together with the full comparison below, it shows up a file
    // that was cut anywhere.
    lines.push_back("end");
    ASSERT_EQ(replace(lines), 1);
    srand(12345);
    for (int round = 0; round < rounds; round++) {
        ChildProgress progress;
        ASSERT_TRUE(progress.ok());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            progress.inChild();
            for (;;) {
                replace(lines);
                progress.done();
            }
        }
        progress.inParent();
        bool progressed = progress.waitFor(1 + rand() % 5);
        if (progressed)
            usleep(static_cast<useconds_t>(rand() % 2000)); // somewhere in the next rewrite
        // The child is killed and waited for before the check of its progress, so that a failed
        // ASSERT doesn't leave it running and rewriting the directory.
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(progressed) << "round " << round << ": the child made no progress";
        int version = 0;
        std::vector<std::string> read_;
        ASSERT_EQ(read(&version, &read_), 1) << "round " << round;
        EXPECT_EQ(version, 1);
        ASSERT_EQ(read_, lines) << "round " << round;
    }
}

} // namespace
