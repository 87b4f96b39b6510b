// Service control manager stand-in: a service database under the platform
// root, the operations that install, start, stop and remove services, and
// the service side that a program's dispatcher uses.
//
// Layout: $QLM_ROOT/services.d/<name>/ holds "config" (name, display name,
// program, start type, account, dependencies), "password" (mode 0600; only
// ever written, never read back, printed or logged) and "status" (state,
// process id).  Every change is written whole through a temporary file and
// a rename, under one lock shared by all processes ($QLM_ROOT/services.lock,
// flock).  Service names are compared ignoring case; a service's directory
// keeps the name as first written.
//
// All calls return -1 with errno set on failure:
//   ENOENT   no such service
//   EEXIST   Scm_Create: a service of that name (in any case) exists
//   EINVAL   an empty or badly formed name (holding "/", "\", a control
//            character, or beginning with "."), a value holding CR or LF, a
//            program path that is not absolute, an unknown start type
//   ELOOP    the dependencies would lead back to the service itself
//   EIDRM    the service is marked for deletion (start, change)
//   EPERM    Scm_Start: the service (or a dependency) is disabled
//   EBUSY    Scm_Stop: services that depend on it are active
//   ESRCH    Scm_Start: a dependency ended before it reported running
//   ETIMEDOUT a dependency (Scm_Start) or the service (Scm_Stop) did not
//            reach the state asked for in time
//   EBADMSG  a config file that can't be read as one
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

enum ScmStartType {
    SCM_START_AUTO = 2, // recorded; nothing starts services at boot
    SCM_START_MANUAL = 3,
    SCM_START_DISABLED = 4, // Scm_Start refuses it
};

enum ScmState {
    SCM_STOPPED = 1,
    SCM_START_PENDING = 2,
    SCM_STOP_PENDING = 3,
    SCM_RUNNING = 4,
};

enum { SCM_CONTROL_STOP = 1 };

// How long Scm_Start waits for each dependency to report running, and the
// usual bound of a stop.
#define SCM_WAIT_MS 30000

struct ScmConfig {
    std::string name;        // as first written (query); the name (create)
    std::string displayName; // empty at creation: the name
    std::string program;     // absolute path, run without arguments
    int startType = SCM_START_MANUAL;
    std::vector<std::string> dependencies; // services started first
    std::string account;                   // recorded for the programs; processes run
                                           // as the user who starts them
    bool deletePending = false;            // query only
};

// The fields to change; those left empty stay as they are.
struct ScmChange {
    std::optional<std::string> displayName;
    std::optional<std::string> program;
    std::optional<int> startType;
    std::optional<std::vector<std::string>> dependencies;
    std::optional<std::string> account;
    std::optional<std::string> password;
};

struct ScmStatus {
    int state = SCM_STOPPED;
    pid_t pid = 0; // 0 when stopped
};

// The words of the config file and the tool: "auto", "manual", "disabled";
// "stopped", "start-pending", "stop-pending", "running".  Unknown values
// give "unknown"; Scm_ParseStartType gives -1 for an unknown word.
const char* Scm_StartTypeText(int startType);
int Scm_ParseStartType(const char* text);
const char* Scm_StateText(int state);

// --- The database -----------------------------------------------------------

// Creates the service; password null keeps no password file.  Dependencies
// need not exist yet (a missing one makes Scm_Start fail).  1, or -1.
int Scm_Create(const ScmConfig& config, const char* password);
// 1 and the name as first written (when asked), 0 when there is no such
// service, -1.
int Scm_Exists(const char* name, std::string* spelled = nullptr);
// 1 and the configuration (never the password), or -1.
int Scm_QueryConfig(const char* name, ScmConfig* config);
// 1, or -1.
int Scm_ChangeConfig(const char* name, const ScmChange& change);
// 1 when the service is gone; 2 when it is active and only marked for
// deletion: it can no longer be started or changed and disappears as soon as
// it stops (or its process is found gone).  A second delete while it is
// still active answers 2 again.  -1 (ENOENT when there is no such service).
int Scm_Delete(const char* name);
// The names of all services (as first written), sorted ignoring case.
int Scm_List(std::vector<std::string>* names);
// The services that depend on the service, directly or through others,
// ordered so that each comes before every service it depends on (the order
// to stop them in).  activeOnly keeps those not stopped.  0, or -1.
int Scm_Dependents(const char* name, std::vector<std::string>* names, bool activeOnly);

// --- Control ----------------------------------------------------------------

// Starts the service: first each dependency that is not active (in turn,
// waiting up to SCM_WAIT_MS for it to report running), then the service's
// own program, without arguments, in a session of its own, with standard
// input, output and error on /dev/null, no other descriptor of the starter,
// working directory "/", default signal actions, and
// QLM_SERVICE=<service name> and QLM_ROOT=<platform root> in its
// environment.  It does not wait for the service itself (see
// Scm_WaitStatus); its state is start pending with the new process id.
// 1 started, 0 already active (nothing done), -1 with *failed (when given)
// naming the service whose start failed (the service or a dependency); a
// program that can't be executed gives the errno of the exec.
int Scm_Start(const char* name, std::string* failed = nullptr);
// Sends the stop request (SIGTERM) to the service's process, records stop
// pending, and waits up to timeoutMs for the service to report stopped or
// its process to end.  A service already stop pending is only waited for.
// 1 stopped, 0 it was not active, -1.
int Scm_Stop(const char* name, int timeoutMs = SCM_WAIT_MS);
// The state and process id.  A service whose recorded process no longer
// exists (or is a zombie, or is another process under a reused id) is
// stopped.  1, or -1.
int Scm_QueryStatus(const char* name, ScmStatus* status);
// Waits up to timeoutMs while the service is start or stop pending.
// 1 and the state reached, 0 and the pending state when time ran out, -1.
int Scm_WaitStatus(const char* name, ScmStatus* status, int timeoutMs);

// --- The service side ---------------------------------------------------------
//
// A program installed as a service is started without arguments and with
// QLM_SERVICE in its environment.  Its calling contract:
//   1. main() decides between console and service: in a console (standard
//      output a terminal) it runs as a console program; otherwise it calls
//      Scm_ServiceDispatcher with its service main and its control handler.
//   2. The dispatcher reports start pending and calls the service main on a
//      thread of its own with argc 1 and argv[0] = the service name.  The
//      service main starts the program's work, reports running (or stopped
//      when it can't start) with Scm_ReportStatus and returns.
//   3. A stop request (SIGTERM) reaches the control handler as
//      SCM_CONTROL_STOP, on the dispatcher's thread.  The handler reports
//      stopped (or running, to go on).
//   4. Once the program has reported stopped, the dispatcher returns 0 and
//      the program ends (returns from main); SIGTERM has its earlier action
//      again.
// The dispatcher runs once per process.

typedef void (*ScmServiceMain)(int argc, char** argv);
typedef void (*ScmControlHandler)(int control);

// 1 and the service's name (when asked) when this process was started as a
// service, 0 otherwise.
int Scm_RunningAsService(std::string* name);
// Records the state with this process's id.  name null: this process's own
// service.  Reporting stopped ends a running dispatcher.  0, or -1.
int Scm_ReportStatus(const char* name, int state);
// See the contract above.  0 after the service reported stopped; -1 with
// ENOTSUP when the process was not started as a service (as the platform's
// dispatcher fails outside the service manager, in a console too), EBUSY on
// a second call, or the errno of the failed status report or thread.
int Scm_ServiceDispatcher(ScmServiceMain serviceMain, ScmControlHandler handler);
