// The two agents of the user interface kernel: a person at a terminal,
// and an answers file for unattended runs.
#pragma once

#include "Profile.h"
#include "Ui.h"

#include <cstdio>
#include <set>
#include <string>

// Prints the window waiting for input ("== <caption> (<template id>) ==",
// its controls with id, label, value and state, the buttons) and reads
// one line after "> ": a control id edits or clicks that control, a word
// presses a button.  Edits are typed one character at a time; passwords
// are read without echo.
class CTerminalAgent : public IUiAgent {
public:
    CTerminalAgent(FILE* in, FILE* out) : m_in(in), m_out(out) {}
    bool Act(CUiKernel& kernel, CWnd& window) override;
    int AnswerMessageBox(int textId, const std::string& text, const std::string& caption, unsigned style) override;
    void Status(const std::string& line) override;
    void Closing(bool installed, const std::string& line, const std::string& details) override;
    void Beep() override;

private:
    bool ReadLine(const char* prompt, std::string* line, bool echo = true);
    void Print(CWnd& window, CWnd& input);
    FILE* m_in;
    FILE* m_out;
};

// An ini file read by the profile reader: a section per template ("[316]")
// or message box ("[text 47105]"), keys of control ids with the text to
// type or "click", and "button" with the button's word.  Each window's
// answers are used once: a window that waits again (it refused them, or
// the run came back to it) ends the run, as does one without answers.
class CAnswersAgent : public IUiAgent {
public:
    // False, with the reason, when the file cannot be used.
    bool Load(const std::string& path, std::string* reason);
    bool Act(CUiKernel& kernel, CWnd& window) override;
    int AnswerMessageBox(int textId, const std::string& text, const std::string& caption, unsigned style) override;
    // A run that did not install says why on the standard error; a
    // finished one is silent.
    void Closing(bool installed, const std::string& line, const std::string& details) override;

private:
    CIniFile m_file;
    std::string m_path;
    bool m_othersCanRead = false;
    std::set<int> m_used;
};

// The button id of a word in a message box of that style, or -1.
int MessageBoxButton(const std::string& word, unsigned style);
