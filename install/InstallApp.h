// The installer's application object: what the wizard pages, the file
// copying and the install actions share, its start and its end.
#pragma once

#include "Archive.h"
#include "PathName.h"
#include "Profile.h"
#include "Resources.h"

#include <list>
#include <map>
#include <memory>
#include <string>

// The diskette prompt: shows the text and answers true for OK, false for
// Cancel.  After an OK for a file that is still missing, Refused is
// called and the prompt shown again.
class IDiskPrompt {
public:
    virtual ~IDiskPrompt() = default;
    virtual bool Ask(const std::string& text, const std::string& path, int disk) = 0;
    virtual void Refused() {}
};

enum { WM_INSTALL_NOTIFY = 0x53A };

class CInstallApp {
public:
    CInstallApp();
    virtual ~CInstallApp();
    CInstallApp(const CInstallApp&) = delete;
    CInstallApp& operator=(const CInstallApp&) = delete;

    // The application of the process (the last one made).
    static CInstallApp* Current();

    // args: the command line after the program name.
    bool InitInstance(const std::string& commandLine);
    int ExitInstance();

    // Options by name ("D", "T", "U", "B"...) and positional values "#0",
    // "#1"...
    void ParseCommandLine(const std::string& commandLine);
    const std::map<std::string, std::string>& Options() const { return m_options; }

    // Reads the profile's destinations, groups, targets, group file
    // sections and diskettes, in this order.
    void LoadProfile(const std::string& profilePath);
    void LoadFileLists(const std::string& profilePath);
    void SelectGroups(int installType);
    // The file copying: every entry of a selected group, in order, until
    // cancelled; then the log's sections when asked for.
    void CopyFiles(IInstallProgress* progress);
    uint64_t EstimateSize(uint64_t clusterSize, bool all) const;

    void SetVersionInfo(const char* installedDescription, const char* newDescription, const char* installedVersion,
                        const char* newVersion, int mode);
    void GetVersionInfo(std::string* installedDescription, std::string* newDescription, std::string* installedVersion,
                        std::string* newVersion) const;

    // 1 when the file of that diskette can be read, 0 when the user cancels.
    int PromptForDisk(const std::string& fileName, int disk);
    void SetDiskPrompt(IDiskPrompt* prompt) { m_diskPrompt = prompt; }

    // The hooks of later layers: the main window and the uninstaller.
    virtual bool CreateMainWindow() { return true; }
    virtual void StartUninstaller();

    CResourceLibrary& m_resources;
    std::string m_productTitle;
    std::string m_programGroupName;
    bool m_uninstall = false;
    CDestinationMap m_destinations;
    CGroupMap m_groups;
    CTargetMap m_targets;
    std::list<std::unique_ptr<CMultiVolumeFile>> m_installList;
    CDisketteList m_diskettes;
    CPathName m_profilePath;
    CPathName m_sourceDirectory; // a folder, ending in "/"
    CPathName m_logPath;
    CPathName m_helpFilePath;
    std::string m_appName;
    bool m_writeLog = true;
    bool m_cancelled = false;
    unsigned long m_notifyThread = 0;
    bool m_unattended = false;
    std::string m_productAccount, m_productPassword;
    std::string m_programFolder, m_dataFolder, m_mailDataFolder;
    std::string m_mailAccount, m_mailPassword;
    std::string m_installedDescription, m_newDescription, m_installedVersion, m_newVersion;
    int m_installMode = 0;

private:
    std::map<std::string, std::string> m_options;
    IDiskPrompt* m_diskPrompt = nullptr;
};

// The path of the running program; empty when it cannot be had whole.
std::string ProgramPath();
