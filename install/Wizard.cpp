#include "Wizard.h"

#include "Accounts.h"
#include "Dialogs.h"
#include "HostParams.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "Partner.h"
#include "PathName.h"
#include "PlatRoot.h"
#include "RegistryKey.h"
#include "Scm.h"
#include "ServiceManager.h"
#include "SysText.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const char kServerNameCharacters[] = " _-.&()0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

namespace {

bool g_licenseShown = false;
bool g_cancelledOnce = false;
std::unique_ptr<CStopApplicationsDlg> g_stopApplications;
IHostFacts g_defaultFacts;
IHostFacts* g_facts = &g_defaultFacts;

const char kLegacyKey[] = "Software\\Calderic\\CurrentVersion\\conf\\_admin.cfg";

bool keyExists(const std::string& key)
{
    CRegistryKey k;
    return k.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS);
}

std::string withSlash(std::string s)
{
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

// This computer's full host name from the host parameters: the resolver's
// official name when it has a domain, else the name and the domain
// parameter.
std::string fullHostName()
{
    std::string name;
    if (HostParams_Read("Hostname", &name) != 1 && HostParams_SystemHostName(&name) != 0)
        return {};
    if (name.find('.') != std::string::npos)
        return name;
    HostLookup found;
    if (HostParams_LookupHost(name.c_str(), &found) == 0 && found.officialName.size() < 1025 &&
        found.officialName.find('.') != std::string::npos)
        return found.officialName;
    std::string domain;
    if (HostParams_Read("Domain", &domain) == 1)
        return name + "." + domain;
    return name;
}

struct LibraryVersion {
    bool loaded = false;
    unsigned v[4] = {0, 0, 0, 0};
    std::string description;
    std::string Text() const { return FormatText("%u.%u.%u.%u", v[0], v[1], v[2], v[3]); }
};

// The version and description of a copy of the partner's version library.
LibraryVersion readLibraryVersion(const std::string& path)
{
    LibraryVersion out;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        return out;
    using VersionFn = int (*)(uint16_t*, uint16_t*, uint16_t*, uint16_t*);
    using DescriptionFn = int (*)(char*, int);
    auto version = reinterpret_cast<VersionFn>(dlsym(h, "GetVersionNumber"));
    auto description = reinterpret_cast<DescriptionFn>(dlsym(h, "GetProductDescription"));
    if (version != nullptr && description != nullptr) {
        uint16_t a = 0, b = 0, c = 0, d = 0;
        version(&a, &b, &c, &d);
        out.v[0] = a, out.v[1] = b, out.v[2] = c, out.v[3] = d;
        char buf[128] = {};
        description(buf, sizeof buf);
        out.description = buf;
        out.loaded = true;
    }
    dlclose(h);
    return out;
}

// The common part of the edit filters: the text is checked as typed.
bool filterEdit(CWnd& window, int id, std::string* lastAccepted, const std::function<bool(const std::string&)>& accept)
{
    CControl* c = window.Ctl(id);
    if (c == nullptr)
        return true;
    if (accept(c->text)) {
        *lastAccepted = c->text;
        return true;
    }
    size_t caret = c->caret;
    c->text = *lastAccepted;
    c->caret = std::min(caret > 0 ? caret - 1 : 0, c->text.size());
    return false;
}

// Text typed into the names that reach the directory scripts.
bool withoutQuote(const std::string& text)
{
    return text.find('"') == std::string::npos;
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
    return Accounts_IsAdministrator() == 1 ? 1 : 0;
}

int IHostFacts::DomainAccount(bool* administrator)
{
    // The accounts store answers for the domain as for this computer.
    *administrator = Accounts_IsAdministrator() == 1;
    return 0;
}

int IHostFacts::OsMajorVersion()
{
    struct utsname u {};
    if (uname(&u) != 0)
        return -1;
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
    return text.find_first_not_of(set) == std::string::npos;
}

bool FilterEditText(CWnd& window, int id, std::string* lastAccepted, const std::string& allowed)
{
    return filterEdit(window, id, lastAccepted, [&allowed](const std::string& t) { return ContainsOnly(t, allowed); });
}

bool IsIpLiteral(const std::string& text)
{
    return ContainsOnly(text, "0123456789.") && text.find('.') != std::string::npos &&
           text.find_first_of("0123456789") != std::string::npos;
}

bool IsValidMailHost(const std::string& text)
{
    if (text.empty())
        return false;
    std::string host = IsIpLiteral(text) ? "[" + text + "]" : text;
    return glHostFormatVerify(host.c_str());
}

int RunPing(const std::string& host)
{
    const char* path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): the installer runs on one thread
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::string program;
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
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool PingHost(const std::string& host)
{
    int rc = HostFacts().Ping(host);
    if (rc < 0) {
        CUiKernel::Get().Beep();
        ShowFormattedMessage("", 32505, 32502, MB_ICONSTOP);
        return false;
    }
    return rc == 0;
}

bool ReadTcpipNameServer(std::string* server)
{
    server->clear();
    CRegistryKey key;
    std::string value;
    if (!key.Open(HKEY_LOCAL_MACHINE, HOSTPARAMS_KEY, KEY_ALL_ACCESS) || !key.QueryString("NameServer", &value))
        return false;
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
    return name.substr(dot + 1);
}

bool FindPartnerApplications()
{
    for (int id : {44102, 44103}) {
        std::string title = AfxResources().LoadString(id);
        if (title.empty() || title.find('/') != std::string::npos)
            continue;
        std::ifstream in(PlatRoot_Path() + "/windows.d/" + title);
        long pid = 0;
        if (!(in >> pid) || pid <= 0)
            continue;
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
    if (mode != Incomplete && mode != NewerInstalled && mode != LegacyKeyPresent)
        ShowCancelledOnce();
    CUiKernel::Get().PostMessage(m_sheet, WM_CLOSE);
    CUiKernel::Get().PostMessage(Main(), WM_CLOSE);
    g_cancelledOnce = true;
}

void zvcBasePage::SetButtons(int flags)
{
    CUiKernel::Get().SendMessage(m_sheet, PSM_SETWIZBUTTONS, flags);
}

void zvcBasePage::PressButton(int button)
{
    CUiKernel::Get().PostMessage(m_sheet, PSM_PRESSBUTTON, button);
}

// --- The sheet ----------------------------------------------------------------

zvcPropSheet::zvcPropSheet(CInstallApp* app, CMainWnd* main) : CWnd(0), m_app(app), m_main(main)
{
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
    if (page == nullptr)
        return false;
    if (!page->IsCreated())
        page->Create(this);
    m_active = page;
    m_caption = page->Caption();
    return page->OnSetActive();
}

std::vector<std::pair<std::string, int>> zvcPropSheet::Buttons() const
{
    std::vector<std::pair<std::string, int>> out;
    if (m_buttons & PSWIZB_BACK)
        out.emplace_back("back", IDC_BACK);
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
    v.subdomain = m_hosts.IsCreated() ? m_hosts.m_subdomain : std::string("lumetra");
    v.noSubdomain = m_hosts.m_noSubdomain;
    return v;
}

void zvcPropSheet::Finished(int installType)
{
    CUiKernel::Get().PostMessage(this, WM_CLOSE);
    m_app->SelectGroups(installType);
    CUiKernel::Get().PostMessage(m_main, WM_RUN_ACTIONS);
    m_main->GreyClose();
    m_finishedType = installType;
}

// --- Welcome and licence ------------------------------------------------------

bool zvcWelcomeStep::OnSetActive()
{
    SetButtons(PSWIZB_NEXT);
    return true;
}

int zvcWelcomeStep::OnWizardNext()
{
    if (!g_licenseShown) {
        m_sheet->Show(false);
        CLicenseAgreementDlg dialog(App()->m_sourceDirectory.Str());
        if (dialog.DoModal(m_sheet) != IDC_OK) {
            m_confirmCancel = false;
            PressButton(PSBTN_CANCEL);
            m_sheet->EndWizard();
            return 0;
        }
        g_licenseShown = true;
    }
    if (Main()->m_requirementsChecked != 1)
        return 0;
    return App()->m_installMode == Upgrade ? 380 : 317;
}

bool CLicenseAgreementDlg::OnInitDialog()
{
    m_agreement.SubclassDlgItem(1536, this);
    std::string text;
    std::ifstream in(m_sourceDirectory + "license.txt", std::ios::binary);
    if (in) {
        text.resize(kMaxText);
        in.read(text.data(), static_cast<std::streamsize>(kMaxText));
        text.resize(static_cast<size_t>(in.gcount()));
    }
    SetItemText(1536, text);
    EnableItem(IDC_OK, false);
    return false;
}

bool CAgreementEdit::OnNotify(int notify)
{
    if (notify != EN_VSCROLL)
        return false;
    const CControl* text = Control();
    if (text != nullptr && text->endShown)
        Parent()->EnableItem(IDC_OK, true);
    return true;
}

// --- The environment report and the stop dialogs -------------------------------

void zvcCheckEnvironmentStep::AddReportLine(int textId, ...)
{
    va_list args;
    va_start(args, textId);
    std::string line = FormatTextV(AfxResources().LoadString(textId).c_str(), args);
    va_end(args);
    if (line.size() > 511)
        line.resize(511);
    m_report += line + "\r\n";
}

bool zvcCheckEnvironmentStep::OnInitDialog()
{
    SetItemText(1531, m_report);
    return true;
}

bool CStopServicesDlg::OnInitDialog()
{
    SetItemText(1530, m_text);
    return true;
}

CStopApplicationsDlg::CStopApplicationsDlg(zvcPropSheet* sheet, const std::string& caption, const std::string& text)
    : CWnd(319), m_sheet(sheet), m_text(text)
{
    m_caption = caption;
}

bool CStopApplicationsDlg::OnInitDialog()
{
    m_sheet->Show(false);
    SetItemText(1530, m_text);
    if (CControl* ok = Ctl(IDC_OK))
        ok->label = "Retry";
    Show(true);
    return true;
}

void CStopApplicationsDlg::OnOK()
{
    if (FindPartnerApplications())
        return;
    CUiKernel::Get().PostMessage(m_sheet, PSM_PRESSBUTTON, PSBTN_NEXT);
    m_sheet->Show(true);
}

void CStopApplicationsDlg::OnCancel()
{
    m_sheet->Main()->Report().AddReportLine(32536);
    CUiKernel::Get().PostMessage(m_sheet, PSM_PRESSBUTTON, PSBTN_CANCEL);
}

// --- Requirement checks ---------------------------------------------------------

bool zvcCheckRequirementStep::OnSetActive()
{
    m_sheet->Show(true);
    SetButtons(0);
    m_sheet->EnableCancel(false);
    CUiKernel::Get().PostMessage(this, WM_USER + 1);
    return true;
}

bool zvcCheckRequirementStep::OnMessage(int msg, long wParam, long lParam)
{
    if (msg != WM_USER + 1)
        return zvcBasePage::OnMessage(msg, wParam, lParam);
    if (RunChecks(Main()->Report()) == 1) {
        if (!FindPartnerApplications()) {
            PressButton(PSBTN_NEXT);
        } else {
            g_stopApplications =
                std::make_unique<CStopApplicationsDlg>(m_sheet, "Stop Applications", AfxResources().LoadString(47328));
            g_stopApplications->Create(m_sheet);
        }
    } else {
        m_confirmCancel = false;
        CUiKernel::Get().PostMessage(m_sheet, WM_CLOSE);
        CUiKernel::Get().PostMessage(Main(), WM_REQUIREMENTS_FAILED);
    }
    return true;
}

int zvcCheckRequirementStep::RunChecks(zvcCheckEnvironmentStep& report)
{
    IHostFacts& facts = HostFacts();
    bool passed = true;
    auto fail = [&](int line) {
        passed = false;
        report.AddReportLine(line);
    };
    std::string domain = facts.UserDomain();
    if (domain.empty() || domain == facts.ComputerName().substr(0, 15))
        fail(32535);
    int admin = facts.IsLocalAdministrator();
    if (admin < 0)
        return -1;
    if (admin == 0)
        fail(32518);
    bool domainAdmin = false;
    int rc = facts.DomainAccount(&domainAdmin);
    if (rc == 5)
        rc = 0, domainAdmin = false;
    if (rc == 0 && !domainAdmin)
        fail(32519);
    else if (rc == 2453)
        fail(32520);
    else if (rc != 0)
        return -1;
    int major = facts.OsMajorVersion();
    if (major < 0)
        return -1;
    if (major < 4)
        fail(32523);
    if (facts.OfficialHostName().find('.') == std::string::npos)
        fail(32525);
    if (passed) {
        bool installed = keyExists(kLegacyKey);
        if (!installed) {
            CRegistryKey key;
            std::string root, spool;
            installed = key.Open(HKEY_LOCAL_MACHINE, PARTNER_KEY, KEY_ALL_ACCESS) && key.QueryString("CQROOT", &root) &&
                        key.QueryString("CQSPOOL", &spool);
        }
        if (installed) {
            int stopped = StopPartnerServices();
            if (stopped < 0)
                return -1;
            if (stopped == 0)
                fail(32524);
        }
    }
    return passed ? 1 : 0;
}

int zvcCheckRequirementStep::StopPartnerServices()
{
    CServiceManager services;
    if (!services.Open()) {
        char text[512];
        glGetLastErrorText(text, sizeof text);
        ShowResourceMessage(47313, MB_OK | MB_ICONSTOP, text);
        return -1;
    }
    std::vector<std::string> running;
    for (uint32_t attr : {0x12000Cu, 0x120008u, 0x120010u, 0x120012u, 0x12000Au}) {
        char* name = nullptr;
        if (adlcSetupObject().GetAttr(attr, &name) != 0 || name == nullptr)
            break;
        std::string service = name;
        adlFree(name);
        bool stopped = false;
        if (!services.IsStopped(service, &stopped)) {
            char text[512];
            glGetLastErrorText(text, sizeof text);
            ShowResourceMessage(47314, MB_OK | MB_ICONSTOP, service.c_str(), text);
            return -1;
        }
        if (!stopped)
            running.push_back(service);
    }
    if (running.empty())
        return 1;
    CStopServicesDlg ask("Stop Services?", AfxResources().LoadString(47326));
    if (ask.DoModal(m_sheet) != IDC_OK)
        return 0;
    // Each with its status window; services that depend on it go first.
    for (const std::string& service : running)
        if (!services.StopByName(service))
            return 0;
    return 1;
}

int zvcCheckRequirementStep::OnWizardNext()
{
    Main()->m_requirementsChecked = 1;
    if (g_stopApplications)
        g_stopApplications->Destroy();
    g_stopApplications.reset();
    switch (CheckInstalledVersion()) {
    case LegacyKeyPresent: {
        m_confirmCancel = false;
        CRegistryKey key;
        key.DeleteKey(HKEY_LOCAL_MACHINE, PARTNER_KEY);
        ShowResourceMessage(47329, MB_OK | MB_ICONSTOP);
        PressButton(PSBTN_CANCEL);
        m_sheet->EndWizard();
        return 0;
    }
    case NewerInstalled:
        m_confirmCancel = false;
        ShowResourceMessage(46529, MB_OK | MB_ICONSTOP);
        PressButton(PSBTN_CANCEL);
        m_sheet->EndWizard();
        return 0;
    case Incomplete:
        m_confirmCancel = false;
        ShowResourceMessage(47331, MB_OK | MB_ICONSTOP);
        PressButton(PSBTN_CANCEL);
        m_sheet->EndWizard();
        return 0;
    case Upgrade:
        m_sheet->EnableCancel(true);
        return 380;
    default:
        m_sheet->EnableCancel(true);
        return 0;
    }
}

int zvcCheckRequirementStep::CheckInstalledVersion()
{
    CInstallApp* app = App();
    if (keyExists(kLegacyKey)) {
        app->SetVersionInfo(nullptr, nullptr, nullptr, nullptr, LegacyKeyPresent);
        return LegacyKeyPresent;
    }
    LibraryVersion fresh = readLibraryVersion(app->m_sourceDirectory.Str() + "lumetra.dll");
    std::string newVersion = fresh.Text();
    CRegistryKey key;
    std::string root, spool;
    bool haveRoot = false, haveSpool = false;
    if (key.Open(HKEY_LOCAL_MACHINE, PARTNER_KEY, KEY_ALL_ACCESS)) {
        haveRoot = key.QueryString("CQROOT", &root);
        haveSpool = key.QueryString("CQSPOOL", &spool);
    }
    LibraryVersion installed;
    if (haveRoot) {
        std::string path;
        if (glBuildPath(&path, "CQEXEC", "bin", "lumetra.dll", 0) == 0)
            installed = readLibraryVersion(path);
    }
    if (!haveRoot && !haveSpool) {
        app->SetVersionInfo(nullptr, fresh.description.c_str(), nullptr, newVersion.c_str(), Fresh);
        return Fresh;
    }
    if (!haveRoot || !haveSpool || !installed.loaded) {
        app->SetVersionInfo(nullptr, fresh.description.c_str(), nullptr, newVersion.c_str(), Incomplete);
        return Incomplete;
    }
    root = withSlash(root);
    spool = withSlash(spool);
    app->m_destinations.SetPath(13, root);
    app->m_destinations.SetPath(0, root);
    app->m_destinations.SetPath(14, spool);
    app->m_destinations.Resolve(true);
    app->m_programFolder = root;
    app->m_dataFolder = spool;
    app->m_mailDataFolder = spool + "qlmail/";
    int mode = Upgrade;
    for (int i = 0; i < 4; i++)
        if (installed.v[i] != fresh.v[i]) {
            mode = installed.v[i] < fresh.v[i] ? Upgrade : NewerInstalled;
            break;
        }
    std::string installedVersion = installed.Text();
    app->SetVersionInfo(installed.description.c_str(), fresh.description.c_str(), installedVersion.c_str(),
                        newVersion.c_str(), mode);
    return mode;
}

// --- Directory organisation -----------------------------------------------------

bool zvcDirSchemaStep::OnInitDialog()
{
    LimitText(1191, 64);
    LimitText(1540, 64);
    m_enterprise = ReadRegisteredOrganization().substr(0, 64);
    if (!withoutQuote(m_enterprise))
        m_enterprise.clear();
    m_lastEnterprise = m_enterprise;
    ShowFields();
    return true;
}

void zvcDirSchemaStep::Update()
{
    m_grouping = IsChecked(1525) ? 1 : 0;
    m_enterprise = GetItemText(1191);
    m_site = GetItemText(1540);
}

void zvcDirSchemaStep::ShowFields()
{
    CheckItem(1524, m_grouping == 0);
    CheckItem(1525, m_grouping == 1);
    SetItemText(1191, m_enterprise);
    SetItemText(1540, m_site);
}

void zvcDirSchemaStep::SetButtonsFromName()
{
    SetButtons(m_enterprise.empty() ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);
}

bool zvcDirSchemaStep::OnSetActive()
{
    Update();
    SetButtonsFromName();
    return true;
}

void zvcDirSchemaStep::OnCommand(int id, int notify)
{
    if (notify != EN_UPDATE || (id != 1191 && id != 1540))
        return;
    std::string* last = id == 1191 ? &m_lastEnterprise : &m_lastSite;
    if (!filterEdit(*this, id, last, withoutQuote)) {
        CUiKernel::Get().Beep();
        return;
    }
    Update();
    if (id == 1191) {
        m_enterprise = TrimLeft(m_enterprise);
        m_lastEnterprise = m_enterprise;
        ShowFields();
        SetButtonsFromName();
    }
}

int zvcDirSchemaStep::OnWizardNext()
{
    Update();
    m_enterprise = TrimRight(m_enterprise);
    m_site = Trim(m_site);
    ShowFields();
    return 0;
}

// --- Server -------------------------------------------------------------------

bool zvcSvrInfoStep::OnInitDialog()
{
    m_serverName = HostFacts().ComputerName().substr(0, 15);
    if (!ContainsOnly(m_serverName, kServerNameCharacters))
        m_serverName.clear();
    m_lastName = m_serverName;
    LimitText(1541, 32);
    LimitText(1505, 14);
    LimitText(1506, 14);
    ShowFields();
    return true;
}

void zvcSvrInfoStep::Update()
{
    m_serverName = GetItemText(1541);
    m_password = GetItemText(1505);
    m_confirmation = GetItemText(1506);
}

void zvcSvrInfoStep::ShowFields()
{
    SetItemText(1541, m_serverName);
    SetItemText(1505, m_password);
    SetItemText(1506, m_confirmation);
}

void zvcSvrInfoStep::SetButtonsFromFields()
{
    Update();
    bool ok = !m_serverName.empty() && ContainsOnly(m_serverName, kServerNameCharacters) && !m_password.empty();
    SetButtons(ok ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

bool zvcSvrInfoStep::OnSetActive()
{
    SetButtonsFromFields();
    return true;
}

void zvcSvrInfoStep::OnCommand(int id, int notify)
{
    if (notify != EN_UPDATE)
        return;
    if (id == 1541) {
        if (!FilterEditText(*this, 1541, &m_lastName, kServerNameCharacters)) {
            CUiKernel::Get().Beep();
            return;
        }
        Update();
        m_serverName = TrimLeft(m_serverName);
        m_lastName = m_serverName;
        ShowFields();
        SetButtonsFromFields();
    } else if (id == 1505 || id == 1506) {
        Update();
        std::string& field = id == 1505 ? m_password : m_confirmation;
        field = Trim(field);
        ShowFields();
        SetButtonsFromFields();
    }
}

int zvcSvrInfoStep::OnWizardNext()
{
    Update();
    m_serverName = TrimRight(m_serverName);
    m_password = TrimRight(m_password);
    m_confirmation = TrimRight(m_confirmation);
    ShowFields();
    if (!m_password.empty() && m_password == m_confirmation)
        return 0;
    CUiKernel::Get().Beep();
    ShowResourceMessage(47105, MB_OK | MB_ICONSTOP);
    return -1;
}

// --- Mail route -----------------------------------------------------------------

void zvcNetRouteStep::Update()
{
    m_route = IsChecked(1240) ? 2 : IsChecked(1239) ? 1 : 0;
    m_routeHost = GetItemText(1241);
    m_relayHost = GetItemText(1242);
}

void zvcNetRouteStep::ShowFields()
{
    CheckItem(1510, m_route == 0);
    CheckItem(1239, m_route == 1);
    CheckItem(1240, m_route == 2);
    SetItemText(1241, m_routeHost);
    SetItemText(1242, m_relayHost);
}

void zvcNetRouteStep::UpdateRouteControls()
{
    Update();
    EnableItem(1241, m_route == 1);
    EnableItem(1242, m_route == 2);
    EnableItem(1529, m_route != 0);
    bool next = m_route != 2 || !m_relayHost.empty();
    SetButtons(next ? PSWIZB_BACK | PSWIZB_NEXT : PSWIZB_BACK);
}

bool zvcNetRouteStep::OnSetActive()
{
    if (GetItemText(1529).empty())
        SetItemText(1529, "&Test");
    ShowFields();
    UpdateRouteControls();
    return true;
}

void zvcNetRouteStep::OnCommand(int id, int notify)
{
    if (notify == BN_CLICKED) {
        std::string server;
        switch (id) {
        case 1510:
            UpdateRouteControls();
            break;
        case 1239:
            if (ReadTcpipNameServer(&server)) {
                UpdateRouteControls();
            } else {
                ShowFormattedMessage("", 32506, 32502, MB_ICONSTOP);
                ShowFields();
            }
            break;
        case 1240:
            UpdateRouteControls();
            break;
        case 1529:
            Update();
            EnableItem(1529, false);
            SetItemText(1529, "In Progress");
            if (m_route == 1)
                TestNameServer();
            else if (m_route == 2)
                TestHost(&m_relayHost);
            SetItemText(1529, "&Test");
            EnableItem(1529, true);
            break;
        default:
            break;
        }
        return;
    }
    if (notify == EN_UPDATE && (id == 1241 || id == 1242)) {
        Update();
        std::string& host = id == 1241 ? m_routeHost : m_relayHost;
        host = TrimLeft(host);
        ShowFields();
        UpdateRouteControls();
    }
}

void zvcNetRouteStep::TestNameServer()
{
    std::string server;
    ReadTcpipNameServer(&server);
    if (IsValidMailHost(server)) {
        if (PingHost(server)) {
            ShowFormattedMessage(server, 32509, 32502, MB_ICONINFORMATION);
        } else {
            CUiKernel::Get().Beep();
            ShowFormattedMessage(server, 32507, 32502, MB_ICONSTOP);
        }
    } else {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(server, 32508, 32502, MB_ICONSTOP);
    }
    if (!m_routeHost.empty())
        TestHost(&m_routeHost);
}

void zvcNetRouteStep::TestHost(std::string* host)
{
    *host = TrimRight(*host);
    ShowFields();
    if (!IsValidMailHost(*host)) {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(*host, 32508, 32502, MB_ICONSTOP);
    } else if (PingHost(*host)) {
        ShowFormattedMessage(*host, 32503, 32502, MB_ICONINFORMATION);
    } else {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(*host, 32504, 32502, MB_ICONSTOP);
    }
}

int zvcNetRouteStep::OnWizardNext()
{
    Update();
    m_routeHost = TrimRight(m_routeHost);
    m_relayHost = TrimRight(m_relayHost);
    ShowFields();
    if (m_route == 2 && !IsValidMailHost(m_relayHost)) {
        CUiKernel::Get().Beep();
        ShowFormattedMessage(m_relayHost, 32508, 32502, MB_ICONSTOP);
        return -1;
    }
    return m_route == 0 ? 302 : 0;
}

// --- Address formats --------------------------------------------------------------

const char* const zvcNetAddrStep::kDisplayFormats[6] = {"First Middle Last",  "First M Last",  "First Last",
                                                        "Last, First Middle", "Last, First M", "Last, First"};
const int zvcNetAddrStep::kDisplayValues[6] = {403, 402, 401, 407, 406, 405};
const char* const zvcNetAddrStep::kAddressFormats[6] = {
    "First.Middle.Last", "First.M.Last", "First.Last", "FLast", "FirstL", "Last"};
const int zvcNetAddrStep::kAddressValues[6] = {445, 444, 443, 442, 441, 440};

bool zvcNetAddrStep::OnInitDialog()
{
    for (int id : {1024, 1047}) {
        CControl* c = Ctl(id);
        if (c == nullptr)
            continue;
        c->items.clear();
        for (const char* text : id == 1024 ? kDisplayFormats : kAddressFormats)
            c->items.push_back(text);
        c->selection = 0;
        c->text = c->items[0];
    }
    return true;
}

void zvcNetAddrStep::Update()
{
    const CControl* d = Ctl(1024);
    const CControl* a = Ctl(1047);
    m_displayFormat = d != nullptr && d->selection >= 0 && d->selection < 6 ? d->selection : 0;
    m_addressFormat = a != nullptr && a->selection >= 0 && a->selection < 6 ? a->selection : 0;
    m_option1040 = IsChecked(1040);
    m_option1409 = IsChecked(1409);
    m_option1079 = IsChecked(1079);
}

bool zvcNetAddrStep::OnSetActive()
{
    SetButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return true;
}

int zvcNetAddrStep::OnWizardNext()
{
    Update();
    return 0;
}

// --- Mail domain ------------------------------------------------------------------

bool zvcNetHostsStep::OnInitDialog()
{
    m_subdomain = "lumetra";
    LimitText(1057, 64);
    ShowFields();
    return true;
}

void zvcNetHostsStep::Update()
{
    m_subdomain = GetItemText(1057);
    m_noSubdomain = IsChecked(1052);
}

void zvcNetHostsStep::ShowFields()
{
    SetItemText(1057, m_subdomain);
    CheckItem(1052, m_noSubdomain);
}

std::string zvcNetHostsStep::SampleAddress() const
{
    std::string sample = zvcNetAddrStep::kAddressFormats[m_sheet->m_addresses.m_addressFormat];
    sample += "@";
    if (!m_noSubdomain)
        sample += TrimRight(m_subdomain) + ".";
    return sample + LocalMailDomain();
}

void zvcNetHostsStep::Recompute()
{
    SetItemText(1053, SampleAddress());
    SetButtons(m_subdomain.empty() ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);
}

bool zvcNetHostsStep::OnSetActive()
{
    Update();
    Recompute();
    return true;
}

void zvcNetHostsStep::OnCommand(int id, int notify)
{
    if (id == 1057 && notify == EN_UPDATE) {
        Update();
        m_subdomain = TrimLeft(m_subdomain);
        ShowFields();
        Recompute();
    } else if (id == 1052 && notify == BN_CLICKED) {
        Update();
        Recompute();
    }
}

int zvcNetHostsStep::OnWizardNext()
{
    Update();
    m_subdomain = TrimRight(m_subdomain);
    ShowFields();
    return 0;
}

// --- Destination folders ------------------------------------------------------------

std::string zvcSelectPathStep::Megabytes(uint64_t bytes)
{
    return FormatText("%1.1f MB", static_cast<double>(bytes) / 1048576.0);
}

std::string zvcSelectPathStep::RequiredText(uint64_t kilobytes)
{
    return kilobytes == 0 ? std::string("???")
                          // NOLINTNEXTLINE(bugprone-integer-division): the required size counts whole megabytes
                          : FormatText("%1.1f MB", static_cast<double>(kilobytes / 1024));
}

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
    if (size >> kb)
        m_requiredKb = kb;
    CRegistryKey key;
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
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    };
    std::string programDefault = folderOf(0, "/");
    if (m_programFolder.empty())
        m_programFolder = programDefault;
    if (m_dataFolder.empty())
        m_dataFolder = folderOf(14, programDefault);
    LimitText(1513, 256);
    LimitText(1515, 256);
    ShowFields();
    UpdateSpace();
    return true;
}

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
        m_programFolder = TrimLeft(m_programFolder);
        m_dataFolder = TrimLeft(m_dataFolder);
        ShowFields();
        SetButtonsFromFields();
    } else if (notify == BN_CLICKED && (id == 999 || id == 1528)) {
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
    return m_sheet->m_route.m_route == 0 ? 328 : 0;
}

bool zvcSelectPathStep::CheckFolder(const std::string& folder, bool program)
{
    std::string dir = withSlash(folder);
    CPathName path(dir);
    bool badPath = !path.IsWellFormed() || path.IsNetworkPath();
    bool fixed = path.DriveType() == driveFixed;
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
    if (nameMax >= 0 && nameMax < 32) {
        std::string fs = FormatText("%ld characters", nameMax);
        ShowResourceMessage(47315, MB_OK | MB_ICONSTOP, folder.c_str(), fs.c_str());
        return false;
    }
    bool existed = path.Exists();
    if (!path.CreateDirectoryPath(true)) {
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

int zvcSelectPathStep::OnWizardNext()
{
    Update();
    m_programFolder = TrimRight(m_programFolder);
    m_dataFolder = TrimRight(m_dataFolder);
    ShowFields();
    CInstallApp* app = App();
    if (!CheckFolder(m_programFolder, true))
        return -1;
    std::string program = withSlash(m_programFolder);
    app->m_destinations.SetPath(0, program);
    app->m_destinations.SetPath(13, program);
    app->m_programFolder = program;
    std::string data = withSlash(m_dataFolder);
    app->m_destinations.SetPath(14, data);
    app->m_dataFolder = data;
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
    m_sheet->Finished(1);
    return true;
}
