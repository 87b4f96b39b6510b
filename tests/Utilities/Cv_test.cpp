#include "StartedThread.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class CvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ASSERT_EQ(Cv_Create(&cv_), 0);
        ASSERT_NE(cv_, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(Cv_Delete(&cv_), 0);
        EXPECT_EQ(cv_, nullptr);
    }
    // Waits once with the given limit; returns the seconds it took.
    double timedWait(int seconds)
    {
        Cv_Lock(&cv_);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(Cv_Wait(&cv_, seconds), 0);
        double took = secondsSince(start);
        Cv_Unlock(&cv_);
        return took;
    }

    Cv* cv_ = nullptr;
};

TEST(CvDelete, NullAddressOrVariableGivesZero)
{
    EXPECT_EQ(Cv_Delete(nullptr), 0);
    Cv* none = nullptr;
    EXPECT_EQ(Cv_Delete(&none), 0);
}

TEST_F(CvTest, WaitRunsOutAfterItsTime)
{
    double took = timedWait(1);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 1.9);
}

// The mark of the event: a signal given while nobody waits is kept, and
// the next wait returns at once and uses it up.  A plain condition
// variable would let this wait run for its whole time.
TEST_F(CvTest, SignalWhileNobodyWaitsIsKeptForTheNextWaiter)
{
    EXPECT_EQ(Cv_Signal(&cv_), 0);
    // Far within its time, however busy the machine.
    EXPECT_LT(timedWait(30), 15.0);
    EXPECT_GE(timedWait(1), 0.95); // reset by the wait that woke
}

TEST_F(CvTest, WaitWithZeroSecondsWaitsForTheSignal)
{
    // One wait: it returns only once the signal has come, however long
    // that takes, and not much later.
    std::atomic<bool> signalled{false};
    Clock::time_point start = Clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        signalled = true;
        Cv_Signal(&cv_);
    });
    Cv_Lock(&cv_);
    EXPECT_EQ(Cv_Wait(&cv_, 0), 0);
    bool woken = signalled;
    double took = secondsSince(start);
    Cv_Unlock(&cv_);
    signaller.join();
    EXPECT_TRUE(woken) << "the wait returned before the signal";
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 5.0);
}

TEST_F(CvTest, MutexIsRecursiveAndHeldAgainAfterWait)
{
    ASSERT_EQ(Cv_Lock(&cv_), 0);
    ASSERT_EQ(Cv_Lock(&cv_), 0);
    EXPECT_EQ(Cv_Unlock(&cv_), 0);
    Cv_Signal(&cv_);
    EXPECT_EQ(Cv_Wait(&cv_, 1), 0);
    // The wait took the mutex again: another thread can't have it now.
    std::atomic<bool> entered{false};
    std::thread other = StartedThread([&] {
        CvGuard guard(&cv_);
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the bound of the absence check
    EXPECT_FALSE(entered);
    EXPECT_EQ(Cv_Unlock(&cv_), 0);
    other.join();
    EXPECT_TRUE(entered);
}

// Every thread waiting when the signal comes wakes, not only the first
// one (which also resets the event before the others have run).
TEST_F(CvTest, EverySignalWakesAllWaiters)
{
    const int waiters = 6;
    int ready = 0;
    std::vector<double> took(waiters);
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; i++) {
        threads.emplace_back([&, i] {
            Cv_Lock(&cv_);
            ready++;
            Clock::time_point start = Clock::now();
            Cv_Wait(&cv_, 30);
            took[static_cast<size_t>(i)] = secondsSince(start);
            Cv_Unlock(&cv_);
        });
    }
    // Once all are counted under the mutex, each has noted its wait before
    // letting the mutex go, so the signal below reaches all of them.
    for (;;) {
        {
            CvGuard guard(&cv_);
            if (ready == waiters)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Cv_Signal(&cv_);
    for (std::thread& t : threads)
        t.join();
    // Woken by the signal, far within the time of their waits.
    for (int i = 0; i < waiters; i++)
        EXPECT_LT(took[static_cast<size_t>(i)], 15.0) << "waiter " << i;
}

// Two threads hand a turn back and forth, each signalling without the
// mutex, so signals often fall between the other's release of the mutex
// and its wait.  None may be lost: no wait may run out.
TEST(CvPingPong, SignalBetweenReleaseAndWaitIsNotLost)
{
    Thread_Init();
    Cv* toSecond = nullptr;
    Cv* toFirst = nullptr;
    ASSERT_EQ(Cv_Create(&toSecond), 0);
    ASSERT_EQ(Cv_Create(&toFirst), 0);
    std::atomic<int> turn{0};
    std::atomic<int> timeouts{0};
    const int rounds = 300;

    auto play = [&](Cv** mine, Cv** theirs, int parity) {
        for (int i = 0; i < rounds; i++) {
            Cv_Lock(mine);
            while (turn % 2 != parity) {
                Clock::time_point start = Clock::now();
                Cv_Wait(mine, 1);
                if (secondsSince(start) >= 0.9)
                    timeouts++;
            }
            Cv_Unlock(mine);
            turn++;
            Cv_Signal(theirs);
        }
    };
    std::thread second([&] { play(&toSecond, &toFirst, 1); });
    play(&toFirst, &toSecond, 0);
    second.join();
    EXPECT_EQ(turn, 2 * rounds);
    EXPECT_EQ(timeouts, 0);
    Cv_Delete(&toSecond);
    Cv_Delete(&toFirst);
}

} // namespace
