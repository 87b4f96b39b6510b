// The install actions that the driver runs in order.  Each returns 1 on
// success and 0 after showing its own message (the security and attribute
// steps cannot fail).
#pragma once

#include <string>

class CInstallApp;
class CServiceManager;
class adlcPropSet;
struct WizardValues;

// The partner product's folders: "<partner folder>" + sub (with "\" or
// "/"), + "/" + file when given; "" when the folder is not known.
std::string PartnerPath(const char* env, const char* sub, const char* file = "");
// The partner's directory creation, both "made" and "there" success; else
// text 7 with the path and the error.  1, or 0.
int PartnerCreateFolder(const std::string& path);

// Partner configuration, folders and security.
int InstallPartnerConfiguration(CInstallApp& app);
int CreatePartnerProgramFolders(CInstallApp& app);
int CreatePartnerDataFolders(CInstallApp& app);
void MakeDatabaseFilesWritable(CInstallApp& app);
void SecurePartnerFolders(CInstallApp& app);
void ClearReadOnlyBeforeUpgrade(CInstallApp& app);
// "/I": the wizard's values go to the property set first, and the run is
// waited for; "/c": started without waiting.
int RunPartnerConfigTool(const char* option, const WizardValues* values, adlcPropSet& props);

// The mail workspace and the two mail services.
int CreateMailWorkspace(CInstallApp& app, CServiceManager& services, adlcPropSet& props);
// Makes the workspace's mailbox "Postmaster" the administrator of a fresh
// install: "Privileges: Administration" and the server page's password as
// "Password: Clear:", which the administration login (CLEAR, and the web
// administration's "Clear" method) and POP3 and IMAP take; its other
// attributes stay.  The file is the owner's only.  1, or 0 after text 7.
int SetMailPostmaster(CInstallApp& app, const std::string& password);

// The directory server.  The directory administrator's password comes from
// "DirectoryPassword" of the profile's section "settings".
int SetupDirectoryServer(CInstallApp& app, CServiceManager& services, adlcPropSet& props, const WizardValues& values);

// Router, monitor and emulation kernel services.
int WriteRouterConfiguration(CInstallApp& app, adlcPropSet& props, const WizardValues& values);
int InstallEmulationKernel(CServiceManager& services, adlcPropSet& props);
int CreateRouterService(CInstallApp& app, CServiceManager& services, adlcPropSet& props);
int InstallMonitorService(CInstallApp& app, CServiceManager& services, adlcPropSet& props);

// The message-tracking data source.  1 when it exists or was made.
int CreateTrackingDataSource(adlcPropSet& props, const std::string& databasePath, const std::string& infPath);

// The attribute's text ("" when missing).
std::string PartnerAttr(const adlcPropSet& props, unsigned id);

// The directory's "server.dit" script for the values, the gateway
// identifier, the product description and the administrator's password.
std::string ServerScript(const WizardValues& values, const std::string& gatewayId, const std::string& description,
                         const std::string& password);
