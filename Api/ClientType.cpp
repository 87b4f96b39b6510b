// Client types: initialisation of the library, registration of a client
// type as a service with its account password, and the start of a client
// program in a console or as that service.
#include "qlmapi.h"

#include "Accounts.h"
#include "Password.h"
#include "Scm.h"
#include "qlmutil.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const SERVER_SERVICE = "Quillon Mail";
const char* const CLIENT_TYPES = "_ClientTypes.dat";
enum { PASSWORD_TRIES = 5, START_POLL_SECONDS = 5 };

// Process-wide state.
int g_version = 0;
std::string g_typeName;
std::string g_description;
PasswordAlphabet g_alphabet;
// The service start flag: 0 waiting, 1 running, -1 failed.
std::mutex g_startLock;
std::condition_variable g_startChanged;
int g_startFlag = 0;

void setStartFlag(int value)
{
    {
        std::lock_guard<std::mutex> lock(g_startLock);
        g_startFlag = value;
    }
    g_startChanged.notify_all();
}

void postService()
{
    ErrMsg_PostParameter("Service name", g_typeName.c_str());
    ErrMsg_PostParameter("Service description", g_description.c_str());
}

// A type name ends up in a path, a service name and a list line, the
// description in the list line and the service's display name.
bool validClientType(const char* typeName, const char* description)
{
    if (typeName == nullptr || description == nullptr || typeName[0] == '\0' || typeName[0] == '.' ||
        std::strpbrk(typeName, ":/\\\r\n") != nullptr || std::strpbrk(description, "\r\n") != nullptr) {
        ErrMsg_PostMessage("Invalid client type");
        ErrMsg_PostParameter("Service name", typeName != nullptr ? typeName : "");
        return false;
    }
    return true;
}

std::string clientTypeLine(const char* typeName, const char* description)
{
    return std::string(typeName) + ": " + description;
}

int ClientType_InitPasswordAlphabet()
{
    if (Password_InitAlphabet(&g_alphabet) != 0) {
        SysErr("getrandom", "Can't make password alphabet");
        return -1;
    }
    return 0;
}

int ClientType_MakePassword(char* password)
{
    if (Password_Make(&g_alphabet, password) != 0) {
        SysErr("getrandom", "Can't make password");
        return -1;
    }
    return 0;
}

int ClientType_IsAdministrator()
{
    return Accounts_IsAdministrator();
}

// 1 when the password was set (it may have been replaced by a new one the
// store accepted); 0 with the status in errno.
int ClientType_SetAccountPassword(const char* userName, char* password)
{
    // The accounts store answers for this computer and its domain alike,
    // and this computer is never a domain controller: its store is asked.
    int status = ACCT_OK;
    for (int attempt = 0; attempt < PASSWORD_TRIES; attempt++) {
        AccountUser user;
        status = Accounts_GetUser(userName, &user);
        if (status != ACCT_OK)
            break;
        status = Accounts_SetPassword(userName, password);
        if (status == ACCT_OK)
            return 1;
        if (status != ACCT_PASSWORD_REFUSED && status != ACCT_INVALID_PASSWORD)
            break;
        if (ClientType_MakePassword(password) < 0) {
            ErrMsg_Clear();
            status = ACCT_INTERNAL_ERROR;
            break;
        }
    }
    errno = status;
    return 0;
}

// 1 when the configured log-on account is the service account.
int ClientType_SameAccount(const std::string& configured, const char* serviceAccount)
{
    const std::string& account = configured.empty() ? std::string("LocalSystem") : configured;
    return strcasecmp(account.c_str(), serviceAccount) == 0 ? 1 : 0;
}

// Gives the service the new password when it runs under the service account.
int ClientType_UpdateServicePassword(const char* service, const char* serviceAccount, const char* password)
{
    ScmConfig config;
    if (Scm_QueryConfig(service, &config) < 0)
        return 0; // a service that can't be opened is skipped
    if (!ClientType_SameAccount(config.account, serviceAccount))
        return 0;
    ScmChange change;
    change.account = serviceAccount;
    change.password = password;
    return Scm_ChangeConfig(service, change) < 0 ? -1 : 1;
}

// The mail server's service and every service that depends on it, whatever
// its state.
void ClientType_UpdatePasswords(const char* service, const char* serviceAccount, const char* password)
{
    if (ClientType_UpdateServicePassword(service, serviceAccount, password) < 0)
        return;
    std::vector<std::string> dependents;
    if (Scm_Dependents(service, &dependents, false) < 0)
        return;
    for (const std::string& d : dependents)
        ClientType_UpdateServicePassword(d.c_str(), serviceAccount, password);
}

// The service side.  The stop control reports stopped, any other running.
void ClientType_ServiceControl(int control)
{
    int state = control == SCM_CONTROL_STOP ? SCM_STOPPED : SCM_RUNNING;
    if (Scm_ReportStatus(nullptr, state) < 0) {
        SysErr("SetServiceStatus", "Can't report status to Service Control Manager");
        postService();
        ErrMsg_Print();
        ErrMsg_Clear();
    }
}

void ClientType_ServiceMain(int, char**)
{
    ErrMsg_InitThread();
    setStartFlag(1);
    if (Scm_ReportStatus(nullptr, SCM_RUNNING) < 0) {
        SysErr("SetServiceStatus", "Can't report running status to Service Control Manager");
        postService();
        ErrMsg_Print();
    }
    ErrMsg_ExitThread();
}

void ClientType_ServiceDispatcher()
{
    ErrMsg_InitThread();
    if (Scm_ServiceDispatcher(ClientType_ServiceMain, ClientType_ServiceControl) < 0) {
        SysErr("StartServiceCtrlDispatcher", "Can't connect to Service Control Manager");
        postService();
        ErrMsg_Print();
        setStartFlag(-1);
    }
    ErrMsg_ExitThread();
}

} // namespace

int Qlm_Init(int version)
{
    if (version < 1)
        return 0;
    if (version > 2)
        return 2;
    g_version = version;
    Home_SetPath(HOME_KEY);
    ErrMsg_Init();
    if (Thread_Init() != 0) {
        std::fputs("Can't initialize thread subsystem\n", stderr);
        return -1;
    }
    if (Sock_Init(nullptr) != 0) {
        ErrMsg_Print();
        return -1;
    }
    // Log records travel over the administration protocol to the server.
    if (Log_Init(0) < 0) {
        ErrMsg_Print();
        ErrMsg_Clear();
    }
    if (Store_Init() < 0 || ClientType_InitPasswordAlphabet() < 0) {
        ErrMsg_Print();
        return -1;
    }
    return 1;
}

int Qlm_RegisterClientType(const char* typeName, const char* description, const char* programPath)
{
    if (!validClientType(typeName, description) || programPath == nullptr) {
        ErrMsg_Print();
        return -1;
    }
    if (!ClientType_IsAdministrator()) {
        ErrMsg_PostMessage("Administrator rights needed to register a client type");
        ErrMsg_PostParameter("Service name", typeName);
        ErrMsg_Print();
        return -1;
    }
    char password[PASSWORD_BUFSIZE];
    char account[HOME_BUFSIZE];
    Home_GetAccount(account);
    if (account[0] == '\0') {
        ErrMsg_PostMessage("No service account recorded");
        ErrMsg_Print();
        return -1;
    }
    if (ClientType_MakePassword(password) < 0) {
        ErrMsg_Print();
        return -1;
    }
    const char* backslash = std::strchr(account, '\\');
    const char* userName = backslash != nullptr ? backslash + 1 : account;
    std::string serviceAccount = backslash != nullptr ? account : std::string(".\\") + account;

    int result = -1;
    if (!ClientType_SetAccountPassword(userName, password)) {
        SysErr("NetUserSetInfo", "Can't set password of service account");
        ErrMsg_PostParameter("Account Name", serviceAccount.c_str());
    } else {
        ClientType_UpdatePasswords(SERVER_SERVICE, serviceAccount.c_str(), password);
        ScmConfig config;
        config.name = typeName;
        config.displayName = description;
        config.program = programPath;
        config.startType = SCM_START_AUTO;
        config.dependencies = {SERVER_SERVICE};
        config.account = serviceAccount;
        if (Scm_Create(config, password) < 0) {
            SysErr("CreateService", "Can't create service");
            ErrMsg_PostParameter("Service name", typeName);
            ErrMsg_PostParameter("Service description", description);
        } else if (List_Add(Home(), CLIENT_TYPES, clientTypeLine(typeName, description).c_str()) != 0) {
            ErrMsg_PostParameter("Service name", typeName);
        } else {
            result = 0;
        }
    }
    explicit_bzero(password, sizeof password);
    if (result < 0)
        ErrMsg_Print();
    return result;
}

int Qlm_DeregisterClientType(const char* typeName, const char* description)
{
    if (!validClientType(typeName, description)) {
        ErrMsg_Print();
        return -1;
    }
    if (Scm_Delete(typeName) < 0) {
        SysErr("DeleteService", errno == ENOENT ? "Can't open service" : "Can't delete service");
        ErrMsg_PostParameter("Service name", typeName);
        ErrMsg_Print();
        return -1;
    }
    if (List_Remove(Home(), CLIENT_TYPES, clientTypeLine(typeName, description).c_str()) != 0) {
        ErrMsg_Print();
        return -1;
    }
    return 0;
}

int Qlm_StartClientType(const char* typeName, const char* description)
{
    if (!validClientType(typeName, description) ||
        List_Add(Home(), CLIENT_TYPES, clientTypeLine(typeName, description).c_str()) != 0) {
        Log_PostError();
        return -1;
    }
    g_typeName = typeName;
    g_description = description;
    if (isatty(STDOUT_FILENO))
        return 0;

    // Started as a service: standard error goes to the workspace's
    // "<type>.log", and the dispatcher runs on a thread of its own.
    std::string logPath = std::string(Home()) + "/" + typeName + ".log";
    if (std::freopen(logPath.c_str(), "a+", stderr) == nullptr && std::freopen("/dev/null", "a", stderr) == nullptr) {
        // Standard error stays closed; the service runs on without it.
    }
    setStartFlag(0);
    try {
        std::thread(ClientType_ServiceDispatcher).detach();
    } catch (const std::system_error&) {
        setStartFlag(-1);
    }
    int flag;
    {
        std::unique_lock<std::mutex> lock(g_startLock);
        while (g_startFlag == 0)
            g_startChanged.wait_for(lock, std::chrono::seconds(START_POLL_SECONDS));
        flag = g_startFlag;
    }
    if (flag == 1)
        return 0;
    ErrMsg_PostMessage("Failed to start service");
    postService();
    Log_PostError();
    return -1;
}

int Qlm_CreateThread(ThreadFn function, void* argument)
{
    if (Thread_Detach(function, argument) < 0) {
        Log_PostError();
        return -1;
    }
    return 0;
}
