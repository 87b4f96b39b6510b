// The installer program's application: it picks the agent (an answers
// file named with /A:, else a person at a terminal), creates the main
// window, runs the wizard and the install actions, and gives the exit
// status: 0 only for a finished install whose actions returned 1 and that
// nothing cancelled.
#pragma once

#include "Dialogs.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "UiAgents.h"

#include <cstdio>
#include <memory>

class CSetupApp : public CInstallApp {
public:
    explicit CSetupApp(CMainWnd::Actions actions = {}) : m_actions(std::move(actions)) {}
    bool CreateMainWindow() override;
    int ExitStatus() const;
    CMainWnd* MainWindow() const { return m_main.get(); }
    // Where the terminal agent reads and writes (standard input and output).
    void SetTerminal(FILE* in, FILE* out) { m_in = in, m_out = out; }

private:
    // The closing line of the run, through the agent.
    void SayHowItEnded();
    CMainWnd::Actions m_actions;
    std::unique_ptr<CMainWnd> m_main;
    std::unique_ptr<IUiAgent> m_agent;
    CMessageDlg m_messages;
    std::unique_ptr<CWizardUi> m_ui;
    CDiskPromptDlg m_diskPrompt;
    FILE* m_in = stdin;
    FILE* m_out = stdout;
    bool m_finished = false;
};
