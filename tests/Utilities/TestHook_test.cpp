#include "TestHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

int own(int x)
{
    return x + 1;
}

int replacement(int x)
{
    return x * 10;
}

TEST(TestHook, StartsAsTheOwnFunctionAndNullPutsItBack)
{
    static TestHook<int (*)(int)> hook{own};
    EXPECT_EQ(hook(4), 5);
    EXPECT_FALSE(hook.replaced());
    hook.set(replacement);
    EXPECT_EQ(hook(4), 40);
    EXPECT_TRUE(hook.replaced());
    hook.set(nullptr);
    EXPECT_EQ(hook(4), 5);
    EXPECT_FALSE(hook.replaced());
    EXPECT_EQ(hook.get(), &own);
}

// Callers on other threads always meet one of the two functions, never a
// torn or null pointer (the thread sanitizer build checks the race).
TEST(TestHook, SetWhileOtherThreadsCall)
{
    static TestHook<int (*)(int)> hook{own};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; i++)
        callers.emplace_back([&] {
            while (!stop.load()) {
                int r = hook(3);
                if (r != 4 && r != 30)
                    wrong++;
            }
        });
    for (int i = 0; i < 20000; i++)
        hook.set(i % 2 == 0 ? replacement : nullptr);
    stop = true;
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(hook(3), 4);
}

} // namespace
