// The router's configuration and the router, monitor and emulation kernel
// services.
#include "InstallApp.h"
#include "InstallSteps.h"
#include "InstallUi.h"
#include "Partner.h"
#include "RegistryKey.h"
#include "Resources.h"
#include "ServiceManager.h"
#include "WizardValues.h"

#include <cerrno>
#include <ctime>

namespace {

// Reads LastError, so it must be called directly after the failing service call. The constant 0
// lets callers return its result as their own.
int serviceFailed(CServiceManager& services, const std::string& name)
{
    ShowFormatted(47303, name.c_str(), ErrorText(services.LastError()).c_str());
    return 0;
}

// A service of the product's bin folder that depends on the directory and
// runs as the product account.
int createProductService(CInstallApp& app, CServiceManager& services, adlcPropSet& props, unsigned nameId,
                         const char* program)
{
    const std::string name = PartnerAttr(props, nameId);
    std::vector<std::string> depends;
    // An empty property adds nothing, so the service is not made dependent on a service with an
    // empty name.
    if (std::string directory = PartnerAttr(props, 0x120010); !directory.empty())
        depends.push_back(directory);
    // The properties come in pairs: nameId holds the service name and nameId + 1 the text passed
    // with it, so 0x120008 goes with 0x120009. CreateServiceAccounts must have filled in the
    // account and password before this.
    if (!services.CreateOrUpdate(name, PartnerAttr(props, nameId + 1), PartnerPath("CQEXEC", "\\bin", program), 3, 1,
                                 depends, app.m_productAccount, app.m_productPassword))
        return serviceFailed(services, name);
    return 1;
}

} // namespace

int WriteRouterConfiguration(CInstallApp& app, adlcPropSet& props, const WizardValues& values)
{
    // The distinguished name is built from the enterprise name and the gateway identifier made
    // from the server name. The text and the name are separate allocations, each released by its
    // own function, and the text must last until the registry value is written.
    std::string gateway;
    glBuildGWID(&gateway, values.serverName.c_str());
    glDN* dn = glDNAlloc();
    glDNAddAVA(dn, "3", 2, values.enterpriseName.c_str(), 0);
    glDNAddAVA(dn, "6", 1, gateway.c_str(), 0);
    char* text = glDNAllocStr(dn);
    {
        CRegistryKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, PARTNER_KEY "\\conf\\_router.cfg"))
            key.SetString("server-dn-string", text != nullptr ? text : "");
    }
    glDNFreeStr(text);
    glDNFree(dn);
    props.SetAttr(0x220002, static_cast<long>(std::time(nullptr)));
    props.SetAttr(0x120005, values.enterpriseName.c_str());
    // With no site given the property is left as it was, not overwritten with an empty text.
    if (!values.site.empty())
        props.SetAttr(0x120006, values.site.c_str());
    // Every grouping other than 1 is stored as 0, in a single byte.
    props.SetAttr(0x420001, static_cast<unsigned char>(values.grouping == 1 ? 1 : 0));
    const std::string messages = PartnerPath("CQEXEC", "\\bin", "cqltx.dll");
    for (int id : {44102, 44103})
        RegisterEventLogSource(app.m_resources.LoadString(id), messages, 7);
    return 1;
}

int InstallEmulationKernel(CServiceManager& services, adlcPropSet& props)
{
    {
        // Only the key itself is made; no value is written to it.
        CRegistryKey key;
        key.Create(HKEY_LOCAL_MACHINE, "Software\\DataFocus\\NuTCRACKER\\NuTCRACKER KERNEL");
    }
    const std::string messages = PartnerPath("CQEXEC", "\\bin", "ncmsgs.dll");
    RegisterEventLogSource("NuTCRACKER Kernel", messages, 7);
    RegisterEventLogSource("NuTCRACKER DLL", messages, 7);
    const std::string name = PartnerAttr(props, 0x120012);
    // Unlike the product services, this one has no dependencies and is given an empty account and
    // password.
    if (!services.CreateOrUpdate(name, PartnerAttr(props, 0x120013), PartnerPath("CQEXEC", "\\bin", "nutkserv"), 2, 1,
                                 {}, "", ""))
        return serviceFailed(services, name);
    return 1;
}

int CreateRouterService(CInstallApp& app, CServiceManager& services, adlcPropSet& props)
{
    CStatusDlg status(32533, 32514);
    const std::string spool = PartnerPath("CQSPOOL", "\\router");
    // The empty first entry makes the router folder itself before its subfolders. It also guards
    // the rest: if PartnerPath gives an empty text, PartnerCreateFolder refuses it at once, and
    // "/inbox" is never made at the root.
    for (const char* sub : {"", "/inbox", "/queue", "/undeliv", "/scratch", "/repos"})
        if (!PartnerCreateFolder(spool + sub))
            return 0;
    if (!createProductService(app, services, props, 0x120008, "cqlrsvr"))
        return 0;
    // The event source carries the text of 0x120009, the same one createProductService passed
    // along with the service name, and is registered only once the service exists.
    RegisterEventLogSource(PartnerAttr(props, 0x120009), PartnerPath("CQEXEC", "\\bin", "cqltx.dll"), 7);
    return 1;
}

int InstallMonitorService(CInstallApp& app, CServiceManager& services, adlcPropSet& props)
{
    // Uses the property pair 0x12000A and 0x12000B.
    return createProductService(app, services, props, 0x12000A, "cqdsm");
}
