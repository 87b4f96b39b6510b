/*
 * Checks FLock's whole-file locks between two separate opens of one file within a single process.
 * The lock belongs to the open and not to the process or thread, so the two descriptors stand for
 * two competing users. FLock_Lock gives 1 when it got the lock, 0 when another open holds it and
 * -1 on failure; its last argument chooses whether to wait.
 */
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

class FLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_Clear();
        path = root.workspace() + "/locked.dat";
        WriteFile(path, "0123456789");
        first = open(path.c_str(), O_RDWR);
        // This has to be a second open: a descriptor made with dup would share the first one's
        // open file, and the two wouldn't exclude each other.
        second = open(path.c_str(), O_RDWR);
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
    }
    void TearDown() override
    {
        close(first);
        close(second);
    }

    TempRoot root;
    std::string path;
    int first = -1, second = -1;
};

} // namespace

TEST_F(FLockTest, TwoOpensInOneThreadExcludeEachOther)
{
    // Starts away from 0 so that a lock call that moved the file position would show.
    lseek(first, 5, SEEK_SET);
    ASSERT_EQ(FLock_Lock(path.c_str(), first, 0), 1);
    EXPECT_EQ(lseek(first, 0, SEEK_CUR), 5);           // position kept
    EXPECT_EQ(FLock_Lock(path.c_str(), second, 0), 0); // held through the other open
    EXPECT_EQ(FLock_Locked(path.c_str(), second), 1);
    // The holder's own question neither sees its lock as foreign nor drops it.
    EXPECT_EQ(FLock_Locked(path.c_str(), first), 0);
    EXPECT_EQ(FLock_Lock(path.c_str(), second, 0), 0);

    ASSERT_EQ(FLock_Unlock(path.c_str(), first), 0);
    EXPECT_EQ(FLock_Locked(path.c_str(), second), 0);
    EXPECT_EQ(FLock_Lock(path.c_str(), second, 0), 1);
    EXPECT_EQ(FLock_Lock(path.c_str(), first, 0), 0);
}

TEST_F(FLockTest, ClosingTheHolderReleasesTheLock)
{
    ASSERT_EQ(FLock_Lock(path.c_str(), first, 0), 1);
    close(first);
    // Keeps TearDown from closing the old number again, which might belong to another file by
    // then.
    first = -1;
    EXPECT_EQ(FLock_Lock(path.c_str(), second, 0), 1);
}

TEST_F(FLockTest, WaitingLockReturnsOnceTheHolderLetsGo)
{
    ASSERT_EQ(FLock_Lock(path.c_str(), first, 0), 1);
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Set before the unlock; the other way round, the waiting thread could get the lock and
        // find the flag still false.
        released = true;
        FLock_Unlock(path.c_str(), first);
    });
    EXPECT_EQ(FLock_Lock(path.c_str(), second, 1), 1);
    EXPECT_TRUE(released.load());
    holder.join();
    EXPECT_EQ(FLock_Lock(path.c_str(), first, 0), 0);
}

TEST_F(FLockTest, FailuresArePostedWithTheName)
{
    // The mode would allow writing, so it is the read-only open that makes the lock fail.
    int fd = open((root.workspace() + "/ro").c_str(), O_CREAT | O_RDONLY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FLock_Lock("ro", fd, 0), -1); // a write lock needs a writable open
    close(fd);
    ASSERT_GE(ErrMsg_Count(), 1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't lock file");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Failed service"), "locking");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), "ro");

    ErrMsg_Clear();
    // The descriptor -1 makes each call fail, and each has a message text of its own.
    EXPECT_EQ(FLock_Locked("gone", -1), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't find out whether file is locked");
    ErrMsg_Clear();
    EXPECT_EQ(FLock_Unlock("gone", -1), -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't unlock file");
}
