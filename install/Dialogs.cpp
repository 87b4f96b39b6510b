/*
 * Runs installer jobs such as file copying and profile loading under a window, shows their
 * progress and collects the user's answers. A CSetupDialog starts its job through WM_SETUP_RUN,
 * where exceptions end, while CopySelectedFiles calls CProgressDlg::Run directly. Copying reports
 * back through SetMember and AddProgress, which move the gauge and handle a requested cancel.
 * Cancelling sets m_cancelled on the application object, and the copy loop polls that flag. The
 * folder, error and status windows fill their controls in OnInitDialog, so their data must be set
 * before they open.
 */
#include "Dialogs.h"

#include "InstallApp.h"
#include "Partner.h"
#include "PathName.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

// --- The self-running dialog -------------------------------------------------

bool CSetupDialog::ConfirmCancel()
{
    return ShowResourceMessage(5, MB_YESNO | MB_ICONQUESTION) == IDC_YES;
}

bool CSetupDialog::OnInitDialog()
{
    Place();
    Show(true);
    CUiKernel::Get().SendMessage(this, WM_SETUP_RUN);
    return true;
}

bool CSetupDialog::OnMessage(int msg, long wParam, long lParam)
{
    if (msg != WM_SETUP_RUN)
        return CWnd::OnMessage(msg, wParam, lParam);
    try {
        // A CException from the job stops here: it is reported with text 9, the installation is
        // cancelled and the run result is 0.
        m_runResult = Run();
    } catch (const CException& e) {
        ReportException(9, e);
        CancelInstallation();
        m_runResult = 0;
    }
    return true;
}

void CSetupDialog::OnCancel()
{
    if (ConfirmCancel())
        CancelInstallation();
}

void CSetupDialog::OnCommand(int id, int notify)
{
    if (id == 1542 && notify == BN_CLICKED)
        m_result = QueryResult();
}

void CSetupDialog::CancelInstallation()
{
    CancelInstall(CInstallApp::Current());
}

namespace {
bool g_noticeShown = false;
}

void ResetCancelledNotice()
{
    g_noticeShown = false;
}

void ShowCancelledOnce()
{
    if (g_noticeShown)
        return;
    // Set before the modal notice opens, so a second cancel arriving while it is up does not open
    // another.
    g_noticeShown = true;
    CCancelledDlg().DoModal();
}

void CancelInstall(CInstallApp* app)
{
    // The flag goes up before the notice, so code that runs while the notice is open already sees
    // the cancelled state.
    if (app != nullptr)
        app->m_cancelled = true;
    ShowCancelledOnce();
}

// --- The gauge and the progress display -------------------------------------

void CGauge::SetPos(int64_t value)
{
    // The minimum wins when the range is inverted: with the range 1 to 0 of an empty install list,
    // SetPos(0) gives 1.
    m_pos = std::max(std::min(value, m_max), m_min);
}

int CGauge::Percent() const
{
    if (m_max == m_min)
        return -1;
    // 128-bit intermediate: sizes of many gigabytes times 100 stay exact.
    __int128 p = static_cast<__int128>(m_pos - m_min) * 100 / (m_max - m_min);
    // SetRange does not move the position, so the result is limited here as well. Range 1 to 201
    // at position 51 gives 50 * 100 / 200 = 25.
    return p < 0 ? 0 : static_cast<int>(std::min<__int128>(p, 100));
}

std::string CGauge::Text() const
{
    int p = Percent();
    return p < 0 ? std::string() : FormatText("%d%%", p);
}

std::string CProgressDlg::FileLine(const std::string& name, uint64_t done, uint64_t size)
{
    // An empty file counts as complete, which also avoids dividing by zero. Otherwise 512 of 2048
    // bytes gives 25, and more bytes than the stated size still show 100.
    uint64_t percent = 100;
    if (size != 0)
        percent = static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / size);
    return FormatText("%s (%d%%)", name.c_str(), static_cast<int>(std::min<uint64_t>(percent, 100)));
}

bool CProgressDlg::OnInitDialog()
{
    Place();
    Show(true);
    return true;
}

int CProgressDlg::Run()
{
    int64_t total = 0;
    for (const auto& item : m_app->m_installList)
        total += item->m_size;
    m_gauge.SetRange(1, total);
    m_gauge.SetPos(0);
    for (const auto& item : m_app->m_installList) {
        // Cancelling is noticed between items; whatever an item does about it while installing is
        // up to its own Install.
        if (m_app->m_cancelled) {
            return 0;
        }
        if (item->Group() == nullptr || !item->Group()->selected)
            continue;
        SetItemText(1521, item->m_name);
        CUiKernel::Get().Status(item->m_name);
        item->Install(this);
        // SetMember closes the previous member when the next one starts, so the last member of an
        // item has to be closed here.
        FinishItem();
    }
    // Catches a cancel during the last item, which the loop no longer tests, so that no log is
    // written for a cancelled run.
    if (m_app->m_cancelled)
        return 0;
    if (m_app->m_writeLog) {
        CPathName(m_app->m_logPath.GetDir()).CreateDirectoryPath(true);
        m_app->m_destinations.Write(m_app->m_logPath.Str());
        m_app->m_groups.Write(m_app->m_logPath.Str());
        m_app->m_targets.Write(m_app->m_logPath.Str());
    }
    return 1;
}

void CProgressDlg::SetMember(const MemberHeader& header)
{
    // Must come before the new size is stored, because it adds the size of the member that is
    // ending.
    FinishItem();
    m_itemName = header.name;
    m_itemSize = header.unpackedSize;
    m_itemDone = 0;
    m_haveItem = true;
}

void CProgressDlg::FinishItem()
{
    // Makes a repeated call harmless: a member's size is added to the finished total once.
    if (!m_haveItem)
        return;
    // The stated size is added, not the bytes reported, so the gauge steps to the member's full
    // size even if fewer were reported.
    m_finished += m_itemSize;
    m_haveItem = false;
    m_itemDone = 0;
}

void CProgressDlg::AddProgress(uint64_t bytes)
{
    if (m_app->m_cancelled)
        return;
    // Lets a click on Cancel reach OnCancel, which just records the request; the question is asked
    // below, between two blocks of data.
    PumpMessages();
    if (m_cancelRequested) {
        // Cleared before asking, so a user who declines is not asked again at the next block. The
        // current bytes are then still counted.
        m_cancelRequested = false;
        if (ConfirmCancel()) {
            CancelInstallation();
            return;
        }
    }
    m_itemDone += bytes;
    // With 1000 bytes in finished members and 200 in this one, the gauge goes to 1200.
    m_gauge.SetPos(static_cast<int64_t>(m_itemDone + m_finished));
    SetItemText(1522, FileLine(m_itemName, m_itemDone, m_itemSize));
}

int CLoadProfileDlg::Run()
{
    m_app->LoadProfile(m_app->m_profilePath.Str());
    return 1;
}

bool CDiskPromptDlg::Ask(const std::string& text, const std::string& path, int disk)
{
    (void)path;
    (void)disk;
    class Prompt : public CWnd {
    public:
        explicit Prompt(const std::string& t) : CWnd(305), m_text(t) {}
        bool OnInitDialog() override
        {
            SetItemText(1530, m_text);
            return true;
        }

    private:
        std::string m_text;
    } prompt(text);
    // Any way of closing the prompt other than OK counts as a refusal.
    return prompt.DoModal() == IDC_OK;
}

// --- Small windows ------------------------------------------------------------

bool CStatusWnd::OnInitDialog()
{
    SetItemText(1530, m_text);
    CUiKernel::Get().Status(m_caption + ": " + m_text);
    // Pending messages are handled now, before the caller goes on to the work that this window
    // announces.
    CUiKernel::Get().PumpMessages();
    return true;
}

bool CPartnerLibraryDlg::OnInitDialog()
{
    std::string bin;
    if (glBuildPath(&bin, "CQEXEC", "bin", "", 0) == 0) {
        CPathName(bin).CreateDirectoryPath(true);
        // With an error code the copy does not throw, and the dialog opens whether or not it
        // succeeded.
        std::error_code ec;
        std::filesystem::copy_file(m_app->m_sourceDirectory.Str() + "lumetra.dll",
                                   (bin.back() == '/' ? bin : bin + "/") + "lumetra.dll",
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    return true;
}

bool CBrowseFolderDlg::Browse(const std::string& path)
{
    m_path = path;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    struct stat st {};
    // An existing directory becomes the start folder with no sub-folder. Otherwise the last part
    // is split off: a missing /opt/app/data/ gives /opt/app and data, and /data gives / and data.
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        m_directory = p;
        m_subFolder.clear();
    } else {
        size_t slash = p.rfind('/');
        m_directory = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
        m_subFolder = slash == std::string::npos ? p : p.substr(slash + 1);
    }
    // Recompute overwrites m_path while the user types, so the caller's path is kept here and put
    // back when the dialog is not confirmed.
    std::string chosen = m_path;
    if (DoModal() != IDC_OK) {
        m_path = chosen;
        return false;
    }
    return true;
}

bool CBrowseFolderDlg::OnInitDialog()
{
    SetItemText(1088, m_directory);
    SetItemText(1516, m_subFolder);
    Recompute();
    return true;
}

void CBrowseFolderDlg::Recompute()
{
    m_directory = GetItemText(1088);
    m_subFolder = GetItemText(1516);
    std::string sub = m_subFolder;
    while (!sub.empty() && sub.front() == '/')
        sub.erase(0, 1);
    std::string dir = m_directory;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // The root is handled apart to avoid a double slash: /opt/ and /app give /opt/app, while / and
    // app give /app. An empty sub-folder leaves a slash at the end.
    m_path = dir == "/" ? "/" + sub : dir + "/" + sub;
    SetItemText(1514, m_path);
}

void CBrowseFolderDlg::OnCommand(int id, int notify)
{
    // Control 1514, which Recompute writes, is not in this test, so showing the result does not
    // trigger another round.
    if ((id == 1516 || id == 1088) && notify == EN_UPDATE)
        Recompute();
}

void CBrowseFolderDlg::OnOK()
{
    Recompute();
    EndDialog(IDC_OK);
}

// --- The expanding dialog and the error dialog --------------------------------

bool CExpandingDialog::OnInitDialog()
{
    SetExpanded(false);
    return true;
}

void CExpandingDialog::OnCommand(int id, int notify)
{
    if (id == kToggle && notify == BN_CLICKED)
        SetExpanded(!m_expanded);
}

void CExpandingDialog::SetExpanded(bool expanded)
{
    bool outside = false;
    for (CControl& c : m_controls) {
        if (outside) {
            c.enabled = expanded;
            c.visible = expanded;
        }
        // Updated after the control has been handled, so the corner control itself keeps its state
        // and the change starts with the next one.
        outside = outside || c.id == kCorner;
    }
    m_expanded = expanded ? 1 : 0;
    // The label changes just when it shows the opposite sign; collapsing a button that already
    // reads ">>" leaves it alone.
    const char* from = expanded ? ">>" : "<<";
    if (CControl* toggle = Ctl(kToggle))
        if (size_t at = toggle->label.find(from); at != std::string::npos)
            toggle->label.replace(at, 2, expanded ? "<<" : ">>");
}

int CMessageDlg::Show(const ExceptionReport& report)
{
    // A report while one is open (an error of the error dialog itself)
    // goes to the standard error.
    if (InModalLoop()) {
        // Returns before m_report is touched, so the dialog already open keeps its own report.
        std::fprintf(stderr, "%s\n%s\n", report.message.c_str(), report.CodeLine().c_str());
        return report.twoButtons ? IDCANCEL : IDOK;
    }
    m_report = report;
    return DoModal();
}

bool CMessageDlg::OnInitDialog()
{
    SetItemText(1503, m_report.message);
    SetItemText(1502, m_report.explanation);
    SetItemText(1512, m_report.detail);
    SetItemText(1511, m_report.CodeLine());
    CExpandingDialog::OnInitDialog();
    // A question gets its button labels from texts 14 and 15; a plain report hides Cancel.
    if (m_report.twoButtons) {
        if (CControl* ok = Ctl(IDC_OK))
            ok->label = AfxResources().LoadString(14);
        if (CControl* cancel = Ctl(IDC_CANCEL))
            cancel->label = AfxResources().LoadString(15);
    } else if (CControl* cancel = Ctl(IDC_CANCEL)) {
        cancel->visible = false;
    }
    return true;
}

// --- The install actions' interface ---------------------------------------------

int CWizardUi::MessageBox(const std::string& text, const std::string& caption, unsigned style)
{
    return CUiKernel::Get().MessageBox(0, text, caption, style);
}

void CWizardUi::ShowStatus(const std::string& caption, const std::string& text)
{
    // Closes the earlier window first, so at most one status window is open per CWizardUi.
    CloseStatus();
    m_status = std::make_unique<CStatusWnd>(caption, text);
    m_status->Create(nullptr);
}

void CWizardUi::CloseStatus()
{
    if (m_status)
        m_status->Destroy();
    m_status.reset();
}

bool CWizardUi::AskPartnerLibrary()
{
    return CPartnerLibraryDlg(m_app).DoModal() == IDC_OK;
}

bool CWizardUi::AskConfigTool()
{
    return CConfigToolDlg().DoModal() == IDC_OK;
}

bool CWizardUi::CopyFiles(CInstallApp& app)
{
    return CopySelectedFiles(&app) == 1;
}

// Run is called directly, not through WM_SETUP_RUN, so an exception from copying passes to the
// caller instead of being reported by CSetupDialog.
int CopySelectedFiles(CInstallApp* app)
{
    CProgressDlg progress(app);
    progress.Create(nullptr);
    int result = progress.Run();
    progress.Destroy();
    return result;
}
