#include "PlatRoot.h"
#include "Registry.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

TEST(Registry, ValuesAndKeysIgnoreCaseAndKeepFirstSpelling)
{
    TempRoot root;
    const char* key = "SOFTWARE\\NorwendSystemsCorporation\\Quillon Mail";
    std::string v;
    EXPECT_EQ(Reg_GetString(key, "Workspace", &v), 0);
    EXPECT_EQ(Reg_KeyExists(key), 0);

    ASSERT_EQ(Reg_SetString(key, "Workspace", "/srv/mail"), 0);
    ASSERT_EQ(Reg_GetString("software\\norwendsystemscorporation\\QUILLON MAIL", "workspace", &v), 1);
    EXPECT_EQ(v, "/srv/mail");
    ASSERT_EQ(Reg_SetString("Software\\NorwendSystemsCorporation\\quillon mail\\Sub", "X", "1"), 0);

    std::vector<std::string> names;
    ASSERT_EQ(Reg_SubKeys("SOFTWARE\\NorwendSystemsCorporation", &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"Quillon Mail"});
    ASSERT_EQ(Reg_SubKeys(key, &names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"Sub"});

    uint32_t d = 0;
    ASSERT_EQ(Reg_SetDword(key, "Start", 2), 0);
    EXPECT_EQ(Reg_GetDword(key, "START", &d), 1);
    EXPECT_EQ(d, 2u);
    EXPECT_EQ(Reg_GetString(key, "Start", &v), 0); // of the other type

    ASSERT_EQ(Reg_DeleteValue(key, "WORKSPACE"), 0);
    EXPECT_EQ(Reg_GetString(key, "Workspace", &v), 0);
    ASSERT_EQ(Reg_DeleteKey("software\\NorwendSystemsCorporation"), 0);
    EXPECT_EQ(Reg_KeyExists(key), 0);
    EXPECT_EQ(Reg_KeyExists("SOFTWARE"), 1);

    struct stat st;
    ASSERT_EQ(stat(root.file("registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Registry, RefusesLineBreaksAndTooDeepKeys)
{
    TempRoot root;
    EXPECT_EQ(Reg_SetString("A\\B", "Name", "two\nlines"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Reg_SetString("A\\B", "Na=me", "x"), -1);
    EXPECT_EQ(Reg_SetString("A\r\\B", "Name", "x"), -1);
    std::string deep;
    for (int i = 0; i < 19; i++)
        deep += "L" + std::to_string(i) + "\\";
    std::string failed;
    EXPECT_EQ(Reg_CreateKey(deep.c_str(), &failed), -1);
    EXPECT_EQ(failed, "L18");
    EXPECT_EQ(Reg_KeyExists("A"), 0);
}

TEST(Registry, ConcurrentWritersFromSeveralProcessesLoseNothing)
{
    TempRoot root;
    const int procs = 4, each = 25;
    for (int p = 0; p < procs; p++) {
        if (fork() == 0) {
            for (int i = 0; i < each; i++) {
                std::string name = "V" + std::to_string(p) + "_" + std::to_string(i);
                if (Reg_SetString("K", name.c_str(), "x") != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    for (int p = 0; p < procs; p++) {
        int status = 0;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> names;
    ASSERT_EQ(Reg_ValueNames("K", &names), 0);
    EXPECT_EQ(names.size(), static_cast<size_t>(procs * each));
}

TEST(Registry, LeafKeysOnly)
{
    TempRoot root;
    ASSERT_EQ(Reg_SetString("Software\\A\\B", "v", "1"), 0);
    ASSERT_EQ(Reg_SetString("Software\\A", "w", "2"), 0);
    errno = 0;
    EXPECT_EQ(Reg_DeleteLeafKey("software\\a"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(Reg_KeyExists("Software\\A\\B"), 1);
    EXPECT_EQ(Reg_DeleteLeafKey("SOFTWARE\\A\\B"), 0);
    EXPECT_EQ(Reg_KeyExists("Software\\A\\B"), 0);
    EXPECT_EQ(Reg_DeleteLeafKey("Software\\A"), 0);
    EXPECT_EQ(Reg_KeyExists("Software\\A"), 0);
    EXPECT_EQ(Reg_DeleteLeafKey("Software\\Missing"), 0);
}

namespace {

int failingLock(int, int)
{
    errno = ENOLCK;
    return -1;
}

int interruptedOnce(int fd, int operation)
{
    static thread_local bool interrupted = false;
    if (!interrupted) {
        interrupted = true;
        errno = EINTR;
        return -1;
    }
    return flock(fd, operation);
}

std::string registryText()
{
    std::ifstream in(PlatRoot_File("registry"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// A change made without the lock could be lost under another process's
// rewrite, so a lock that cannot be taken refuses the change.
TEST(Registry, FailedLockRefusesEveryChange)
{
    TempRoot root;
    const char* key = "SOFTWARE\\Quillon Mail";
    ASSERT_EQ(Reg_SetString(key, "Workspace", "/srv/mail"), 0);
    ASSERT_EQ(Reg_CreateKey("SOFTWARE\\Quillon Mail\\Leaf"), 0);
    const std::string before = registryText();
    ASSERT_FALSE(before.empty());

    Reg_SetLockHook(failingLock);
    const std::vector<std::pair<const char*, std::function<int()>>> changes = {
        {"SetString", [&] { return Reg_SetString(key, "Workspace", "/elsewhere"); }},
        {"SetDword", [&] { return Reg_SetDword(key, "Start", 3); }},
        {"CreateKey", [&] { return Reg_CreateKey("SOFTWARE\\Other"); }},
        {"DeleteValue", [&] { return Reg_DeleteValue(key, "Workspace"); }},
        {"DeleteLeafKey", [&] { return Reg_DeleteLeafKey("SOFTWARE\\Quillon Mail\\Leaf"); }},
        {"DeleteKey", [&] { return Reg_DeleteKey(key); }},
    };
    for (const auto& [name, change] : changes) {
        errno = 0;
        EXPECT_EQ(change(), -1) << name;
        EXPECT_EQ(errno, ENOLCK) << name;
    }
    Reg_SetLockHook(nullptr);
    EXPECT_EQ(registryText(), before);

    // An interrupted wait is taken again, not refused.
    Reg_SetLockHook(interruptedOnce);
    EXPECT_EQ(Reg_SetDword(key, "Start", 2), 0);
    Reg_SetLockHook(nullptr);
    uint32_t d = 0;
    EXPECT_EQ(Reg_GetDword(key, "Start", &d), 1);
    EXPECT_EQ(d, 2u);
}
