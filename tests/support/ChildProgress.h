// The progress of a forked child that a test kills: the child writes one
// byte to a pipe after each operation it has finished, and the parent
// decides when to kill by what was acknowledged, never by time, so that a
// slow machine shifts the kill point but never leaves a round without
// progress.
//
//     ChildProgress progress;
//     pid_t child = fork();
//     if (child == 0) { progress.inChild(); for (;;) { work(); progress.done(); } }
//     progress.inParent();
//     ASSERT_TRUE(progress.waitFor(5));   // five operations finished
//     kill(child, SIGKILL);
#pragma once

#include <poll.h>
#include <unistd.h>

class ChildProgress {
public:
    ChildProgress()
    {
        if (pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~ChildProgress()
    {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    ChildProgress(const ChildProgress&) = delete;
    ChildProgress& operator=(const ChildProgress&) = delete;

    bool ok() const { return fds_[0] >= 0; }

    // In the child, after the fork: keeps the writing end only.
    void inChild() { closeEnd(0); }
    // In the parent, after the fork: keeps the reading end only.
    void inParent() { closeEnd(1); }

    // In the child: one operation finished, of a kind the parent may count.
    void done(char kind = '.') { (void)!write(fds_[1], &kind, 1); }

    // In the parent: waits until operations more have finished, of them at
    // least `of` of the kind given.  False when the child ended first, or
    // finished nothing for two minutes.
    bool waitFor(int operations, int of = 0, char kind = '.')
    {
        int seen = 0, kinds = 0;
        while (seen < operations || kinds < of) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 120 * 1000) != 1)
                return false;
            char got[64];
            ssize_t n = read(fds_[0], got, sizeof got);
            if (n <= 0)
                return false;
            for (ssize_t i = 0; i < n; i++) {
                seen++;
                kinds += got[i] == kind ? 1 : 0;
            }
        }
        return true;
    }

private:
    void closeEnd(int end)
    {
        if (fds_[end] >= 0)
            close(fds_[end]);
        fds_[end] = -1;
    }

    int fds_[2] = {-1, -1};
};
