/*
 * Checks that detached threads each keep an error stack of their own, that the process lock is
 * recursive yet keeps other threads out, and that the process id follows a fork. In the first test
 * every thread runs work(), which puts its verdict into its own slot of a shared Crowd and then
 * counts itself finished under the Crowd's condition variable. The main thread waits for the full
 * count before it reads the slots, and deletes the condition variable only once /proc shows the
 * threads gone.
 */
#include "StartedThread.h"
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Linux takes at most 15 characters for a thread name; with a longer one pthread_setname_np()
// fails and crowdAlive() would find nobody.
const char crowdName[] = "qlmcrowd";

// The crowd's threads still alive, found by their name in /proc: detached
// threads can't be joined, so the test sees them end here.
int crowdAlive()
{
    DIR* dir = opendir("/proc/self/task");
    // -1 is not 0, so the caller takes a failed listing as not yet quiet instead of as an empty
    // crowd.
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm = ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (comm == std::string(crowdName) + "\n")
            n++;
    }
    closedir(dir);
    return n;
}

struct Crowd {
    Cv* cv = nullptr;
    int finished = 0;                // guarded by cv
    std::vector<std::string> faults; // one slot a thread
};

struct Member {
    Crowd* crowd;
    int index;
};

void work(void* argument)
{
    auto* m = static_cast<Member*>(argument);
    pthread_setname_np(pthread_self(), crowdName);
    std::string fault;
    std::string own = "message " + std::to_string(m->index);
    if (ErrMsg_Count() != 0)
        fault = "the stack of a new thread is not empty";
    ErrMsg_PostContext("Thread", std::to_string(m->index).c_str());
    ErrMsg_PostMessage(own.c_str());
    ErrMsg_PostParameter("Index", std::to_string(m->index).c_str());
    if (fault.empty() && (ErrMsg_Text(0) == nullptr || own != ErrMsg_Text(0)))
        fault = "another thread's message";
    errno = ENOENT;
    // Takes the place of the message posted above, so the count must still be 1 afterwards.
    SysErr("open", "Can't open the file");
    if (fault.empty() && (ErrMsg_Count() != 1 || std::string(ErrMsg_Text(0)) != "Can't open the file" ||
                          ErrMsg_Parameter(0, "Failed service") == nullptr))
        fault = "SysErr did not post";
    std::this_thread::yield();

    // Copied out first, as Vm_Free() below clears m as well as freeing the Member.
    Crowd* crowd = m->crowd;
    // Needs no lock: no other thread writes this slot, the vector keeps its size while the crowd
    // runs, and the main thread reads it only after seeing the count raised under cv.
    crowd->faults[static_cast<size_t>(m->index)] = fault;
    Vm_Free(&m);
    CvGuard guard(&crowd->cv);
    crowd->finished++;
    Cv_Signal(&crowd->cv);
}

TEST(Thread, DetachedThreadsEachHaveTheirOwnErrorStack)
{
    ASSERT_EQ(Thread_Init(), 0);
    ErrMsg_PostMessage("the main thread's own");
    const int count = 100;
    // Static, so that a thread left behind by a failure below still finds it.
    static Crowd crowd;
    crowd.faults.assign(count, "never ran");
    ASSERT_EQ(Cv_Create(&crowd.cv), 0);

    for (int i = 0; i < count; i++) {
        auto* m = static_cast<Member*>(Vm_Alloc(sizeof(Member)));
        m->crowd = &crowd;
        m->index = i;
        ASSERT_EQ(Thread_Detach(work, m), 1);
    }
    // One deadline for both waits below, the count and the threads' end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    {
        CvGuard guard(&crowd.cv);
        // A signal tells of one more thread, not of the last, so the count is tested again after
        // each wait.
        while (crowd.finished < count && std::chrono::steady_clock::now() < deadline)
            Cv_Wait(&crowd.cv, 1);
        ASSERT_EQ(crowd.finished, count);
    }
    for (int i = 0; i < count; i++)
        EXPECT_EQ(crowd.faults[static_cast<size_t>(i)], "") << "thread " << i;

    // Each thread ends by itself once its function has returned.  A listing
    // of /proc/self/task made while other threads exit may miss a live one,
    // so none is left only when two listings in a row find none.
    int quiet = 0;
    while (quiet < 2 && std::chrono::steady_clock::now() < deadline) {
        quiet = crowdAlive() == 0 ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(quiet, 2) << crowdAlive() << " of the crowd still alive";
    EXPECT_EQ(Cv_Delete(&crowd.cv), 0);

    EXPECT_EQ(ErrMsg_Count(), 1);
    EXPECT_STREQ(ErrMsg_Text(0), "the main thread's own");
}

TEST(Thread, ProcessLockIsRecursiveAndExcludesOtherThreads)
{
    Thread_Init();
    Thread_ProcessLock();
    Thread_ProcessLock();
    // One unlock for two locks: this thread must still hold the lock, so the other cannot enter
    // before the second unlock.
    Thread_ProcessUnlock();
    std::atomic<bool> entered{false};
    std::thread other = StartedThread([&] {
        Thread_ProcessLock();
        entered = true;
        Thread_ProcessUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the bound of the absence check
    EXPECT_FALSE(entered);
    Thread_ProcessUnlock();
    other.join();
    EXPECT_TRUE(entered);
}

} // namespace

TEST(ThreadProcessId, IsTheProcessIdAndFollowsAFork)
{
    // Asked before the fork too, so that an id remembered from this call would show up in the
    // child as its parent's.
    EXPECT_EQ(Thread_ProcessId(), static_cast<int>(getpid()));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int seen = Thread_ProcessId();
        // _exit() keeps the child from running the test program's exit handlers and flushing its
        // copied output buffers.
        _exit(write(pipeEnds[1], &seen, sizeof seen) == sizeof seen ? 0 : 1);
    }
    int seen = 0;
    ASSERT_EQ(read(pipeEnds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_EQ(seen, static_cast<int>(child));
    EXPECT_EQ(Thread_ProcessId(), static_cast<int>(getpid()));
}
