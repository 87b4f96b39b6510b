// A message leaves the router's queue only once every file it was split
// into is on disk: each output's data flushed, the output renamed to its
// final name, its directory flushed, and only then the source deleted.
#include "RouterFixture.h"
#include "Sanitizer.h"
#include "SyncRecorder.h"

#include "Reaper.h"
#include "Temp.h"
#include "WaitUntil.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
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

// A file handed on as it is (its one output would be the file over again)
// has one name at every instant: renamed into the mailbox, the mailbox
// flushed with it there and gone from "Router", then "Router" flushed so that
// its going is on disk too; no second flush of its data (its writer flushed
// it before its "250").
TEST_F(RouterDurabilityTest, AFileHandedOnIsInTheMailboxOnDiskBeforeItsGoingIsFlushed)
{
    std::string box = Mailbox("ann", "ann@" + host);
    std::string text =
        "MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@" + host + ">\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    std::string source = home + "/Router/" + Queue(text);
    SyncRecorder recorder([&](const SyncEvent&) {
        return access(source.c_str(), F_OK) == 0 ? std::string("queued") : std::string("gone");
    });
    EXPECT_EQ(Pass(), 1);
    EXPECT_FALSE(FileExists(source));
    std::vector<std::string> files = FilesOf(box);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadFile(box + "/" + files[0]), text);
    std::vector<SyncEvent> events = recorder.under(box);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].directory);
    EXPECT_EQ(events[0].names.count(files[0]), 1u);
    EXPECT_EQ(events[0].probe, "gone"); // one name: the mailbox's
    // "Router" flushed after the mailbox, its file gone.
    std::vector<SyncEvent> all = recorder.under(home);
    std::string router = SyncRecorder::canonical(home + "/Router");
    std::string mailbox = SyncRecorder::canonical(box);
    auto at = [&](const std::string& path) {
        for (size_t i = all.size(); i-- > 0;)
            if (all[i].directory && all[i].path == path)
                return static_cast<int>(i);
        return -1;
    };
    EXPECT_GT(at(router), at(mailbox));
    ASSERT_GE(at(router), 0);
    EXPECT_EQ(all[static_cast<size_t>(at(router))].names.count(source.substr(source.rfind('/') + 1)), 0u);
}

namespace {

// The router's module in a child process that kills itself (SIGKILL) at
// one point between the wake-up for a file and the end of its pass.
enum KillPoint {
    KILL_AT_START,       // woken, starting the pass's server
    KILL_AT_OUTPUT_DATA, // in the pass: the mailbox copy's data being flushed
    KILL_AT_HANDOVER,    // in the pass: the file renamed into the mailbox, which is being flushed
};

std::string killedDirectory; // KILL_AT_HANDOVER: the mailbox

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

// Flushes a directory, but kills the process at the mailbox's flush.
int killAtMailboxFlush(int descriptor)
{
    char path[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), path, sizeof path - 1);
    if (n > 0 && std::string(path, static_cast<size_t>(n)) == killedDirectory)
        raise(SIGKILL);
    return fsync(descriptor);
}

pid_t startKilledModule(const std::string& directory, KillPoint point)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    if (point == KILL_AT_START)
        Router_SetServerStarter(killAtStart);
    else if (point == KILL_AT_OUTPUT_DATA)
        Store_SetSyncHooks(killNow, nullptr);
    else
        Store_SetSyncHooks(nullptr, killAtMailboxFlush);
    Router_Watch(directory.c_str(), nullptr);
    _exit(0);
}

bool Later(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether the process has a directory watch in place: an inotify
// descriptor with a watch, as /proc shows its descriptors.
bool Watching(pid_t pid)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("inotify wd:") != std::string::npos)
            return true;
    }
    return false;
}

// The latest time a file of the directories was last changed.
timespec LatestChange(const std::vector<std::string>& directories)
{
    timespec latest{};
    for (const std::string& directory : directories)
        for (const std::string& path : PathsIn(directory)) {
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && Later(st.st_mtim, latest))
                latest = st.st_mtim;
        }
    return latest;
}

// Whether the child has ended; its status in *status.
bool Ended(pid_t child, int* status)
{
    return waitpid(child, status, WNOHANG) == child;
}

} // namespace

// The file is on disk before its "250", and the router is woken by it at
// once: a kill from then on, up to the pass's output being on disk, leaves
// the file to the next start, which delivers it once.  A message whose
// envelope the router rewrites is copied; one whose output would be the
// file itself is handed on as it is, and a kill while the mailbox is being
// flushed finds it in the mailbox alone, delivered once too.
TEST_F(RouterDurabilityTest, AKillBetweenTheWakeUpAndThePassLosesAndDoublesNothing)
{
    // The forked module starts its watcher thread, which the thread
    // sanitizer refuses in the child of a process that has threads.
    QLM_SKIP_UNDER_THREAD_SANITIZER("a forked child that starts threads");
    Configure("WorkPollInterval: 3600\r\n");
    std::string box = Mailbox("ann", "ann@" + host);
    std::string router = home + "/Router";
    char real[4096];
    ASSERT_NE(realpath(box.c_str(), real), nullptr);
    killedDirectory = real;
    struct Case {
        KillPoint point;
        const char* recipient;
        int routed; // by the pass after the start
    } cases[] = {
        {KILL_AT_START, "ann", 1}, {KILL_AT_OUTPUT_DATA, "ann", 1}, {KILL_AT_HANDOVER, "", 0}, // in the mailbox alone
    };
    for (const Case& c : cases) {
        KillPoint point = c.point;
        RemoveTree(box);
        ASSERT_EQ(Store_CreateDirectory(box.c_str()), 0);
        VolAttr_Forget();
        pid_t child = startKilledModule(router, point);
        ASSERT_GT(child, 0);
        // The file is published once the child watches the directory: one
        // published while its watch begins may be seen neither by its first
        // round (still held by its writer then) nor by the watch (which
        // began after the file was linked in), and waits for the next round.
        int status = 0;
        bool ended = false;
        bool watching =
            WaitUntil([&] { return Watching(child) || (ended = Ended(child, &status)); }, std::chrono::minutes(2));
        if (!watching) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(watching && !ended) << point;
        // Published as the receiver publishes, from this other process:
        // the child's watch wakes it.
        BufIo* file = nullptr;
        ASSERT_EQ(Store_CreateFile(router.c_str(), "821", &file), 0);
        std::string to = c.recipient[0] != '\0' ? std::string(c.recipient) : "ann@" + host;
        std::string text =
            "MAIL FROM:<joe@example.org>\r\nRCPT TO:<" + to + ">\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
        ASSERT_GE(BufIo_Write(&file, text.data(), static_cast<int>(text.size())), 0);
        ASSERT_EQ(Store_CloseFile(&file), 0);
        // Its whole rounds an hour apart would not reach the kill within
        // the two minutes waited here: only the wake-up does.
        ended = WaitUntil([&] { return Ended(child, &status); }, std::chrono::minutes(2));
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ASSERT_TRUE(ended) << point;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
        // The next start: the killed writer's leftovers go, the pass routes.
        // The start-up sweep takes only files last changed before it began,
        // by its clock (the coarse one).  A file's stamp may be finer, and
        // that clock may lag it by more than a tick on a busy machine: a
        // start before the clock has passed the leftovers' stamps would
        // rightly leave them, so wait for it.
        timespec latest = LatestChange({box, router});
        ASSERT_TRUE(WaitUntil([&] { return Later(Temp_Now(), latest); }, std::chrono::seconds(10))) << point;
        EXPECT_EQ(FilesOf(router).size(), point == KILL_AT_HANDOVER ? 0u : 1u) << point;
        EXPECT_EQ(FilesOf(box).size(), point == KILL_AT_HANDOVER ? 1u : 0u) << point;
        ASSERT_GE(Reaper_RemoveLeftovers(), 0);
        VolAttr_Forget();
        EXPECT_EQ(Pass(), c.routed) << point;
        std::vector<std::string> delivered = Messages(box);
        ASSERT_EQ(delivered.size(), 1u) << point;
        EXPECT_NE(delivered[0].find("RCPT TO:<ann@" + host + ">\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n"),
                  std::string::npos)
            << point;
        EXPECT_TRUE(FilesOf(router).empty()) << point;
        EXPECT_TRUE(FilesOf(box, ".tmp").empty()) << point;
    }
}

// A file that an earlier build left under two names (linked into the
// mailbox, stopped before its name in "Router" went) is delivered once: the
// pass removes the name in "Router" and routes nothing.
TEST_F(RouterDurabilityTest, AFileLeftUnderTwoNamesByALinkIsDeliveredOnce)
{
    std::string box = Mailbox("ann", "ann@" + host);
    std::string text =
        "MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@" + host + ">\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    std::string source = home + "/Router/" + Queue(text);
    ASSERT_EQ(link(source.c_str(), (box + "/ABCDEFGH.821").c_str()), 0);
    EXPECT_EQ(Pass(), 0);
    EXPECT_FALSE(FileExists(source));
    EXPECT_EQ(FilesOf(box), std::vector<std::string>{"ABCDEFGH.821"});
    EXPECT_EQ(ReadFile(box + "/ABCDEFGH.821"), text);
}
