/*
 * Lets the user choose the program and data folders, tests them, hands them to the application and
 * ends the wizard with a summary. The fields start from the registry, with the profile's
 * destinations as fallback; an edit or a browse goes through the members back to the controls,
 * then to the space figures and the Next button. Only OnWizardNext writes the shared destinations
 * and resolves their sub-folders. The summary pages display values stored earlier and tell the
 * sheet through Finished which kind of installation to carry out.
 */
#include "Wizard.h"

#include "Dialogs.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "Partner.h"
#include "PathName.h"
#include "RegistryKey.h"
#include "SysText.h"
#include "WizardInternal.h"

#include <cstdint>
#include <fstream>
#include <string>

using namespace wizard;

// --- Destination folders ------------------------------------------------------------

std::string zvcSelectPathStep::Megabytes(uint64_t bytes)
{
    // Uses binary megabytes: 1572864 bytes gives "1.5 MB".
    return FormatText("%1.1f MB", static_cast<double>(bytes) / 1048576.0);
}

std::string zvcSelectPathStep::RequiredText(uint64_t kilobytes)
{
    return kilobytes == 0 ? std::string("???")
                          // NOLINTNEXTLINE(bugprone-integer-division): the required size counts whole megabytes
                          : FormatText("%1.1f MB", static_cast<double>(kilobytes / 1024));
}

// Rounds down just as RequiredText does, so the decision agrees with the figure on screen: 2047 KB
// counts as 1 MB and fits into 1048576 free bytes. An unknown size of 0 fits anywhere.
bool zvcSelectPathStep::EnoughRoom(uint64_t requiredKb, uint64_t freeBytes)
{
    // NOLINTNEXTLINE(bugprone-integer-division): the required size counts whole megabytes
    return static_cast<double>(requiredKb / 1024) <= static_cast<double>(freeBytes) / 1048576.0;
}

bool zvcSelectPathStep::OnInitDialog()
{
    m_programFolder.clear();
    m_dataFolder.clear();
    m_requiredKb = 0;
    std::ifstream size(App()->m_sourceDirectory.Str() + "progsize.kb");
    unsigned long long kb = 0;
    // A missing or unreadable size file leaves 0, the unknown size.
    if (size >> kb)
        m_requiredKb = kb;
    CRegistryKey key;
    // The folders of an existing installation come first; the defaults further down fill only what
    // is still empty.
    if (key.Open(HKEY_LOCAL_MACHINE, PARTNER_KEY, KEY_ALL_ACCESS)) {
        key.QueryString("CQROOT", &m_programFolder);
        key.QueryString("CQSPOOL", &m_dataFolder);
    }
    // The profile's folder of destination 0 (its name, or the path it
    // gives); the data folder's own path when the profile gives one.
    auto folderOf = [this](int number, const std::string& fallback) {
        std::string folder = App()->m_destinations.GetName(number);
        if (folder.empty())
            folder = App()->m_destinations.GetPath(number).Str();
        if (folder.empty())
            return fallback;
        if (folder.front() != '/')
            folder = "/" + folder;
        // The length test keeps the root folder as "/". A profile value of "apps/mail//" becomes
        // "/apps/mail".
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    };
    // Worked out even when the registry gave a program folder, because it is also the fallback for
    // the data folder.
    std::string programDefault = folderOf(0, "/");
    if (m_programFolder.empty())
        m_programFolder = programDefault;
    if (m_dataFolder.empty())
        m_dataFolder = folderOf(14, programDefault);
    LimitText(1513, 256);
    LimitText(1515, 256);
    // The controls must hold the defaults before the page is activated, since SetButtonsFromFields
    // reads them back into the members.
    ShowFields();
    UpdateSpace();
    return true;
}

// Overwrites both members from the controls, so a member changed in code is lost at the next call
// unless ShowFields has run in between.
void zvcSelectPathStep::Update()
{
    m_programFolder = GetItemText(1513);
    m_dataFolder = GetItemText(1515);
}

void zvcSelectPathStep::ShowFields()
{
    SetItemText(1513, m_programFolder);
    SetItemText(1515, m_dataFolder);
}

// An empty folder counts as having no free space. The result depends on the program folder alone;
// the data folder's figure is for display.
bool zvcSelectPathStep::UpdateSpace()
{
    auto freeOf = [](const std::string& folder) -> uint64_t {
        return folder.empty() ? 0 : CPathName(withSlash(folder)).FreeBytes();
    };
    uint64_t programFree = freeOf(m_programFolder);
    SetItemText(1508, Megabytes(programFree));
    SetItemText(1509, Megabytes(freeOf(m_dataFolder)));
    SetItemText(1507, RequiredText(m_requiredKb));
    return EnoughRoom(m_requiredKb, programFree);
}

void zvcSelectPathStep::SetButtonsFromFields()
{
    Update();
    bool room = UpdateSpace();
    bool ok = !m_programFolder.empty() && !m_dataFolder.empty() && room;
    SetButtons(ok ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

bool zvcSelectPathStep::OnSetActive()
{
    SetButtonsFromFields();
    return true;
}

void zvcSelectPathStep::OnCommand(int id, int notify)
{
    if (notify == EN_UPDATE && (id == 1513 || id == 1515)) {
        Update();
        // Only leading blanks go while the user types. Trimming the end here would make it
        // impossible to type a blank inside a name, so that waits for OnWizardNext.
        m_programFolder = TrimLeft(m_programFolder);
        m_dataFolder = TrimLeft(m_dataFolder);
        ShowFields();
        SetButtonsFromFields();
    } else if (notify == BN_CLICKED && (id == 999 || id == 1528)) {
        // Picks up the text of both fields first, because ShowFields below rewrites the one that
        // was not browsed too.
        Update();
        std::string& folder = id == 999 ? m_programFolder : m_dataFolder;
        CBrowseFolderDlg browse;
        if (browse.Browse(withSlash(folder))) {
            std::string chosen = browse.Path();
            while (chosen.size() > 1 && chosen.back() == '/')
                chosen.pop_back();
            folder = chosen;
            ShowFields();
            SetButtonsFromFields();
        }
    }
}

int zvcSelectPathStep::OnWizardBack()
{
    // Route 0 makes the mail route page jump ahead by page id; this is the matching jump for Back.
    return m_sheet->m_route.m_route == 0 ? 328 : 0;
}

bool zvcSelectPathStep::CheckFolder(const std::string& folder, bool program)
{
    std::string dir = withSlash(folder);
    CPathName path(dir);
    bool badPath = !path.IsWellFormed() || path.IsNetworkPath();
    bool fixed = path.DriveType() == driveFixed;
    // The same conditions refuse both folders, but in a different order: a bad program path is
    // reported as such first, while for the data folder the drive type is reported first.
    if (program && badPath) {
        ShowResourceMessage(47300, MB_OK | MB_ICONSTOP, folder.c_str());
        return false;
    }
    if (!fixed) {
        ShowResourceMessage(47308, MB_OK | MB_ICONSTOP, folder.c_str());
        return false;
    }
    if (badPath) {
        ShowResourceMessage(47300, MB_OK | MB_ICONSTOP, folder.c_str());
        return false;
    }
    long nameMax = path.MaxNameLength();
    // A negative length means no limit is known and passes. From 0 to 31 is refused; 32 is the
    // smallest accepted.
    if (nameMax >= 0 && nameMax < 32) {
        std::string fs = FormatText("%ld characters", nameMax);
        ShowResourceMessage(47315, MB_OK | MB_ICONSTOP, folder.c_str(), fs.c_str());
        return false;
    }
    // Must be read before the directory is made, or a new folder could not be told from one that
    // was already there.
    bool existed = path.Exists();
    if (!path.CreateDirectoryPath(true)) {
        // Saved at once, since later calls may change errno.
        int err = errno;
        char reason[256];
        ShowResourceMessage(7, MB_OK | MB_ICONSTOP, folder.c_str(), SysText_Runtime(err, reason, sizeof reason));
        return false;
    }
    // Only whether it can be made was tested: a new folder goes again.
    if (!existed)
        path.RemoveDir();
    return true;
}

// Returns -1 to stay on the page when a folder is refused, after CheckFolder has told the user
// why.
int zvcSelectPathStep::OnWizardNext()
{
    Update();
    m_programFolder = TrimRight(m_programFolder);
    m_dataFolder = TrimRight(m_dataFolder);
    ShowFields();
    CInstallApp* app = App();
    if (!CheckFolder(m_programFolder, true))
        return -1;
    // The application's paths end in a slash, unlike the fields. The mail folder relies on it:
    // "/srv/data" becomes "/srv/data/" and then "/srv/data/qlmail/".
    std::string program = withSlash(m_programFolder);
    app->m_destinations.SetPath(0, program);
    app->m_destinations.SetPath(13, program);
    app->m_programFolder = program;
    std::string data = withSlash(m_dataFolder);
    app->m_destinations.SetPath(14, data);
    app->m_dataFolder = data;
    // By now the paths are stored but not resolved. If this test fails, the next press of Next
    // writes them again from the fields.
    if (!CheckFolder(m_dataFolder, false))
        return -1;
    app->m_mailDataFolder = data + "qlmail/";
    // Forced: after Back and another folder every sub-folder follows.
    app->m_destinations.Resolve(true);
    return 0;
}

// --- Summaries ------------------------------------------------------------------------

std::string zvcFinishStep::Summary() const
{
    // Reads the members of the other pages, so the folders appear as entered, without the slash
    // that the application's copies have.
    const zvcPropSheet& s = *m_sheet;
    auto item = [](const char* caption, const std::string& value) {
        return std::string(caption) + "\r\n+\t" + value + "\r\n";
    };
    return item("Enterprise Name", s.m_dirSchema.m_enterprise) + item("Site Or Division", s.m_dirSchema.m_site) +
           item("Server Name", s.m_server.m_serverName) +
           item("Default User Grouping",
                s.m_dirSchema.m_grouping == 0 ? "Organize by Enterprise" : "Organize by Connector") +
           item("Program Files Destination", s.m_paths.m_programFolder) +
           item("Data Files Destination", s.m_paths.m_dataFolder);
}

bool zvcFinishStep::OnSetActive()
{
    // Built anew at each activation, so changes made after going Back appear.
    SetItemText(1535, Summary());
    if (CControl* c = Ctl(1535))
        c->endShown = true;
    SetButtons(PSWIZB_BACK | PSWIZB_FINISH);
    return true;
}

bool zvcFinishStep::OnWizardFinish()
{
    m_sheet->Finished(2);
    return true;
}

bool zvcUpgradeSummaryStep::OnSetActive()
{
    SetItemText(1655, App()->m_installedDescription);
    SetItemText(1656, App()->m_newDescription);
    SetButtons(PSWIZB_BACK | PSWIZB_FINISH);
    return true;
}

bool zvcUpgradeSummaryStep::OnWizardFinish()
{
    // Passes 1 where zvcFinishStep passes 2, which lets the sheet tell an upgrade from a new
    // installation.
    m_sheet->Finished(1);
    return true;
}
