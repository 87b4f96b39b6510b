/*
 * Starts detached threads with an error stack of their own, and keeps the process-wide lock and
 * the cached process id. Thread_Detach hands function and argument over in a heap record;
 * Thread_Run frees it before the function runs, and sets up and ends the error stack around the
 * call.
 */
#include "Thread.h"

#include "ErrMsg.h"
#include "Vm.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace {

struct ThreadStart {
    ThreadFn function;
    void* argument;
};

std::recursive_mutex& processLock()
{
    // Recursive, so a thread that holds the lock may take it again; it must unlock as many times.
    static std::recursive_mutex lock;
    return lock;
}

void* Thread_Run(void* record)
{
    auto* start = static_cast<ThreadStart*>(record);
    ErrMsg_InitThread();
    ThreadFn function = start->function;
    void* argument = start->argument;
    Vm_Free(&start);
    function(argument);
    ErrMsg_ExitThread();
    return nullptr;
}

} // namespace

int Thread_Init()
{
    static bool done = false;
    if (!done) {
        done = true;
        Vm_Init();
        ErrMsg_Init();
        processLock();
    }
    return 0;
}

int Thread_Detach(ThreadFn function, void* argument)
{
    auto* start = static_cast<ThreadStart*>(Vm_Alloc(sizeof(ThreadStart)));
    start->function = function;
    start->argument = argument;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc = pthread_create(&id, &attr, Thread_Run, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error code and does not set errno, so the code is put there
        // before the report.
        errno = rc;
        SysErr("CreateThread", "Can't create thread");
        // No thread began, so the record still belongs to this call.
        Vm_Free(&start);
        return -1;
    }
    return 1;
}

void Thread_ProcessLock()
{
    processLock().lock();
}

void Thread_ProcessUnlock()
{
    processLock().unlock();
}

namespace {

std::atomic<int> processId{0}; // 0: not read yet

void forgetProcessId()
{
    processId.store(0, std::memory_order_relaxed);
}

} // namespace

int Thread_ProcessId()
{
    static std::once_flag once;
    // Registered before the id is first cached, so that a forked child clears the copy inherited
    // from its parent.
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forgetProcessId); });
    int id = processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<int>(getpid());
        processId.store(id, std::memory_order_relaxed);
    }
    return id;
}
