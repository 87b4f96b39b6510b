// The install actions driver: copies the files, then for a fresh install
// makes everything the partner product and the mail servers need, in a
// fixed order, starts the services and hands the rest to the partner
// product.  The first failing step stops the rest with the cancelled
// notice; nothing is undone.
#pragma once

#include "ServiceManager.h"

#include <string>

class CInstallApp;
class IWizardSheet;
class adlcSetup;

// The steps of a fresh install, in their order.
enum InstallStep {
    stepPartnerConfiguration = 1,
    stepUninstaller,
    stepServiceAccounts,
    stepProgramFolders,
    stepRouterConfiguration,
    stepDatabaseFiles,
    stepFolderSecurity,
    stepEmulationKernel,
    stepDirectoryServer,
    stepRouterService,
    stepMonitorService,
    stepMailWorkspace,
    stepDataFolders,
    stepDataSource,
    stepProgramItems,
    stepSettle,
    stepCount = stepSettle,
};

class CInstallActions {
public:
    CInstallActions(CInstallApp& app, const IWizardSheet& sheet, adlcSetup& setup);
    virtual ~CInstallActions() = default;
    CInstallActions(const CInstallActions&) = delete;
    CInstallActions& operator=(const CInstallActions&) = delete;

    // The driver's result: 1, or the failing step's result after the
    // cancelled notice.
    int Run();

    bool IsUpgrade() const;

protected:
    // Each a seam that tests may replace.
    virtual bool CopyFiles();
    virtual bool OpenServiceManager();
    virtual int RunStep(int step);
    virtual int StartServices();
    virtual int InstallPartnerLibrary();
    // The server page's postmaster password, for the partner product and
    // for the mail workspace's "Postmaster": 1, or 0 after a message.
    virtual int SetPostmaster();
    virtual int RunConfigTool(const char* option);
    virtual void StartConnectorServices();

    CInstallApp& m_app;
    const IWizardSheet& m_sheet;
    adlcSetup& m_setup;
    CServiceManager m_services;
};

int RunInstallActions(CInstallApp& app, const IWizardSheet& sheet);
