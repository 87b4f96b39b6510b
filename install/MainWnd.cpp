/*
 * Runs the installer's main window as a small message-driven sequence. WM_START_WIZARD loads the
 * profile and starts the sheet, WM_RUN_ACTIONS calls the install actions, and
 * WM_REQUIREMENTS_FAILED shows the report instead. These paths lead to Close, whose m_closed flag
 * ends RunMessageLoop. The colour and title functions are plain arithmetic and touch no window
 * state.
 */
#include "MainWnd.h"

#include "Dialogs.h"
#include "Exceptions.h"
#include "InstallApp.h"

#include <exception>

Rgb GradientColor(Rgb start, Rgb end, long i, long n)
{
    if (n <= 0)
        return start;
    // Multiplies before dividing to keep the fraction: from 160 to 255 with i = 128 and n = 256
    // gives 160 + 12160 / 256 = 207. With i = n - 1 the result is 254, so the end colour itself is
    // not reached.
    auto channel = [i, n](int a, int b) { return static_cast<int>(a + (b - a) * i / n); };
    return Rgb{channel(start.r, end.r), channel(start.g, end.g), channel(start.b, end.b)};
}

std::vector<Rgb> GradientPalette(Rgb start, Rgb end, int places, int reserved)
{
    std::vector<Rgb> palette;
    int remaining = places - reserved;
    if (remaining <= 0)
        return palette;
    palette.resize(static_cast<size_t>(reserved));
    for (int i = 0; i < remaining; i++)
        palette.push_back(GradientColor(start, end, i, remaining));
    return palette;
}

TitlePlacement TitlePosition(long thumbWidth, long thumbHeight, long frameWidth, long frameHeight)
{
    return TitlePlacement{thumbWidth, thumbHeight, thumbWidth + 2 * frameWidth, thumbHeight + 2 * frameHeight};
}

CMainWnd::CMainWnd(CInstallApp* app, Actions actions)
    : CWnd(0), m_app(app), m_actions(std::move(actions)), m_sheet(std::make_unique<zvcPropSheet>(app, this))
{}

CMainWnd::~CMainWnd() = default;

bool CMainWnd::CreateWindow()
{
    m_caption = AfxResources().LoadString(104);
    Create(nullptr);
    m_minimized = m_app->m_unattended;
    m_closed = false;
    return true;
}

bool CMainWnd::OnMessage(int msg, long wParam, long lParam)
{
    switch (msg) {
    case WM_START_WIZARD:
        StartWizard();
        return true;
    case WM_NOTHING:
        return true;
    case WM_REQUIREMENTS_FAILED:
        m_requirementsFailed = true;
        m_report.DoModal(this);
        Close();
        return true;
    case WM_RUN_ACTIONS:
        RunActions();
        return true;
    case WM_CLOSE:
        Close();
        return true;
    default:
        return CWnd::OnMessage(msg, wParam, lParam);
    }
}

void CMainWnd::StartWizard()
{
    CLoadProfileDlg load(m_app);
    load.Create(this);
    int loaded = load.RunResult();
    load.Destroy();
    // A profile that cannot be read was reported: no wizard follows.
    if (loaded != 1) {
        Close();
        return;
    }
    m_sheet->Start();
}

void CMainWnd::RunActions()
{
    try {
        // Without any actions the run counts as a success.
        m_actionsResult = m_actions ? m_actions(*m_sheet) : 1;
    } catch (const CUiAbort&) {
        // Passed on untouched, so neither the error report nor the Close below happens for it.
        throw;
    } catch (const CException& e) {
        ReportException(9, e);
        CancelInstall(m_app);
        m_actionsResult = 0;
    } catch (const std::exception&) {
        ReportException(9, CException());
        CancelInstall(m_app);
        m_actionsResult = 0;
    }
    Close();
}

void CMainWnd::Close()
{
    if (m_closed)
        return;
    // Set before the windows are destroyed, so that a close message arriving meanwhile returns at
    // once.
    m_closed = true;
    if (m_sheet->IsCreated())
        m_sheet->Destroy();
    Destroy();
}

void CMainWnd::RunMessageLoop()
{
    CUiKernel::Get().RunUntil([this] { return m_closed; });
}
