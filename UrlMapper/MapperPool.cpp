#include "MapperPool.h"

#include "ErrMsg.h"
#include "Mapper.h"
#include "Thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// The threads that run worker passes.  A pass goes to a thread that waits
// for one; a new thread starts only when none waits.  A thread that has
// waited WORKER_IDLE seconds for a pass ends; when the mapper stops, every
// waiting thread ends.
struct WorkerPool {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<MapperRequest*> passes;
    int waiting = 0; // threads waiting for a pass
    bool stop = false;
};

const int WORKER_IDLE = 60;

WorkerPool& pool()
{
    static WorkerPool* p = new WorkerPool; // outlives every thread that uses it
    return *p;
}

void poolThread(void*)
{
    WorkerPool& p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    for (;;) {
        if (p.passes.empty()) {
            p.waiting++;
            p.wake.wait_for(guard, std::chrono::seconds(WORKER_IDLE), [&p] { return !p.passes.empty() || p.stop; });
            p.waiting--;
            if (p.passes.empty()) { // timed out, or the mapper stops
                p.ended.notify_all();
                return;
            }
        }
        MapperRequest* r = p.passes.front();
        p.passes.pop_front();
        guard.unlock();
        Mapper_Pass(r);
        ErrMsg_Clear();
        guard.lock();
    }
}

} // namespace

// Starts a worker pass (the running flag already set): 0, or -1 posted.
int MapperPool_Start(MapperRequest* r)
{
    WorkerPool& p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    p.passes.push_back(r);
    if (static_cast<size_t>(p.waiting) >= p.passes.size()) {
        guard.unlock(); // the thread woken does not wait for this lock
        p.wake.notify_one();
        return 0;
    }
    if (Thread_Detach(poolThread, nullptr) < 0) {
        p.passes.pop_back();
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't create thread");
        return -1;
    }
    return 0;
}

// Ends the threads that wait for a pass.
void MapperPool_Stop()
{
    WorkerPool& p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    p.stop = true;
    p.wake.notify_all();
    p.ended.wait(guard, [&p] { return p.waiting == 0; });
    p.stop = false;
}
