/*
 * Drives the install wizard's sheet and supplies the host checks and text helpers that its pages
 * call. A button press reaches Press, which asks the active page and then moves to a neighbour,
 * moves to a named page or stays, depending on the number returned. Pages are members of the sheet
 * and are created on their first visit, so their fields outlive the closed window and Values can
 * still collect them. Questions about the host go through HostFacts(), which can be replaced. The
 * flags at the top belong to the process, so ResetWizardState has to run before a second wizard.
 */
#include "Wizard.h"

#include "Accounts.h"
#include "Dialogs.h"
#include "HostParams.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "Partner.h"
#include "PlatRoot.h"
#include "RegistryKey.h"
#include "SysText.h"
#include "WizardInternal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; RunPing passes it on so that ping runs with the
// installer's environment.
extern char** environ;

using namespace wizard;

bool wizard::g_licenseShown = false;
std::unique_ptr<CStopApplicationsDlg> wizard::g_stopApplications;

namespace {

// Set at the end of the first OnCancel, after which further cancels do nothing until
// ResetWizardState.
bool g_cancelledOnce = false;
IHostFacts g_defaultFacts;
// Never null: SetHostFacts puts the default object back when it is given null.
IHostFacts* g_facts = &g_defaultFacts;

// This computer's full host name from the host parameters: the resolver's
// official name when it has a domain, else the name and the domain
// parameter.
std::string fullHostName()
{
    std::string name;
    // The two calls signal success differently, 1 for the parameter and 0 for the system name. The
    // parameter wins, and when both fail the result is empty.
    if (HostParams_Read("Hostname", &name) != 1 && HostParams_SystemHostName(&name) != 0)
        return {};
    if (name.find('.') != std::string::npos)
        return name;
    HostLookup found;
    // The resolver's name is taken only when it is shorter than 1025 characters and has a dot;
    // otherwise the Domain parameter is tried. A host "mail" with the domain "lab.test" then gives
    // "mail.lab.test", and without a domain plain "mail" is returned.
    if (HostParams_LookupHost(name.c_str(), &found) == 0 && found.officialName.size() < 1025 &&
        found.officialName.find('.') != std::string::npos)
        return found.officialName;
    std::string domain;
    if (HostParams_Read("Domain", &domain) == 1)
        return name + "." + domain;
    return name;
}

} // namespace

void ResetWizardState()
{
    ResetCancelledNotice();
    g_licenseShown = false;
    g_cancelledOnce = false;
    g_stopApplications.reset();
}

bool LicenseShown()
{
    return g_licenseShown;
}

IHostFacts& HostFacts()
{
    return *g_facts;
}

void SetHostFacts(IHostFacts* facts)
{
    // Only the pointer is kept, so the caller's object must live until another is set.
    g_facts = facts != nullptr ? facts : &g_defaultFacts;
}

// --- Host facts ---------------------------------------------------------------

std::string IHostFacts::UserDomain()
{
    return Accounts_DomainName();
}

std::string IHostFacts::ComputerName()
{
    return Accounts_ComputerName();
}

int IHostFacts::IsLocalAdministrator()
{
    // Any answer other than 1 counts as not an administrator, so this default never returns the -1
    // that the interface allows.
    return Accounts_IsAdministrator() == 1 ? 1 : 0;
}

int IHostFacts::DomainAccount(bool* administrator)
{
    // The accounts store answers for the domain as for this computer.
    *administrator = Accounts_IsAdministrator() == 1;
    // The default always reports a successful query; the other result codes come only from a
    // replacement object.
    return 0;
}

int IHostFacts::OsMajorVersion()
{
    struct utsname u {};
    if (uname(&u) != 0)
        return -1;
    // atoi stops at the first character that is not a digit, so the release "6.8.0-generic" gives
    // 6.
    return std::atoi(u.release);
}

std::string IHostFacts::OfficialHostName()
{
    return fullHostName();
}

int IHostFacts::Ping(const std::string& host)
{
    return RunPing(host);
}

// --- Helpers of the pages -----------------------------------------------------

std::string TrimLeft(const std::string& s)
{
    // Only the space character counts as blank; tabs stay. A string of nothing but spaces becomes
    // empty.
    size_t i = s.find_first_not_of(' ');
    return i == std::string::npos ? std::string() : s.substr(i);
}

std::string TrimRight(const std::string& s)
{
    size_t i = s.find_last_not_of(' ');
    return i == std::string::npos ? std::string() : s.substr(0, i + 1);
}

std::string Trim(const std::string& s)
{
    return TrimRight(TrimLeft(s));
}

bool ContainsOnly(const std::string& text, const std::string& set)
{
    // An empty text passes, because it holds no character outside the set. Callers that need some
    // text must test for that themselves.
    return text.find_first_not_of(set) == std::string::npos;
}

bool FilterEditText(CWnd& window, int id, std::string* lastAccepted, const std::string& allowed)
{
    // The test is ContainsOnly, so clearing the edit is accepted like any other permitted text.
    return filterEdit(window, id, lastAccepted, [&allowed](const std::string& t) { return ContainsOnly(t, allowed); });
}

bool IsIpLiteral(const std::string& text)
{
    // Looks at the characters only, not at the number of parts or their ranges: "1.2" passes, "12"
    // has no dot and "..." has no digit.
    return ContainsOnly(text, "0123456789.") && text.find('.') != std::string::npos &&
           text.find_first_of("0123456789") != std::string::npos;
}

bool IsValidMailHost(const std::string& text)
{
    if (text.empty())
        return false;
    // A numeric host is put in brackets, the way mail addresses write an IP literal, so "1.2" is
    // verified as "[1.2]".
    std::string host = IsIpLiteral(text) ? "[" + text + "]" : text;
    return glHostFormatVerify(host.c_str());
}

int RunPing(const std::string& host)
{
    const char* path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): the installer runs on one thread
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::string program;
    // Takes the first executable "ping" in the order of PATH. For "/usr/bin:/bin" the entries
    // start at 0 and 9; the next start, 14, is past the length of 13 and ends the search.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = withSlash(dirs.substr(at, end - at)) + "ping";
        if (access(candidate.c_str(), X_OK) == 0) {
            program = candidate;
            break;
        }
        at = end + 1;
    }
    if (program.empty())
        return -1;
    // A copy, because argv needs a pointer to characters that are not const. The "--" before it
    // keeps a host that begins with "-" from being read as an option.
    std::string h = host;
    char* argv[] = {program.data(),
                    const_cast<char*>("-c"),
                    const_cast<char*>("1"),
                    const_cast<char*>("-W"),
                    const_cast<char*>("5"),
                    const_cast<char*>("--"),
                    h.data(),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams of ping are discarded, so that its text does not mix with the
    // installer's own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait before the child ends; the call is then repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A ping that was killed by a signal has no exit status and is reported as 1, an unsuccessful
    // ping, not as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool PingHost(const std::string& host)
{
    int rc = HostFacts().Ping(host);
    // A negative result says nothing about the host, since ping did not run, so the person gets a
    // message. An unreachable host returns false without one, leaving that to the caller.
    if (rc < 0) {
        CUiKernel::Get().Beep();
        ShowFormattedMessage("", 32505, 32502, MB_ICONSTOP);
        return false;
    }
    return rc == 0;
}

bool ReadTcpipNameServer(std::string* server)
{
    // Cleared first, so the caller never keeps an old server after a failure.
    server->clear();
    CRegistryKey key;
    std::string value;
    if (!key.Open(HKEY_LOCAL_MACHINE, HOSTPARAMS_KEY, KEY_ALL_ACCESS) || !key.QueryString("NameServer", &value))
        return false;
    // The value can list several servers separated by blanks, and the first is taken: " ns1 ns2"
    // gives "ns1". Trimming comes first, as a leading blank would otherwise yield an empty name.
    value = Trim(value);
    *server = value.substr(0, value.find(' '));
    return !server->empty();
}

std::string ReadRegisteredOrganization()
{
    CRegistryKey key;
    std::string value;
    if (key.Open(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", KEY_ALL_ACCESS))
        key.QueryString("RegisteredOrganization", &value);
    return value;
}

std::string LocalMailDomain()
{
    std::string name = fullHostName();
    size_t dot = name.find('.');
    if (dot == std::string::npos)
        return "<local-domain>";
    // "mail.lab.test" gives "lab.test": only the first part is removed.
    return name.substr(dot + 1);
}

bool FindPartnerApplications()
{
    for (int id : {44102, 44103}) {
        std::string title = AfxResources().LoadString(id);
        // The title is used as a file name, so an empty one or one with a slash, which would point
        // elsewhere than an entry of windows.d, is skipped.
        if (title.empty() || title.find('/') != std::string::npos)
            continue;
        std::ifstream in(PlatRoot_Path() + "/windows.d/" + title);
        long pid = 0;
        // Zero and negative numbers must not reach kill, which takes them as process groups and
        // not as one process.
        if (!(in >> pid) || pid <= 0)
            continue;
        // Signal 0 only tests whether the process exists. EPERM also means that it does, but under
        // another account.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            return true;
    }
    return false;
}

// --- The base page ------------------------------------------------------------

CInstallApp* zvcBasePage::App() const
{
    return m_sheet->App();
}

CMainWnd* zvcBasePage::Main() const
{
    return m_sheet->Main();
}

bool zvcBasePage::OnQueryCancel()
{
    // A page that clears m_confirmCancel is cancelled without the question.
    if (!m_confirmCancel)
        return true;
    return ShowResourceMessage(5, MB_YESNO | MB_ICONQUESTION) == IDC_YES;
}

void zvcBasePage::OnCancel()
{
    if (g_cancelledOnce)
        return;
    int mode = App()->m_installMode;
    App()->m_cancelled = true;
    // In these three modes the cancelled notice is left out, but the sheet and the main window are
    // closed all the same.
    if (mode != Incomplete && mode != NewerInstalled && mode != LegacyKeyPresent)
        ShowCancelledOnce();
    CUiKernel::Get().PostMessage(m_sheet, WM_CLOSE);
    CUiKernel::Get().PostMessage(Main(), WM_CLOSE);
    g_cancelledOnce = true;
}

void zvcBasePage::SetButtons(int flags)
{
    // Sent, not posted, to the sheet, whose OnMessage stores the flags in m_buttons.
    CUiKernel::Get().SendMessage(m_sheet, PSM_SETWIZBUTTONS, flags);
}

void zvcBasePage::PressButton(int button)
{
    // Posted to the sheet, where it arrives as a message of its own and ends in Press.
    CUiKernel::Get().PostMessage(m_sheet, PSM_PRESSBUTTON, button);
}

// --- The sheet ----------------------------------------------------------------

zvcPropSheet::zvcPropSheet(CInstallApp* app, CMainWnd* main) : CWnd(0), m_app(app), m_main(main)
{
    // This order is the path of Next and Back whenever a page returns 0, so moving an entry
    // changes the wizard's sequence. Start opens the first entry.
    m_pages = {&m_welcome,   &m_requirements, &m_dirSchema, &m_server, &m_route,
               &m_addresses, &m_hosts,        &m_paths,     &m_finish, &m_upgrade};
    for (zvcBasePage* p : m_pages)
        p->Attach(this);
}

void zvcPropSheet::Start()
{
    Create(m_main);
    AddControl(IDC_BACK, CtlKind::Button, "< Back");
    AddControl(IDC_NEXT, CtlKind::Button, "Next >");
    AddControl(IDC_FINISH, CtlKind::Button, "Finish");
    AddControl(IDC_CANCEL, CtlKind::Button, "Cancel");
    // Cleared before the first page is shown; while it is set, Press ignores everything but
    // Cancel.
    m_ending = false;
    Show(true);
    SetActivePage(m_pages.front());
}

zvcBasePage* zvcPropSheet::PageById(int templateId)
{
    for (zvcBasePage* p : m_pages)
        if (p->TemplateId() == templateId)
            return p;
    return nullptr;
}

bool zvcPropSheet::SetActivePage(zvcBasePage* page)
{
    // Null leaves the current page active. Press relies on this when there is no page to go to,
    // such as Next on the last one.
    if (page == nullptr)
        return false;
    // Created once only, so a page that is visited again keeps its controls and fields.
    if (!page->IsCreated())
        page->Create(this);
    // The page is made active before OnSetActive runs, so anything the page does there already
    // finds it as the sheet's active page.
    m_active = page;
    m_caption = page->Caption();
    return page->OnSetActive();
}

std::vector<std::pair<std::string, int>> zvcPropSheet::Buttons() const
{
    std::vector<std::pair<std::string, int>> out;
    if (m_buttons & PSWIZB_BACK)
        out.emplace_back("back", IDC_BACK);
    // Finish hides Next when both flags are set. Cancel depends on its own switch and not on the
    // flags of the page.
    if (m_buttons & PSWIZB_FINISH)
        out.emplace_back("finish", IDC_FINISH);
    else if (m_buttons & PSWIZB_NEXT)
        out.emplace_back("next", IDC_NEXT);
    if (m_cancelEnabled)
        out.emplace_back("cancel", IDC_CANCEL);
    return out;
}

void zvcPropSheet::PressButtonId(int id)
{
    // Only a button that Buttons() offers now can be pressed; other ids are ignored.
    // PSM_PRESSBUTTON calls Press directly and skips this test.
    for (const auto& b : Buttons())
        if (b.second == id) {
            Press(id == IDC_BACK     ? PSBTN_BACK
                  : id == IDC_NEXT   ? PSBTN_NEXT
                  : id == IDC_FINISH ? PSBTN_FINISH
                                     : PSBTN_CANCEL);
            return;
        }
}

void zvcPropSheet::Press(int button)
{
    if (m_active == nullptr)
        return;
    // Cancel comes before the test for an ended wizard, so it still works after EndWizard.
    if (button == PSBTN_CANCEL) {
        if (m_active->OnQueryCancel())
            m_active->OnCancel();
        return;
    }
    if (!IsCreated() || m_ending)
        return;
    if (button == PSBTN_FINISH) {
        m_active->OnWizardFinish();
        return;
    }
    int r = button == PSBTN_NEXT ? m_active->OnWizardNext() : m_active->OnWizardBack();
    // Tested again because the page's handler may itself have closed the sheet or ended the
    // wizard; -1 means that the page refuses to be left.
    if (r == -1 || !IsCreated() || m_ending)
        return;
    zvcBasePage* target = nullptr;
    if (r == 0) {
        auto at = std::find(m_pages.begin(), m_pages.end(), m_active);
        if (button == PSBTN_NEXT && at + 1 != m_pages.end())
            target = *(at + 1);
        else if (button == PSBTN_BACK && at != m_pages.begin())
            target = *(at - 1);
    } else {
        // Another number is the template id of the page to show. Back on the directory page
        // returns 301, which leads to the welcome page and passes over the requirement checks.
        target = PageById(r);
    }
    SetActivePage(target);
}

bool zvcPropSheet::OnMessage(int msg, long wParam, long lParam)
{
    switch (msg) {
    case PSM_SETWIZBUTTONS:
        m_buttons = static_cast<int>(wParam);
        return true;
    case PSM_PRESSBUTTON:
        Press(static_cast<int>(wParam));
        return true;
    case WM_CLOSE:
        // Closed, not deleted: the install actions still read the pages.
        Destroy();
        return true;
    default:
        return CWnd::OnMessage(msg, wParam, lParam);
    }
}

const WizardValues& zvcPropSheet::Values() const
{
    // Refilled from the pages' fields on each call, which is why m_values is mutable. The
    // reference returned is to this one object, so a later call changes what an earlier caller
    // holds.
    WizardValues& v = m_values;
    v.grouping = m_dirSchema.m_grouping;
    v.enterpriseName = m_dirSchema.m_enterprise;
    v.site = m_dirSchema.m_site;
    v.serverName = m_server.m_serverName;
    v.postmasterPassword = m_server.m_password;
    v.route = m_route.m_route;
    v.routeHost = m_route.m_routeHost;
    v.relayHost = m_route.m_relayHost;
    v.displayFormat = m_addresses.m_displayFormat;
    v.addressFormat = m_addresses.m_addressFormat;
    v.option1040 = m_addresses.m_option1040;
    v.option1409 = m_addresses.m_option1409;
    v.option1079 = m_addresses.m_option1079;
    // Until the mail domain page has been created its field holds no value of its own, so a fixed
    // name stands in.
    v.subdomain = m_hosts.IsCreated() ? m_hosts.m_subdomain : std::string("lumetra");
    v.noSubdomain = m_hosts.m_noSubdomain;
    return v;
}

void zvcPropSheet::Finished(int installType)
{
    // The sheet's close is posted ahead of WM_RUN_ACTIONS, and the groups are selected before the
    // actions are asked for. The pages' fields survive the close, so the actions can still read
    // them.
    CUiKernel::Get().PostMessage(this, WM_CLOSE);
    m_app->SelectGroups(installType);
    CUiKernel::Get().PostMessage(m_main, WM_RUN_ACTIONS);
    m_main->GreyClose();
    m_finishedType = installType;
}
