/*
 * Carries out the installation once the choices are made, with Run as the single path through it.
 * A step reports an int, require turns a bad one into an ActionFailure, and the catch in Run turns
 * that back into the returned number. The virtual methods mostly pass the shared application,
 * wizard values, setup object and service manager on to the step functions. The service manager is
 * opened before the first step, since several steps and all the service starts use it.
 */
#include "InstallActions.h"

#include "InstallApp.h"
#include "InstallSteps.h"
#include "InstallUi.h"
#include "NtUser.h"
#include "Partner.h"
#include "ProgmanClient.h"
#include "ProgramItems.h"
#include "Registry.h"
#include "Resources.h"
#include "WizardValues.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The driver's own failure: a step's result.
struct ActionFailure {
    // Handed on unchanged as Run's return value.
    int result;
};

// Steps differ in what counts as success: by default any result but 0 passes, with exactlyOne a 2
// or a -1 fails as well.
void require(int result, bool exactlyOne = false)
{
    if (exactlyOne ? result != 1 : result == 0)
        throw ActionFailure{result};
}

// Copies the file, replacing the target; false on failure (errno set).
bool copyFile(const std::string& from, const std::string& to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    fstat(in, &st);
    // Removing the old file first makes the copy a new file, so a read-only target is no obstacle
    // and a program that has the old one open keeps its contents.
    unlink(to.c_str());
    // The mask keeps the source's execute bits but drops write permission for group and others.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0755);
    bool ok = out >= 0;
    char buf[65536];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) != 0) {
        // A read broken off by a signal has moved no data and is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
    }
    // Saved because the closes below may change errno, which the caller turns into its message.
    int err = errno;
    close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    errno = err;
    return ok;
}

} // namespace

CInstallActions::CInstallActions(CInstallApp& app, const IWizardSheet& sheet, adlcSetup& setup)
    : m_app(app), m_sheet(sheet), m_setup(setup)
{}

// Decides which half of Run applies: in these two modes the numbered steps, the partner library
// and the postmaster are left out, while the services are still started.
bool CInstallActions::IsUpgrade() const
{
    return m_app.m_installMode == 1 || m_app.m_installMode == 4;
}

bool CInstallActions::CopyFiles()
{
    return InstallUi().CopyFiles(m_app);
}

bool CInstallActions::OpenServiceManager()
{
    return m_services.Open();
}

// Steps whose function returns nothing answer 1, which passes both forms of require. A number
// without a case gives 0 and so stops the installation, which means a new InstallStep needs its
// case here.
int CInstallActions::RunStep(int step)
{
    const WizardValues& values = m_sheet.Values();
    switch (step) {
    case stepPartnerConfiguration:
        return InstallPartnerConfiguration(m_app);
    case stepUninstaller:
        CreateUninstallEntry(m_app);
        return 1;
    case stepServiceAccounts:
        return CreateServiceAccounts(m_app, m_setup);
    case stepProgramFolders:
        return CreatePartnerProgramFolders(m_app);
    case stepRouterConfiguration:
        return WriteRouterConfiguration(m_app, m_setup, values);
    case stepDatabaseFiles:
        MakeDatabaseFilesWritable(m_app);
        return 1;
    case stepFolderSecurity:
        SecurePartnerFolders(m_app);
        return 1;
    case stepEmulationKernel:
        return InstallEmulationKernel(m_services, m_setup);
    case stepDirectoryServer:
        return SetupDirectoryServer(m_app, m_services, m_setup, values);
    case stepRouterService:
        return CreateRouterService(m_app, m_services, m_setup);
    case stepMonitorService:
        return InstallMonitorService(m_app, m_services, m_setup);
    case stepMailWorkspace:
        return CreateMailWorkspace(m_app, m_services, m_setup);
    case stepDataFolders:
        return CreatePartnerDataFolders(m_app);
    case stepDataSource:
        return CreateTrackingDataSource(m_setup, PartnerPath("CQLOG", "\\log", "msgtrk.mdb"),
                                        m_app.m_sourceDirectory.Str() + "odbc.inf");
    // The braces give progman its own scope: without them the later case labels would jump past
    // its construction, which C++ forbids.
    case stepProgramItems: {
        CProgman progman;
        CreateProgramItems(m_app, progman);
        return 1;
    }
    case stepSettle:
        InstallClock().Sleep(4000);
        return 1;
    default:
        return 0;
    }
}

int CInstallActions::StartServices()
{
    // Started in this order, each with its wait value. Id 0 marks the service with a fixed name;
    // the other names come from the partner attributes, and one without a name is skipped.
    const std::pair<unsigned, int> order[] = {{0x120012, 0}, {0, 0}, {0x120010, 10000}};
    for (auto [id, wait] : order) {
        std::string name = id == 0 ? std::string("QLM-IMAP") : PartnerAttr(m_setup, id);
        if (name.empty())
            continue;
        if (!m_services.StartByName(name, wait))
            return 0;
    }
    return 1;
}

int CInstallActions::InstallPartnerLibrary()
{
    const std::string target = PartnerPath("CQEXEC", "\\bin", "lumetra.dll");
    if (!copyFile(m_app.m_sourceDirectory.Str() + "lumetra.dll", target)) {
        char buf[256];
        ShowFormatted(7, target.c_str(), strerror_r(errno, buf, sizeof buf));
        return 0;
    }
    // The copied library stays only if the tool accepts it with exactly 1; otherwise it is taken
    // away again and the step fails.
    if (RunConfigTool("/I") == 1)
        return 1;
    chmod(target.c_str(), 0600);
    unlink(target.c_str());
    return 0;
}

int CInstallActions::SetPostmaster()
{
    // One password goes to two places, but only the mail workspace's result decides the step.
    const std::string& password = m_sheet.Values().postmasterPassword;
    m_setup.InitAV();
    m_setup.SetPostmasterPassword(password.c_str());
    return SetMailPostmaster(m_app, password);
}

int CInstallActions::RunConfigTool(const char* option)
{
    return RunPartnerConfigTool(option, &m_sheet.Values(), m_setup);
}

// Has no result on purpose of the call in Run: the first service that fails to start ends the
// loop, and the installation still counts as done.
void CInstallActions::StartConnectorServices()
{
    std::string serviceId;
    Reg_GetString(PARTNER_KEY "\\conf\\internet\\internet.cfg\\internet", "service-id", &serviceId);
    for (const std::string& name : {PartnerAttr(m_setup, 0x12000A), PartnerAttr(m_setup, 0x120008), serviceId})
        if (!name.empty() && !m_services.StartByName(name))
            return;
}

int CInstallActions::Run()
{
    InstallUi().Repaint();
    try {
        // Has to come before the copying, which replaces files that may be read-only.
        if (IsUpgrade())
            ClearReadOnlyBeforeUpgrade(m_app);
        if (!CopyFiles())
            return 1;
        if (!OpenServiceManager()) {
            ShowFormatted(47302, ErrorText(m_services.LastError()).c_str());
            throw ActionFailure{0};
        }
        // Service accounts and program folders must return exactly 1; the other steps need only be
        // nonzero.
        if (!IsUpgrade())
            for (int step = 1; step <= stepCount; step++)
                require(RunStep(step), step == stepServiceAccounts || step == stepProgramFolders);
        require(StartServices(), true);
        if (!IsUpgrade()) {
            require(InstallPartnerLibrary());
            require(SetPostmaster());
        }
        if (InstallUi().AskPartnerLibrary())
            StartConnectorServices();
        if (InstallUi().AskConfigTool())
            require(RunConfigTool("/c"), true);
        return 1;
    } catch (const ActionFailure& failure) {
        InstallUi().ShowCancelled();
        // The same flag that CInstallApp::CopyFiles tests before each file, so a later copy would
        // stop at once and write no log.
        m_app.m_cancelled = true;
        return failure.result;
    }
}

int RunInstallActions(CInstallApp& app, const IWizardSheet& sheet)
{
    // The driver keeps references to all three objects, so they must outlive it; here it ends with
    // the call.
    CInstallActions actions(app, sheet, adlcSetupObject());
    return actions.Run();
}
