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

class AttrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_InitThread();
        ErrMsg_Clear();
        dir = root.workspace();
        path = dir + "/_Configuration.dat";
    }

    // Attr_Read into a buffer filled with garbage first.
    int read(const char* name, int n, std::string* value)
    {
        char out[ATTR_BUFSIZE];
        std::memset(out, 'x', sizeof out);
        int r = Attr_Read(dir.c_str(), "_Configuration.dat", name, n, out);
        *value = out;
        return r;
    }

    int write(const char* name, int n, const char* value)
    {
        return Attr_Write(dir.c_str(), "_Configuration.dat", name, n, value);
    }

    // The names in the directory other than the attribute file itself.
    std::vector<std::string> strayFiles() const
    {
        std::vector<std::string> names = FilesIn(dir);
        std::erase(names, "_Configuration.dat");
        return names;
    }

    TempRoot root;
    std::string dir;
    std::string path;
};

const char* const threeLines = "A: 1\r\nB: 2\r\na: 3\r\n";

struct ReadCase {
    const char* content;
    const char* name; // null: list names
    int n;
    int result;
    const char* output;
};

const ReadCase readCases[] = {
    {threeLines, "A", 0, 1, "1 3"},
    {threeLines, "A", 1, 1, "1"},
    {threeLines, "A", 2, 1, "3"},
    {threeLines, "a", 2, 1, "3"},
    {threeLines, "A", 3, 0, ""},
    {threeLines, "B", 0, 1, "2"},
    {threeLines, "C", 0, 0, ""},
    {threeLines, "C", 1, 0, ""},
    {threeLines, nullptr, 1, 1, "A"},
    {threeLines, nullptr, 2, 1, "B"},
    {threeLines, nullptr, 3, 1, "a"},
    {threeLines, nullptr, 4, 0, ""},
    // No blank after the colon, or a longer name: not an instance.
    {"A:1\r\nAB: 2\r\n", "A", 0, 0, ""},
    {"A:1\r\nAB: 2\r\n", "A", 1, 0, ""},
    // The value runs to the line end; only a final CR is dropped.
    {"A:  two: x  \r\r\n", "A", 1, 1, " two: x  \r"},
    {"A: last", "A", 1, 1, "last"},
    {"A: \r\nA: \r\n", "A", 0, 1, " "},
    {"A: \r\n", "A", 0, 0, ""},
    {"A: \r\n", "A", 1, 1, ""},
    // Listing counts a name when it differs from the previous named line,
    // skips lines without a colon, and takes the text before the colon.
    {"A: 1\na: 2\nno colon\nB: 3\nA: 4\nC:x\n", nullptr, 1, 1, "A"},
    {"A: 1\na: 2\nno colon\nB: 3\nA: 4\nC:x\n", nullptr, 2, 1, "B"},
    {"A: 1\na: 2\nno colon\nB: 3\nA: 4\nC:x\n", nullptr, 3, 1, "A"},
    {"A: 1\na: 2\nno colon\nB: 3\nA: 4\nC:x\n", nullptr, 4, 1, "C"},
    {"A: 1\na: 2\nno colon\nB: 3\nA: 4\nC:x\n", nullptr, 5, 0, ""},
    {"A: 1\r\n", nullptr, 0, 0, ""},
};

TEST_F(AttrTest, ReadFindsInstancesAndListsNames)
{
    for (const ReadCase& c : readCases) {
        SCOPED_TRACE(std::string("content=") + c.content + " name=" + (c.name ? c.name : "(list)") +
                     " n=" + std::to_string(c.n));
        WriteFile(path, c.content);
        std::string value;
        EXPECT_EQ(read(c.name, c.n, &value), c.result);
        EXPECT_EQ(value, c.output);
    }
    EXPECT_EQ(ErrMsg_Count(), 0);
}

TEST_F(AttrTest, ReadWithoutOutputTestsExistenceAndMissingFileIsEmpty)
{
    std::string value;
    EXPECT_EQ(read("A", 0, &value), 0);
    EXPECT_EQ(value, "");
    EXPECT_EQ(read(nullptr, 1, &value), 0);

    WriteFile(path, threeLines);
    EXPECT_EQ(Attr_Read(dir.c_str(), "_Configuration.dat", "B", 1, nullptr), 1);
    EXPECT_EQ(Attr_Read(dir.c_str(), "_Configuration.dat", "B", 2, nullptr), 0);
    // A null directory: the file name is the whole path.
    char out[ATTR_BUFSIZE];
    EXPECT_EQ(Attr_Read(nullptr, path.c_str(), "a", 2, out), 1);
    EXPECT_STREQ(out, "3");
    EXPECT_EQ(ErrMsg_Count(), 0);
}

struct WriteCase {
    const char* before; // null: no file
    const char* name;
    int n;
    const char* value;
    const char* after; // null: the file is removed
};

const WriteCase writeCases[] = {
    {threeLines, "A", 0, "x", "A: x\r\nB: 2\r\n"},
    {threeLines, "A", 2, "y", "A: 1\r\nB: 2\r\nA: y\r\n"},
    {threeLines, "a", 1, "y", "a: y\r\nB: 2\r\na: 3\r\n"},
    {threeLines, "A", 0, nullptr, "B: 2\r\n"},
    {threeLines, "A", 1, nullptr, "B: 2\r\na: 3\r\n"},
    {threeLines, "A", 3, nullptr, threeLines},
    {threeLines, "A", -1, "4", "A: 1\r\nB: 2\r\na: 3\r\nA: 4\r\n"},
    {"B: 2\r\n", "B", 0, nullptr, nullptr},
    {"B: 2\r\n", "b", 1, nullptr, nullptr},
    {"A: 1\r\n", "C", 3, "z", "A: 1\r\nC: z\r\n"},
    {"A: 1\r\nA: 2\r\n", "A", 3, "z", "A: 1\r\nA: 2\r\nA: z\r\n"},
    {"A: 1\r\n", "A", 0, "", "A: \r\n"},
    // "A:1" is not an instance of A: kept, and the new value is added.
    {"A:1\r\nB: 2\r\n", "A", 0, "x", "A:1\r\nB: 2\r\nA: x\r\n"},
    {"A:1\n", "A", 0, nullptr, "A:1\r\n"},
    // Empty lines go, LF-only lines and a last line without LF come back
    // with CR LF.
    {"\r\n\nA: 1\n\r\nB: 2", "B", 0, "3", "A: 1\r\nB: 3\r\n"},
    {"\r\n\n", "A", 0, nullptr, nullptr},
    {nullptr, "A", 0, nullptr, nullptr},
    {nullptr, "A", 1, "v", "A: v\r\n"},
};

TEST_F(AttrTest, WriteReplacesDropsAppendsAndRemoves)
{
    for (const WriteCase& c : writeCases) {
        SCOPED_TRACE(std::string("before=") + (c.before ? c.before : "(none)") + " name=" + c.name +
                     " n=" + std::to_string(c.n) + " value=" + (c.value ? c.value : "(null)"));
        unlink(path.c_str());
        if (c.before != nullptr)
            WriteFile(path, c.before);
        EXPECT_EQ(write(c.name, c.n, c.value), 1);
        if (c.after == nullptr) {
            EXPECT_FALSE(FileExists(path));
        } else {
            EXPECT_EQ(ReadFile(path), c.after);
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    }
    EXPECT_EQ(ErrMsg_Count(), 0);
}

struct ValuesCase {
    const char* before; // null: no file
    const char* name;
    std::vector<const char*> values;
    const char* after; // null: the file is removed
};

TEST_F(AttrTest, WriteValuesReplacesEveryInstanceInOneRewrite)
{
    const ValuesCase cases[] = {
        {threeLines, "A", {"x", "y"}, "A: x\r\nA: y\r\nB: 2\r\n"},
        {threeLines, "a", {"only"}, "a: only\r\nB: 2\r\n"},
        {threeLines, "A", {}, "B: 2\r\n"},
        {"B: 2\r\n", "A", {"1", "2", "1"}, "B: 2\r\nA: 1\r\nA: 2\r\nA: 1\r\n"},
        {"B: 2\r\n", "B", {}, nullptr},
        {nullptr, "A", {"v", ""}, "A: v\r\nA: \r\n"},
        {nullptr, "A", {}, nullptr},
    };
    for (const ValuesCase& c : cases) {
        SCOPED_TRACE(std::string("before=") + (c.before ? c.before : "(none)") + " name=" + c.name +
                     " count=" + std::to_string(c.values.size()));
        unlink(path.c_str());
        if (c.before != nullptr)
            WriteFile(path, c.before);
        EXPECT_EQ(Attr_WriteValues(dir.c_str(), "_Configuration.dat", c.name, c.values.data(),
                                   static_cast<int>(c.values.size())),
                  1);
        if (c.after == nullptr) {
            EXPECT_FALSE(FileExists(path));
        } else {
            EXPECT_EQ(ReadFile(path), c.after);
        }
        EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    }
    EXPECT_EQ(ErrMsg_Count(), 0);

    // One value that would make a line of its own: nothing is written.
    WriteFile(path, threeLines);
    const char* bad[] = {"fine", "x\r\nB: injected"};
    EXPECT_EQ(Attr_WriteValues(dir.c_str(), "_Configuration.dat", "A", bad, 2), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Attribute value holds a line break");
    EXPECT_EQ(ReadFile(path), threeLines);
}

TEST_F(AttrTest, WriteRefusesNamesAndValuesThatWouldMakeLines)
{
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, "x", "Invalid attribute name"},
        {"", "x", "Invalid attribute name"},
        {"A:B", "x", "Invalid attribute name"},
        {"A\r", "x", "Invalid attribute name"},
        {"A\nB", nullptr, "Invalid attribute name"},
        {"A", "x\ry", "Attribute value holds a line break"},
        {"A", "x\nB: injected", "Attribute value holds a line break"},
    };
    WriteFile(path, threeLines);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ErrMsg_Clear();
        EXPECT_EQ(write(c.name, 0, c.value), -1);
        ASSERT_EQ(ErrMsg_Count(), 1);
        EXPECT_STREQ(ErrMsg_Text(0), c.message);
        EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), path.c_str());
        EXPECT_EQ(ReadFile(path), threeLines);
    }
}

// Lines of exactly 64 bytes (CR LF included) up to the given total.
std::string fixedLines(const char* prefix, size_t total)
{
    std::string text;
    for (int i = 0; text.size() < total; i++) {
        std::string line = prefix + std::to_string(i) + ": ";
        line += std::string(62 - line.size(), 'v') + "\r\n";
        text += line;
    }
    return text;
}

TEST_F(AttrTest, OnlyTheFirst4096BytesCountAndTheRestIsDroppedOnRewrite)
{
    std::string visible = fixedLines("K", 4096);
    ASSERT_EQ(visible.size(), 4096u);
    std::string file = visible + fixedLines("Late", 896) + "T: 123\r\n";
    ASSERT_EQ(file.size(), 5000u);
    WriteFile(path, file);

    std::string value;
    EXPECT_EQ(read("K63", 1, &value), 1);
    EXPECT_EQ(read("Late0", 1, &value), 0);
    EXPECT_EQ(read("T", 1, &value), 0);
    EXPECT_EQ(read(nullptr, 65, &value), 0); // 64 names are visible
    ASSERT_EQ(write("K0", 1, "short"), 1);
    std::string after = ReadFile(path);
    EXPECT_EQ(after.find("Late"), std::string::npos);
    EXPECT_EQ(after.substr(0, 11), "K0: short\r\n");
    EXPECT_EQ(after.substr(11), visible.substr(64));
}

TEST_F(AttrTest, ALineRunningPastTheLimitIsNotCut)
{
    // A line whose end lies beyond byte 4096 is invisible as a whole...
    std::string head = fixedLines("K", 4032);
    WriteFile(path, head + "Cut: " + std::string(100, 'c') + "\r\n");
    std::string value;
    EXPECT_EQ(read("Cut", 1, &value), 0);
    ASSERT_EQ(write("K0", 1, "v"), 1);
    EXPECT_EQ(ReadFile(path).find("Cut"), std::string::npos);

    // ...while one whose LF is the first byte beyond the limit is whole.
    std::string last = "End: " + std::string(4096 - 4032 - 5 - 1, 'e') + "\r";
    WriteFile(path, head + last + "\n" + "More: 1\r\n");
    EXPECT_EQ(read("End", 1, &value), 1);
    EXPECT_EQ(value, std::string(4096 - 4032 - 5 - 1, 'e'));
    EXPECT_EQ(read("More", 1, &value), 0);
}

TEST_F(AttrTest, ARewriteBeyondTheLimitIsRefusedAndWritesNothing)
{
    std::string file = fixedLines("K", 4032);
    WriteFile(path, file);
    // Up to exactly 4096 bytes is fine.
    std::string fits(4096 - 4032 - 5 - 2, 'f');
    ASSERT_EQ(write("Fit", 1, fits.c_str()), 1);
    std::string full = file + "Fit: " + fits + "\r\n";
    EXPECT_EQ(ReadFile(path), full);

    EXPECT_EQ(write("Fit", 1, (fits + "x").c_str()), -1);
    ASSERT_EQ(ErrMsg_Count(), 1);
    EXPECT_STREQ(ErrMsg_Text(0), "Attribute file would be too large");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), path.c_str());
    EXPECT_EQ(ReadFile(path), full);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

TEST_F(AttrTest, FailuresArePostedAndLeaveTheFileAsItWas)
{
    // A directory where the file should be: it opens but can't be read.
    mkdir(path.c_str(), 0700);
    std::string value;
    EXPECT_EQ(read("A", 1, &value), -1);
    EXPECT_EQ(value, "");
    EXPECT_STREQ(ErrMsg_Text(0), "Can't read from attribute file");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Failed service"), "read");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), path.c_str());
    ErrMsg_Clear();
    EXPECT_EQ(write("A", 0, nullptr), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't read from attribute file");
    struct stat st;
    EXPECT_TRUE(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    ErrMsg_Clear();

    // A file where a directory should be: the open fails.
    std::string plain = dir + "/plain";
    WriteFile(plain, "A: 1\r\n");
    EXPECT_EQ(Attr_Read(plain.c_str(), "f.dat", "A", 1, nullptr), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't open attribute file");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Failed service"), "open");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), (plain + "/f.dat").c_str());
    ErrMsg_Clear();

    // A missing directory holds no file, but nothing can be written there.
    std::string missing = dir + "/missing";
    EXPECT_EQ(Attr_Read(missing.c_str(), "f.dat", "A", 1, nullptr), 0);
    EXPECT_EQ(Attr_Write(missing.c_str(), "f.dat", "A", 1, nullptr), 1);
    EXPECT_EQ(Attr_Write(missing.c_str(), "f.dat", "A", 1, "1"), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't reopen attribute file");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), (missing + "/f.dat").c_str());
}

TEST_F(AttrTest, AWriteThatCannotCompleteKeepsTheOldContents)
{
    WriteFile(path, threeLines);
    std::string big(1000, 'b');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file size limit stops the write part-way (root ignores modes).
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        ErrMsg_Clear();
        if (write("B", 1, big.c_str()) != -1)
            _exit(2);
        if (ErrMsg_Count() != 1 || std::strcmp(ErrMsg_Text(0), "Can't write to attribute file") != 0 ||
            std::strcmp(ErrMsg_Parameter(0, "Failed service"), "write") != 0 ||
            std::strcmp(ErrMsg_Parameter(0, "Filename"), path.c_str()) != 0)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(path), threeLines);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

TEST_F(AttrTest, ConcurrentWritersNeverFailAndReadersNeverSeeAnEmptyFile)
{
    WriteFile(path, "Base: 1\r\n");
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    auto writer = [&](const char* name) {
        ErrMsg_InitThread();
        for (int i = 0; i < 200; i++)
            if (write(name, 1, std::to_string(i).c_str()) != 1)
                failures++;
        ErrMsg_ExitThread();
    };
    std::thread reader([&] {
        ErrMsg_InitThread();
        char out[ATTR_BUFSIZE];
        while (!done)
            if (Attr_Read(dir.c_str(), "_Configuration.dat", "Base", 1, out) != 1 || std::strcmp(out, "1") != 0)
                failures++;
        ErrMsg_ExitThread();
    });
    std::thread first(writer, "First"), second(writer, "Second");
    first.join();
    second.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    std::string value;
    EXPECT_EQ(read("Base", 1, &value), 1);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

TEST_F(AttrTest, WritersInOtherProcessesLoseNoChange)
{
    // Administration sessions and the IMAP server's lock-out rewrite one
    // mailbox's file at once, each changing attributes of its own.
    const int writers = 4, rounds = 150;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ErrMsg_InitThread();
            std::string name = "Writer" + std::to_string(w);
            for (int i = 1; i <= rounds; i++) {
                std::string value = std::to_string(i);
                const char* values[] = {value.c_str(), value.c_str()};
                if (Attr_WriteValues(dir.c_str(), "_Configuration.dat", name.c_str(), values, 2) != 1)
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string expected;
    for (int w = 0; w < writers; w++) {
        std::string line = "Writer" + std::to_string(w) + ": " + std::to_string(rounds) + "\r\n";
        expected += line + line;
    }
    std::string after = ReadFile(path);
    for (int w = 0; w < writers; w++) {
        std::string line = "Writer" + std::to_string(w) + ": " + std::to_string(rounds) + "\r\n";
        EXPECT_NE(after.find(line + line), std::string::npos) << after;
    }
    EXPECT_EQ(after.size(), expected.size()) << after;
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

} // namespace
