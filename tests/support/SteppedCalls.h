// A worker whose chosen system calls each wait until the test lets them go
// on: the calls are handed to the test through a seccomp listener, so that
// the test sees the worker stand still just before each of them (a file
// held under its final name, a lock about to be let go, a name about to be
// removed) and can look, or race it, there.  The worker is another process
// or a thread of this one; the listener hears that worker alone (and the
// threads it starts).
//
//     SteppedWorker w;
//     ASSERT_TRUE(w.start(SteppedWorker::HERE, dir, work, SteppedWorker::LOCK_CHANGES));
//     EXPECT_EQ(w.go(how, [&] { /* the worker waits at a call */ }), 1);
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

class SteppedWorker {
public:
    // The work done for each go(how): true when it was done.
    typedef bool (*WorkFn)(const std::string& argument, int how);
    enum Where { ELSEWHERE, HERE };
    enum Calls {
        LOCK_CHANGES = 1, // fcntl F_OFD_SETLK and F_OFD_SETLKW: byte-0 locks taken and let go
        REMOVALS = 2,     // unlink and unlinkat
    };

    SteppedWorker() = default;
    SteppedWorker(const SteppedWorker&) = delete;
    SteppedWorker& operator=(const SteppedWorker&) = delete;
    ~SteppedWorker()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        // A call still waiting fails, and the thread ends at the closed socket.
        for (int fd : {listener_, socket_})
            if (fd >= 0)
                close(fd);
        if (thread_.joinable())
            thread_.join();
    }

    // Starts the worker, which does work(argument, how) for each go(how),
    // its calls of the kinds given stepped.  One elsewhere is forked: before
    // any thread of this process starts, so that it finds none of its locks
    // held.  true once it is listened to.
    bool start(Where where, const std::string& argument, WorkFn work, int calls)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        socket_ = pair[0];
        if (where == HERE) {
            thread_ = std::thread([=] {
                serve(pair[1], argument, work, calls);
                close(pair[1]);
            });
        } else {
            child_ = fork();
            if (child_ == 0) {
                close(pair[0]);
                _exit(serve(pair[1], argument, work, calls) ? 0 : 1);
            }
            close(pair[1]);
            if (child_ < 0)
                return false;
        }
        listener_ = receiveDescriptor(socket_);
        return listener_ >= 0;
    }

    // Asks for the work how; before each stepped call on the way step()
    // runs, and 1 comes once the work is done (0 when it failed, or after a
    // minute without a step).
    template <typename Step> int go(int how, Step step)
    {
        char c = static_cast<char>(how);
        if (write(socket_, &c, 1) != 1)
            return 0;
        for (;;) {
            pollfd ready[2] = {{listener_, POLLIN, 0}, {socket_, POLLIN, 0}};
            if (poll(ready, 2, 60000) <= 0)
                return 0;
            if (ready[0].revents & POLLIN) {
                seccomp_notif call{};
                if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
                    return 0;
                step();
                seccomp_notif_resp answer{};
                answer.id = call.id;
                answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer) != 0)
                    return 0;
            } else {
                return read(socket_, &c, 1) == 1 && c == 'P' ? 1 : 0;
            }
        }
    }

private:
    // The worker's side: true when every work asked for was done.
    static bool serve(int socket, const std::string& argument, WorkFn work, int calls)
    {
        int listener = listenTo(calls);
        if (listener < 0 || !sendDescriptor(socket, listener))
            return false;
        close(listener);
        char how = 0;
        while (read(socket, &how, 1) == 1)
            if (!work(argument, how) || write(socket, "P", 1) != 1)
                return false;
        return true;
    }

    // The calling thread's calls of those kinds go to a listener from now on.
    static int listenTo(int calls)
    {
        const unsigned none = 0xFFFFFFFFU; // no call's number
#ifdef __NR_unlink
        const unsigned unlinkCall = (calls & REMOVALS) ? __NR_unlink : none;
#else
        const unsigned unlinkCall = none;
#endif
        const unsigned unlinkatCall = (calls & REMOVALS) ? __NR_unlinkat : none;
        const unsigned fcntlCall = (calls & LOCK_CHANGES) ? __NR_fcntl : none;
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unlinkCall, 6, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unlinkatCall, 5, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fcntlCall, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])), // the command's low half
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLK, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_OFD_SETLKW, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return -1;
        return static_cast<int>(
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    }

    // One byte with room for one descriptor beside it.
    struct DescriptorMessage {
        char byte = 'L';
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        DescriptorMessage()
        {
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
        DescriptorMessage(const DescriptorMessage&) = delete;
        DescriptorMessage& operator=(const DescriptorMessage&) = delete;
    };
    static bool sendDescriptor(int socket, int fd)
    {
        DescriptorMessage m;
        cmsghdr* header = CMSG_FIRSTHDR(&m.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        return sendmsg(socket, &m.message, 0) == 1;
    }
    static int receiveDescriptor(int socket)
    {
        DescriptorMessage m;
        if (recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1)
            return -1;
        cmsghdr* header = CMSG_FIRSTHDR(&m.message);
        if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
            return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        return fd;
    }

    pid_t child_ = -1;
    std::thread thread_;
    int socket_ = -1;
    int listener_ = -1;
};
