// Two install actions over the registry and the Program Manager: the
// uninstall entry in the system's list of installed programs, and the
// program group with an item for every installed target.
#pragma once

class CInstallApp;
class CProgman;

#define UNINSTALL_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"

// Failures are not reported.
void CreateUninstallEntry(CInstallApp& app);
// Program Manager commands that fail are ignored.
void CreateProgramItems(CInstallApp& app, CProgman& progman);
