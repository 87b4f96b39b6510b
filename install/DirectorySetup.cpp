// The directory server: its database, its first entries and its service.
#include "Exceptions.h"
#include "InstallApp.h"
#include "InstallSteps.h"
#include "InstallUi.h"
#include "Partner.h"
#include "PlatFile.h"
#include "Profile.h"
#include "RegistryKey.h"
#include "ServiceManager.h"
#include "WizardValues.h"

#include <cstdlib>

namespace {

const char* const DEFAULT_DIRECTORY_PASSWORD = "balcony";

// A value written between double quotes of a script line.
bool quotable(const std::string& s)
{
    // A double quote would end the quoted value early, and a line break would split the script
    // line.
    return s.find_first_of("\"\r\n") == std::string::npos;
}

std::string quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

std::string directoryPassword(const CInstallApp& app)
{
    CIniFile profile;
    profile.Load(app.m_profilePath.Str());
    std::string value;
    // An empty setting is treated like a missing one, so both lead to the default.
    if (profile.Get("settings", "DirectoryPassword", &value) && !value.empty())
        return value;
    return DEFAULT_DIRECTORY_PASSWORD;
}

} // namespace

// Builds the script as CR LF lines in the order they depend on: bind, add the server, add the
// site's unit, unbind, and a final line with a single dot.
std::string ServerScript(const WizardValues& v, const std::string& gatewayId, const std::string& description,
                         const std::string& password)
{
    const std::string e = quoted(v.enterpriseName), g = gatewayId;
    std::string s = "@ cqrc_enterprise~\r\n";
    s += "bind -n Nop(" + e + ",Administrator) -p " + password + "\r\n";
    s += "add_server(Nosc(" + e + "," + g + "), " + "Nosca(" + e + "," + g + ",Internet,Postmaster), " +
         quoted(description) + "," + quoted(v.serverName) + ")\r\n";
    // Without a site the add_ou line is left out, as it would name an empty unit.
    if (!v.site.empty())
        s += "add_ou(Noup(" + e + "," + quoted(v.site) + "))\r\n";
    s += "unbind\r\n.\r\n";
    return s;
}

// Returns 1 when the files, the database and the service are set up, and 0 when a check or a step
// fails. A script file that cannot be written throws a file exception instead.
int SetupDirectoryServer(CInstallApp& app, CServiceManager& services, adlcPropSet& props, const WizardValues& values)
{
    const std::string bin = PartnerPath("CQEXEC", "\\bin");
    const std::string scripts = PartnerPath("CQEXEC", "\\bin\\scripts");
    const std::string db = PartnerPath("CQDATA", "\\db");
    // The environment is changed before the directory programs are started further down.
    setenv("YDRRELEASE", bin.c_str(), 1); // NOLINT(concurrency-mt-unsafe): the installer runs on one thread
    RegisterEventLogSource("orvex", bin + "/orvexerr.dll", 7);
    const char* path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): the installer runs on one thread
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the installer runs on one thread
    setenv("PATH", (std::string(path != nullptr ? path : "") + ":" + bin).c_str(), 1);

    CStatusDlg status(47323, 32527);
    // These values end up between quotes in the scripts, so they are tested before any folder or
    // script is written. The cast gives the list a single pointer type.
    for (const std::string* text : {&values.enterpriseName, &values.site, &values.serverName,
                                    static_cast<const std::string*>(&app.m_newDescription)})
        if (!quotable(*text)) {
            ShowFormatted(47332, text->c_str());
            return 0;
        }
    std::string gateway;
    glBuildGWID(&gateway, values.serverName.c_str());
    if (!PartnerCreateFolder(scripts) || !PartnerCreateFolder(db))
        return 0;
    if (PlatFile_WriteWhole(scripts, "cqrc_enterprise", "=FernlockEnterprise " + quoted(values.enterpriseName) + "\r\n",
                            0644) != 0)
        CFileException::ThrowErrno(errno, scripts + "/cqrc_enterprise");
    // Mode 0600, unlike the 0644 above, because the bind line of this script contains the
    // password.
    if (PlatFile_WriteWhole(scripts, "server.dit",
                            ServerScript(values, gateway, app.m_newDescription, directoryPassword(app)), 0600) != 0)
        CFileException::ThrowErrno(errno, scripts + "/server.dit");

    if (!RunProcess({bin + "/ydrinit", "-y"}, db.c_str(), true))
        return 0;
    InstallUi().Repaint();
    // The order matters: cqrc_initialise runs after ydrinit and before server.dit, which adds the
    // entries. The first failure ends the setup before the service is created.
    for (const char* script : {"cqrc_initialise", "server.dit"})
        if (!RunProcess({bin + "/ydradmin", "-f", scripts + "/" + script}, db.c_str(), true))
            return 0;

    const std::string name = PartnerAttr(props, 0x120010);
    std::vector<std::string> depends;
    // The dependency is added when the partner properties name one; an empty name would otherwise
    // become a dependency.
    if (std::string kernel = PartnerAttr(props, 0x120012); !kernel.empty())
        depends.push_back(kernel);
    if (!services.CreateOrUpdate(name, PartnerAttr(props, 0x120011), bin + "/orvexserv", 2, 1, depends, "", "")) {
        ShowFormatted(47303, name.c_str(), ErrorText(services.LastError()).c_str());
        return 0;
    }
    CRegistryKey env;
    // The values are stored under the service's own key, numbers as strings too. If the key cannot
    // be created they are skipped and the setup still returns 1.
    if (env.Create(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\" + name + "\\orvexEnvironment")) {
        const std::pair<const char*, std::string> table[] = {
            {"HOMEPATH", db},        {"PATH", bin},           {"YDRRELEASE", bin},
            {"MAXSEARCH", "100000"}, {"MAXAPDUOUT", "99999"}, {"MAXINVERSION", "512"},
            {"MAXFISIZE", "128"},    {"MAXVALUE", "512"},     {"MAXAND", "1024"},
        };
        for (const auto& [value, data] : table)
            env.SetString(value, data);
    }
    return 1;
}
