// The mail workspace and the mail servers' own service installation.
#include "InstallApp.h"
#include "InstallSteps.h"
#include "InstallUi.h"
#include "Partner.h"
#include "PlatFile.h"
#include "ServiceManager.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

// The workspace's first folders, in the servers' spelling.  The workspace
// holds the mailboxes' passwords: everything is the owner's only.
const char* const WORKSPACE_FOLDERS[] = {
    "Mailboxes",
    "Mailboxes/DeadLetters",
    "Mailboxes/Mailing lists",
    "Mailboxes/Users",
    "Mailboxes/Gateways",
    "Mailboxes/Postmaster",
    "Domains",
    "Http",
    "Http/qlmail",
    "Logs",
    "Logs/AdministrationOperations",
    "Logs/Errors",
    "Logs/MessageOperations",
    "Logs/Pop3Operations",
    "Logs/Security",
    "Logs/SmtpOperations",
    "Router",
    "imap",
};

const char* const MAIL_SERVICE = "Quillon Mail";
const char* const IMAP_SERVICE = "QLM-IMAP";

// The chmod is needed in both cases: mkdir's mode is cut by the umask, and a folder that was there
// keeps its old mode. An existing path that is not a folder fails.
bool makeOwnerFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0) {
        struct stat st;
        if (errno != EEXIST || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    return chmod(path.c_str(), 0700) == 0;
}

// Reads errno, so it has to follow the failing call directly. Its 0 is the failure result that the
// callers pass on.
int failed(const std::string& path)
{
    char buf[256];
    ShowFormatted(7, path.c_str(), strerror_r(errno, buf, sizeof buf));
    return 0;
}

// Removes the service (stopping it first, so that it is gone rather than
// only marked) and has the server install it again.
int reinstall(CServiceManager& services, const char* service, const std::string& program, const std::string& workspace,
              CInstallApp& app)
{
    // No result of these two calls is tested, so a failure in them does not keep the server from
    // being installed.
    services.StopQuietly(service);
    services.Delete(service);
    // The password is handed over apart from the arguments, which a process list can show to other
    // users.
    return RunProcess({program, "-i", workspace, "-a", app.m_mailAccount, "-p", "-"}, nullptr, true,
                      &app.m_mailPassword);
}

} // namespace

// Makes the folders first and installs the services after them, as each server is given the
// workspace path on its command line. The first failure ends the step with 0, and what was made
// until then stays.
int CreateMailWorkspace(CInstallApp& app, CServiceManager& services, adlcPropSet& props)
{
    CStatusDlg status(32530, 32515);
    std::string ws = app.m_mailDataFolder;
    if (ws.empty() || ws.back() != '/')
        ws += '/';
    int r = glDirectoryCreate(ws.c_str());
    if (r != 0 && r != GL_DIRECTORY_EXISTS)
        return failed(ws);
    // The path without its closing slash: "/data/mail" becomes "/data/mail/" in ws and
    // "/data/mail" here.
    std::string workspace = ws.substr(0, ws.size() - 1);
    if (chmod(workspace.c_str(), 0700) != 0)
        return failed(workspace);
    // mkdir makes one level at a time, so the table has to name a parent before its subfolders.
    for (const char* folder : WORKSPACE_FOLDERS)
        if (!makeOwnerFolder(ws + folder))
            return failed(ws + folder);
    if (PlatFile_WriteWhole(ws + "Mailboxes/Users", "_Configuration.dat", "FinalDestination: 1\r\n", 0600) != 0)
        return failed(ws + "Mailboxes/Users/_Configuration.dat");

    std::string bin = PartnerPath("CQEXEC", "\\bin");
    if (!reinstall(services, MAIL_SERVICE, bin + "/qlmserv", workspace, app))
        return 0;
    if (!reinstall(services, IMAP_SERVICE, bin + "/qlmimap", workspace, app))
        return 0;
    // An empty attribute leaves the display name alone, and the outcome of the change does not
    // affect the step's result.
    for (auto [service, id] : {std::pair{MAIL_SERVICE, 0x12000Du}, {IMAP_SERVICE, 0x12000Fu}})
        if (std::string display = PartnerAttr(props, id); !display.empty())
            services.ChangeDisplayName(service, display);
    return 1;
}

int SetMailPostmaster(CInstallApp& app, const std::string& password)
{
    std::string dir = app.m_mailDataFolder;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    dir += "/Mailboxes/Postmaster";
    const std::string file = dir + "/_Configuration.dat";
    // The count of 3 takes in the literal's closing zero, so CR, LF and NUL are all refused. A
    // line break would cut the password short and turn the rest into a line of its own. errno is
    // set by hand because failed() reads it.
    if (password.find_first_of("\r\n", 0, 3) != std::string::npos) {
        errno = EINVAL;
        return failed(file);
    }
    std::string old;
    if (PlatFile_ReadWhole(file, &old) < 0)
        return failed(file);
    // The other attributes, each line as it was.
    std::string text;
    for (size_t at = 0; at < old.size();) {
        size_t end = old.find('\n', at);
        end = end == std::string::npos ? old.size() : end + 1;
        std::string line = old.substr(at, end - at);
        at = end;
        // Compared without regard to case and only at the start of the line: "password: x" is
        // dropped, while the same text after a blank is kept.
        if (strncasecmp(line.c_str(), "Password:", 9) != 0 && strncasecmp(line.c_str(), "Privileges:", 11) != 0)
            text += line;
    }
    // Without this, an unfinished last line would run together with the privileges line.
    if (!text.empty() && text.back() != '\n')
        text += "\r\n";
    text += "Privileges: Administration\r\nPassword: Clear: " + password + "\r\n";
    if (PlatFile_WriteWhole(dir, "_Configuration.dat", text, 0600) != 0)
        return failed(file);
    return 1;
}
