// Test hooks: a function that a module calls through an atomic pointer, so
// that a test can put its own in place (or restore the module's own with
// null) while other threads go on calling it.  Every hook starts as the
// module's own function; none is ever left null.
//
//     TestHook<SleepFn> sleepHook{sleepSeconds};
//     sleepHook(5);                 // calls whichever is in place
//     sleepHook.set(testSleep);     // from the module's _Set... function
#pragma once

#include <atomic>
#include <utility>

template <typename Fn> class TestHook {
public:
    constexpr explicit TestHook(Fn own) : own_(own), current_(own) {}
    TestHook(const TestHook&) = delete;
    TestHook& operator=(const TestHook&) = delete;

    // Puts fn in place; null puts the module's own back.
    void set(Fn fn) { current_.store(fn != nullptr ? fn : own_, std::memory_order_release); }
    Fn get() const { return current_.load(std::memory_order_acquire); }
    // True while a test's function is in place.
    bool replaced() const { return get() != own_; }

    template <typename... Args> decltype(auto) operator()(Args&&... args) const
    {
        return get()(std::forward<Args>(args)...);
    }

private:
    Fn const own_;
    std::atomic<Fn> current_;
};
