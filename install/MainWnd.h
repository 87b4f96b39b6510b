// The installer's background window: it owns the wizard and the
// environment report, starts the wizard, runs the install actions when the
// wizard is finished, and closes, which ends the run.  Its gradient and
// title are computed, never drawn.
#pragma once

#include "Ui.h"
#include "Wizard.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

enum {
    WM_START_WIZARD = WM_USER + 5,
    WM_NOTHING = WM_USER + 6,
    WM_REQUIREMENTS_FAILED = WM_USER + 7,
    WM_RUN_ACTIONS = WM_USER + 8,
};

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// start + (end - start) * i / n per channel.
Rgb GradientColor(Rgb start, Rgb end, long i, long n);
// The palette of a display with that many places: the first reserved
// entries from the stock palette (left black here), the rest the gradient.
// Empty when no place remains.
std::vector<Rgb> GradientPalette(Rgb start, Rgb end, int places, int reserved);
// The title's place and its shadow's: (thumb width, thumb height) and that
// plus twice the dialog frame.
struct TitlePlacement {
    long x, y, shadowX, shadowY;
};
TitlePlacement TitlePosition(long thumbWidth, long thumbHeight, long frameWidth, long frameHeight);

class CMainWnd : public CWnd {
public:
    // The install actions: the sheet in, 1 for success.
    using Actions = std::function<int(zvcPropSheet&)>;

    CMainWnd(CInstallApp* app, Actions actions);
    ~CMainWnd() override;

    // Creates the window (minimised when unattended).
    bool CreateWindow();
    bool OnMessage(int msg, long wParam, long lParam) override;
    bool IsMinimized() const { return m_minimized; }
    bool IsClosed() const { return m_closed; }
    // Runs until the window is closed.
    void RunMessageLoop();
    // The greyed Close entry of the system menu.
    void GreyClose() { m_closeGreyed = true; }
    bool CloseGreyed() const { return m_closeGreyed; }

    zvcPropSheet& Sheet() { return *m_sheet; }
    zvcCheckEnvironmentStep& Report() { return m_report; }
    int m_requirementsChecked = 0;
    // What the install actions returned (0 before they ran).
    int ActionsResult() const { return m_actionsResult; }
    // The requirement checks failed and the report was shown.
    bool RequirementsFailed() const { return m_requirementsFailed; }

    static constexpr Rgb kGradientTop{0, 0, 160};
    static constexpr Rgb kGradientBottom{0, 0, 255};

private:
    void StartWizard();
    void RunActions();
    void Close();
    CInstallApp* m_app;
    Actions m_actions;
    std::unique_ptr<zvcPropSheet> m_sheet;
    zvcCheckEnvironmentStep m_report;
    bool m_minimized = false;
    bool m_closed = false;
    bool m_closeGreyed = false;
    int m_actionsResult = 0;
    bool m_requirementsFailed = false;
};
