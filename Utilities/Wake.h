// Wake-ups for threads that wait for files: a thread that waits for work in
// a directory (or a directory tree) sleeps on the directory's signal until a
// file is published there or its longest wait passes.
//
// Inside the process, the file store tells the signal of the directory (and
// of every tree holding it) each time it publishes a file under its final
// name.  Files published by other processes are seen through a watch on the
// directory (inotify): one watcher thread per process serves every watch.
// A waiter sets its watch before its first look at the directory: a file
// that look passes over because its writer still holds it is told once it
// is let go, whether it came before the watch began or after.
// When a watch cannot be had (the limits fs.inotify.max_user_watches and
// fs.inotify.max_user_instances), the waiters fall back to their longest
// wait.  A file published both ways (this process, under a watch) wakes its
// waiters once.
#pragma once

#include <string>
#include <vector>

struct WakeSignal;
struct WakeWatch;

// The signal of directory (tree 1: of the directory and every directory
// below it), made on first use and kept for the life of the process.
WakeSignal* Wake_Signal(const char* directory, int tree);

// Says that the file name was published in directory: every signal of that
// directory or of a tree holding it is raised.  name null: work waits there
// (no particular file).
void Wake_Published(const char* directory, const char* name);

// The directories where files were published since the last call (for a
// tree signal: the tree's directories), each once.  1 when the list is
// complete, 0 when more came than a signal keeps (WAKE_PLACES), or when the
// signal was raised without a place: then every place is to be looked at.
enum { WAKE_PLACES = 256 };
int Wake_TakePlaces(WakeSignal* signal, std::vector<std::string>* places);

// Raises a signal for work that is still waiting (a pass that ended while
// files came in, so that its module looks again).
void Wake_Raise(WakeSignal* signal);

// The number of times the signal was raised so far.
unsigned long long Wake_Count(WakeSignal* signal);

// Waits until the signal's count differs from *seen, or seconds pass (below
// 1: one second); *seen becomes the count.  1 woken, 0 the time passed.
int Wake_Wait(WakeSignal* signal, unsigned long long* seen, int seconds);

// Watches the signal's directory for files published by other processes.
// 1 watched, 0 not (a failure is written to the "Errors" log; the waiters
// then rely on their longest wait).  Calls after the first do nothing.
int Wake_WatchSignal(WakeSignal* signal);

// Watches directory for message files published by any process and calls
// tell(argument) on the watcher thread for each; Wake_Unwatch ends it.  1
// with *watch, 0 when no watch could be had (written to "Errors"; *watch
// null).  tell must not call Wake_Watch or Wake_Unwatch.
typedef void (*WakeTellFn)(void* argument);
int Wake_Watch(const char* directory, WakeTellFn tell, void* argument, WakeWatch** watch);
// Ends a watch (nothing when *watch is null): once it returns, tell is no
// longer running and is never called again for it.
void Wake_Unwatch(WakeWatch** watch);

// For tests only: the number of watches in place.
int Wake_WatchCount();
