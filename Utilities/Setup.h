// The servers' command line: "-i <workspace-directory> -a <account-name>
// -p <account-password>" installs the program as a service, "-d" removes
// it.  A password "-" is read as one line from standard input, so that it
// need not stand in an argument list.  Each server describes its service; the reading and the service
// steps are shared.
#pragma once

struct SetupService {
    const char* serviceName; // "Quillon Mail"
    const char* displayName;
    const char* const* dependencies; // null-terminated, or null
    const char* const* clientTypes;  // lines added to "_ClientTypes.dat", null-terminated
    bool keepClientTypes = false;    // "-d" leaves the lines in place
};

// 0 after printing the usage text or when nothing was asked; otherwise the
// result of Setup_Install or Setup_Deinstall.
int Setup_ParseCommandLine(int argc, char** argv, const SetupService* service);
int Setup_Usage(const char* programName);
int Setup_Install(const SetupService* service, const char* workspace, const char* account, const char* password);
int Setup_Deinstall(const SetupService* service);
