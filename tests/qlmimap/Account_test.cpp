#include "ImapTestEnv.h"

#include "Account.h"
#include "FolderTestSupport.h"
#include "ImapFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

class SubscriptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImapFile_SetSyncHook([](int) { return 0; });
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        box = FreshDirectory(name);
        box.pop_back();
        ::mkdir((box + "/@folders").c_str(), 0700);
        SubscriptionList_Init(&list);
    }
    void TearDown() override
    {
        SubscriptionList_Free(&list);
        ImapFile_SetSyncHook(nullptr);
    }
    std::string file() const { return box + "/@folders/_subscriptions.idx"; }
    int add(const char* name)
    {
        code = 0;
        return SubscriptionList_Add(&list, name, box.c_str(), &code);
    }

    std::string box;
    SubscriptionList list;
    int code = 0;
};

TEST_F(SubscriptionTest, NamesAreEscapedAndReadBack)
{
    EXPECT_EQ(add("a:b\\c"), 0);
    EXPECT_EQ(add("Work"), 0);
    EXPECT_EQ(add("work"), 0); // names differ by case
    EXPECT_EQ(add("Work"), -1);
    EXPECT_EQ(code, 20);
    EXPECT_EQ(ReadFile(file()), "1 _subscriptions\r\nWork:\r\na\\:b\\\\c:\r\nwork:\r\n");

    SubscriptionList_Free(&list);
    ASSERT_EQ(SubscriptionList_Load(&list, box.c_str()), 0);
    EXPECT_EQ(SubscriptionList_Remove(&list, "a:b\\c", box.c_str(), &code), 0);
    EXPECT_EQ(SubscriptionList_Remove(&list, "a:b\\c", box.c_str(), &code), -1);
    EXPECT_EQ(code, 21);
    EXPECT_EQ(ReadFile(file()), "1 _subscriptions\r\nWork:\r\nwork:\r\n");
}

TEST_F(SubscriptionTest, LinesOfOtherShapesAreSkippedOnLoad)
{
    WriteFile(file(), "1 _subscriptions\r\ntwo:fields:\r\nkept:\r\n");
    ASSERT_EQ(SubscriptionList_Load(&list, box.c_str()), 0);
    EXPECT_EQ(add("new"), 0);
    EXPECT_EQ(ReadFile(file()), "1 _subscriptions\r\nkept:\r\nnew:\r\n");
}

TEST_F(SubscriptionTest, RefusalsLeaveTheFileAlone)
{
    EXPECT_EQ(add("a\r\nb"), -1);
    EXPECT_EQ(code, 7);
    EXPECT_FALSE(FileExists(file()));

    // A file that can't be read keeps the list unloaded: nothing replaces it.
    ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
    EXPECT_EQ(add("x"), -1);
    EXPECT_EQ(code, 14);
    EXPECT_EQ(SubscriptionList_Remove(&list, "x", box.c_str(), &code), -1);
    EXPECT_EQ(code, 14);
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SubscriptionTest, LsubNamesUnsubscribedParentsAsNoselect)
{
    for (const char* name : {"Parent/Child", "Deep/a/b", "Kept", "Kept/Sub"})
        ASSERT_EQ(add(name), 0) << name;
    auto lsub = [&](const char* pattern) {
        Capture c;
        SubscriptionList_ListMatching(&list, "", pattern, c.out(), "", "");
        return c.take();
    };
    // RFC 3501 §6.3.9: with "%" the parent that is not subscribed stands for
    // its subscribed descendants, flagged \Noselect; a subscribed one is
    // listed as it is, and a parent whose descendant matches is not needed.
    EXPECT_EQ(lsub("%"), "* LSUB () \"/\" Kept\r\n* LSUB (\\Noselect) \"/\" Deep\r\n"
                         "* LSUB (\\Noselect) \"/\" Parent\r\n");
    EXPECT_EQ(lsub("Deep/%"), "* LSUB (\\Noselect) \"/\" Deep/a\r\n");
    EXPECT_EQ(lsub("*"), "* LSUB () \"/\" Deep/a/b\r\n* LSUB () \"/\" Kept\r\n"
                         "* LSUB () \"/\" Kept/Sub\r\n* LSUB () \"/\" Parent/Child\r\n");
    EXPECT_EQ(lsub("Parent/%"), "* LSUB () \"/\" Parent/Child\r\n");
    EXPECT_EQ(lsub("Other%"), "");
    // A parent that matches is left out when any one of its descendants
    // matches, wherever that one stands among the others.
    for (const char* name : {"y/a", "y/y", "y/z"})
        ASSERT_EQ(add(name), 0) << name;
    EXPECT_EQ(lsub("*y"), "* LSUB () \"/\" y/y\r\n");
}

// The fetcher rests between its passes; a LOGIN asks for a pass and waits
// until one that began after the request is done.
TEST(FetchPasses, ALoginWakesTheRestingFetcherAndWaitsForItsPass)
{
    AccountRegistry_Init();
    ImapAccount account;
    account.sessionCount = 1;
    account.fetcherRunning = 1;
    std::atomic<int> passes{0};
    std::thread fetcher([&] {
        while (ImapAccount_FetcherContinue(&account)) {
            passes++;
            ImapAccount_FetcherRest(&account, 3600);
        }
    });
    // Each wait ends with a pass done after it began, long before the hour
    // the fetcher would rest: only the wake-up can make that pass.
    for (int login = 1; login <= 3; login++) {
        int before = passes;
        ImapAccount_AwaitFetch(&account, 600);
        EXPECT_GT(passes.load(), before) << login;
    }
    // The last session gone, the wake-up ends the fetcher.
    ImapAccount_EndSession(&account);
    ImapAccount_AwaitFetch(&account, 0);
    fetcher.join();
    EXPECT_EQ(account.fetcherRunning, 0);
    // Without a fetcher nothing is waited for.
    ImapAccount_AwaitFetch(&account, 600);
}

} // namespace
