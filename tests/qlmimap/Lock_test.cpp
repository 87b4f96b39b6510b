/*
 * Checks the recursive lock and its per-thread count of held locks, then the ImapLock wrapper. The
 * fixture creates a fresh lock for each test, and a helper runs a call on a second thread to see
 * the lock as a non-owner does. Each take needs its own unlock on the same thread, since a thread
 * that ends while holding a lock ends the whole process, which the misuse test provokes in child
 * processes.
 */
#include "Lock.h"

#include "Sanitizer.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This style runs each death test in a newly executed process instead of a bare fork,
        // which matters because these tests start threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Thread_Init();
        Lock_Create(&lock);
    }
    void TearDown() override { Lock_Delete(&lock); }

    // Runs f on another thread and gives its result.
    template <typename F> int elsewhere(F f)
    {
        int result = -2;
        std::thread t([&] { result = f(); });
        // The join makes the thread's write to result visible here, so a plain int is enough.
        t.join();
        return result;
    }

    Cv* lock = nullptr;
};

TEST_F(LockTest, RecursiveForItsOwnerAndExclusiveForOthers)
{
    Lock_Lock(&lock);
    EXPECT_EQ(Lock_TryLock(&lock), 1);
    EXPECT_EQ(Lock_TimedLock(&lock, 1), 1);
    // Each successful take by the owner counts, so one lock taken three ways gives 3.
    EXPECT_EQ(Lock_HeldByThread(), 3);
    EXPECT_EQ(elsewhere([&] { return Lock_TryLock(&lock); }), 0);
    EXPECT_EQ(elsewhere([&] { return Lock_TimedWait(&lock, 50); }), 0);
    Lock_Unlock(&lock);
    Lock_Unlock(&lock);
    // Two of three holds are released, so other threads are still shut out until the last unlock.
    EXPECT_EQ(elsewhere([&] { return Lock_TryLock(&lock); }), 0);
    Lock_Unlock(&lock);
    EXPECT_EQ(Lock_HeldByThread(), 0);
    EXPECT_EQ(elsewhere([&] {
                  int r = Lock_TimedWait(&lock, 0);
                  // The helper thread must release the lock itself before it ends, or the process
                  // would exit.
                  Lock_Unlock(&lock);
                  return r;
              }),
              1);
}

TEST_F(LockTest, TimedLockWaitsItsTimeThenGivesUp)
{
    Lock_Lock(&lock);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(elsewhere([&] { return Lock_TimedLock(&lock, 1); }), 0);
    // The timeout is one second; the bound of 900 ms leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // A waiter takes it once it is released.
    std::atomic<int> got{-2};
    std::thread waiter([&] {
        got = Lock_TimedLock(&lock, 30);
        if (got == 1)
            Lock_Unlock(&lock);
    });
    // Gives the waiter time to block first, so that the unlock has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Lock_Unlock(&lock);
    waiter.join();
    EXPECT_EQ(got.load(), 1);
}

TEST_F(LockTest, MisuseEndsTheProcess)
{
    // The thread sanitizer reports the misuse itself and ends the process
    // its own way, before the lock wrappers can.
    QLM_SKIP_UNDER_THREAD_SANITIZER("misuse is reported by the thread sanitizer");
    EXPECT_EXIT(Lock_Unlock(&lock), ::testing::ExitedWithCode(1), "Can't unlock lock");
    EXPECT_EXIT(
        {
            std::thread t([&] { Lock_Lock(&lock); });
            t.join();
        },
        ::testing::ExitedWithCode(1), "Thread ended holding a lock");
    // A session on a thread that lives on for the next one ends the same way.
    EXPECT_EXIT(
        {
            Lock_Lock(&lock);
            Lock_EndSession();
        },
        ::testing::ExitedWithCode(1), "Thread ended holding a lock");
}

TEST(ImapLock, InitialisedLockIsTakenAndReleased)
{
    Thread_Init();
    ImapLock l;
    EXPECT_EQ(l.initialised, 0);
    ImapLock_Init(&l);
    EXPECT_EQ(l.initialised, 1);
    EXPECT_EQ(ImapLock_Lock(&l), 1);
    // A second take by the same thread succeeds, so two unlocks are needed to bring the held count
    // back to 0.
    EXPECT_EQ(ImapLock_Lock(&l), 1);
    EXPECT_EQ(ImapLock_Unlock(&l), 1);
    EXPECT_EQ(ImapLock_Unlock(&l), 1);
    EXPECT_EQ(Lock_HeldByThread(), 0);
}

} // namespace
