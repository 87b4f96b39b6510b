// Ports for the servers tests start: never one that another test program
// running at the same time was given.
#include "FreePort.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(FreePortTest, APortGivenToAnotherProgramIsNotGivenAgainWhileItRuns)
{
    std::string directory = ::testing::TempDir() + "port-locks-" + std::to_string(getpid());
    setenv("QLM_PORT_LOCKS", directory.c_str(), 1);
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another test program: it is given a port, tells it, and keeps
        // running until told to end.
        int port = freePort();
        (void)!write(up[1], &port, sizeof port);
        char end = 0;
        (void)!read(down[0], &end, 1);
        _exit(0);
    }
    int port = 0;
    ASSERT_EQ(read(up[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    EXPECT_FALSE(reservePort(port)) << port;
    char end = 'x';
    ASSERT_EQ(write(down[1], &end, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Once that program has ended, the port can be reserved again.
    EXPECT_TRUE(reservePort(port)) << port;
    for (int fd : {up[0], up[1], down[0], down[1]})
        close(fd);
    unsetenv("QLM_PORT_LOCKS");
    std::string lock = directory + "/" + std::to_string(port);
    unlink(lock.c_str());
    rmdir(directory.c_str());
}

} // namespace
