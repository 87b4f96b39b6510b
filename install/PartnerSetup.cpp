// Partner configuration, folders and folder security.
#include "InstallApp.h"
#include "InstallSteps.h"
#include "InstallUi.h"
#include "NtUser.h"
#include "Partner.h"
#include "Registry.h"
#include "RegistryKey.h"
#include "ServiceManager.h"
#include "WizardValues.h"

#include "Accounts.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Removes both kinds of slash, but keeps the last character so that "/" stays the root: "/opt/x//"
// becomes "/opt/x".
std::string noTrailingSlash(std::string s)
{
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
    return s;
}

std::string errnoText(int err)
{
    // This is the GNU strerror_r, which returns the text and may leave buf unused; so the returned
    // pointer is taken, not the buffer.
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

// Shows the path with the error text and gives 0, so callers can return it directly.
int folderFailed(const std::string& path, int err)
{
    ShowFormatted(7, path.c_str(), errnoText(err).c_str());
    return 0;
}

// Clears the read-only attribute: gives the owner write permission back.
void clearReadOnly(const std::string& path)
{
    // Links are skipped because chmod would change their target, and a missing file is ignored.
    // The mask drops the file type bits and keeps the rest, so 0444 becomes 0644.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
        chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

void walk(const std::string& folder, const WalkVisitor& files, const WalkVisitor& dirs)
{
    // A folder that is absent, or an empty path from a failed PartnerPath, is passed over
    // silently; callers need not check first.
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    WalkState state;
    WalkDirectoryTree(folder, state, files, dirs);
}

} // namespace

std::string PartnerAttr(const adlcPropSet& props, unsigned id)
{
    // GetAttr hands over an allocated text, which is copied and then released with adlFree. A
    // property that gives no text yields an empty string, so callers can't tell missing from
    // empty.
    char* text = nullptr;
    props.GetAttr(id, &text);
    std::string s = text != nullptr ? text : "";
    adlFree(text);
    return s;
}

std::string PartnerPath(const char* env, const char* sub, const char* file)
{
    std::string out;
    // A failure gives an empty path. PartnerCreateFolder reports that as ENOENT, while walk and
    // clearReadOnly do nothing with it.
    if (glBuildPath(&out, env, sub, file, 0) != 0)
        return {};
    return out;
}

int PartnerCreateFolder(const std::string& path)
{
    if (path.empty())
        return folderFailed(path, ENOENT);
    int r = glDirectoryCreate(path.c_str());
    // A folder that is already there is a success, so the folder steps can be repeated over an
    // earlier install.
    if (r == 0 || r == GL_DIRECTORY_EXISTS)
        return 1;
    return folderFailed(path, errno != 0 ? errno : r);
}

int InstallPartnerConfiguration(CInstallApp& app)
{
    {
        // Keep this block ahead of the loop below, which asks PartnerPath for the same CQROOT that
        // is written here. CQCONF receives a registry key, not a folder.
        CRegistryKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, PARTNER_KEY)) {
            key.SetString("CQROOT", noTrailingSlash(app.m_programFolder));
            key.SetString("CQSPOOL", noTrailingSlash(app.m_dataFolder));
            key.SetString("CQCONF", PARTNER_KEY);
        }
        CRegistryKey conf;
        conf.Create(HKEY_LOCAL_MACHINE, PARTNER_KEY "\\conf");
    }
    static const char* const files[] = {"_admin.cfg", "_dbinfo.cfg", "_dmi.cfg",   "_dsm.cfg",
                                        "_gw.cfg",    "_router.cfg", "_track.cfg", "_qlmail.cfg"};
    // The first file that fails ends the step after a message with its name; files converted
    // before it are not undone.
    for (const char* file : files) {
        std::string path = PartnerPath("CQROOT", "\\conf", file);
        int r = cfgNTCfg2Reg(0, path.c_str());
        if (r != 0) {
            ShowFormatted(32511, file, r);
            return 0;
        }
    }
    return 1;
}

int CreatePartnerProgramFolders(CInstallApp& app)
{
    CPathName program = app.m_destinations.GetPath(0);
    // CreateDirectoryPath leaves the reason in errno, so errno has to be read before another call
    // can change it.
    if (!program.CreateDirectoryPath(true))
        return folderFailed(program.Str(), errno);
    // The order matters: conf is made before its subfolder filters. Only the first entry spells
    // out std::pair, which fixes the type for the plain braces after it.
    for (auto [env, sub] : {std::pair{"CQEXEC", "\\bin"}, {"CQROOT", "\\conf"}, {"CQROOT", "\\conf\\filters"}})
        if (!PartnerCreateFolder(PartnerPath(env, sub)))
            return 0;
    return 1;
}

int CreatePartnerDataFolders(CInstallApp& app)
{
    if (!CPathName(app.m_dataFolder).CreateDirectoryPath(true))
        return folderFailed(app.m_dataFolder, errno);
    // The data folder itself was made above with its parents; these are the single folders the
    // partner programs use, and the first failure stops the step.
    for (auto [env, sub] : {std::pair{"CQDATA", "\\mib"},
                            {"CQLOG", "\\log"},
                            {"CQLOG", "\\reports"},
                            {"CQSPOOL", "\\dsm"},
                            {"CQSPOOL", "\\ctrs"}})
        if (!PartnerCreateFolder(PartnerPath(env, sub)))
            return 0;
    return 1;
}

void MakeDatabaseFilesWritable(CInstallApp& app)
{
    // Files that are not there are ignored, so this needs no check of what is installed. The mail
    // data folder must end in a slash, because the rest of the path is appended directly.
    clearReadOnly(PartnerPath("CQLOG", "\\log", "msgtrk.mdb"));
    clearReadOnly(PartnerPath("CQROOT", "\\conf", "msgtrk0.mdb"));
    clearReadOnly(app.m_mailDataFolder + "Mailboxes/Postmaster/_Configuration.dat");
}

void SecurePartnerFolders(CInstallApp& app)
{
    CStatusDlg status(47319, 32528);
    std::string product, mail;
    // Needs the accounts made by CreateServiceAccounts. If either identifier can't be found, no
    // folder is touched and no message appears.
    if (CNtUser(app.m_productAccount).LookupSid(&product) != 0 || CNtUser(app.m_mailAccount).LookupSid(&mail) != 0)
        return;
    const std::vector<std::string> two = {ACCT_ADMINISTRATORS_SID, product};
    const std::vector<std::string> three = {ACCT_ADMINISTRATORS_SID, product, mail};
    // One visitor serves files and folders alike, replacing each access list instead of merging. A
    // path that fails does not stop the walk. Capturing sids by reference works because the walk
    // ends before the lambda returns.
    auto secure = [](const std::string& folder, const std::vector<std::string>& sids) {
        WalkVisitor visit = [&](WalkState& s) {
            SetFileAccess(s.path, GENERIC_ALL_ACCESS, OBJECT_CONTAINER_INHERIT, sids, false);
        };
        walk(folder, visit, visit);
    };
    for (auto [env, sub] : {std::pair{"CQROOT", "\\conf"},
                            {"CQDATA", "\\db"},
                            {"CQDATA", "\\mib"},
                            {"CQLOG", "\\log"},
                            {"CQLOG", "\\reports"},
                            {"CQSPOOL", "\\router"},
                            {"CQSPOOL", "\\dsm"},
                            {"CQSPOOL", "\\ctrs"}})
        secure(PartnerPath(env, sub), two);
    // The program and mail data folders also admit the mail account; the folders in the loop above
    // do not.
    secure(PartnerPath("CQEXEC", "\\bin"), three);
    secure(noTrailingSlash(app.m_mailDataFolder), three);
}

void ClearReadOnlyBeforeUpgrade(CInstallApp&)
{
    // Only files are made writable; folders get a visitor that does nothing. The empty sub path
    // makes the first walk cover the whole CQROOT tree.
    WalkVisitor visit = [](WalkState& s) { clearReadOnly(s.path); };
    WalkVisitor none = [](WalkState&) {};
    walk(PartnerPath("CQROOT", ""), visit, none);
    walk(PartnerPath("CQDATA", "\\db"), visit, none);
    walk(PartnerPath("CQSPOOL", "\\qlmail\\http"), visit, none);
}

int RunPartnerConfigTool(const char* option, const WizardValues* values, adlcPropSet& props)
{
    std::string tool = PartnerPath("CQEXEC", "\\bin", "cqconf");
    // With "/I" the wizard's values, if given, are put into the properties before the tool starts,
    // and a status window stays up until it ends. Other options ignore values. In both cases the
    // result of RunProcess is returned unchanged.
    if (std::strcmp(option, "/I") == 0) {
        if (values != nullptr)
            StoreWizardValues(*values, props);
        CStatusDlg status(32529, 32513);
        return RunProcess({tool, option}, nullptr, true);
    }
    return RunProcess({tool, option}, nullptr, false);
}
