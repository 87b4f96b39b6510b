/*
 * Runs a whole setup session, from choosing who answers the questions to the closing words.
 * CreateMainWindow registers the agent, message dialog and wizard interface, drives the main
 * window, and then withdraws them. The outcome is left in m_finished, m_cancelled and the main
 * window's result, from which ExitStatus derives the process's exit status.
 */
#include "SetupApp.h"

#include <unistd.h>

// False means that no source of answers was found. An aborted session still returns true, so
// success has to be read from ExitStatus.
bool CSetupApp::CreateMainWindow()
{
    CUiKernel& kernel = CUiKernel::Get();
    const auto& options = Options();
    auto answers = options.find("A");
    // An answers file takes precedence over the terminal.
    if (answers != options.end()) {
        auto agent = std::make_unique<CAnswersAgent>();
        std::string reason;
        if (!agent->Load(answers->second, &reason)) {
            std::fprintf(stderr, "%s\n", reason.c_str());
            return false;
        }
        m_agent = std::move(agent);
    } else if (isatty(fileno(m_in)) && isatty(fileno(m_out))) {
        m_agent = std::make_unique<CTerminalAgent>(m_in, m_out);
    } else {
        std::fprintf(stderr, "The installer asks its questions in a terminal; without one, give "
                             "the answers in a file with /A:<file>.\n");
        return false;
    }
    // The kernel gets a plain pointer; m_agent keeps the ownership.
    kernel.SetAgent(m_agent.get());
    kernel.SetQuiet(m_unattended);
    SetMessageDialog(&m_messages);
    m_ui = std::make_unique<CWizardUi>(this);
    SetInstallUi(m_ui.get());
    SetDiskPrompt(&m_diskPrompt);
    ResetWizardState();
    ResetCancelledNotice();
    m_main = std::make_unique<CMainWnd>(this, m_actions);
    m_main->CreateWindow();
    try {
        if (m_uninstall) {
            kernel.SendMessage(m_main.get(), WM_NOTHING);
            kernel.SendMessage(m_main.get(), WM_CLOSE);
        } else {
            // Posted before the loop begins, so it is waiting when the loop looks for messages.
            // Uninstalling sends its two messages directly and needs no loop.
            kernel.PostMessage(m_main.get(), WM_START_WIZARD);
            m_main->RunMessageLoop();
        }
        // Must come before SayHowItEnded, because ExitStatus reports failure while m_finished is
        // false.
        m_finished = true;
        SayHowItEnded();
    } catch (const CUiAbort& abort) {
        std::fprintf(stderr, "%s\n", abort.message.c_str());
        // Outweighs m_finished in ExitStatus, even if the abort comes during the closing words.
        m_cancelled = true;
    }
    // Reached after an abort too.
    SetMessageDialog(nullptr);
    SetInstallUi(nullptr);
    kernel.SetAgent(nullptr);
    return true;
}

void CSetupApp::SayHowItEnded()
{
    if (m_uninstall)
        return;
    IUiAgent* agent = CUiKernel::Get().Agent();
    if (ExitStatus() == 0) {
        agent->Closing(true, m_resources.LoadString(32537), "");
    } else if (m_main->RequirementsFailed()) {
        std::string report = m_main->Report().Report();
        while (!report.empty() && (report.back() == '\n' || report.back() == '\r'))
            report.pop_back();
        agent->Closing(false, m_resources.LoadString(32538), report);
    } else {
        agent->Closing(false, m_resources.LoadString(32539), "");
    }
}

// Gives 0 for success and 1 otherwise. An uninstall that ran through counts as success; an
// installation also needs an actions result of exactly 1.
int CSetupApp::ExitStatus() const
{
    if (!m_finished || m_cancelled)
        return 1;
    if (m_uninstall)
        return 0;
    return m_main != nullptr && m_main->ActionsResult() == 1 ? 0 : 1;
}
