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

// Waits for a condition that others bring about step by step: progress()
// is what has been done so far (compared with ==), and the limit is how long
// it may stay the same, so a slow machine that keeps making steps is never
// cut short, and one that has stopped is given up on after quiet.  Whether
// the condition holds at the end.
template <typename Condition, typename Progress>
bool WaitWhileProgressing(Condition holds, Progress progress, std::chrono::milliseconds quiet)
{
    auto seen = progress();
    auto deadline = std::chrono::steady_clock::now() + quiet;
    while (!holds()) {
        auto now = progress();
        if (!(now == seen)) {
            seen = now;
            deadline = std::chrono::steady_clock::now() + quiet;
        } else if (std::chrono::steady_clock::now() > deadline) {
            return holds();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
