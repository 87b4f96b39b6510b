// Registering client types as services: the service, its list line, and
// the new account password handed on to the mail server's services.
#include "Accounts.h"
#include "PlatRoot.h"
#include "Scm.h"
#include "SharedWorkspace.h"
#include "qlmapi.h"
#include "qlmutil.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

QLM_SHARED_WORKSPACE();

namespace {

const char* const PROGRAM = "/bin/true";

class ClientType : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(Qlm_Init(2), 1); }

    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "registering needs an administrator: run the tests as root";
        std::vector<std::string> names;
        ASSERT_EQ(Scm_List(&names), 0);
        for (const std::string& n : names)
            Scm_Delete(n.c_str());
        Accounts_DeleteUser("mailuser");
        Accounts_RefusePasswords(0);
        unlink((SharedRoot()->workspace() + "/_ClientTypes.dat").c_str());
        ASSERT_EQ(Home_SetAccount("mailuser"), 0);
        AccountUser user;
        user.name = "mailuser";
        ASSERT_EQ(Accounts_AddUser(user, "old"), ACCT_OK);
        // The mail server, a dependent under the same account (spelled in
        // another case), one under the system's account and one that
        // depends on it through the first.
        service("Quillon Mail", {}, ".\\mailuser", "old");
        service("Dep1", {"Quillon Mail"}, ".\\MAILUSER", "old");
        service("Dep2", {"Quillon Mail"}, "LocalSystem", "own");
        service("Dep3", {"Dep1"}, ".\\mailuser", "old");
    }

    static void service(const char* name, const std::vector<std::string>& dependencies, const char* account,
                        const char* password)
    {
        ScmConfig c;
        c.name = name;
        c.program = PROGRAM;
        c.dependencies = dependencies;
        c.account = account;
        ASSERT_EQ(Scm_Create(c, password), 1) << name;
    }

    static std::string password(const char* service)
    {
        return ReadFile(PlatRoot_File("services.d") + "/" + service + "/password");
    }

    static std::string clientTypes()
    {
        std::string path = SharedRoot()->workspace() + "/_ClientTypes.dat";
        return FileExists(path) ? ReadFile(path) : "";
    }

    // Nothing registered, the account's password still "old".
    static void expectUnchanged()
    {
        EXPECT_EQ(Scm_Exists("Gate"), 0);
        EXPECT_EQ(clientTypes(), "");
        EXPECT_EQ(Accounts_CheckPassword("mailuser", "old"), ACCT_OK);
        EXPECT_EQ(password("Quillon Mail"), "old");
    }
};

TEST(ClientTypeInit, VersionsOutsideOneAndTwoDoNothing)
{
    EXPECT_EQ(Qlm_Init(0), 0);
    EXPECT_EQ(Qlm_Init(-5), 0);
    EXPECT_EQ(Qlm_Init(3), 2);
}

TEST_F(ClientType, RegisterCreatesTheServiceAndHandsTheNewPasswordOn)
{
    ASSERT_EQ(Qlm_RegisterClientType("Gate", "test gateway", PROGRAM), 0);
    ScmConfig c;
    ASSERT_EQ(Scm_QueryConfig("Gate", &c), 1);
    EXPECT_EQ(c.displayName, "test gateway");
    EXPECT_EQ(c.startType, SCM_START_AUTO);
    EXPECT_EQ(c.program, PROGRAM);
    EXPECT_EQ(c.dependencies, std::vector<std::string>{"Quillon Mail"});
    EXPECT_EQ(c.account, ".\\mailuser");
    EXPECT_EQ(clientTypes(), "Gate: test gateway\r\n");

    std::string secret = password("Gate");
    ASSERT_EQ(secret.size(), 14u);
    for (char ch : secret)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << secret;
    EXPECT_EQ(Accounts_CheckPassword("mailuser", secret.c_str()), ACCT_OK);
    EXPECT_NE(Accounts_CheckPassword("mailuser", "old"), ACCT_OK);
    for (const char* s : {"Quillon Mail", "Dep1", "Dep3"})
        EXPECT_EQ(password(s), secret) << s;
    EXPECT_EQ(password("Dep2"), "own");
    ASSERT_EQ(Scm_QueryConfig("Dep2", &c), 1);
    EXPECT_EQ(c.account, "LocalSystem");

    ASSERT_EQ(Qlm_DeregisterClientType("Gate", "test gateway"), 0);
    EXPECT_EQ(Scm_Exists("Gate"), 0);
    EXPECT_EQ(clientTypes(), "");
    EXPECT_EQ(Qlm_DeregisterClientType("Gate", "test gateway"), -1);
}

TEST_F(ClientType, AccountWithADomainPartSetsTheUserAndRunsUnderTheWholeName)
{
    ASSERT_EQ(Home_SetAccount("QUILLON\\mailuser"), 0);
    ASSERT_EQ(Qlm_RegisterClientType("Gate", "test gateway", PROGRAM), 0);
    ScmConfig c;
    ASSERT_EQ(Scm_QueryConfig("Gate", &c), 1);
    EXPECT_EQ(c.account, "QUILLON\\mailuser");
    EXPECT_EQ(Accounts_CheckPassword("mailuser", password("Gate").c_str()), ACCT_OK);
    // The mail server runs as ".\mailuser", another spelling: it keeps its own.
    EXPECT_EQ(password("Quillon Mail"), "old");
}

TEST_F(ClientType, RefusedPasswordsAreReplacedUpToFiveTimes)
{
    ASSERT_EQ(Accounts_RefusePasswords(4), ACCT_OK);
    ASSERT_EQ(Qlm_RegisterClientType("Gate", "test gateway", PROGRAM), 0);
    EXPECT_EQ(Accounts_CheckPassword("mailuser", password("Gate").c_str()), ACCT_OK);
    EXPECT_EQ(password("Quillon Mail"), password("Gate"));

    SetUp();
    ASSERT_EQ(Accounts_RefusePasswords(5), ACCT_OK);
    EXPECT_EQ(Qlm_RegisterClientType("Gate", "test gateway", PROGRAM), -1);
    expectUnchanged();
}

TEST_F(ClientType, RefusedWithoutChangesForNonAdministratorsAndBadNames)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(Qlm_RegisterClientType("Gate", "test gateway", PROGRAM) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expectUnchanged();

    struct Case {
        const char* type;
        const char* description;
    } cases[] = {
        {"", "empty"},
        {".Gate", "hidden"},
        {"Ga:te", "colon"},
        {"Ga/te", "slash"},
        {"Ga\\te", "backslash"},
        {"Ga\rte", "CR"},
        {"Ga\nte", "LF"},
        {"Gate", "description\r\nwith a line end"},
        {"Gate", "description\nwith LF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(Qlm_RegisterClientType(c.type, c.description, PROGRAM), -1);
        EXPECT_EQ(Qlm_StartClientType(c.type, c.description), -1);
        EXPECT_EQ(Qlm_DeregisterClientType(c.type, c.description), -1);
        expectUnchanged();
        std::vector<std::string> names;
        ASSERT_EQ(Scm_List(&names), 0);
        EXPECT_EQ(names.size(), 4u);
    }
}

TEST(ClientTypeThread, CreatedThreadRunsWithItsArgument)
{
    std::atomic<int> seen{0};
    ASSERT_EQ(Qlm_CreateThread(
                  [](void* a) {
                      ErrMsg_PostMessage("a thread of its own has an error stack");
                      static_cast<std::atomic<int>*>(a)->store(ErrMsg_Count());
                  },
                  &seen),
              0);
    for (int i = 0; i < 500 && seen.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen.load(), 1);
}

} // namespace
