// The partner product's programs: one small program installed under each of
// their names.  Each run appends one line to $QLM_ROOT/partner.log: the
// program's name, TAB, its working folder, then TAB and each argument (or,
// run as a service, "service" and the service's name).  It is never given
// a secret and records nothing else.
//
// $QLM_ROOT/stubs/<name>, when present, changes what the program does:
//   "exit <n>"     a plain run ends with status n (else 0);
//   "end-at-once"  run as a service, it ends before reporting running;
//   "ignore-stop"  run as a service, it does not stop when asked.
#include "PlatRoot.h"
#include "Scm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string g_name;
std::string g_behaviour;

std::string clean(std::string s)
{
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    return s;
}

void record(const std::string& rest)
{
    char cwd[4096];
    std::string line = g_name + "\t" + clean(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + rest + "\n";
    PlatRoot_Create();
    int fd = open(PlatRoot_File("partner.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

void serviceMain(int, char**)
{
    Scm_ReportStatus(nullptr, SCM_RUNNING);
}

void control(int request)
{
    if (request == SCM_CONTROL_STOP && g_behaviour.rfind("ignore-stop", 0) != 0)
        Scm_ReportStatus(nullptr, SCM_STOPPED);
}

} // namespace

int main(int argc, char** argv)
{
    const char* slash = std::strrchr(argv[0], '/');
    g_name = slash != nullptr ? slash + 1 : argv[0];
    std::ifstream in(PlatRoot_File(("stubs/" + g_name).c_str()));
    std::getline(in, g_behaviour);

    std::string service;
    if (Scm_RunningAsService(&service) == 1) {
        record("\tservice\t" + clean(service));
        if (g_behaviour.rfind("end-at-once", 0) == 0)
            return 1;
        return Scm_ServiceDispatcher(serviceMain, control) == 0 ? 0 : 1;
    }
    std::string rest;
    for (int i = 1; i < argc; i++)
        rest += "\t" + clean(argv[i]);
    record(rest);
    if (g_behaviour.rfind("exit ", 0) == 0)
        return std::atoi(g_behaviour.c_str() + 5);
    return 0;
}
