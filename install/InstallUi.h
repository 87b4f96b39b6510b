// What the install actions need of the user interface: message boxes, the
// status window of long operations, the cancelled notice, the two closing
// dialogs and the file copying with its progress window.  The wizard
// implements it; without one, messages go to standard error and every
// question is answered with OK.
#pragma once

#include <string>

class CInstallApp;

enum {
    MB_OK = 0x0,
    MB_ICONSTOP = 0x10,
    MB_ICONINFORMATION = 0x40,
};

class IInstallUi {
public:
    virtual ~IInstallUi() = default;
    // A message box; the button pressed (IDOK...).
    virtual int MessageBox(const std::string& text, const std::string& caption, unsigned style) = 0;
    // The status window: one at a time, shown until CloseStatus.
    virtual void ShowStatus(const std::string& caption, const std::string& text) = 0;
    virtual void CloseStatus() = 0;
    virtual void SetWaitCursor(bool) {}
    // Repaints the main window; handles pending input.
    virtual void Repaint() {}
    virtual void DispatchMessages() {}
    // The cancelled notice, modal.
    virtual void ShowCancelled() = 0;
    // The partner library dialog and the configuration tool dialog: true
    // for OK.
    virtual bool AskPartnerLibrary() = 0;
    virtual bool AskConfigTool() = 0;
    // Copies the files of the selected groups with the progress window;
    // false when the user cancelled.
    virtual bool CopyFiles(CInstallApp& app) = 0;
};

// The process's interface (never null: a plain one by default).
IInstallUi& InstallUi();
void SetInstallUi(IInstallUi* ui);

// The status window for the life of a scope, with the two numbered texts
// (caption, text) and the wait cursor.
class CStatusDlg {
public:
    CStatusDlg(const std::string& caption, const std::string& text);
    CStatusDlg(int captionId, int textId);
    ~CStatusDlg();
    CStatusDlg(const CStatusDlg&) = delete;
    CStatusDlg& operator=(const CStatusDlg&) = delete;
};

// A message box with the installer's title as caption.
int ShowMessage(const std::string& text, unsigned style = MB_OK);
// The numbered text formatted printf-style, shown in a message box.
int ShowFormatted(int textId, ...);

// Sleeps of the install actions' waits; tests put in a clock of their own.
class IInstallClock {
public:
    virtual ~IInstallClock() = default;
    virtual void Sleep(int ms) = 0;
};
IInstallClock& InstallClock();
void SetInstallClock(IInstallClock* clock);
