// The service side: what a program run by the manager uses.  It learns
// that it runs as a service from its environment, reports its state into
// its own status record, and hands its main to the dispatcher, which runs
// it on a thread of its own and turns SIGTERM into the stop control.
#include "Scm.h"

#include "ScmInternal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

using namespace scm;

namespace {

std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_stopRequested{false};
std::atomic<bool> g_stopReported{false};
std::atomic<bool> g_dispatcherUsed{false};
std::string g_serviceName;
char* g_serviceArgv[2];
ScmServiceMain g_serviceMain;

// Wakes the dispatcher (a write is all a signal handler may do here).
void wakeDispatcher()
{
    int saved = errno;
    int fd = g_wakeFd.load();
    if (fd >= 0) {
        char c = 'T';
        ssize_t n = write(fd, &c, 1);
        (void)n;
    }
    errno = saved;
}

// SIGTERM: the stop request.
void onTerminate(int)
{
    g_stopRequested = true;
    wakeDispatcher();
}

void* serviceMainThread(void*)
{
    g_serviceMain(1, g_serviceArgv);
    return nullptr;
}

struct sigaction g_earlierTerminate;

void catchTerminate()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onTerminate;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &g_earlierTerminate);
}

} // namespace

int Scm_RunningAsService(std::string* name)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the suite changes its environment while threads run
    const char* marker = std::getenv(MARKER);
    if (marker == nullptr || marker[0] == '\0')
        return 0;
    if (name != nullptr)
        *name = marker;
    return 1;
}

int Scm_ReportStatus(const char* name, int state)
{
    std::string own;
    bool isOwn = Scm_RunningAsService(&own) == 1 && (name == nullptr || sameName(name, own));
    if (name == nullptr && !isOwn)
        return fail(ENOENT);
    if (state < SCM_STOPPED || state > SCM_RUNNING)
        return fail(EINVAL);
    int r;
    {
        DbLock lock;
        Entry e;
        r = lock.ok() ? needEntry(name != nullptr ? name : own, &e) : -1;
        if (r > 0) {
            Recorded rec{state, getpid(), processStart(getpid())};
            r = writeStatus(e, rec);
            if (r == 0 && state == SCM_STOPPED && e.config.deletePending)
                removeServiceDir(e.dir);
        }
    }
    if (isOwn && state == SCM_STOPPED) {
        g_stopReported = true;
        wakeDispatcher();
    }
    return r < 0 ? -1 : 0;
}

int Scm_ServiceDispatcher(ScmServiceMain serviceMain, ScmControlHandler handler)
{
    if (serviceMain == nullptr || handler == nullptr)
        return fail(EINVAL);
    std::string name;
    if (Scm_RunningAsService(&name) != 1)
        return fail(ENOTSUP);
    if (g_dispatcherUsed.exchange(true))
        return fail(EBUSY);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0)
        return -1;
    g_serviceName = name;
    g_serviceArgv[0] = g_serviceName.data();
    g_serviceArgv[1] = nullptr;
    g_serviceMain = serviceMain;
    g_wakeFd = fds[1];
    catchTerminate();

    int result = 0;
    pthread_t thread;
    if (Scm_ReportStatus(nullptr, SCM_START_PENDING) != 0) {
        result = -1;
    } else if (int e = pthread_create(&thread, nullptr, serviceMainThread, nullptr); e != 0) {
        Scm_ReportStatus(nullptr, SCM_STOPPED);
        errno = e;
        result = -1;
    } else {
        pthread_detach(thread);
        // The poll's time-out also lets run-time layers that defer signal
        // handlers until a call returns deliver a stop request.
        while (!g_stopReported) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 250) > 0) {
                char drain[16];
                ssize_t n = read(fds[0], drain, sizeof drain);
                (void)n;
            }
            if (g_stopRequested.exchange(false) && !g_stopReported)
                handler(SCM_CONTROL_STOP);
        }
    }
    // The pipe stays open: a handler already under way may still write.
    int saved = errno;
    sigaction(SIGTERM, &g_earlierTerminate, nullptr);
    g_wakeFd = -1;
    errno = saved;
    return result;
}
