#include "qlmutil.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_Clear();
        ASSERT_EQ(Store_Init(), 0);
        dir = root.workspace() + "/queue";
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    }

    void put(const char* name) { WriteFile(dir + "/" + name, "MAIL FROM:<a@b>\r\n"); }

    // Every file Spool_Next hands out, closed again at once.
    std::set<std::string> walk()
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

    TempRoot root;
    std::string dir;
};

TEST_F(SpoolTest, NextOpensEveryMessageFileThisProcessCanLockAndPassesOverTheRest)
{
    put("AAAAAAAA.821");
    put("BBBBBBBB.821");
    put("CCCCCCCC.821");
    put("DDDDDDDD.tmp");
    put(".EEEEEEE.821");
    put("FFFFFFFF.821x");
    BufIo* held = nullptr;
    ASSERT_EQ(Store_OpenFile(dir.c_str(), "BBBBBBBB.821", &held), 1);

    EXPECT_EQ(walk(), (std::set<std::string>{"AAAAAAAA.821", "CCCCCCCC.821"}));
    EXPECT_EQ(ErrMsg_Count(), 0);

    ASSERT_EQ(Store_CloseFile(&held), 0);
    EXPECT_EQ(walk(), (std::set<std::string>{"AAAAAAAA.821", "BBBBBBBB.821", "CCCCCCCC.821"}));
}

TEST_F(SpoolTest, ListingNamesWithoutOpeningAndEndingEarly)
{
    put("AAAAAAAA.821");
    put("BBBBBBBB.821");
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
    Spool_End(&cursor);   // nothing to end

    BufIo* file = nullptr;
    EXPECT_EQ(Spool_Open(dir.c_str(), "AAAAAAAA.821", &file), 0);   // held
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(Spool_Open(dir.c_str(), "MISSING0.821", &file), 0);   // gone
    ASSERT_EQ(Spool_Open(dir.c_str(), "BBBBBBBB.821", &file), 1);
    EXPECT_EQ(Store_CloseFile(&file), 0);
    EXPECT_EQ(Store_CloseFile(&held), 0);
    EXPECT_EQ(ErrMsg_Count(), 0);
}

TEST_F(SpoolTest, AMissingDirectoryHoldsNothing)
{
    ScanCursor* cursor = nullptr;
    char name[STORE_NAMESIZE];
    BufIo* file = nullptr;
    std::string missing = dir + "/none";
    EXPECT_EQ(Spool_Next(missing.c_str(), name, &file, &cursor), 0);
    EXPECT_EQ(Spool_List(missing.c_str(), name, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
}

} // namespace
