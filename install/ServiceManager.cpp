/*
 * Puts service control, event source registration, program starts and password making behind calls
 * that report failure in the platform's error numbers or in a message box. The service methods
 * call the Scm_ functions, turn errno into such a number and keep it in m_lastError, which the
 * by-name variants then use for their messages. Stopping is recursive: a service with running
 * dependents has those stopped first, each through the same path. RunProcess and the password
 * functions work without a manager object, the latter sharing one alphabet for the process.
 */
#include "ServiceManager.h"

#include "Accounts.h"
#include "Exceptions.h"
#include "InstallUi.h"
#include "Password.h"
#include "Registry.h"
#include "Resources.h"
#include "Scm.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The stand-in's status carries this wait hint while a state is pending.
const int WAIT_HINT_MS = 250;
// How long a stop may stay pending before the further polls.
const int STOP_PENDING_MS = 3000;
const int STOP_POLLS = 10;
const int STOP_POLL_MS = 3000;

// Reads the errno left by a failed Scm_ call, so it has to be consulted before any other call can
// change errno. Values without a counterpart become ERROR_GEN_FAILURE.
int codeOfErrno(int err)
{
    switch (err) {
    case ENOENT:
        return ERROR_SERVICE_DOES_NOT_EXIST;
    case EEXIST:
        return ERROR_SERVICE_EXISTS;
    case EIDRM:
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    case EPERM:
        return ERROR_SERVICE_DISABLED;
    case EBUSY:
        return ERROR_DEPENDENT_SERVICES_RUNNING;
    case ESRCH:
        return ERROR_SERVICE_DEPENDENCY_FAIL;
    case ETIMEDOUT:
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    case ELOOP:
        return ERROR_CIRCULAR_DEPENDENCY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER_CODE;
    case EACCES:
        return ERROR_ACCESS_DENIED_CODE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Keeps a status dialog up for as long as the guard is in scope, so every return path takes it
// down. A null display name means a quiet operation and creates no dialog.
struct ServiceGuard {
    explicit ServiceGuard(const char* displayName, const char* caption, int textId)
    {
        if (displayName != nullptr)
            dlg = std::make_unique<CStatusDlg>(caption, FormatResource(textId, displayName));
    }
    std::unique_ptr<CStatusDlg> dlg;
};

// Shared by all password requests. The flag follows the latest initialisation, so a failed one
// makes the next GeneratePassword try again.
PasswordAlphabet g_alphabet;
bool g_alphabetReady = false;

} // namespace

std::string ErrorText(int code)
{
    static const struct {
        int code;
        const char* text;
    } texts[] = {
        {0, "The operation completed successfully."},
        {ERROR_FILE_NOT_FOUND_CODE, "The system cannot find the file specified."},
        {ERROR_ACCESS_DENIED_CODE, "Access is denied."},
        {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
        {ERROR_INVALID_PARAMETER_CODE, "The parameter is incorrect."},
        {ERROR_DEPENDENT_SERVICES_RUNNING,
         "A stop control has been sent to a service that other running services are dependent on."},
        {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
        {ERROR_SERVICE_REQUEST_TIMEOUT,
         "The service did not respond to the start or control request in a timely fashion."},
        {ERROR_SERVICE_DISABLED, "The service cannot be started because it is disabled."},
        {ERROR_CIRCULAR_DEPENDENCY, "Circular service dependency was specified."},
        {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
        {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
        {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
        {ERROR_SERVICE_DEPENDENCY_FAIL, "The dependency service or group failed to start."},
        {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
        {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    };
    for (const auto& t : texts)
        if (t.code == code)
            return t.text;
    // A code outside the table is still shown by number: 1234 gives "Error 1234."
    return FormatText("Error %d.", code);
}

// Returns false so that a caller can record the code and leave in one statement.
bool CServiceManager::Fail(int code)
{
    m_lastError = code;
    return false;
}

bool CServiceManager::Open()
{
    // The database lives under the platform root: it opens when the root
    // can be made and its lock taken.
    std::vector<std::string> names;
    // Listing serves as the test of access; the names themselves are dropped.
    if (Scm_List(&names) < 0)
        return Fail(codeOfErrno(errno));
    m_open = true;
    m_lastError = 0;
    return true;
}

// Tries to create first and turns to a change of configuration when the service already exists, so
// a repeated installation brings the existing entry up to date. Any other creation error ends the
// call.
bool CServiceManager::CreateOrUpdate(const std::string& name, const std::string& displayName,
                                     const std::string& binaryPath, int startType, int,
                                     const std::vector<std::string>& dependencies, const std::string& account,
                                     const std::string& password)
{
    InstallUi().DispatchMessages();
    ScmConfig config;
    config.name = name;
    config.displayName = displayName;
    config.program = binaryPath;
    config.startType = startType;
    config.dependencies = dependencies;
    config.account = account.empty() ? "LocalSystem" : account;
    // Null stands for no password given. On the update path the password field is then left
    // unassigned.
    const char* pw = password.empty() ? nullptr : password.c_str();
    if (Scm_Create(config, pw) == 1)
        return m_lastError = 0, true;
    if (errno != EEXIST)
        return Fail(codeOfErrno(errno));
    ScmChange change;
    // An update falls back to the service name for an empty display name, while creation passes
    // the empty name on as it is.
    change.displayName = displayName.empty() ? name : displayName;
    change.program = binaryPath;
    change.startType = startType;
    change.dependencies = dependencies;
    change.account = config.account;
    if (pw != nullptr)
        change.password = password;
    if (Scm_ChangeConfig(name.c_str(), change) != 1)
        return Fail(codeOfErrno(errno));
    m_lastError = 0;
    return true;
}

// True means the service is gone or on its way out, so LastError() can be non-zero after success:
// 1072 when it is marked for deletion, 1060 when it did not exist.
bool CServiceManager::Delete(const std::string& name)
{
    int r = Scm_Delete(name.c_str());
    if (r >= 1)
        return m_lastError = r == 2 ? ERROR_SERVICE_MARKED_FOR_DELETE : 0, true;
    int code = codeOfErrno(errno);
    m_lastError = code;
    return code == ERROR_SERVICE_DOES_NOT_EXIST;
}

std::string CServiceManager::DisplayNameOf(const std::string& name)
{
    ScmConfig config;
    if (Scm_QueryConfig(name.c_str(), &config) == 1 && !config.displayName.empty())
        return config.displayName;
    return name;
}

bool CServiceManager::Start(const std::string& name, const char* displayName, int extraWaitMs)
{
    ServiceGuard status(displayName, "Starting Service", 47306);
    // A service that is active already counts as started: it is waited for
    // like a new one.
    if (Scm_Start(name.c_str()) < 0)
        return Fail(codeOfErrno(errno));
    ScmStatus st;
    if (Scm_QueryStatus(name.c_str(), &st) != 1)
        return Fail(codeOfErrno(errno));
    // Polls every 250 ms while the start is pending, until the sleeps add up to SCM_WAIT_MS. The
    // state read last decides the result below.
    for (int waited = 0; st.state == SCM_START_PENDING && waited < SCM_WAIT_MS; waited += WAIT_HINT_MS) {
        InstallClock().Sleep(WAIT_HINT_MS);
        if (Scm_QueryStatus(name.c_str(), &st) != 1)
            return Fail(codeOfErrno(errno));
    }
    if (st.state != SCM_RUNNING && st.state != SCM_STOPPED)
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // The stand-in keeps no exit codes: a service that ended by itself
    // stopped abnormally.
    m_lastError = st.state == SCM_RUNNING ? 0 : ERROR_PROCESS_ABORTED;
    // The extra wait also applies to a service that has already ended by itself; m_lastError was
    // settled before it.
    if (extraWaitMs > 0)
        InstallClock().Sleep(extraWaitMs);
    return true;
}

bool CServiceManager::StartByName(const std::string& name, int extraWaitMs)
{
    if (Scm_Exists(name.c_str()) != 1) {
        // Sets m_lastError for the message on the next line; the returned false is not needed
        // here.
        Fail(ERROR_SERVICE_DOES_NOT_EXIST);
        ShowFormatted(47305, name.c_str(), ErrorText(m_lastError).c_str());
        return false;
    }
    std::string display = DisplayNameOf(name);
    if (!Start(name, display.c_str(), extraWaitMs)) {
        ShowFormatted(47305, name.c_str(), ErrorText(m_lastError).c_str());
        return false;
    }
    // Start returns true for a service that came up and ended by itself, so the error number has
    // to be looked at as well.
    if (m_lastError != 0) {
        ShowFormatted(47320, name.c_str(), m_lastError);
        return false;
    }
    return true;
}

// Each dependent goes back through Stop, which deals with its own dependents in turn. The first
// failure ends the loop and leaves that dependent's code in m_lastError for the caller.
bool CServiceManager::StopDependents(const std::string& name, bool visible)
{
    std::vector<std::string> dependents;
    if (Scm_Dependents(name.c_str(), &dependents, true) != 0)
        return Fail(codeOfErrno(errno));
    for (const std::string& d : dependents)
        if (!(visible ? StopByName(d) : StopQuietly(d)))
            return false;
    return true;
}

bool CServiceManager::Stop(const std::string& name, const char* displayName)
{
    ServiceGuard status(displayName, "Stopping Service", 47325);
    // Every exit of Stop goes through here, so the code is recorded each time and a message
    // appears just when there is both a display name and an error.
    auto finish = [&](bool ok, int code) {
        m_lastError = code;
        if (displayName != nullptr && code != 0) {
            std::string text = FormatText("Setup cannot stop %s Service; %s", displayName, ErrorText(code).c_str());
            ShowMessage(text, MB_ICONSTOP);
        }
        return ok;
    };
    int r = Scm_Stop(name.c_str(), 0);
    // EBUSY means that dependents still run. They are stopped first and the request is made once
    // more; if it is still busy, the call ends below with ERROR_DEPENDENT_SERVICES_RUNNING.
    if (r < 0 && errno == EBUSY) {
        if (!StopDependents(name, displayName != nullptr))
            return finish(false, m_lastError);
        r = Scm_Stop(name.c_str(), 0);
    }
    if (r == 0 || r == 1)
        return finish(true, 0); // not active, or stopped at once
    if (errno != ETIMEDOUT)     // anything but "asked, not stopped yet"
        return finish(false, codeOfErrno(errno));
    ScmStatus st;
    if (Scm_QueryStatus(name.c_str(), &st) != 1)
        return finish(false, codeOfErrno(errno));
    // The first phase looks often, 12 sleeps of 250 ms making 3000 ms. The second allows 10 more
    // of 3000 ms, so a slow service gets about 33 seconds in all before the stop is given up.
    for (int waited = 0; st.state != SCM_STOPPED && waited < STOP_PENDING_MS; waited += WAIT_HINT_MS) {
        InstallClock().Sleep(WAIT_HINT_MS);
        if (Scm_QueryStatus(name.c_str(), &st) != 1)
            return finish(false, codeOfErrno(errno));
    }
    for (int i = 0; i < STOP_POLLS && st.state != SCM_STOPPED; i++) {
        InstallClock().Sleep(STOP_POLL_MS);
        if (Scm_QueryStatus(name.c_str(), &st) != 1)
            return finish(false, codeOfErrno(errno));
    }
    if (st.state != SCM_STOPPED)
        return finish(false, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return finish(true, 0);
}

// A missing service fails here without a message box; other failures are shown, since Stop gets a
// display name.
bool CServiceManager::StopByName(const std::string& name)
{
    InstallUi().DispatchMessages();
    if (Scm_Exists(name.c_str()) != 1)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    std::string display = DisplayNameOf(name);
    return Stop(name, display.c_str());
}

bool CServiceManager::StopQuietly(const std::string& name)
{
    if (Scm_Exists(name.c_str()) != 1)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return Stop(name, nullptr);
}

bool CServiceManager::IsStopped(const std::string& name, bool* stopped)
{
    ScmStatus st;
    if (Scm_QueryStatus(name.c_str(), &st) == 1) {
        *stopped = st.state == SCM_STOPPED;
        return true;
    }
    // A service that does not exist counts as stopped. On any other error *stopped is left
    // untouched, so the caller must check the return value first.
    if (errno == ENOENT) {
        *stopped = true;
        return true;
    }
    return Fail(codeOfErrno(errno));
}

bool CServiceManager::ChangeDisplayName(const std::string& name, const std::string& displayName)
{
    ScmChange change;
    change.displayName = displayName;
    if (Scm_ChangeConfig(name.c_str(), change) == 1)
        return m_lastError = 0, true;
    Fail(codeOfErrno(errno));
    ShowMessage(
        FormatText("Changing the %s service configuration failed, %s", name.c_str(), ErrorText(m_lastError).c_str()),
        MB_ICONSTOP);
    return false;
}

bool CServiceManager::AddEventSource(const std::string& source, const std::string& messageFile, unsigned types)
{
    return RegisterEventLogSource(source, messageFile, types);
}

bool RegisterEventLogSource(const std::string& source, const std::string& messageFile, unsigned types)
{
    std::string key = "System\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
    // The second value is written only if the first succeeded.
    return Reg_SetString(key.c_str(), "EventMessageFile", messageFile.c_str()) == 0 &&
           Reg_SetDword(key.c_str(), "TypesSupported", types) == 0;
}

// Starts the child with fork and execv and learns through a pipe whether the start worked. That
// lets a program that could not be started be told apart from one that ran and returned 127.
int RunProcess(const std::vector<std::string>& argv, const char* currentDir, bool wait, const std::string* input)
{
    InstallUi().DispatchMessages();
    const std::string program = argv.empty() ? std::string() : argv[0];
    auto startFailed = [&](int err) {
        char buf[256];
        ShowFormatted(47322, program.c_str(), strerror_r(err, buf, sizeof buf));
        return 0;
    };
    if (argv.empty() || program.empty())
        return startFailed(EINVAL);
    // The child sends its errno through report if it cannot start the program. Close-on-exec shuts
    // the pipe when execv succeeds, so the parent then reads end of file. The -1 in feed marks
    // that there is no input pipe.
    int report[2], feed[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0)
        return startFailed(errno);
    if (input != nullptr && pipe2(feed, O_CLOEXEC) != 0) {
        // Saved because the closes may overwrite errno.
        int err = errno;
        close(report[0]);
        close(report[1]);
        return startFailed(err);
    }
    // Built before the fork so that the child need not allocate memory. The pointers lead into
    // argv, which outlives their use.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The copy that dup2 makes on descriptor 0 lacks the close-on-exec flag, so standard input
        // survives execv while the pipe's own descriptors close.
        int in = input != nullptr ? feed[0] : open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || (currentDir != nullptr && chdir(currentDir) != 0)) {
            int err = errno;
            (void)!write(report[1], &err, sizeof err);
            // _exit skips the exit handlers and stream buffers inherited from the installer, which
            // would otherwise run or be written twice.
            _exit(127);
        }
        // An ignored signal stays ignored across execv, so the default is restored for the new
        // program.
        signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        int err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    int forkErr = errno;
    // The parent has to drop its write end, or the read below would never see end of file.
    close(report[1]);
    if (feed[0] >= 0)
        close(feed[0]);
    if (pid < 0) {
        close(report[0]);
        if (feed[1] >= 0)
            close(feed[1]);
        return startFailed(forkErr);
    }
    int childErr = 0;
    ssize_t got;
    // Blocks until the child has either started the program (0 bytes) or sent its errno. An
    // interrupted read is repeated.
    while ((got = read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (feed[1] >= 0) {
        // Input is sent once the program is known to have started, followed by a newline; closing
        // the pipe then signals its end. A write error just ends the sending, and the exit status
        // still decides the result.
        if (got <= 0) {
            size_t at = 0;
            while (at < input->size()) {
                ssize_t n = write(feed[1], input->data() + at, input->size() - at);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            (void)!write(feed[1], "\n", 1);
        }
        close(feed[1]);
    }
    if (got > 0) {
        // The child that failed to start is collected here, and its errno is reported in place of
        // the status 127.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return startFailed(childErr);
    }
    // Without wait, 1 says that the program was started, not how it ended.
    int result = 1;
    if (wait) {
        int status = 0;
        pid_t w;
        while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (w < 0)
            return startFailed(errno);
        // A death by signal is folded into the same number as 0x80 plus the signal: exit status 3
        // shows as 0x3, signal 9 as 0x89.
        unsigned code = WIFEXITED(status)     ? static_cast<unsigned>(WEXITSTATUS(status))
                        : WIFSIGNALED(status) ? 0x80u + static_cast<unsigned>(WTERMSIG(status))
                                              : 1u;
        if (code != 0) {
            ShowMessage(FormatText("Process %s failed;0x%x", program.c_str(), code), MB_ICONSTOP);
            result = 0;
        }
    }
    InstallUi().DispatchMessages();
    return result;
}

bool GetProcessUser(std::string* name, std::string* domain)
{
    passwd pw{}, *found = nullptr;
    char buf[1024];
    // A user without an entry gives a zero return with found null, so both are tested. The name is
    // copied out because found points into local storage.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
        return false;
    *name = found->pw_name;
    if (domain != nullptr) {
        // Without a domain name the computer's own name takes its place. Callers that do not need
        // it pass null.
        std::string d = Accounts_DomainName();
        *domain = d.empty() ? Accounts_ComputerName() : d;
    }
    return true;
}

int IsDomainController(const std::string& server, int* flag)
{
    *flag = Accounts_IsDomainController(server.c_str());
    return 0;
}

void InitPasswordAlphabet()
{
    g_alphabetReady = Password_InitAlphabet(&g_alphabet) == 0;
}

bool GeneratePassword(char* buffer)
{
    if (!g_alphabetReady)
        InitPasswordAlphabet();
    if (!g_alphabetReady) {
        // Leaves an empty string rather than old contents when no alphabet could be made.
        buffer[0] = '\0';
        return false;
    }
    return Password_Make(&g_alphabet, buffer) == 0;
}
