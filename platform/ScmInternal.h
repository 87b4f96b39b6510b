// The parts of the service manager that its files share (Scm.h is the
// interface): the database's records and lock and the few calls on them,
// each defined in the file of its job.
//   Scm.cpp         the service database and the operations on services
//   ScmProcess.cpp  the processes of services: the start of a program as a
//                   daemon, and whether a recorded process still runs
//   ScmService.cpp  the service side, in a program run as a service
// Only these files include it.
#pragma once

#include "PlatFile.h"
#include "PlatRoot.h"
#include "Scm.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace scm {

// The environment variable that tells a program it runs as this service.
const char* const MARKER = "QLM_SERVICE";

// errno = code, and -1.
int fail(int code);
bool sameName(const std::string& a, const std::string& b);
std::string servicesDir();
// Removes a service directory: renamed out of the way first, so that it
// vanishes at once, then emptied (links are unlinked, never followed).
void removeServiceDir(const std::string& dir);

// The lock that serialises every access to the database between processes
// (and threads: each holder opens its own description).
class DbLock {
public:
    DbLock()
    {
        if (PlatRoot_Create() != 0)
            return;
        if (mkdir(servicesDir().c_str(), 0700) != 0 && errno != EEXIST)
            return;
        fd_ = PlatFile_Lock("services.lock");
    }
    ~DbLock() { PlatFile_Unlock(fd_); }
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A process that exists, is no zombie, and (when the start time is known)
// is the one that was recorded, not a later one under a reused id.
bool processAlive(pid_t pid, unsigned long long start);
unsigned long long processStart(pid_t pid);

struct Recorded {
    int state = SCM_STOPPED;
    pid_t pid = 0;
    unsigned long long start = 0;
};

struct Entry {
    std::string dir; // services.d/<name as first written>
    ScmConfig config;
    Recorded status;

    ScmStatus effective() const
    {
        ScmStatus s;
        if (status.state != SCM_STOPPED && processAlive(status.pid, status.start)) {
            s.state = status.state;
            s.pid = status.pid;
        }
        return s;
    }
    bool active() const { return effective().state != SCM_STOPPED; }
};

// Runs the service's program without arguments as a daemon of its own
// (fork, setsid, fork) and waits only until it has been executed.  1 and
// the pid, or -1 with errno set.
int launch(const Entry& e, pid_t* pid);

int writeStatus(const Entry& e, const Recorded& r);
// Finds a service by name ignoring case, under the lock.  1, -1 with an
// absent service as ENOENT.
int needEntry(const std::string& name, Entry* e);

} // namespace scm
