// Waits for a condition another thread or process makes true: looks every
// millisecond until it holds or the limit has passed.  Whether it holds at
// the end, so that a test states its bound and goes on either way.
#pragma once

#include <chrono>
#include <thread>

template <typename Condition> bool WaitUntil(Condition holds, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
