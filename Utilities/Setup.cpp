#include "Setup.h"

#include "ErrMsg.h"
#include "Getopt.h"
#include "Home.h"
#include "List.h"
#include "Scm.h"
#include "Secret.h"
#include "Store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int Setup_Usage(const char* programName)
{
    std::fprintf(stderr, "Usage:\nInstall the server:\n");
    std::fprintf(stderr, "\t%s -i <workspace-directory> -a <account-name> -p <account-password>\n", programName);
    std::fprintf(stderr, "Deinstall the server:\n\t%s -d\n\n", programName);
    return 0;
}

int Setup_ParseCommandLine(int argc, char** argv, const SetupService* service)
{
    const char* workspace = nullptr;
    const char* account = nullptr;
    const char* password = nullptr;
    bool install = false, remove = false;
    int c;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the suite's own option reader, run once at start-up
    while ((c = getopt(argc, argv, "i:I:dDhHa:A:p:P:")) != -1) {
        switch (c) {
        case 'a':
        case 'A':
            account = Getopt_Argument;
            break;
        case 'p':
        case 'P':
            password = Getopt_Argument;
            break;
        case 'i':
        case 'I':
            if (remove)
                return Setup_Usage(argv[0]);
            workspace = Getopt_Argument;
            install = true;
            break;
        case 'd':
        case 'D':
            if (install)
                return Setup_Usage(argv[0]);
            remove = true;
            break;
        default:
            return Setup_Usage(argv[0]);
        }
    }
    if (install) {
        if (account == nullptr || password == nullptr)
            return Setup_Usage(argv[0]);
        if (std::strcmp(password, "-") != 0)
            return Setup_Install(service, workspace, account, password);
        char line[HOME_BUFSIZE] = "";
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            line[0] = '\0';
        line[std::strcspn(line, "\r\n")] = '\0';
        int result = Setup_Install(service, workspace, account, line);
        Secret_Wipe(line, sizeof line);
        return result;
    }
    if (remove)
        return Setup_Deinstall(service);
    return 0;
}

int Setup_Install(const SetupService* service, const char* workspace, const char* account, const char* password)
{
    if (workspace != nullptr && workspace[0] != '\0') {
        if (Home_Set(workspace) != 0) {
            ErrMsg_PostMessage("Can't record Workspace parameter");
            return -1;
        }
    }
    if (account[0] != '\0' && Home_SetAccount(account) != 0) {
        ErrMsg_PostMessage("Can't record Account parameter");
        return -1;
    }
    char program[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    if (n < 0 || n > 1024) {
        if (n > 1024)
            errno = ENAMETOOLONG;
        SysErr("GetModuleFileName", "Can't find own program name");
        return -1;
    }
    program[n] = '\0';

    ScmConfig config;
    config.name = service->serviceName;
    config.displayName = service->displayName;
    config.program = program;
    config.startType = SCM_START_AUTO;
    config.account = std::strchr(account, '\\') == nullptr ? std::string(".\\") + account : account;
    for (const char* const* d = service->dependencies; d != nullptr && *d != nullptr; d++)
        config.dependencies.push_back(*d);
    if (Scm_Create(config, password) < 0) {
        SysErr("CreateService", "Can't create service");
        ErrMsg_PostParameter("Account Name", config.account.c_str());
        return -1;
    }

    // The workspace itself may not exist yet on a fresh machine.
    const char* home = Home();
    if (home[0] != '\0' && Store_FindDirectory(home) == 0 && Store_CreateDirectory(home) < 0)
        return -1;
    for (const char* const* t = service->clientTypes; t != nullptr && *t != nullptr; t++)
        if (List_Add(home, "_ClientTypes.dat", *t) != 0)
            return -1;
    return 0;
}

int Setup_Deinstall(const SetupService* service)
{
    int found = Scm_Exists(service->serviceName);
    if (found <= 0) {
        if (found == 0)
            errno = ENOENT;
        SysErr("OpenService", "Can't open service");
        return -1;
    }
    if (Scm_Delete(service->serviceName) < 0) {
        SysErr("DeleteService", "Can't delete service");
        return -1;
    }
    if (service->keepClientTypes)
        return 0;
    for (const char* const* t = service->clientTypes; t != nullptr && *t != nullptr; t++)
        if (List_Remove(Home(), "_ClientTypes.dat", *t) != 0)
            return -1;
    return 0;
}
