// A writer in another process that holds the file it publishes until the
// test lets it go: forked, the child puts its file in place under its final
// name while it holds the file's byte-0 lock, says so, and waits; told, it
// lets the file go and ends.  So a test has a file that was linked in before
// whatever it starts next (a watch, a module, a fetcher), and chooses the
// instant the file is let go, by events alone.
//
//     HeldWriter writer([&](const HeldWriter::Hold& hold) {
//         return HeldWriter::Publish(directory, "ABCDEFGH", text, HeldWriter::LINKED, hold);
//     });
//     ASSERT_TRUE(writer.held());  // in place and held
//     ... start the waiter ...
//     writer.letGo();
//     EXPECT_TRUE(writer.ended());
//
// The child of a process with threads must keep to plain system calls
// (Publish does); one that uses the store's own calls is to be forked
// before the test starts any thread.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "WaitUntil.h"

class HeldWriter {
public:
    // In the child: says that the file is in place and held, and returns
    // once the test lets it go.
    using Hold = std::function<void()>;

    // publish runs in the child, which ends with 0 when it returns true.
    explicit HeldWriter(const std::function<bool(const Hold&)>& publish)
    {
        if (pipe(held_) != 0 || pipe(go_) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            close(held_[0]);
            close(go_[1]);
            Hold hold = [this] {
                char c = 'h';
                char got = 0;
                if (write(held_[1], &c, 1) != 1 || read(go_[0], &got, 1) != 1)
                    _exit(2);
            };
            _exit(publish(hold) ? 0 : 1);
        }
        close(held_[1]);
        close(go_[0]);
        held_[1] = go_[0] = -1;
    }
    ~HeldWriter()
    {
        if (child_ > 0 && !reaped_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        for (int fd : {held_[0], held_[1], go_[0], go_[1]})
            if (fd >= 0)
                close(fd);
    }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

    // Waits until the child holds its file in place: false when it ended
    // first, or did not get there in two minutes.
    bool held()
    {
        if (child_ <= 0)
            return false;
        pollfd p{held_[0], POLLIN, 0};
        char c = 0;
        return poll(&p, 1, 120 * 1000) == 1 && read(held_[0], &c, 1) == 1;
    }

    // Lets the child let its file go.
    void letGo()
    {
        char c = 'g';
        if (go_[1] >= 0 && write(go_[1], &c, 1) == 1) {
            close(go_[1]);
            go_[1] = -1;
        }
    }

    // Waits (two minutes at most) for the child's end: true when it ended
    // with its file published.
    bool ended()
    {
        int status = 0;
        if (child_ <= 0 ||
            !WaitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; }, std::chrono::minutes(2)))
            return false;
        reaped_ = true;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    enum Way {
        RENAMED, // written under name.tmp, renamed to name.821 while held; let go by its close
        LINKED,  // written without a name, linked in as name.821 while held; let go, then told by a
                 // close of a descriptor opened by the new name
    };

    // Publishes text as the store of another process does, in plain system
    // calls: hold() is called with the file in place and held.
    static bool Publish(const std::string& directory, const std::string& name, const std::string& text, Way way,
                        const Hold& hold)
    {
        std::string named = directory + "/" + name + ".821";
        std::string tmp = directory + "/" + name + ".tmp";
        int fd = way == LINKED ? open(directory.c_str(), O_TMPFILE | O_RDWR, 0600)
                               : open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_len = 1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &range) != 0 ||
            write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return false;
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (way == LINKED ? linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0
                          : rename(tmp.c_str(), named.c_str()) != 0)
            return false;
        int tell = way == LINKED ? open(named.c_str(), O_WRONLY) : -1;
        hold();
        range.l_type = F_UNLCK;
        bool ok = fcntl(fd, F_OFD_SETLK, &range) == 0 && close(fd) == 0;
        return ok && (tell < 0 || close(tell) == 0);
    }

private:
    pid_t child_ = -1;
    bool reaped_ = false;
    int held_[2] = {-1, -1};
    int go_[2] = {-1, -1};
};
