#include "ImapTestEnv.h"

#include "Account.h"
#include "ImapFile.h"

#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ(add("work"), 0);   // names differ by case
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

} // namespace
