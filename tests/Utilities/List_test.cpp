/*
 * Exercises the list functions on real files in a temporary directory: adding, removing, replacing
 * and scanning entries. A case usually writes a file byte by byte or builds it through the API,
 * makes one change, then checks the result both through a full scan and as raw bytes, since a scan
 * alone would hide wrong line ends. The companion files (".bak", ".tmp") are checked beside the
 * list. The last cases put the rewrite under stress, with a failing write, a reader running
 * alongside, and several processes and threads writing at once.
 */
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Entries = std::vector<std::string>;

class ListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        // Cases read message 0, so nothing may be left from an earlier test.
        ErrMsg_Clear();
        dir = root.workspace();
    }

    std::string path(const std::string& name = "_Members.dat") const { return dir + "/" + name; }

    // Collects the matching entries by calling List_Scan until it stops answering 1. The null
    // cursor starts the scan and carries its position between calls; a complete scan must answer 0
    // and set the cursor back to null.
    Entries scan(int mode = LIST_EXACT, const char* pattern = nullptr, const char* file = "_Members.dat") const
    {
        Entries out;
        ListCursor* cursor = nullptr;
        char entry[LIST_BUFSIZE];
        int r;
        while ((r = List_Scan(dir.c_str(), file, mode, pattern, entry, &cursor)) == 1)
            out.push_back(entry);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(cursor, nullptr);
        return out;
    }

    TempRoot root;
    std::string dir;
};

// The bytes a rewritten list must have: every entry ends in CRLF, the last one too, and no entries
// give an empty text.
std::string lines(const Entries& entries)
{
    std::string text;
    for (const std::string& e : entries)
        text += e + "\r\n";
    return text;
}

} // namespace

TEST_F(ListTest, ChangesKeepTheOrderIgnoringCase)
{
    struct Case {
        std::string before; // file contents, or "-" for no file
        bool add;
        const char* entry;
        Entries after;
    };
    // An entry equal but for case is replaced in its place by the new spelling: adding "bob" to
    // Alice, BOB, carol gives Alice, bob, carol, not a fourth entry.
    const Case cases[] = {
        {lines({"Alice", "BOB", "carol"}), true, "bob", {"Alice", "bob", "carol"}},
        {"-", true, "zed", {"zed"}},
        {lines({"b", "c"}), true, "A", {"A", "b", "c"}},
        {lines({"a", "b"}), true, "C", {"a", "b", "C"}},
        {lines({"a", "b"}), true, "B", {"a", "B"}},
        {"a\n\nc\r\r\n", true, "b", {"a", "b", "c"}}, // any line end, empty lines dropped
        {lines({"Alice", "bob", "carol"}), false, "BOB", {"Alice", "carol"}},
        {lines({"Alice"}), false, "nobody", {"Alice"}},
        {"-", false, "nobody", {}},
        {"last", true, "first", {"first", "last"}}, // a last line without its end
    };
    for (const Case& c : cases) {
        // The file of the case before must not leak into this one; with "-" it stays absent.
        unlink(path().c_str());
        if (c.before != "-")
            WriteFile(path(), c.before);
        int r =
            c.add ? List_Add(dir.c_str(), "_Members.dat", c.entry) : List_Remove(dir.c_str(), "_Members.dat", c.entry);
        EXPECT_EQ(r, 0) << c.entry;
        EXPECT_EQ(scan(), c.after) << c.entry;
        // A list without entries has no file at all, rather than an empty one.
        if (c.after.empty()) {
            EXPECT_FALSE(FileExists(path())) << c.entry;
        } else {
            // The bytes show that a rewrite also normalises what it kept: "a\n\nc\r\r\n" plus "b"
            // becomes "a\r\nb\r\nc\r\n".
            EXPECT_EQ(ReadFile(path()), lines(c.after)) << c.entry;
        }
        EXPECT_FALSE(FileExists(dir + "/_Members.tmp"));
    }
}

TEST_F(ListTest, BackupHoldsThePreviousListAndAnEmptiedListDisappears)
{
    ASSERT_EQ(List_Add(dir.c_str(), "_Members.dat", "only"), 0);
    // The first add had no previous list to keep, so there is no backup yet.
    EXPECT_FALSE(FileExists(dir + "/_Members.bak"));
    ASSERT_EQ(List_Add(dir.c_str(), "_Members.dat", "other"), 0);
    EXPECT_EQ(ReadFile(dir + "/_Members.bak"), "only\r\n");
    ASSERT_EQ(List_Remove(dir.c_str(), "_Members.dat", "OTHER"), 0);
    // Removing "OTHER" left "only" and "other" in the backup. This last removal must save the list
    // once more before deleting it, which is why the backup holds just "only" below.
    ASSERT_EQ(List_Remove(dir.c_str(), "_Members.dat", "only"), 0);
    EXPECT_FALSE(FileExists(path()));
    EXPECT_EQ(ReadFile(dir + "/_Members.bak"), "only\r\n");

    struct stat st {};
    ASSERT_EQ(List_Add(dir.c_str(), "_Members.dat", "again"), 0);
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A null entry removes the whole list.
    ASSERT_EQ(List_Remove(dir.c_str(), "_Members.dat", nullptr), 0);
    EXPECT_FALSE(FileExists(path()));
    EXPECT_EQ(List_Remove(dir.c_str(), "_Members.dat", nullptr), 0); // missing is fine
}

TEST_F(ListTest, ReplaceMakesTheListExactlyTheEntriesInOneRewrite)
{
    struct Case {
        std::string before; // file contents, or "-" for no file
        std::vector<const char*> entries;
        Entries after;
    };
    // In the first row "Bob" comes before "BOB", and the first spelling given is kept, unlike
    // repeated adds, where the later one wins. "alice" replaces the old "Alice" because nothing of
    // the previous list is carried over.
    const Case cases[] = {
        {lines({"Alice", "bob"}), {"zed", "Bob", "alice", "BOB", "carol"}, {"alice", "Bob", "carol", "zed"}},
        {"-", {"only"}, {"only"}},
        {lines({"a", "b"}), {}, {}},
        {"-", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        unlink(path().c_str());
        // Without this, a backup from the row before could pass for one made by this row.
        unlink((dir + "/_Members.bak").c_str());
        if (c.before != "-")
            WriteFile(path(), c.before);
        EXPECT_EQ(List_Replace(dir.c_str(), "_Members.dat", c.entries.data(), static_cast<int>(c.entries.size())), 0);
        EXPECT_EQ(scan(), c.after);
        if (c.after.empty()) {
            EXPECT_FALSE(FileExists(path()));
        } else {
            EXPECT_EQ(ReadFile(path()), lines(c.after));
        }
        // The previous list is the backup, as after every rewrite.
        if (c.before != "-") {
            EXPECT_EQ(ReadFile(dir + "/_Members.bak"), c.before);
        }
        EXPECT_FALSE(FileExists(dir + "/_Members.tmp"));
    }

    // An entry that is not one line: nothing changes.
    WriteFile(path(), lines({"kept"}));
    // The valid entry comes first, so a replace that wrote entries before checking them all would
    // show in the file.
    const char* bad[] = {"fine", "two\r\nlines"};
    EXPECT_EQ(List_Replace(dir.c_str(), "_Members.dat", bad, 2), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Invalid list entry");
    EXPECT_EQ(ReadFile(path()), lines({"kept"}));
}

TEST_F(ListTest, CompanionsReplaceTheLastExtension)
{
    struct Case {
        const char* file;
        const char* backup;
    };
    // Only what follows the last dot is replaced, so "a.b.c" keeps "a.b". A name without a dot is
    // replaced whole, but its directory stays: "sub/noext" gives "sub/bak".
    const Case cases[] = {
        {"_Members.dat", "_Members.bak"},
        {"a.b.c", "a.b.bak"},
        {"sub/noext", "sub/bak"},
    };
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(List_Add(dir.c_str(), c.file, "one"), 0) << c.file;
        // This add must reach the same file as the one before; the backup then holds "one" and the
        // list both entries.
        ASSERT_EQ(List_Add(nullptr, path(c.file).c_str(), "two"), 0) << c.file; // a full path
        EXPECT_EQ(ReadFile(path(c.backup)), "one\r\n") << c.file;
        EXPECT_EQ(ReadFile(path(c.file)), "one\r\ntwo\r\n") << c.file;
    }
    // A list whose companion would be the list itself is never truncated.
    WriteFile(path("held.tmp"), "kept\r\n");
    EXPECT_EQ(List_Add(dir.c_str(), "held.tmp", "x"), -1);
    EXPECT_EQ(ReadFile(path("held.tmp")), "kept\r\n");
}

TEST_F(ListTest, ScanModesAndEarlyEnd)
{
    EXPECT_EQ(scan(), Entries{}); // missing file: an empty list at once
    WriteFile(path(), lines({"Abc", "xab"}));
    struct Case {
        int mode;
        const char* pattern;
        Entries expected;
    };
    // Matching ignores case in every mode. A pattern longer than the entry simply does not match,
    // and a null or empty pattern matches every entry.
    const Case cases[] = {
        {LIST_PREFIX, "ab", {"Abc"}},
        {LIST_SUFFIX, "ab", {"xab"}},
        {LIST_CONTAINS, "ab", {"Abc", "xab"}},
        {LIST_EXACT, "ABC", {"Abc"}},
        {LIST_EXACT, "ab", {}},
        {LIST_SUFFIX, "longer than any", {}},
        {LIST_EXACT, nullptr, {"Abc", "xab"}},
        {LIST_CONTAINS, "", {"Abc", "xab"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan(c.mode, c.pattern), c.expected) << c.mode << " " << c.pattern;

    ListCursor* cursor = nullptr;
    char entry[LIST_BUFSIZE];
    ASSERT_EQ(List_Scan(dir.c_str(), "_Members.dat", LIST_EXACT, nullptr, entry, &cursor), 1);
    EXPECT_STREQ(entry, "Abc");
    // A null entry buffer ends a scan early: the cursor is released and set to null. Doing so
    // again with a null cursor is harmless.
    EXPECT_EQ(List_Scan(dir.c_str(), "_Members.dat", LIST_EXACT, nullptr, nullptr, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(List_Scan(dir.c_str(), "_Members.dat", LIST_EXACT, nullptr, nullptr, &cursor), 0);
    ASSERT_EQ(List_Scan(dir.c_str(), "_Members.dat", LIST_EXACT, nullptr, entry, &cursor), 1);
    EXPECT_STREQ(entry, "Abc"); // from the start again
    // Ending a scan needs only the cursor, so the other arguments may be null or zero.
    List_Scan(nullptr, nullptr, 0, nullptr, nullptr, &cursor);
}

TEST_F(ListTest, EntriesThatAreNotOneLineAreRefused)
{
    WriteFile(path(), lines({"a"}));
    // A lone CR or LF is refused as well as CRLF, and 1024 characters are one too many.
    for (std::string entry : {std::string("b\r\nc"), std::string("b\nc"), std::string("b\r"), std::string(1024, 'x')}) {
        ErrMsg_Clear();
        EXPECT_EQ(List_Add(dir.c_str(), "_Members.dat", entry.c_str()), -1);
        ASSERT_GE(ErrMsg_Count(), 1);
        EXPECT_STREQ(ErrMsg_Text(0), "Invalid list entry");
    }
    EXPECT_EQ(ReadFile(path()), lines({"a"}));
    // The longest entry accepted, 1023 characters, must also come back whole through a buffer of
    // LIST_BUFSIZE.
    std::string longest(1023, 'y');
    ASSERT_EQ(List_Add(dir.c_str(), "_Members.dat", longest.c_str()), 0);
    EXPECT_EQ(scan(), (Entries{"a", longest}));
}

TEST_F(ListTest, AFailedWriteKeepsTheOldList)
{
    Entries old;
    // Each line takes 24 bytes with its CRLF, so the list has 2400 bytes, well over the 512 the
    // child may write.
    for (int i = 0; i < 100; i++)
        old.push_back("member" + std::to_string(1000 + i) + "@example.org");
    WriteFile(path(), lines(old));
    // The size limit is set in a child process, so that it does not hold for the rest of the test
    // program.
    pid_t pid = fork();
    if (pid == 0) {
        // By default this signal ends the process; ignored, it lets the write fail with an error
        // that List_Add can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        int r = List_Add(dir.c_str(), "_Members.dat", "new@example.org");
        bool posted = ErrMsg_Count() >= 1 && std::strcmp(ErrMsg_Text(0), "Can't write temporary list file") == 0 &&
                      ErrMsg_Parameter(0, "Filename") != nullptr &&
                      std::string(ErrMsg_Parameter(0, "Filename")) == dir + "/_Members.tmp";
        // Leaves at once, without running the rest of the test or its cleanup in the child; the
        // exit status carries the verdict to the parent.
        _exit(r == -1 && posted ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(path()), lines(old));
}

TEST_F(ListTest, ReadersNeverFindTheListMissingDuringRewrites)
{
    // The list must exist before the reader starts, or its first looks would count as missing.
    ASSERT_EQ(List_Add(dir.c_str(), "_Members.dat", "first"), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::string file = path();
    std::thread reader([&] {
        struct stat st;
        while (!stop)
            if (stat(file.c_str(), &st) != 0)
                missing++;
    });
    // Every add rewrites the file. If a rewrite removed the old list before putting the new one in
    // place, the reader could catch the gap.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(List_Add(dir.c_str(), "_Members.dat", ("m" + std::to_string(i)).c_str()), 0);
    stop = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(scan().size(), 301u);
}

TEST_F(ListTest, WritersAddingAtOnceLoseNoEntryAndReportNoFailure)
{
    // The mail server, the IMAP server and client programs add their client
    // types to one list as they start; administration sessions add members
    // from threads of one process.
    const int writers = 3, each = 40;
    // The writer's number is part of each entry, as in "type1-7: x", so no writer replaces
    // another's entry and the final count shows each lost update.
    auto addAll = [&](const char* file, int w) {
        int failures = 0;
        for (int i = 0; i < each; i++) {
            std::string entry = "type" + std::to_string(w) + "-" + std::to_string(i) + ": x";
            if (List_Add(dir.c_str(), file, entry.c_str()) != 0)
                failures++;
        }
        return failures;
    };

    std::vector<pid_t> children;
    // Processes first, threads after: a lock that keeps processes apart need not do so for
    // threads, as POSIX record locks belong to the whole process.
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(addAll("_ClientTypes.dat", w) == 0 ? 0 : 1);
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 3 writers with 40 entries each must leave 120.
    EXPECT_EQ(scan(LIST_EXACT, nullptr, "_ClientTypes.dat").size(), size_t(writers * each));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // The writer's number is captured by value, because the loop changes it while the threads run.
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            ErrMsg_InitThread();
            failures += addAll("_Members.dat", w);
            ErrMsg_ExitThread();
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scan().size(), size_t(writers * each));
}
