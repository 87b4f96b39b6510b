// Detached threads that carry an error stack, and the process-wide lock.
#pragma once

typedef void (*ThreadFn)(void* argument);

int Thread_Init();                                    // once per process; 0
int Thread_Detach(ThreadFn function, void* argument); // 1, or -1 posted
void Thread_ProcessLock();
void Thread_ProcessUnlock();
// The process id, asked of the system once per process (again in a forked
// child), for the names and identifiers made many times per message.
int Thread_ProcessId();
