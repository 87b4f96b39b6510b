// Pools of worker threads that keep idle threads for reuse: a task handed to
// a pool runs on an idle thread when one waits (no thread is created), else
// on a new one while the pool is below its bound.  A thread that has waited
// idle for the pool's idle time ends, and so does one that finishes a task
// while the pool already keeps its most idle threads.  Each task starts as
// on a thread of its own (Thread_Detach): with an empty error stack and no
// error contexts.
#pragma once

#include "Thread.h"

struct Pool;

struct PoolLimits {
    int maxThreads;       // threads at once; 0: no bound
    int maxIdle;          // idle threads kept at most
    int idleMilliseconds; // an idle thread ends after waiting this long
};

// What a pool holds at the moment of the call, for diagnostics and tests.
struct PoolCounts {
    int threads;  // alive, idle ones included
    int idle;     // waiting for a task
    long created; // threads the pool has started since it was made
    long tasks;   // tasks the pool has taken since it was made
};

// A new pool (never fails).
Pool* Pool_Create(const PoolLimits* limits);
// Waits until every task has ended and every thread is gone, then frees the
// pool.  Nothing may be handed to the pool meanwhile.
void Pool_Delete(Pool** pool);
// Runs function(argument) on one of the pool's threads: 1 started, 0 when the
// pool is at its bound (nothing started), -1 posted when no thread could be
// created.  The function owns the argument from a result of 1 on.
int Pool_Run(Pool* pool, ThreadFn function, void* argument);
void Pool_Counts(Pool* pool, PoolCounts* counts);
