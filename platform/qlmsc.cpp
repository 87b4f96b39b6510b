// qlmsc: the command-line tool over the service database.
//
//   qlmsc create NAME PROGRAM [--display TEXT] [--depend NAME]...
//                [--account NAME] [--password-file FILE]
//                [--start auto|manual|disabled]
//   qlmsc start NAME      starts it (dependencies first) and waits until it
//                         reports running
//   qlmsc stop NAME
//   qlmsc query NAME      configuration (never the password) and state
//   qlmsc delete NAME
//   qlmsc list            every service with its state
//
// Exit status 0 on success, 1 on failure, 2 for a usage error; messages go
// to standard error.  A password is only ever read from a file, so that it
// never shows on a command line.
#include "Scm.h"
#include "SysText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

const char* const USAGE = "Usage:\n"
                          "  qlmsc create NAME PROGRAM [--display TEXT] [--depend NAME]... [--account NAME]\n"
                          "               [--password-file FILE] [--start auto|manual|disabled]\n"
                          "  qlmsc start NAME\n"
                          "  qlmsc stop NAME\n"
                          "  qlmsc query NAME\n"
                          "  qlmsc delete NAME\n"
                          "  qlmsc list\n";

int usage()
{
    std::fputs(USAGE, stderr);
    return 2;
}

// Turns the errno-style codes used throughout this tool into text for a service. The codes come
// from failed Scm calls, and start passes ETIMEDOUT and ESRCH itself to tell its two wait failures
// apart. A code without its own case gets the runtime's text.
std::string errorText(int code)
{
    switch (code) {
    case ENOENT:
        return "no such service";
    case EEXIST:
        return "a service of that name exists";
    case EINVAL:
        return "invalid name or value";
    case ELOOP:
        return "the dependencies lead back to the service";
    case EIDRM:
        return "the service is marked for deletion";
    case EPERM:
        return "the service is disabled";
    case EBUSY:
        return "services that depend on it are active";
    case ESRCH:
        return "it ended before it reported running";
    case ETIMEDOUT:
        return "it did not answer in time";
    case EBADMSG:
        return "its configuration can't be read";
    default: {
        char buf[256];
        return SysText_Runtime(code, buf, sizeof buf);
    }
    }
}

// Returns the exit status, so that a caller can report and leave in one statement. The code is a
// parameter rather than read from errno here, because callers often do other work between the
// failing call and the report.
int failure(const std::string& what, int code)
{
    std::fprintf(stderr, "qlmsc: %s: %s\n", what.c_str(), errorText(code).c_str());
    return 1;
}

// The password: the file's contents without one trailing line end.
int readPassword(const char* path, std::string* password)
{
    // The "e" mode sets close-on-exec, so a program started from this process would not inherit
    // the open password file.
    FILE* f = std::fopen(path, "rbe");
    if (f == nullptr)
        return -1;
    char buf[512];
    size_t n;
    // fread gives 0 both at the end of the file and on an error; ferror tells the two apart after
    // the loop, and must be asked before fclose ends the stream's life.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        password->append(buf, n);
    // The block still holds password bytes; explicit_bzero is used because a plain memset of a
    // buffer that is not read again may be optimized away.
    explicit_bzero(buf, sizeof buf);
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad)
        return -1;
    // The order matters: LF goes first, then a CR before it, so "abc\r\n" gives "abc". Only one
    // line end is dropped: "abc\n\n" keeps one "\n".
    if (!password->empty() && password->back() == '\n')
        password->pop_back();
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    // The password is handed on as a C string, which a NUL would cut short. errno is set by hand
    // because the caller reports it.
    if (password->find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int create(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    ScmConfig c;
    c.name = argv[2];
    c.program = argv[3];
    const char* passwordFile = nullptr;
    for (int i = 4; i < argc; i++) {
        std::string opt = argv[i];
        // Every option takes a value, so an option in last place is a usage error whatever its
        // name is.
        if (i + 1 >= argc)
            return usage();
        // Steps over the value, so each round consumes two arguments. A repeated --depend adds to
        // the list, while for the other options the last one given wins. An unknown start type
        // falls through to the usage message.
        const char* value = argv[++i];
        if (opt == "--display")
            c.displayName = value;
        else if (opt == "--depend")
            c.dependencies.push_back(value);
        else if (opt == "--account")
            c.account = value;
        else if (opt == "--password-file")
            passwordFile = value;
        else if (opt == "--start" && Scm_ParseStartType(value) > 0)
            c.startType = Scm_ParseStartType(value);
        else
            return usage();
    }
    std::string password;
    if (passwordFile != nullptr && readPassword(passwordFile, &password) != 0)
        return failure(std::string("can't read the password file ") + passwordFile, errno);
    // A null password means that no file was named; an empty file gives an empty string instead.
    int r = Scm_Create(c, passwordFile != nullptr ? password.c_str() : nullptr);
    // Saved at once, since the wipe and the building of the message come before the report and
    // could change errno.
    int err = errno;
    explicit_bzero(password.data(), password.size());
    return r < 0 ? failure("can't create " + c.name, err) : 0;
}

// Works in two steps: Scm_Start asks for the start, then Scm_WaitStatus watches for the outcome.
// Success is reported only when the state seen at the end is SCM_RUNNING.
int start(const char* name)
{
    std::string failed;
    if (Scm_Start(name, &failed) < 0) {
        int err = errno;
        // The name handed back through failed is mentioned only when it differs from the requested
        // service, compared without regard to case; otherwise the service would be called its own
        // dependency.
        if (!failed.empty() && strcasecmp(failed.c_str(), name) != 0)
            return failure(std::string("can't start ") + name + ": dependency " + failed, err);
        return failure(std::string("can't start ") + name, err);
    }
    ScmStatus st;
    int r = Scm_WaitStatus(name, &st, SCM_WAIT_MS);
    if (r < 0)
        return failure(std::string("can't start ") + name, errno);
    // A wait result of 0 is reported as a timeout. Any positive result with a state other than
    // running means that the service ended early.
    if (r == 0 || st.state != SCM_RUNNING)
        return failure(std::string("can't start ") + name, r == 0 ? ETIMEDOUT : ESRCH);
    return 0;
}

int stop(const char* name)
{
    if (Scm_Stop(name) >= 0)
        return 0;
    // Kept because Scm_Dependents below may change errno before the message is written.
    int err = errno;
    std::string what = std::string("can't stop ") + name;
    std::vector<std::string> active;
    // Names the active dependents that block the stop. When they can't be read or none is left by
    // now, the general message below is used.
    if (err == EBUSY && Scm_Dependents(name, &active, true) == 0 && !active.empty()) {
        std::string list;
        for (const std::string& a : active)
            list += (list.empty() ? "" : ", ") + a;
        std::fprintf(stderr, "qlmsc: %s: %s: %s\n", what.c_str(), errorText(err).c_str(), list.c_str());
        return 1;
    }
    return failure(what, err);
}

int query(const char* name)
{
    ScmConfig c;
    ScmStatus st;
    // Both reads come before the first output, so a failed query prints nothing to standard
    // output. The second is skipped when the first fails, which leaves errno from the failing
    // call.
    if (Scm_QueryConfig(name, &c) < 0 || Scm_QueryStatus(name, &st) < 0)
        return failure(std::string("can't query ") + name, errno);
    std::printf("Name: %s\nDisplayName: %s\nProgram: %s\nStartType: %s\nAccount: %s\n", c.name.c_str(),
                c.displayName.c_str(), c.program.c_str(), Scm_StartTypeText(c.startType), c.account.c_str());
    for (const std::string& d : c.dependencies)
        std::printf("Dependency: %s\n", d.c_str());
    if (c.deletePending)
        std::printf("DeletePending: yes\n");
    std::printf("State: %s\n", Scm_StateText(st.state));
    if (st.pid > 0)
        std::printf("Pid: %d\n", static_cast<int>(st.pid));
    return 0;
}

// A result of 2 means that the deletion is only pending; this still counts as success and exits
// with 0, with a note on standard output.
int deleteService(const char* name)
{
    int r = Scm_Delete(name);
    if (r < 0)
        return failure(std::string("can't delete ") + name, errno);
    if (r == 2)
        std::printf("%s: marked for deletion; it goes when it stops\n", name);
    return 0;
}

int list()
{
    std::vector<std::string> names;
    if (Scm_List(&names) < 0)
        return failure("can't list the services", errno);
    for (const std::string& n : names) {
        ScmStatus st;
        // Only a result of 1 gives a line. A service whose status is not obtained, for instance
        // because it went away after the names were read, is left out without failing the command.
        if (Scm_QueryStatus(n.c_str(), &st) == 1)
            std::printf("%s\t%s\n", n.c_str(), Scm_StateText(st.state));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "create")
        return create(argc, argv);
    // create and list are handled before the check for exactly one name, because their argument
    // counts differ; create checks its own.
    if (cmd == "list")
        return argc == 2 ? list() : usage();
    if (argc != 3)
        return usage();
    if (cmd == "start")
        return start(argv[2]);
    if (cmd == "stop")
        return stop(argv[2]);
    if (cmd == "query")
        return query(argv[2]);
    if (cmd == "delete")
        return deleteService(argv[2]);
    return usage();
}
