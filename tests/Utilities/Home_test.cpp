/*
 * Checks how the workspace path and the account are stored in the registry and read back, when
 * Home() caches its answer and how failures are reported. Since the cache lasts as long as the
 * process, each test body runs in a forked child through inFreshProcess. Home_SetPath has to name
 * the key before anything can be read or set. Failures inside Home() go to standard error and
 * leave the caller's message stack empty, while Home_Set and Home_SetAccount post theirs on the
 * stack and return -1.
 */
#include "Registry.h"
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The workspace path is read once per process, so each case runs in a
// child of its own.  The body returns "" or what went wrong.
#define REQUIRE(condition)                                                                                             \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            return std::string("line ") + std::to_string(__LINE__) + ": " #condition;                                  \
    } while (0)

// Runs body in a forked child and brings its text back through a pipe. A gtest failure recorded in
// the child would be lost with it, which is why bodies return their failure as a string and the
// parent does the checking.
void inFreshProcess(const std::function<std::string()>& body)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string failure = body();
        if (::write(fds[1], failure.data(), failure.size()) < 0)
            _exit(2);
        // _exit ends the child without unwinding or exit handlers, so its copies of the parent's
        // objects, such as the fixture's TempRoot, are never destroyed there.
        _exit(0);
    }
    // The parent must give up its own write end, or the loop below would never see the end of the
    // pipe.
    close(fds[1]);
    std::string failure;
    char buf[512];
    ssize_t n;
    // Reads to the end before waiting, so a child with a long message can't be stuck on a full
    // pipe while the parent waits for it.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        failure.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Catches a child that crashed or couldn't write its message, which an empty failure text
    // alone would let pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failure, "");
}

// Sends standard error of the child to a file and gives back what was
// written there since.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : path_(path)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Descriptor 2 is never restored, so this class belongs in a child process only.
        dup2(fd, 2);
        close(fd);
    }
    std::string text() const { return ReadFile(path_); }

private:
    std::string path_;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class HomeTest : public ::testing::Test {
protected:
    // The child inherits this thread's message stack through the fork, so bodies can count
    // messages from zero.
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_InitThread();
        ErrMsg_Clear();
    }
    TempRoot root;
};

// No body text calls Home_SetPath here. Reading then gives empty results without any report, while
// setting fails with a posted message.
TEST_F(HomeTest, WithoutAKeyPathEverythingIsEmpty)
{
    inFreshProcess([&]() -> std::string {
        StderrCapture err(root.file("stderr"));
        REQUIRE(std::string(Home()) == "");
        REQUIRE(ErrMsg_Count() == 0);
        REQUIRE(err.text() == "");
        char account[HOME_BUFSIZE] = "garbage";
        Home_GetAccount(account);
        REQUIRE(account[0] == '\0');
        REQUIRE(Home_Set("/srv/qlm") == -1);
        REQUIRE(std::strcmp(ErrMsg_Text(0), "Can't create or open registry key") == 0);
        ErrMsg_Clear();
        // The configuration can't be read without a workspace.
        int value = 0;
        // The caller's default is stored even though the read fails.
        REQUIRE(Config_ReadInteger("Port", 25, &value) < 0);
        REQUIRE(value == 25);
        return "";
    });
}

TEST_F(HomeTest, TheWorkspaceIsReadOnceAndCached)
{
    inFreshProcess([&]() -> std::string {
        Home_SetPath(HOME_KEY);
        REQUIRE(Reg_SetString(HOME_KEY, "Workspace", root.workspace().c_str()) == 0);
        // The pointer is kept so that later calls can be shown to return the very same buffer.
        const char* first = Home();
        REQUIRE(first == root.workspace());
        // Home_Set writes the registry only; this process keeps its value.
        REQUIRE(Home_Set("/elsewhere") == 0);
        std::string stored;
        REQUIRE(Reg_GetString(HOME_KEY, "Workspace", &stored) == 1 && stored == "/elsewhere");
        // Removes the whole tree above the key, so a second read of the registry couldn't give the
        // workspace any more.
        REQUIRE(Reg_DeleteKey("SOFTWARE") == 0);
        // Compares addresses, and the next line the text, so neither a new buffer nor changed
        // contents would pass.
        REQUIRE(Home() == first);
        REQUIRE(first == root.workspace());
        return "";
    });
}

TEST_F(HomeTest, ConcurrentFirstCallsAllGetTheWorkspace)
{
    inFreshProcess([&]() -> std::string {
        Home_SetPath(HOME_KEY);
        // Set before the threads start and without calling Home(), so the first read is left for
        // the eight threads to compete for.
        REQUIRE(Home_Set(root.workspace().c_str()) == 0);
        // Sized in advance: every thread writes through a reference to its own element, which must
        // not move.
        std::vector<std::string> seen(8);
        std::vector<std::thread> threads;
        for (std::string& s : seen)
            threads.emplace_back([&s] { s = Home(); });
        for (std::thread& t : threads)
            t.join();
        for (const std::string& s : seen)
            REQUIRE(s == root.workspace());
        return "";
    });
}

// An empty answer isn't cached. Once the value is set, the same process gets it from its next
// call.
TEST_F(HomeTest, AMissingValueIsLoggedAndTheNextCallTriesAgain)
{
    inFreshProcess([&]() -> std::string {
        StderrCapture err(root.file("stderr"));
        Home_SetPath(HOME_KEY);
        REQUIRE(std::string(Home()) == "");
        std::string log = err.text();
        REQUIRE(contains(log, "Can't read registry key value\n"));
        REQUIRE(contains(log, "Failed service: RegQueryValueEx\n"));
        REQUIRE(contains(log, std::string("Path: ") + HOME_KEY + "\n"));
        REQUIRE(contains(log, "Name: Workspace\n"));
        REQUIRE(ErrMsg_Count() == 0);
        // The key levels were made on the way.
        REQUIRE(Reg_KeyExists(HOME_KEY) == 1);

        REQUIRE(Home_Set(root.workspace().c_str()) == 0);
        REQUIRE(Home() == root.workspace());
        return "";
    });
}

// The report names both the full path and the level that failed. With a plain file as the root,
// that is already the first level, "SOFTWARE"; in the path of 19 levels it is the last, "L19".
TEST_F(HomeTest, AKeyThatCannotBeOpenedIsLoggedWithItsLevel)
{
    struct Case {
        const char* keyPath;
        bool rootIsAFile;
        const char* level;
    };
    const Case cases[] = {
        {HOME_KEY, true, "SOFTWARE"},
        {"L1\\L2\\L3\\L4\\L5\\L6\\L7\\L8\\L9\\L10\\L11\\L12\\L13\\L14\\L15\\L16\\L17\\L18\\L19", false, "L19"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyPath);
        inFreshProcess([&]() -> std::string {
            StderrCapture err(root.file("stderr"));
            if (c.rootIsAFile) {
                WriteFile(root.file("plain"), "");
                // Changes the environment of the child only, so the next case starts with the
                // usual root.
                setenv("QLM_ROOT", root.file("plain").c_str(), 1);
            }
            Home_SetPath(c.keyPath);
            REQUIRE(std::string(Home()) == "");
            std::string log = err.text();
            REQUIRE(contains(log, "Can't create or open registry key\n"));
            REQUIRE(contains(log, "Failed service: RegCreateKeyEx\n"));
            REQUIRE(contains(log, std::string("Path: ") + c.keyPath + "\n"));
            REQUIRE(contains(log, std::string("Key: ") + c.level + "\n"));

            for (auto set : {Home_Set, Home_SetAccount}) {
                // Home() left nothing on the stack, but the setter before this one did, and
                // exactly one message is expected.
                ErrMsg_Clear();
                REQUIRE(set("/srv/qlm") == -1);
                REQUIRE(ErrMsg_Count() == 1);
                REQUIRE(std::strcmp(ErrMsg_Text(0), "Can't create or open registry key") == 0);
                REQUIRE(std::strcmp(ErrMsg_Parameter(0, "Path"), c.keyPath) == 0);
                REQUIRE(std::strcmp(ErrMsg_Parameter(0, "Key"), c.level) == 0);
            }
            return "";
        });
    }
}

// Both setters refuse a value with a line feed or a carriage return in it, and name the value
// concerned in the message.
TEST_F(HomeTest, ValuesWithLineBreaksAreRefused)
{
    struct Case {
        int (*set)(const char*);
        const char* value;
        const char* valueName;
    };
    const Case cases[] = {
        {Home_Set, "/srv\n[Injected]", "Workspace"},
        {Home_SetAccount, "mail\r", "Account"},
    };
    inFreshProcess([&]() -> std::string {
        Home_SetPath(HOME_KEY);
        for (const Case& c : cases) {
            ErrMsg_Clear();
            REQUIRE(c.set(c.value) == -1);
            REQUIRE(ErrMsg_Count() == 1);
            REQUIRE(std::strcmp(ErrMsg_Text(0), "Can't set registry value") == 0);
            REQUIRE(std::strcmp(ErrMsg_Parameter(0, "Failed service"), "RegSetValueEx") == 0);
            REQUIRE(std::strcmp(ErrMsg_Parameter(0, "Path"), HOME_KEY) == 0);
            REQUIRE(std::strcmp(ErrMsg_Parameter(0, "Value name"), c.valueName) == 0);
            std::string stored;
            // The refused value must not be stored in part either: 0 means that it isn't there.
            REQUIRE(Reg_GetString(HOME_KEY, c.valueName, &stored) == 0);
        }
        return "";
    });
}

// A missing key and a missing value both count as no account: the buffer is emptied and nothing is
// posted.
TEST_F(HomeTest, TheAccountIsEmptyUntilSet)
{
    inFreshProcess([&]() -> std::string {
        Home_SetPath(HOME_KEY);
        char account[HOME_BUFSIZE];
        std::strcpy(account, "garbage");
        Home_GetAccount(account); // no key
        REQUIRE(account[0] == '\0');
        REQUIRE(Home_Set(root.workspace().c_str()) == 0);
        // Filled again, because the call before has already emptied the buffer and a call that did
        // nothing would pass.
        std::strcpy(account, "garbage");
        Home_GetAccount(account); // the key without the value
        REQUIRE(account[0] == '\0');
        REQUIRE(ErrMsg_Count() == 0);

        REQUIRE(Home_SetAccount("qlmail") == 0);
        Home_GetAccount(account);
        REQUIRE(std::string(account) == "qlmail");
        return "";
    });
}

} // namespace
