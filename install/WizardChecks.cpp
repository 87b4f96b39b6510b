/*
 * Gates the installation: one page asks for the licence, the next checks the host, stops the
 * partner's services and decides between a fresh install, an upgrade and a refusal. Activating the
 * requirement page only posts a message, whose handler calls RunChecks; a pass presses Next, and
 * OnWizardNext then asks CheckInstalledVersion for the mode. Partner applications still running
 * hold that path in a stop dialog, which later posts the same Next press. Failed requirements go
 * as lines into the environment report. The results live outside the pages, in
 * m_requirementsChecked on the main window and in the mode and folders of the application object.
 */
#include "Wizard.h"

#include "Dialogs.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "Partner.h"
#include "RegistryKey.h"
#include "ServiceManager.h"
#include "SysText.h"
#include "WizardInternal.h"

#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <vector>

using namespace wizard;

namespace {

// The presence of this key alone makes RunChecks treat the host as having an installation and
// makes CheckInstalledVersion refuse to go on.
const char kLegacyKey[] = "Software\\Calderic\\CurrentVersion\\conf\\_admin.cfg";

bool keyExists(const std::string& key)
{
    CRegistryKey k;
    return k.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS);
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
    // RTLD_NOW makes a copy with unresolved symbols fail here, not in the middle of a call.
    // RTLD_LOCAL keeps the symbols of one copy out of the way of the other, since both the new and
    // the installed library are read.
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
        // Zero-filled, so a call that writes nothing leaves an empty description.
        char buf[128] = {};
        description(buf, sizeof buf);
        out.description = buf;
        out.loaded = true;
    }
    dlclose(h);
    return out;
}

} // namespace

// --- Welcome and licence ------------------------------------------------------

bool zvcWelcomeStep::OnSetActive()
{
    SetButtons(PSWIZB_NEXT);
    return true;
}

// Returns a page id to jump to, or 0 for no particular page. Once the requirement page has set
// m_requirementsChecked to 1, coming back here and pressing Next goes straight to 380 or 317
// without repeating the checks.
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
        // Set only after acceptance: a refusal leaves it false, while later visits to this page
        // skip the dialog.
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
        // The buffer takes its largest size first and is then cut to what was read, so a short
        // file keeps its own length and a long one ends at kMaxText. Without the file the text
        // stays empty.
        text.resize(kMaxText);
        in.read(text.data(), static_cast<std::streamsize>(kMaxText));
        text.resize(static_cast<size_t>(in.gcount()));
    }
    SetItemText(1536, text);
    EnableItem(IDC_OK, false);
    return false;
}

// OK is enabled once the end of the text has been shown and is not disabled again here, so
// scrolling back up does no harm.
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
    // The format comes from the string resource, so the arguments must match its placeholders in
    // number and type; the compiler cannot check them.
    std::string line = FormatTextV(AfxResources().LoadString(textId).c_str(), args);
    va_end(args);
    // The limit applies before the line end is added, so one entry takes at most 513 characters in
    // the report.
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

// Acts as a retry: while an application is still found, nothing happens and the dialog stays open.
void CStopApplicationsDlg::OnOK()
{
    if (FindPartnerApplications())
        return;
    // Posted, not called: the Next press leads to zvcCheckRequirementStep::OnWizardNext, which
    // destroys this dialog, and that must not happen while its own handler is still running.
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
    // The checks start from a posted message so that the activation finishes first. Until they
    // end, the page has no buttons and Cancel is off.
    CUiKernel::Get().PostMessage(this, WM_USER + 1);
    return true;
}

// RunChecks gives 1 for a pass; both 0 (requirement not met) and -1 (check could not be made) take
// the failure branch.
bool zvcCheckRequirementStep::OnMessage(int msg, long wParam, long lParam)
{
    if (msg != WM_USER + 1)
        return zvcBasePage::OnMessage(msg, wParam, lParam);
    if (RunChecks(Main()->Report()) == 1) {
        if (!FindPartnerApplications()) {
            PressButton(PSBTN_NEXT);
        } else {
            // The dialog is modeless and outlives this handler, so the global pointer owns it
            // until OnWizardNext releases it.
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

// Unmet requirements are collected, so one run can report several of them. A fact that cannot be
// determined ends the run at once with -1 and adds no line of its own.
int zvcCheckRequirementStep::RunChecks(zvcCheckEnvironmentStep& report)
{
    IHostFacts& facts = HostFacts();
    bool passed = true;
    auto fail = [&](int line) {
        passed = false;
        report.AddReportLine(line);
    };
    std::string domain = facts.UserDomain();
    // A domain equal to the computer's name means a local account. NetBIOS names hold 15
    // characters, so ACCOUNTING-SERVER1 is compared as ACCOUNTING-SERV.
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
    // Services are touched only when everything before has passed, so a host that is refused
    // anyway keeps them running.
    if (passed) {
        bool installed = keyExists(kLegacyKey);
        if (!installed) {
            CRegistryKey key;
            std::string root, spool;
            // Both values are needed here. A key with only one of them skips the service stop and
            // is classed as Incomplete later.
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

// Returns 1 when nothing runs or all was stopped, 0 when the user declines or a stop fails, and -1
// after showing a service manager error.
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
        // Copied so that the name can be freed at once, before the early return below.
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
    // The list is complete before the question is asked, so nothing is stopped without consent.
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
        // Only the partner's key is deleted; the legacy key stays, and while it does a new run
        // ends here again.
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

// Each path stores the mode in the application as well as returning it. Neither folder value means
// Fresh; just one, or an installed library that cannot be read, means Incomplete; otherwise the
// versions decide.
int zvcCheckRequirementStep::CheckInstalledVersion()
{
    CInstallApp* app = App();
    if (keyExists(kLegacyKey)) {
        app->SetVersionInfo(nullptr, nullptr, nullptr, nullptr, LegacyKeyPresent);
        return LegacyKeyPresent;
    }
    // The file name is appended directly, so the source directory must end in a slash.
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
    // Set before Resolve, which works from these paths. This happens ahead of the version
    // comparison, so it also applies to NewerInstalled.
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
