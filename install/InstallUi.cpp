/*
 * Gives the install steps one place to reach the user interface and the clock, each a replaceable
 * pointer with a built-in object behind it. InstallUi and InstallClock look at the pointer on each
 * call, so a replacement counts from the next call on. The message helpers and the status window
 * go through InstallUi and so follow whichever interface is set.
 */
#include "InstallUi.h"

#include "Exceptions.h"
#include "InstallApp.h"
#include "Resources.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

class PlainUi : public IInstallUi {
public:
    int MessageBox(const std::string& text, const std::string& caption, unsigned) override
    {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return IDOK;
    }
    void ShowStatus(const std::string&, const std::string&) override {}
    void CloseStatus() override {}
    void ShowCancelled() override { std::fprintf(stderr, "The installation was cancelled.\n"); }
    bool AskPartnerLibrary() override { return true; }
    bool AskConfigTool() override { return true; }
    bool CopyFiles(CInstallApp& app) override
    {
        app.CopyFiles(nullptr);
        return !app.m_cancelled;
    }
};

class RealClock : public IInstallClock {
public:
    void Sleep(int ms) override
    {
        if (ms <= 0)
            return;
        // nanosleep wants the nanoseconds below one billion: 1500 ms gives 1 s and 500000000 ns. A
        // signal ends the sleep early and leaves the rest in ts, so the loop sleeps on.
        timespec ts{ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
};

PlainUi g_plainUi;
IInstallUi* g_ui = nullptr;
RealClock g_realClock;
IInstallClock* g_clock = nullptr;

} // namespace

IInstallUi& InstallUi()
{
    return g_ui != nullptr ? *g_ui : g_plainUi;
}

// Only the pointer is kept: the object must outlive its use here, and null brings the plain
// interface back.
void SetInstallUi(IInstallUi* ui)
{
    g_ui = ui;
}

IInstallClock& InstallClock()
{
    return g_clock != nullptr ? *g_clock : g_realClock;
}

void SetInstallClock(IInstallClock* clock)
{
    g_clock = clock;
}

CStatusDlg::CStatusDlg(const std::string& caption, const std::string& text)
{
    InstallUi().ShowStatus(caption, text);
    InstallUi().SetWaitCursor(true);
}

CStatusDlg::CStatusDlg(int captionId, int textId)
    : CStatusDlg(AfxResources().LoadString(captionId), AfxResources().LoadString(textId))
{}

CStatusDlg::~CStatusDlg()
{
    InstallUi().SetWaitCursor(false);
    InstallUi().CloseStatus();
}

int ShowMessage(const std::string& text, unsigned style)
{
    return InstallUi().MessageBox(text, AfxResources().LoadString(4), style);
}

int ShowFormatted(int textId, ...)
{
    va_list args;
    va_start(args, textId);
    std::string text = FormatResourceV(textId, args);
    va_end(args);
    return ShowMessage(text, MB_ICONSTOP);
}
