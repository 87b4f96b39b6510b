/*
 * Holds the installer's shared state and takes it from start to end. InitInstance sets the
 * defaults and lets the command line override them, LoadProfile fills the maps and the ordered
 * list of files, SelectGroups marks what is wanted, and CopyFiles walks the list. PromptForDisk
 * finds the folder that holds a file and may move m_sourceDirectory on to it, which affects all
 * later lookups. ExitInstance empties the lists and starts the uninstaller if that was asked for.
 */
#include "InstallApp.h"

#include "Exceptions.h"
#include "Partner.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

// Not owned: the constructor sets it and the destructor clears it.
CInstallApp* g_app = nullptr;

// An empty name stays empty, as a slash would turn it into the root folder.
std::string withSlash(const std::string& dir)
{
    return dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

} // namespace

std::string ProgramPath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts a long path silently, so a completely filled buffer is
    // taken as a failure and the length is passed on explicitly.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

CInstallApp::CInstallApp() : m_resources(AfxResources())
{
    g_app = this;
}

CInstallApp::~CInstallApp()
{
    // Only the current application clears the pointer, so the end of an older one does not hide a
    // newer one.
    if (g_app == this)
        g_app = nullptr;
}

CInstallApp* CInstallApp::Current()
{
    return g_app;
}

bool CInstallApp::InitInstance(const std::string& commandLine)
{
    std::string program = ProgramPath();
    CPathName self(program);
    // The resources come first because the titles and names below are read from them; without them
    // there is nothing to start.
    if (program.empty() || !m_resources.Load(withSlash(self.GetDir()) + "cqnuires")) {
        std::fprintf(stderr, "LoadLibrary(cqnuires.dll) failed.\n");
        return false;
    }
    m_destinations = CDestinationMap();
    m_groups = CGroupMap();
    m_targets = CTargetMap();
    m_installList.clear();
    m_diskettes = CDisketteList();
    adlcSetupObject().InitCFG();
    m_productTitle = m_resources.LoadString(4);
    m_programGroupName = m_resources.LoadString(6);

    // By default the profile is the program's own path with the extension "ini", and the files
    // come from the program's folder. Both are set before ParseCommandLine, where a "/D" option
    // may replace the folder.
    m_profilePath = self;
    m_profilePath.SetExt("ini");
    m_sourceDirectory = CPathName(withSlash(self.GetDir()));
    m_logPath = CPathName(WindowsDirectory() + "/tarn.log");
    CPathName(SystemDirectory()).CreateDirectoryPath(true);
    m_writeLog = true;
    m_installMode = 0;
    m_installedDescription.clear();
    m_newDescription.clear();
    m_installedVersion.clear();
    m_newVersion.clear();

    ParseCommandLine(commandLine);
    // Built after the command line is read, since "/D" may have changed the source folder.
    m_helpFilePath = CPathName(m_sourceDirectory.Str() + "cqmain.hlp>table");
    m_appName = m_resources.LoadString(32516);
    return CreateMainWindow();
}

// For "/D:/mnt/cd /U abc" the options become "D" = "/mnt/cd", "U" = "" and "#0" = "abc". Names
// keep their case, so "/u" is not "U", and a blank always ends a token because there is no
// quoting.
void CInstallApp::ParseCommandLine(const std::string& commandLine)
{
    m_options.clear();
    int position = 0;
    size_t i = 0;
    while (i < commandLine.size()) {
        while (i < commandLine.size() && commandLine[i] == ' ')
            i++;
        if (i == commandLine.size())
            break;
        size_t end = commandLine.find(' ', i);
        std::string token = commandLine.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? commandLine.size() : end;
        if (token[0] != '/') {
            m_options["#" + std::to_string(position++)] = token;
            continue;
        }
        if (token.size() == 1)
            continue;
        // With a colon the name is everything before it; without one it is a single letter and the
        // rest is the value, so "/T12" and "/T:12" mean the same.
        size_t colon = token.find(':');
        if (colon != std::string::npos)
            m_options[token.substr(1, colon - 1)] = token.substr(colon + 1);
        else
            m_options[token.substr(1, 1)] = token.substr(2);
    }
    // Looks with count because operator[] would add the missing option to the map that Options()
    // shows.
    auto has = [&](const char* name) { return m_options.count(name) != 0; };
    if (has("D") && !m_options["D"].empty()) {
        std::string folder = withSlash(m_options["D"]);
        m_sourceDirectory = CPathName(folder);
        // The profile is looked for in the given folder too, so both paths move together.
        m_profilePath.SetFolder(folder);
    }
    if (has("T"))
        m_notifyThread = std::strtoul(m_options["T"].c_str(), nullptr, 10);
    m_uninstall = has("U");
    m_unattended = has("B");
}

int CInstallApp::ExitInstance()
{
    // The entries were made with pointers to groups in m_groups, so they go before the groups do.
    m_installList.clear();
    m_destinations = CDestinationMap();
    m_groups = CGroupMap();
    m_targets = CTargetMap();
    m_diskettes = CDisketteList();
    // A notify thread has no counterpart here: nothing is posted.
    if (m_uninstall)
        StartUninstaller();
    RemoveRunTempDirectory();
    return 0;
}

void CInstallApp::StartUninstaller()
{
    std::string path = SystemDirectory() + "/_ozkinst";
    CPathName ini(ProgramPath());
    ini.SetExt("ini");
    // Names the profile that belongs to the running program, found from the program's path and not
    // from m_profilePath, which "/D" may have moved.
    std::string pp = "/PP:" + ini.Str();
    char* argv[] = {path.data(), const_cast<char*>("/U"), pp.data(), nullptr};
    pid_t pid;
    // Not waited for; a failure to start it is not reported.
    posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
}

// The groups have to be loaded before the file lists, which take their section names from them.
void CInstallApp::LoadProfile(const std::string& profilePath)
{
    m_destinations.Load(profilePath);
    m_groups.Load(profilePath);
    m_targets.Load(profilePath);
    LoadFileLists(profilePath);
    m_diskettes.Load(profilePath);
}

void CInstallApp::LoadFileLists(const std::string& profilePath)
{
    CIniFile f;
    // Parsed once and handed to each v.Read below; the Read without arguments would load the whole
    // file again for every key.
    f.Load(profilePath);
    for (CGroup& g : m_groups.Groups()) {
        for (const std::string& key : f.Keys(g.name)) {
            CProfileValue v(g.name, key, profilePath);
            v.Read(f);
            // The entry keeps the address of its group, so the groups must stay where they are
            // while the list is in use.
            auto entry = std::make_unique<CMultiVolumeFile>(this, &g);
            entry->m_name = key;
            int32_t size = 0;
            // Read as signed and turned back to unsigned, so where long has 64 bits a size of
            // 3000000000 passes through -1294967296 and comes out whole. A missing field leaves
            // the entry's own default, here and below.
            if (v.FieldLong(0, &size))
                entry->m_size = static_cast<uint32_t>(size);
            v.FieldShort(1, &entry->m_kind);
            v.FieldShort(2, &entry->m_count);
            int16_t disk = 0;
            if (v.FieldShort(3, &disk)) {
                // The sign is a flag and the rest is the disk number: -3 means disk 3 with m_spans
                // set.
                entry->m_spans = disk < 0;
                entry->m_disk = static_cast<int16_t>(disk < 0 ? -disk : disk);
            }
            v.FieldShort(4, &entry->m_destination);
            v.Field(5, &entry->m_text);
            auto at = m_installList.begin();
            // Goes in front of the first entry it orders before, so entries that rank equal keep
            // the profile's order.
            while (at != m_installList.end() && !entry->OrdersBefore(**at))
                ++at;
            m_installList.insert(at, std::move(entry));
        }
    }
}

void CInstallApp::SelectGroups(int installType)
{
    m_groups.Select(installType);
}

void CInstallApp::CopyFiles(IInstallProgress* progress)
{
    // The log lies in the Windows folder, which the platform root may not
    // hold yet.
    CPathName(m_logPath.GetDir()).CreateDirectoryPath(true);
    for (auto& entry : m_installList) {
        // Tested between files, so a cancel lets the current entry finish its Install call. The
        // log below is then left out.
        if (m_cancelled)
            break;
        if (entry->Group() == nullptr || !entry->Group()->selected)
            continue;
        entry->Install(progress);
    }
    if (!m_cancelled && m_writeLog) {
        m_destinations.Write(m_logPath.Str());
        m_groups.Write(m_logPath.Str());
        m_targets.Write(m_logPath.Str());
    }
}

uint64_t CInstallApp::EstimateSize(uint64_t clusterSize, bool all) const
{
    uint64_t total = 0;
    for (const auto& entry : m_installList)
        if (all || (entry->Group() != nullptr && entry->Group()->selected))
            total += entry->EstimateSize(clusterSize);
    return total;
}

void CInstallApp::SetVersionInfo(const char* installedDescription, const char* newDescription,
                                 const char* installedVersion, const char* newVersion, int mode)
{
    // A null text leaves the stored one as it is, while the mode is always replaced;
    // CInstallActions::IsUpgrade decides by that mode.
    if (installedDescription != nullptr)
        m_installedDescription = installedDescription;
    if (newDescription != nullptr)
        m_newDescription = newDescription;
    if (installedVersion != nullptr)
        m_installedVersion = installedVersion;
    if (newVersion != nullptr)
        m_newVersion = newVersion;
    m_installMode = mode;
}

// Unlike in SetVersionInfo, all four pointers must be valid. The mode is not handed out here.
void CInstallApp::GetVersionInfo(std::string* installedDescription, std::string* newDescription,
                                 std::string* installedVersion, std::string* newVersion) const
{
    *installedDescription = m_installedDescription;
    *newDescription = m_newDescription;
    *installedVersion = m_installedVersion;
    *newVersion = m_newVersion;
}

int CInstallApp::PromptForDisk(const std::string& fileName, int disk)
{
    if (CPathName(m_sourceDirectory.Str() + fileName).Exists())
        return 1;
    std::string dir = m_sourceDirectory.Str();
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // Looks for a numbered sister folder before asking: with "/src/disk01/" and disk 2 the last
    // two characters "01" give way to "02", and "/src/disk02/" is tried. An ending that atoi reads
    // as 0, such as "00" or "k1", is not renumbered.
    if (dir.size() >= 3 && std::atoi(dir.substr(dir.size() - 2).c_str()) != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%02d", disk);
        std::string moved = dir.substr(0, dir.size() - 2) + digits + "/";
        if (CPathName(moved + fileName).Exists()) {
            // Kept for later files as well, so the following ones on that disk are found by the
            // first test.
            m_sourceDirectory = CPathName(moved);
            return 1;
        }
    }
    std::string folder = m_sourceDirectory.Str();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const CDiskette* d = m_diskettes.Get(disk);
    std::string text =
        d != nullptr && !d->label.empty()
            ? FormatText("Please insert the diskette labelled '%s' in drive %s:", d->label.c_str(), folder.c_str())
            : FormatText("Please insert diskette %d in drive %s:", disk, folder.c_str());
    std::string path = m_sourceDirectory.Str() + fileName;
    // Without a prompt nobody can be asked, and the answer is the same as a cancel.
    if (m_diskPrompt == nullptr)
        return 0;
    while (m_diskPrompt->Ask(text, path, disk)) {
        // The path is put together again from m_sourceDirectory on each round, so a change of that
        // folder during Ask takes effect. An OK alone is not enough: the file has to be there.
        if (CPathName(m_sourceDirectory.Str() + fileName).Exists())
            return 1;
        m_diskPrompt->Refused();
    }
    return 0;
}
