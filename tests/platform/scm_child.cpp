// A small service program for the service tests.  Started as a service it
// writes one line per event to $QLM_ROOT/child.log:
//   "<name> started argc=<n> stdin=<null|other>"   from its service main
//   "<name> stop"                                  from its control handler
//   "<name> exit"                                  when the dispatcher returns
// Started otherwise it prints why on standard error and exits with 2.
#include "PlatRoot.h"
#include "Scm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int g_argc;
std::string g_name;

void logLine(const std::string& text)
{
    std::string line = text + "\n";
    int fd = open(PlatRoot_File("child.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
}

bool stdinIsNull()
{
    struct stat in, null;
    return fstat(0, &in) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

void serviceMain(int argc, char** argv)
{
    logLine(std::string(argv[0]) + " started argc=" + std::to_string(g_argc) +
            " stdin=" + (stdinIsNull() ? "null" : "other"));
    Scm_ReportStatus(nullptr, SCM_RUNNING);
}

void control(int code)
{
    if (code == SCM_CONTROL_STOP) {
        logLine(g_name + " stop");
        Scm_ReportStatus(nullptr, SCM_STOPPED);
    } else {
        Scm_ReportStatus(nullptr, SCM_RUNNING);
    }
}

} // namespace

int main(int argc, char** argv)
{
    g_argc = argc;
    Scm_RunningAsService(&g_name);
    if (Scm_ServiceDispatcher(serviceMain, control) != 0) {
        std::fprintf(stderr, "scm_child: can't run as a service: %s\n", std::strerror(errno));
        return 2;
    }
    logLine(g_name + " exit");
    return 0;
}
