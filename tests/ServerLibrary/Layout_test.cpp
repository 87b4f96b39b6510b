#include "SharedWorkspace.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE();

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
        RemoveTree(ws("Mailboxes"));
        RemoveTree(ws("Domains"));
    }

    static std::string ws(const std::string& relative) { return SharedRoot()->workspace() + "/" + relative; }
    static void makeDirs(const std::string& relative)
    {
        for (size_t from = 0;;) {
            size_t slash = relative.find('/', from);
            mkdir(ws(relative.substr(0, slash)).c_str(), 0700);
            if (slash == std::string::npos)
                return;
            from = slash + 1;
        }
    }
    static bool isDirectory(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static std::string mailbox(const char* name, int superiorOnly)
    {
        char out[STORE_PATHSIZE];
        EXPECT_EQ(Mailbox_NameDirectory(name, superiorOnly, out), 1) << name;
        return out;
    }
    static std::string target(const char* name, int create, int expected)
    {
        char out[STORE_PATHSIZE];
        EXPECT_EQ(Target_NameDirectory(name, create, out), expected) << name;
        return out;
    }
};

// The clean level that a name of outside input becomes under parent.
std::string clean(const std::string& parent, const char* name)
{
    char out[STORE_PATHSIZE];
    Store_NameDirectory(parent.c_str(), name, out);
    return out;
}

} // namespace

TEST_F(LayoutTest, MailboxDirectoriesNestSuperiorsOutermostFirstAndCreateNothing)
{
    struct Case {
        const char* name;
        int superiorOnly;
        std::string directory;
    };
    const std::vector<Case> cases = {
        {"", 0, "Mailboxes"},
        {"", 1, "Mailboxes"},
        {"A", 0, "Mailboxes/A"},
        {"A", 1, "Mailboxes"},
        {"A@B", 0, "Mailboxes/B/A"},
        {"A@B", 1, "Mailboxes/B"},
        {"A@B@C", 0, "Mailboxes/C/B/A"},
        {"A@B@C", 1, "Mailboxes/C/B"},
        {"A@B@", 0, "Mailboxes/B/A"}, // a final "@" adds no level
        {"Sales Team@Corp", 0, "Mailboxes/Corp/Sales Team"},
        {"a/b@x*y", 0, "Mailboxes/x_y/a_b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailbox(c.name, c.superiorOnly), ws(c.directory)) << c.name << " superior only " << c.superiorOnly;
    EXPECT_FALSE(FileExists(ws("Mailboxes")));
}

TEST_F(LayoutTest, MailboxLevelsFromOutsideInputStayInside)
{
    // Empty, dot, dot-dot and hidden levels take the store's safe name, one
    // level each below their superior.
    struct Case {
        const char* name;
        std::vector<const char*> levels; // outermost first
    };
    const std::vector<Case> cases = {
        {"..@B", {"B", ".."}},           {".@B", {"B", "."}},
        {".hidden@B", {"B", ".hidden"}}, {"@B", {"B", ""}},
        {"A@@C", {"C", "", "A"}},        {"A@..@..", {"..", "..", "A"}},
        {"../../etc", {"../../etc"}},
    };
    for (const Case& c : cases) {
        std::string expected = ws("Mailboxes");
        for (const char* level : c.levels)
            expected = clean(expected, level);
        EXPECT_EQ(mailbox(c.name, 0), expected) << c.name;
        std::string rest = expected.substr(ws("Mailboxes").size());
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '/'), static_cast<long>(c.levels.size())) << c.name;
        EXPECT_EQ(rest.find("/."), std::string::npos) << c.name << " gives " << expected;
    }
    // Two names that clean to one text share the directory.
    EXPECT_EQ(mailbox("a/b", 0), mailbox("a*b", 0));
}

TEST_F(LayoutTest, LevelsFollowTheSpellingOnDiskIgnoringCase)
{
    makeDirs("Mailboxes/Sales/Team");
    makeDirs("Mailboxes/ABC");
    makeDirs("Mailboxes/abc");
    makeDirs("Mailboxes/aBC");
    WriteFile(ws("Mailboxes/Notes"), "a file, not a mailbox");
    struct Case {
        const char* name;
        std::string directory;
    };
    const std::vector<Case> cases = {
        {"team@SALES", "Mailboxes/Sales/Team"},
        {"TEAM@sales", "Mailboxes/Sales/Team"},
        {"New@sales", "Mailboxes/Sales/New"}, // missing levels keep the name's spelling
        {"abc", "Mailboxes/abc"},             // an exact spelling wins
        {"Abc", "Mailboxes/ABC"},             // else the first in byte order
        {"notes", "Mailboxes/notes"},         // only directories count
        {"x/y@Sales", "Mailboxes/Sales/x_y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mailbox(c.name, 0), ws(c.directory)) << c.name;

    makeDirs("Domains/COM/Example");
    EXPECT_EQ(target("www.example.com", 1, 1), ws("Domains/COM/Example/www"));
    EXPECT_EQ(target("EXAMPLE.com", 0, 1), ws("Domains/COM/Example"));
    EXPECT_EQ(FilesIn(ws("Domains")), std::vector<std::string>{"COM"});
}

TEST_F(LayoutTest, TargetDirectoriesReverseHostLabelsAndKeepLiteralsInOrder)
{
    struct Case {
        const char* name;
        std::string directory;
    };
    const std::vector<Case> cases = {
        {"", "Domains"},
        {"localhost", "Domains/localhost"},
        {"d.t", "Domains/t/d"},
        {"h.d.t", "Domains/t/d/h"},
        {"mail.example.co.uk", "Domains/uk/co/example/mail"},
        {"[192.168.1.20]", "Domains/[192/168/1/20]"},
        {"my host.ex*ample.org", "Domains/org/ex_ample/my host"},
    };
    for (const Case& c : cases) {
        char out[STORE_PATHSIZE];
        ASSERT_EQ(Target_NameDirectory(c.name, 1, out), 1) << c.name;
        EXPECT_EQ(std::string(out), ws(c.directory)) << c.name;
        EXPECT_TRUE(isDirectory(out)) << c.name;
    }
    // h.d.t and d.t nest: Domains/t/d holds the directory h.
    EXPECT_EQ(FilesIn(ws("Domains/t/d")), std::vector<std::string>{"h"});
}

TEST_F(LayoutTest, TargetTestWithoutCreationAnswersMissingAndCreatesNothing)
{
    EXPECT_EQ(target("mx.example.net", 0, 0), ws("Domains/net/example/mx"));
    EXPECT_TRUE(isDirectory(ws("Domains"))); // "Domains" itself is made at once
    EXPECT_TRUE(FilesIn(ws("Domains")).empty());
    EXPECT_EQ(ErrMsg_Count(), 0);

    EXPECT_EQ(target("", 0, 1), ws("Domains"));
    target("mx.example.net", 1, 1);
    EXPECT_EQ(target("MX.Example.NET", 0, 1), ws("Domains/net/example/mx"));
    EXPECT_EQ(target("example.net", 0, 1), ws("Domains/net/example"));
    EXPECT_EQ(target("[10.0.0.1]", 0, 0), ws("Domains/[10/0/0/1]"));
}

TEST_F(LayoutTest, TargetLevelsFromOutsideInputStayInsideDomains)
{
    const char* names[] = {"..", "a..b", "...", ".hidden.", "[..]", "x/../../y"};
    for (const char* name : names) {
        std::string path = target(name, 1, 1);
        ASSERT_EQ(path.compare(0, ws("Domains/").size(), ws("Domains/")), 0) << name;
        std::string rest = path.substr(ws("Domains/").size());
        for (size_t from = 0;;) {
            size_t slash = rest.find('/', from);
            std::string level = rest.substr(from, slash - from);
            EXPECT_FALSE(level.empty() || level[0] == '.') << name << " gives " << path;
            if (slash == std::string::npos)
                break;
            from = slash + 1;
        }
    }
}

TEST_F(LayoutTest, TargetCreationFailureIsPostedWithTheName)
{
    target("", 0, 1);
    WriteFile(ws("Domains/org"), "a file where a directory belongs");
    char out[STORE_PATHSIZE];
    EXPECT_EQ(Target_NameDirectory("example.org", 1, out), -1);
    ASSERT_GE(ErrMsg_Count(), 1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't create or find target directory");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Target name"), "example.org");
}

TEST_F(LayoutTest, NamesTooDeepForAPathAreRefused)
{
    std::string mailboxName = "A", targetName = "a";
    for (int i = 0; i < 3000; i++) {
        mailboxName += "@A";
        targetName += ".a";
    }
    char out[STORE_PATHSIZE];
    EXPECT_EQ(Mailbox_NameDirectory(mailboxName.c_str(), 0, out), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Directory path too long");
    ErrMsg_Clear();
    EXPECT_EQ(Target_NameDirectory(targetName.c_str(), 1, out), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't create or find target directory");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Target name"), targetName.c_str());
    EXPECT_TRUE(FilesIn(ws("Domains")).empty());
}

TEST_F(LayoutTest, ConcurrentCreationInMixedCaseMakesOneDirectory)
{
    const char* spellings[] = {"mail.Example.ORG", "MAIL.example.org", "Mail.EXAMPLE.Org", "mail.example.org"};
    const int threads = 8;
    std::vector<std::string> paths(threads);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            ErrMsg_InitThread();
            char out[STORE_PATHSIZE];
            if (Target_NameDirectory(spellings[t % 4], 1, out) != 1)
                failures++;
            paths[t] = out;
            ErrMsg_ExitThread();
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    for (const std::string& p : paths)
        EXPECT_EQ(p, paths[0]);
    // One directory per level: Domains/<org>/<example>/<mail>.
    std::string level = ws("Domains");
    for (int depth = 0; depth < 3; depth++) {
        std::vector<std::string> names = FilesIn(level);
        ASSERT_EQ(names.size(), 1u) << level;
        level += "/" + names[0];
    }
    EXPECT_EQ(level, paths[0]);
}

TEST_F(LayoutTest, UncreatableDomainsDirectoryEndsTheProcess)
{
    // A link to nowhere: "Domains" is neither found nor can it be made.
    ASSERT_EQ(symlink(ws("nowhere").c_str(), ws("Domains").c_str()), 0);
    char out[STORE_PATHSIZE];
    // The failure goes to the "Errors" log (or standard error while there is
    // no log), so only the end of the process is checked here.
    EXPECT_EXIT(Target_NameDirectory("example.com", 0, out), ::testing::ExitedWithCode(1), "");
}
