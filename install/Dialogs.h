// The installer's small dialogs: the self-running dialog base with the
// progress display and the profile loading, the gauge, the cancelled
// notice, the status window, the error dialog and the two prompts around
// the partner product.
#pragma once

#include "Archive.h"
#include "Exceptions.h"
#include "InstallApp.h"
#include "Ui.h"

#include <cstdint>
#include <memory>
#include <string>

class CInstallApp;

// A modeless dialog that runs its job as soon as it is shown.
class CSetupDialog : public CWnd {
public:
    CSetupDialog(int templateId, int result = 0) : CWnd(templateId), m_result(result) {}
    virtual void Place() {}
    virtual int Run() { return 0; }
    virtual bool ConfirmCancel();
    virtual int QueryResult() { return 0; }
    bool OnInitDialog() override;
    bool OnMessage(int msg, long wParam, long lParam) override;
    void OnOK() override {}
    void OnCancel() override;
    void OnCommand(int id, int notify) override;
    int Result() const { return m_result; }
    // The job's result (the last run).
    int RunResult() const { return m_runResult; }

protected:
    // Sets the cancelled flag and shows the cancelled notice.
    void CancelInstallation();
    int m_result;
    int m_runResult = 0;
};

enum { WM_SETUP_RUN = WM_USER + 201 };

// The gauge: a bar and "%d%%" over the range.
class CGauge {
public:
    void SetRange(int64_t minimum, int64_t maximum)
    {
        m_min = minimum;
        m_max = maximum;
    }
    // The value limited to the maximum, then raised to the minimum.
    void SetPos(int64_t value);
    int64_t Pos() const { return m_pos; }
    // -1 when nothing is drawn (an empty range), else 0 ... 100.
    int Percent() const;
    // "%d%%", or "" when nothing is drawn.
    std::string Text() const;

private:
    int64_t m_min = 0, m_max = 99, m_pos = 0;
};

// The progress display of the file copying.
class CProgressDlg : public CSetupDialog, public IInstallProgress {
public:
    explicit CProgressDlg(CInstallApp* app) : CSetupDialog(304), m_app(app) {}
    // Shown only: the install actions call Run themselves.
    bool OnInitDialog() override;
    int Run() override;
    void SetMember(const MemberHeader& header) override;
    void AddProgress(uint64_t bytes) override;
    void PumpMessages() override { CUiKernel::Get().PumpMessages(); }
    void OnCancel() override { m_cancelRequested = true; }
    // The line "%s (%d%%)" for the file; 100 for an empty one.
    static std::string FileLine(const std::string& name, uint64_t done, uint64_t size);
    const CGauge& Gauge() const { return m_gauge; }

private:
    void FinishItem();
    CInstallApp* m_app;
    bool m_cancelRequested = false;
    CGauge m_gauge;
    uint64_t m_finished = 0;
    uint64_t m_itemDone = 0, m_itemSize = 0;
    std::string m_itemName;
    bool m_haveItem = false;
};

// Reads the install profile while it initialises.
class CLoadProfileDlg : public CSetupDialog {
public:
    explicit CLoadProfileDlg(CInstallApp* app) : CSetupDialog(306), m_app(app) {}
    int Run() override;

private:
    CInstallApp* m_app;
};

// The diskette prompt: the text in 1530; OK with the file still missing
// keeps it open with a beep.
class CDiskPromptDlg : public IDiskPrompt {
public:
    bool Ask(const std::string& text, const std::string& path, int disk) override;
    void Refused() override { CUiKernel::Get().Beep(); }
};

class CCancelledDlg : public CWnd {
public:
    CCancelledDlg() : CWnd(308) {}
};

// The status window shown while a service or program runs (the install
// actions' status scopes open and close it).
class CStatusWnd : public CWnd {
public:
    CStatusWnd(const std::string& caption, const std::string& text) : CWnd(327), m_text(text) { m_caption = caption; }
    bool OnInitDialog() override;

private:
    std::string m_text;
};

class CPartnerLibraryDlg : public CWnd {
public:
    explicit CPartnerLibraryDlg(CInstallApp* app) : CWnd(307), m_app(app) {}
    bool OnInitDialog() override;

private:
    CInstallApp* m_app;
};

class CConfigToolDlg : public CWnd {
public:
    CConfigToolDlg() : CWnd(360) {}
};

// Chooses a folder: a sub-folder typed under the folder the dialog starts
// in gives the resulting path.
class CBrowseFolderDlg : public CWnd {
public:
    CBrowseFolderDlg() : CWnd(320) {}
    bool Browse(const std::string& path);
    const std::string& Path() const { return m_path; }
    bool OnInitDialog() override;
    void OnCommand(int id, int notify) override;
    void OnOK() override;

private:
    void Recompute();
    std::string m_path, m_directory, m_subFolder;
};

// A dialog with a small and a full layout.  Nothing is drawn, so the
// template's order of controls stands for the layout: the control 1501
// marks the bottom right corner of the small layout, and the controls
// after it lie outside.  The dialog opens collapsed: those controls are
// disabled (and, cut off by the smaller window, not shown) until the
// toggle button 1500 expands it; the button's ">>" becomes "<<" and back.
class CExpandingDialog : public CWnd {
public:
    explicit CExpandingDialog(int templateId) : CWnd(templateId) {}
    bool OnInitDialog() override;
    void OnCommand(int id, int notify) override;
    bool Expanded() const { return m_expanded != 0; }

    static constexpr int kToggle = 1500;
    static constexpr int kCorner = 1501;

private:
    // Expanded: the controls after the corner enabled and shown, the
    // toggle's "<<"; collapsed: disabled and not shown, ">>".
    void SetExpanded(bool expanded);
    int m_expanded = 1;
};

// The error dialog of the installer's exceptions (template 322): the
// message (1503), the explanation (1502), and collapsed away the detail
// (1512) and the code line (1511).
class CMessageDlg : public CExpandingDialog, public IMessageDialog {
public:
    CMessageDlg() : CExpandingDialog(322) {}
    // Shows the dialog modally: the button pressed (IDOK, IDCANCEL).
    int Show(const ExceptionReport& report) override;
    bool OnInitDialog() override;

private:
    ExceptionReport m_report;
};

// The copying of the selected files under the progress display: 1 when it
// ran to its end.
int CopySelectedFiles(CInstallApp* app);

// The cancelled notice, shown once per run, and the cancelled flag.
void CancelInstall(CInstallApp* app);
void ShowCancelledOnce();
void ResetCancelledNotice();

// The install actions' user interface over the kernel's windows.
class CWizardUi : public IInstallUi {
public:
    explicit CWizardUi(CInstallApp* app) : m_app(app) {}
    int MessageBox(const std::string& text, const std::string& caption, unsigned style) override;
    void ShowStatus(const std::string& caption, const std::string& text) override;
    void CloseStatus() override;
    void DispatchMessages() override { CUiKernel::Get().PumpMessages(); }
    void ShowCancelled() override { ShowCancelledOnce(); }
    bool AskPartnerLibrary() override;
    bool AskConfigTool() override;
    bool CopyFiles(CInstallApp& app) override;

private:
    CInstallApp* m_app;
    std::unique_ptr<CStatusWnd> m_status;
};
