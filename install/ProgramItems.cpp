/*
 * Carries out two closing steps of an install from the application's loaded data: registry values
 * for the uninstall entry, written when local objects go out of scope, and Program Manager
 * commands, sent at once over one connection.
 */
#include "ProgramItems.h"

#include "InstallApp.h"
#include "Partner.h"
#include "ProgmanClient.h"
#include "RegistryKey.h"

void CreateUninstallEntry(CInstallApp& app)
{
    std::string name = app.m_resources.LoadString(44001);
    std::string uninstaller;
    glBuildPath(&uninstaller, "CQEXEC", "\\bin", "cquninst", 0);
    std::string key = std::string(UNINSTALL_KEY) + "\\" + name;
    // Written as they are destroyed: the uninstall command first.
    CRegistryString display(HKEY_LOCAL_MACHINE, key, "DisplayName", "", false, true);
    CRegistryString command(HKEY_LOCAL_MACHINE, key, "UninstallString", "", false, true);
    // Set only stores the text and marks it changed; the registry is written at the closing brace.
    display.Set(name);
    command.Set(uninstaller);
}

void CreateProgramItems(CInstallApp& app, CProgman& progman)
{
    if (!progman.EnsureConnected(true))
        return;
    progman.CreateGroup(app.m_programGroupName);
    std::string iconFolder = app.m_destinations.GetPath(0).Str();
    for (auto& [key, target] : app.m_targets.Targets()) {
        if (target.path.empty())
            continue;
        std::string commandLine =
            target.path.find_first_of(" \t") != std::string::npos ? "\"" + target.path + "\"" : target.path;
        commandLine += " " + target.arguments;
        std::string icon;
        // Joined directly, since a destination's folder ends in "/". Without an icon file AddItem
        // gets null and uses the command line instead.
        if (!target.iconFile.empty())
            icon = iconFolder + target.iconFile;
        // ReplaceItem must come first: it drops an item of the same title, so that a repeated
        // install does not add a second one.
        progman.ReplaceItem(target.title);
        progman.AddItem(commandLine, target.title, icon.empty() ? nullptr : icon.c_str(), target.icon, -1, -1, nullptr,
                        target.hotkey, target.minimized);
    }
    progman.Disconnect();
}
