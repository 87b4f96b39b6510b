#include "Leftovers.h"

#include "FLock.h"
#include "ImapTestEnv.h"
#include "Store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

std::string path(const std::string& relative)
{
    return SharedRoot()->workspace() + "/" + relative;
}

// A file last changed seconds ago, as one a killed server left.
void put(const std::string& relative)
{
    std::string full = path(relative);
    Store_CreateDirectory(full.substr(0, full.rfind('/')).c_str());
    WriteFile(full, "left");
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 10;
    times[1] = times[0];
    utimes(full.c_str(), times);
}

// A process that holds the workspace's lock, as a live IMAP server does,
// until it is killed.
pid_t otherServer()
{
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        std::string lock = path(IMAP_WORKSPACE_LOCK);
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || FLock_Lock(lock.c_str(), fd, 0) != 1 || write(ready[1], "x", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    return pid;
}

} // namespace

TEST(ImapLeftovers, SpoolsAndTheStaleHalvesOfReplacementsGoWhenNoOtherServerLives)
{
    const std::string folders = "Mailboxes/Users/joe/@folders/";
    const std::vector<std::string> leftovers = {folders + "l0000006.tmp",
                                                folders + "l12345678.tmp",
                                                folders + "_folders.new",       // beside _folders.idx
                                                folders + "_subscriptions.old", // beside _subscriptions.idx
                                                folders + "f1/_imap.new",
                                                folders + "f1/_imap.old",      // both beside _imap.idx
                                                folders + "f1/_imap.snap.new", // beside _imap.snap
                                                folders +
                                                    "f4/_imap.cache.new", // a rewrite of the message cache cut off
                                                "Mailboxes/Users/joe/sub/@folders/l0000002.tmp"};
    const std::vector<std::string> kept = {folders + "_folders.idx", folders + "_subscriptions.idx",
                                           folders + "_check.dat", folders + "_fetch.msg", folders + "f1/_imap.idx",
                                           folders + "f1/_imap.snap",
                                           // An interrupted swap: the ".old" is the only copy, the ".new" its
                                           // unconfirmed successor.
                                           folders + "f2/_imap.old", folders + "f2/_imap.new",
                                           folders + "f3/_imap.new", // a first version never put in place
                                           // The message cache and the index's image share the index's stem
                                           // but are none of its files: the ".old" stays the only copy of the
                                           // index.
                                           folders + "f4/_imap.cache", folders + "f4/_imap.snap",
                                           folders + "f4/_imap.old", folders + "l000006.tmp", folders + "lx000006.tmp",
                                           folders + "l0000009.tmp",           // held
                                           "Mailboxes/Users/joe/AAAAAAAA.tmp", // the mail server's
                                           "Mailboxes/Users/joe/@other/l0000001.tmp"};
    for (const std::string& file : leftovers)
        put(file);
    for (const std::string& file : kept)
        put(file);

    // While another IMAP server lives, nothing is touched.
    pid_t other = otherServer();
    size_t errorsBefore = ErrorsText().size();
    EXPECT_EQ(Imap_RemoveLeftovers(), 0);
    for (const std::string& file : leftovers)
        EXPECT_TRUE(FileExists(path(file))) << file;
    EXPECT_NE(ErrorsText().substr(errorsBefore).find("Another IMAP server works on this workspace"), std::string::npos);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    int held = open(path(folders + "l0000009.tmp").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(FLock_Lock("l0000009.tmp", held, 0), 1);
    EXPECT_EQ(Imap_RemoveLeftovers(), static_cast<int>(leftovers.size()));
    for (const std::string& file : leftovers)
        EXPECT_FALSE(FileExists(path(file))) << file;
    for (const std::string& file : kept)
        EXPECT_TRUE(FileExists(path(file))) << file;
    close(held);
}
