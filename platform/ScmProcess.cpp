// The processes of services: a program started as a daemon of its own,
// and whether a recorded process still runs.
#include "ScmInternal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace scm;

namespace {

// --- Processes --------------------------------------------------------------

// The state letter and start time of a process from /proc.  1 read, 0 the
// process is gone, -1 unreadable (no /proc).
int procInfo(pid_t pid, char* state, unsigned long long* start)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string text;
    int r = PlatFile_ReadWhole(path, &text);
    if (r <= 0)
        return r == 0 || errno == ESRCH ? 0 : -1;
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the command: state (3rd) ... start time (22nd).
    std::vector<std::string> fields;
    size_t pos = close + 1;
    while (fields.size() < 20) {
        pos = text.find_first_not_of(' ', pos);
        if (pos == std::string::npos)
            return -1;
        size_t end = text.find(' ', pos);
        fields.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end;
    }
    *state = fields[0].empty() ? '?' : fields[0][0];
    *start = std::strtoull(fields[19].c_str(), nullptr, 10);
    return 1;
}

} // namespace

namespace scm {

// A process that exists, is no zombie, and (when the start time is known)
// is the one that was recorded, not a later one under a reused id.
bool processAlive(pid_t pid, unsigned long long start)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH))
        return false;
    char state = 0;
    unsigned long long now = 0;
    int r = procInfo(pid, &state, &now);
    if (r < 0)
        return true;
    return r == 1 && state != 'Z' && state != 'X' && (start == 0 || now == start);
}

unsigned long long processStart(pid_t pid)
{
    char state = 0;
    unsigned long long start = 0;
    return procInfo(pid, &state, &start) == 1 ? start : 0;
}

} // namespace scm

namespace {

// One message from the two forked processes to the starter.
struct LaunchMsg {
    int kind; // LAUNCH_PID, LAUNCH_ERROR
    int value;
};
enum { LAUNCH_PID = 1, LAUNCH_ERROR = 2 };

void sendMsg(int fd, int kind, int value)
{
    LaunchMsg m{kind, value};
    ssize_t n = write(fd, &m, sizeof m);
    (void)n;
}

// In the service's own process, between fork and exec: only calls that are
// safe after a fork.
[[noreturn]] void execService(int report, char** argv, char** envp)
{
    sigset_t none;
    sigemptyset(&none);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the child between fork and exec has one thread
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; s++)
        sigaction(s, &dfl, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || chdir("/") != 0) {
        sendMsg(report, LAUNCH_ERROR, errno);
        _exit(127);
    }
    if (null > 2)
        close(null);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); // nothing else of the starter's
    execve(argv[0], argv, envp);
    sendMsg(report, LAUNCH_ERROR, errno);
    _exit(127);
}

} // namespace

namespace scm {

// Runs the program without arguments as a daemon (fork, setsid, fork) and
// waits only until it has been executed.  1 and the pid, or -1.
int launch(const Entry& e, pid_t* pid)
{
    std::string program = e.config.program;
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; p++)
        if (std::strncmp(*p, "QLM_SERVICE=", 12) != 0 && std::strncmp(*p, "QLM_ROOT=", 9) != 0)
            env.push_back(*p);
    env.push_back(std::string(MARKER) + "=" + e.config.name);
    env.push_back("QLM_ROOT=" + PlatRoot_Path());
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t middle = fork();
    if (middle < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return fail(err);
    }
    if (middle == 0) {
        close(fds[0]);
        int report = fds[1];
        if (report < 3) {
            int moved = fcntl(report, F_DUPFD_CLOEXEC, 3);
            report = moved >= 0 ? moved : report;
        }
        setsid();
        pid_t child = fork();
        if (child == 0)
            execService(report, argv, envp.data());
        if (child < 0)
            sendMsg(report, LAUNCH_ERROR, errno);
        else
            sendMsg(report, LAUNCH_PID, child);
        _exit(0);
    }
    close(fds[1]);
    pid_t child = -1;
    int err = 0;
    for (;;) {
        LaunchMsg m;
        ssize_t n = read(fds[0], &m, sizeof m);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof m))
            break;
        if (m.kind == LAUNCH_PID)
            child = m.value;
        else
            err = m.value;
    }
    close(fds[0]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (err != 0 || child <= 0)
        return fail(err != 0 ? err : ECHILD);
    *pid = child;
    return 1;
}

} // namespace scm
