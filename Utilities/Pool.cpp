#include "Pool.h"

#include "ErrMsg.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

struct Task {
    ThreadFn function;
    void* argument;
};

} // namespace

struct Pool {
    PoolLimits limits{};
    std::mutex lock;
    std::condition_variable work; // a task was queued for an idle thread
    std::condition_variable gone; // a thread ended
    std::deque<Task> queue;       // tasks handed to idle threads, not yet taken
    int threads = 0;
    int idle = 0; // waiting threads that no queued task is meant for
    long created = 0;
    long tasks = 0;
    bool closing = false;
};

namespace {

struct WorkerStart {
    Pool* pool;
    Task first;
};

// Waits for the next task of the pool: true and the task, or false when the
// thread is to end (it is then no longer counted).
bool nextTask(Pool* pool, Task* task)
{
    std::unique_lock<std::mutex> guard(pool->lock);
    if (pool->closing || pool->idle >= pool->limits.maxIdle) {
        pool->threads--;
        pool->gone.notify_all();
        return false;
    }
    pool->idle++;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pool->limits.idleMilliseconds);
    while (pool->queue.empty() && !pool->closing) {
        if (pool->work.wait_until(guard, deadline) == std::cv_status::timeout)
            break;
    }
    if (pool->queue.empty()) {
        // Timed out or closing: this thread is no longer waiting.
        pool->idle--;
        pool->threads--;
        pool->gone.notify_all();
        return false;
    }
    *task = pool->queue.front(); // the handing over already counted it off idle
    pool->queue.pop_front();
    return true;
}

void worker(void* argument)
{
    auto* start = static_cast<WorkerStart*>(argument);
    Pool* pool = start->pool;
    Task task = start->first;
    delete start;
    do {
        task.function(task.argument);
        // The next task starts as a new thread would: with an empty stack
        // and no contexts.
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
    } while (nextTask(pool, &task));
}

} // namespace

Pool* Pool_Create(const PoolLimits* limits)
{
    auto* pool = new Pool;
    pool->limits = *limits;
    if (pool->limits.maxIdle < 0)
        pool->limits.maxIdle = 0;
    return pool;
}

void Pool_Delete(Pool** pool)
{
    Pool* p = *pool;
    if (p == nullptr)
        return;
    {
        std::unique_lock<std::mutex> guard(p->lock);
        p->closing = true;
        p->work.notify_all();
        p->gone.wait(guard, [p] { return p->threads == 0; });
    }
    delete p;
    *pool = nullptr;
}

int Pool_Run(Pool* pool, ThreadFn function, void* argument)
{
    bool handed = false;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        if (pool->idle > 0) {
            pool->idle--;
            pool->queue.push_back(Task{function, argument});
            pool->tasks++;
            handed = true;
        } else if (pool->limits.maxThreads > 0 && pool->threads >= pool->limits.maxThreads) {
            return 0;
        } else {
            pool->threads++; // counted before it starts, so that the bound holds
        }
    }
    if (handed) {
        // Woken after the lock is let go, the idle thread does not at once
        // wait for it again.
        pool->work.notify_one();
        return 1;
    }
    auto* start = new WorkerStart{pool, Task{function, argument}};
    if (Thread_Detach(worker, start) < 0) {
        delete start;
        std::lock_guard<std::mutex> guard(pool->lock);
        pool->threads--;
        pool->gone.notify_all();
        return -1;
    }
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->created++;
    pool->tasks++;
    return 1;
}

void Pool_Counts(Pool* pool, PoolCounts* counts)
{
    std::lock_guard<std::mutex> guard(pool->lock);
    counts->threads = pool->threads;
    counts->idle = pool->idle;
    counts->created = pool->created;
    counts->tasks = pool->tasks;
}
