// A message leaves the router's queue only once every file it was split
// into is on disk: each output's data flushed, the output renamed to its
// final name, its directory flushed, and only then the source deleted.
#include "RouterFixture.h"
#include "Sanitizer.h"
#include "SyncRecorder.h"

#include "Reaper.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace routertest;

class RouterDurabilityTest : public RouterTest {};

} // namespace

TEST_F(RouterDurabilityTest, EveryOutputIsOnDiskBeforeTheSourceLeavesTheQueue)
{
    std::string box = Mailbox("ann", "ann@" + host);
    Zone("remote.test", {{10, "mx.remote.test"}});
    Zone("mx.remote.test", {}, {{198, 51, 100, 1}});
    std::string source = home + "/Router/" +
                         Queue("MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@" + host +
                               ">\r\nRCPT TO:<bob@remote.test>\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n");
    SyncRecorder recorder([&](const SyncEvent&) {
        return access(source.c_str(), F_OK) == 0 ? std::string("queued") : std::string("gone");
    });
    EXPECT_EQ(Pass(), 1);
    EXPECT_FALSE(FileExists(source));
    for (const std::string& directory : {box, home + "/Domains/test/remote"}) {
        std::vector<std::string> files = FilesOf(directory);
        ASSERT_EQ(files.size(), 1u) << directory;
        std::vector<SyncEvent> events = recorder.under(directory);
        ExpectFlushedRewrite(events, directory, ".tmp", files[0]);
        for (const SyncEvent& e : events)
            EXPECT_EQ(e.probe, "queued") << "the source left the queue before " << e.path;
    }
}

namespace {

// The router's module in a child process that kills itself (SIGKILL) at
// one point between the wake-up for a file and the end of its pass.
enum KillPoint {
    KILL_AT_START,       // woken, starting the pass's server
    KILL_AT_OUTPUT_DATA, // in the pass: the mailbox copy's data being flushed
};

int killNow(int)
{
    raise(SIGKILL);
    return 0;
}

int killAtStart(int)
{
    raise(SIGKILL);
    return -1;
}

pid_t startKilledModule(const std::string& directory, KillPoint point)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    if (point == KILL_AT_START)
        Router_SetServerStarter(killAtStart);
    else
        Store_SetSyncHooks(killNow, nullptr);
    Router_Watch(directory.c_str(), nullptr);
    _exit(0);
}

} // namespace

// The file is on disk before its "250", and the router is woken by it at
// once: a kill from then on, up to the pass's copy being written, leaves
// the file to the next start, which delivers it once.
TEST_F(RouterDurabilityTest, AKillBetweenTheWakeUpAndThePassLosesAndDoublesNothing)
{
    // The forked module starts its watcher thread, which the thread
    // sanitizer refuses in the child of a process that has threads.
    QLM_SKIP_UNDER_THREAD_SANITIZER("a forked child that starts threads");
    Configure("WorkPollInterval: 3600\r\n");
    std::string box = Mailbox("ann", "ann@" + host);
    std::string router = home + "/Router";
    for (KillPoint point : {KILL_AT_START, KILL_AT_OUTPUT_DATA}) {
        RemoveTree(box);
        ASSERT_EQ(Store_CreateDirectory(box.c_str()), 0);
        VolAttr_Forget();
        pid_t child = startKilledModule(router, point);
        ASSERT_GT(child, 0);
        // Published as the receiver publishes, from this other process:
        // the child's watch wakes it.
        BufIo* file = nullptr;
        ASSERT_EQ(Store_CreateFile(router.c_str(), "821", &file), 0);
        std::string text =
            "MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@" + host + ">\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
        ASSERT_GE(BufIo_Write(&file, text.data(), static_cast<int>(text.size())), 0);
        ASSERT_EQ(Store_CloseFile(&file), 0);
        // Its whole rounds an hour apart would not reach the kill within
        // the minute waited here: only the wake-up does.
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 6000 && (ended = waitpid(child, &status, WNOHANG)) == 0; i++)
            usleep(10000);
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_EQ(ended, child) << point;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
        // The next start: the killed writer's leftovers go, the pass routes.
        EXPECT_EQ(FilesOf(router).size(), 1u) << point;
        ASSERT_GE(Reaper_RemoveLeftovers(), 0);
        VolAttr_Forget();
        EXPECT_EQ(Pass(), 1) << point;
        EXPECT_EQ(Messages(box).size(), 1u) << point;
        EXPECT_TRUE(FilesOf(router).empty()) << point;
        EXPECT_TRUE(FilesOf(box, ".tmp").empty()) << point;
    }
}
