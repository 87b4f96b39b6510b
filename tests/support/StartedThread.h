// A thread that has got as far as its work: StartedThread returns once the
// new thread is about to run body, so that an absence check over a stated
// time ("the other thread has not got the lock after 100 ms") starts with
// the thread at the very call it checks, however slowly the machine got it
// going.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

inline std::thread StartedThread(std::function<void()> body)
{
    std::atomic<bool> started{false};
    std::thread t([&started, work = std::move(body)] {
        started = true;
        work();
    });
    while (!started)
        std::this_thread::yield();
    return t;
}
