#include "Pool.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Tasks that record where they ran and what they found of the error stack,
// and that hold until the test lets them go.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    bool open = false;
    std::vector<long> threadIds;    // the system's thread id of each task
    std::vector<int> messagesFound; // messages on the stack at each start
    std::vector<std::string> contextsFound;
};

struct TaskArgs {
    Gate* gate;
    bool hold;
};

int collectContext(void* out, const char* name, const char* value)
{
    // Contexts come first in the stack's writing, named as posted.
    if (std::string(name) == "Session")
        *static_cast<std::string*>(out) = value;
    return 0;
}

void recordingTask(void* argument)
{
    auto* args = static_cast<TaskArgs*>(argument);
    Gate* g = args->gate;
    std::string context;
    ErrMsg_Write(collectContext, &context);
    int messages = ErrMsg_Count();
    {
        std::unique_lock<std::mutex> guard(g->lock);
        g->threadIds.push_back(static_cast<long>(syscall(SYS_gettid)));
        g->messagesFound.push_back(messages);
        g->contextsFound.push_back(context);
        g->running++;
        g->changed.notify_all();
        if (args->hold)
            g->changed.wait(guard, [g] { return g->open; });
    }
    // What a session leaves behind: a context and a failure nobody logged.
    ErrMsg_PostContext("Session", "left over");
    ErrMsg_PostMessage("Left on the stack");
    delete args;
    std::lock_guard<std::mutex> guard(g->lock);
    g->running--;
    g->finished++;
    g->changed.notify_all();
}

const auto DEADLINE = std::chrono::seconds(20);

// Waits (at most DEADLINE) until the pool's counts satisfy done.
template <typename Pred> bool awaitCounts(Pool* pool, Pred done)
{
    auto until = std::chrono::steady_clock::now() + DEADLINE;
    for (;;) {
        PoolCounts c{};
        Pool_Counts(pool, &c);
        if (done(c))
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_InitThread();
    }
    void TearDown() override
    {
        release();
        Pool_Delete(&pool);
    }
    int run(bool hold)
    {
        auto* args = new TaskArgs{&gate, hold};
        int r = Pool_Run(pool, recordingTask, args);
        if (r != 1)
            delete args; // not taken: still the caller's
        return r;
    }
    // A pool with the limits given, n tasks at once in it, then quiet.
    void burst(const PoolLimits& limits, int n)
    {
        pool = Pool_Create(&limits);
        startHeld(n);
        release();
    }
    // n tasks that hold until released, all of them running.
    void startHeld(int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(run(true), 1) << i;
        ASSERT_TRUE(awaitRunning(n));
    }
    bool awaitRunning(int n)
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        return gate.changed.wait_for(guard, DEADLINE, [&] { return gate.running == n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = true;
        gate.changed.notify_all();
    }
    Gate gate;
    Pool* pool = nullptr;
};

} // namespace

TEST_F(PoolTest, AnIdleThreadTakesTheNextTaskWithANewErrorStack)
{
    PoolLimits limits{4, 4, 60000};
    pool = Pool_Create(&limits);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(run(false), 1) << i;
        // The task has ended and its thread waits for the next one.
        ASSERT_TRUE(awaitCounts(pool, [&](const PoolCounts& c) { return c.idle == 1 && c.tasks == i + 1; })) << i;
    }
    PoolCounts c{};
    Pool_Counts(pool, &c);
    EXPECT_EQ(c.created, 1); // one thread made for three tasks
    EXPECT_EQ(c.threads, 1);
    std::lock_guard<std::mutex> guard(gate.lock);
    ASSERT_EQ(gate.threadIds.size(), 3u);
    EXPECT_EQ(gate.threadIds[1], gate.threadIds[0]);
    EXPECT_EQ(gate.threadIds[2], gate.threadIds[0]);
    // Each task found the stack as a new thread has it, although the one
    // before left a context and a message on it.
    EXPECT_EQ(gate.messagesFound, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(gate.contextsFound, (std::vector<std::string>{"", "", ""}));
}

TEST_F(PoolTest, GrowsUnderLoadUpToItsBoundThenRefuses)
{
    PoolLimits limits{3, 3, 60000};
    pool = Pool_Create(&limits);
    startHeld(3);
    EXPECT_EQ(run(true), 0); // all three busy: the fourth is not taken
    PoolCounts c{};
    Pool_Counts(pool, &c);
    EXPECT_EQ(c.threads, 3);
    EXPECT_EQ(c.created, 3);
    release();
    ASSERT_TRUE(awaitCounts(pool, [](const PoolCounts& n) { return n.idle == 3; }));
    // Freed threads take new work without a thread being made.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(run(false), 1) << i;
    ASSERT_TRUE(awaitCounts(pool, [](const PoolCounts& n) { return n.idle == 3 && n.tasks == 6; }));
    Pool_Counts(pool, &c);
    EXPECT_EQ(c.created, 3);
}

TEST_F(PoolTest, KeepsAtMostItsIdleThreads)
{
    // Four at once, then quiet: the two threads past the idle bound end,
    // two wait (for a minute, longer than the test's deadline).
    burst(PoolLimits{0, 2, 60000}, 4);
    ASSERT_TRUE(awaitCounts(pool, [](const PoolCounts& n) { return n.threads == 2 && n.idle == 2; }));
    PoolCounts c{};
    Pool_Counts(pool, &c);
    EXPECT_EQ(c.created, 4);
}

TEST_F(PoolTest, IdleThreadsEndAfterTheIdleTimeAndThePoolGrowsAgain)
{
    burst(PoolLimits{0, 4, 200}, 4);
    // The bound of the wait is the test's deadline.
    ASSERT_TRUE(awaitCounts(pool, [](const PoolCounts& n) { return n.threads == 0; })) << "idle threads did not end";
    EXPECT_EQ(run(false), 1);
    ASSERT_TRUE(awaitCounts(pool, [](const PoolCounts& n) { return n.tasks == 5; }));
    std::unique_lock<std::mutex> guard(gate.lock);
    EXPECT_TRUE(gate.changed.wait_for(guard, DEADLINE, [&] { return gate.finished == 5; }));
}

TEST_F(PoolTest, DeleteWaitsForRunningTasks)
{
    PoolLimits limits{0, 4, 60000};
    pool = Pool_Create(&limits);
    startHeld(1);
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release();
    });
    Pool_Delete(&pool);
    EXPECT_EQ(pool, nullptr);
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        EXPECT_EQ(gate.finished, 1); // the task ended before the pool went
    }
    opener.join();
}
