// The installer's layer over the service stand-in, program starts, event
// sources and the queries about the user and the machine.  Failures leave
// their number as the manager's last error (the platform's numbering
// below); the visible variants also show a message box.
#pragma once

#include <string>
#include <vector>

enum {
    ERROR_SUCCESS_CODE = 0,
    ERROR_ACCESS_DENIED_CODE = 5,
    ERROR_INVALID_PARAMETER_CODE = 87,
    ERROR_DEPENDENT_SERVICES_RUNNING = 1051,
    ERROR_INVALID_SERVICE_CONTROL = 1052,
    ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
    ERROR_SERVICE_DISABLED = 1058,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_SERVICE_DEPENDENCY_FAIL = 1068,
    ERROR_PROCESS_ABORTED = 1067,
    ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
    ERROR_SERVICE_EXISTS = 1073,
    ERROR_CIRCULAR_DEPENDENCY = 1059,
    ERROR_FILE_NOT_FOUND_CODE = 2,
    ERROR_GEN_FAILURE = 31,
};

enum { SERVICE_NO_CHANGE = -1 };

// A readable text of a last-error number.
std::string ErrorText(int code);

class CServiceManager {
public:
    CServiceManager() = default;
    ~CServiceManager() { Close(); }
    CServiceManager(const CServiceManager&) = delete;
    CServiceManager& operator=(const CServiceManager&) = delete;

    bool Open();
    void Close() { m_open = false; }
    bool IsOpen() const { return m_open; }

    // dependencies: the names of the services started first.  account
    // empty or "LocalSystem": the local system.
    bool CreateOrUpdate(const std::string& name, const std::string& displayName, const std::string& binaryPath,
                        int startType, int errorControl, const std::vector<std::string>& dependencies,
                        const std::string& account, const std::string& password);
    bool Delete(const std::string& name);
    // True when the service reached the running state or stopped by itself
    // after its start; LastError() is then 0, or ERROR_PROCESS_ABORTED when
    // it stopped (the stand-in keeps no exit codes).
    bool Start(const std::string& name, const char* displayName, int extraWaitMs);
    // Fails with message 47305 or 47320.
    bool StartByName(const std::string& name, int extraWaitMs = 0);
    bool Stop(const std::string& name, const char* displayName);
    bool StopByName(const std::string& name);
    bool StopQuietly(const std::string& name);
    bool IsStopped(const std::string& name, bool* stopped);
    // Empty optional values stay as they are (the "no change" value).
    bool ChangeDisplayName(const std::string& name, const std::string& displayName);
    bool AddEventSource(const std::string& source, const std::string& messageFile, unsigned types);

    int LastError() const { return m_lastError; }

    // The display name of the service, or its name when it can't be read.
    std::string DisplayNameOf(const std::string& name);

private:
    bool StopDependents(const std::string& name, bool visible);
    bool Fail(int code);
    bool m_open = false;
    int m_lastError = 0;
};

// "System\CurrentControlSet\Services\EventLog\Application\<source>" with
// "EventMessageFile" and "TypesSupported".
bool RegisterEventLogSource(const std::string& source, const std::string& messageFile, unsigned types);

// Runs the program (argv[0], an absolute path) with its arguments, never
// through a shell, in the folder given (else the installer's current folder), with
// standard input from input when given (the servers read "-p -" from it),
// else from /dev/null.  With wait, waits for it; an exit status other than
// 0 shows "Process <program> failed;0x<status>".  Messages name only the
// program.  1, or 0 after a reported failure.
int RunProcess(const std::vector<std::string>& argv, const char* currentDir, bool wait,
               const std::string* input = nullptr);

// The user of this process and the domain that holds it.
bool GetProcessUser(std::string* name, std::string* domain);
// 0 and the flag (this computer is never a domain controller).
int IsDomainController(const std::string& server, int* flag);

// 14 characters from the process's shuffled password alphabet (made on
// first use, again by InitPasswordAlphabet); false when the system's random
// source fails.
void InitPasswordAlphabet();
bool GeneratePassword(char* buffer /* PASSWORD_BUFSIZE */);
