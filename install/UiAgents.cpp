/*
 * Answers the windows and message boxes of the user interface kernel, either from a person at a
 * terminal or from an ini file. Both agents take the controls from the window's InputWindow() and
 * the buttons from the window itself, which in the wizard are the active page and its sheet. The
 * terminal agent prints the state and handles one entry per call of Act; the answers agent works
 * through a whole section and presses the button last. Load must come before the answers agent's
 * other work, because it fills the file, the permission flag and the empty set of used windows.
 * Input that has ended or an absent answer is reported as false from Act and -1 from
 * AnswerMessageBox.
 */
#include "UiAgents.h"

#include "Resources.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Hidden is tested first, so a control that is both hidden and disabled is marked only as hidden.
const char* stateOf(const CControl& c)
{
    if (!c.visible)
        return " (hidden)";
    return c.enabled ? "" : " (disabled)";
}

std::vector<std::pair<std::string, int>> messageBoxWords(unsigned style)
{
    // The low four bits of the style choose the button set. Icon bits are masked off first, so
    // MB_YESNO | MB_ICONQUESTION still selects yes and no. A set without a case here gets the
    // single word ok.
    switch (style & 0x0F) {
    case MB_OKCANCEL:
        return {{"ok", IDC_OK}, {"cancel", IDC_CANCEL}};
    case MB_YESNO:
        return {{"yes", IDC_YES}, {"no", IDC_NO}};
    case MB_RETRYCANCEL:
        return {{"retry", IDC_RETRY}, {"cancel", IDC_CANCEL}};
    default:
        return {{"ok", IDC_OK}};
    }
}

// A combo box's choice by its number or its text.
void selectItem(CUiKernel& kernel, CWnd& window, CControl& c, const std::string& value)
{
    // The first item that matches by text or by index wins: with the items "a" and "b", the value
    // "1" selects "b". Without a match nothing changes and no command is sent.
    for (size_t i = 0; i < c.items.size(); i++)
        if (c.items[i] == value || std::to_string(i) == value) {
            c.selection = static_cast<int>(i);
            c.text = c.items[i];
            // The window hears of the choice only after selection and text are both set, so its
            // handler reads the new values.
            kernel.SendMessage(&window, WM_COMMAND, c.id, BN_CLICKED);
            return;
        }
}

// A label before its value: a label that ends a sentence takes no colon.
std::string withColon(const CControl& c)
{
    // "Name" becomes "Name:", while "Ready?" and an empty label come back without a colon.
    std::string label = DisplayLabel(c.label);
    if (label.empty() || std::strchr(".:?!", label.back()) != nullptr)
        return label;
    return label + ":";
}

// Guards the atoi calls: an empty string, a sign or a blank makes it false, so a button word is
// never turned into control id 0.
bool isNumber(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

int MessageBoxButton(const std::string& word, unsigned style)
{
    // The word must match exactly, including case, and must belong to this style: "yes" gives -1
    // in a box that offers ok and cancel.
    for (const auto& w : messageBoxWords(style))
        if (w.first == word)
            return w.second;
    return -1;
}

// --- Terminal -----------------------------------------------------------------

bool CTerminalAgent::ReadLine(const char* prompt, std::string* line, bool echo)
{
    std::fputs(prompt, m_out);
    std::fflush(m_out);
    int fd = fileno(m_in);
    termios saved{};
    bool restore = false;
    // Echo is switched off only when the input is a terminal. For a pipe or a file tcgetattr
    // fails, restore stays false and the line is read without touching any settings.
    if (!echo && tcgetattr(fd, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        restore = tcsetattr(fd, TCSANOW, &quiet) == 0;
    }
    line->clear();
    int ch;
    // Tells an empty line from the end of the input. A bare newline returns true with an empty
    // string, a last line without a newline also returns true, and only an end of input before any
    // character returns false.
    bool any = false;
    while ((ch = std::fgetc(m_in)) != EOF) {
        any = true;
        if (ch == '\n')
            break;
        // Carriage returns are dropped wherever they stand, so lines ending in CR LF read the same
        // as lines ending in LF.
        if (ch != '\r')
            line->push_back(static_cast<char>(ch));
    }
    // The saved settings go back on after the end of input as well as after a full line. The
    // newline is printed because the person's own Enter was not echoed.
    if (restore) {
        tcsetattr(fd, TCSANOW, &saved);
        std::fputs("\n", m_out);
    }
    return any;
}

// Controls come from input and button words from window; the two differ when a sheet holds the
// buttons for its active page. Hidden and disabled controls are printed too, with their mark,
// although Act refuses them.
void CTerminalAgent::Print(CWnd& window, CWnd& input)
{
    std::fprintf(m_out, "== %s (%d) ==\n", input.Caption().c_str(), input.TemplateId());
    for (const CControl& c : input.Controls()) {
        switch (c.kind) {
        case CtlKind::Text: {
            // The page of the text shown last.
            size_t first = c.shownLines > CUiKernel::kTextPageLines ? c.shownLines - CUiKernel::kTextPageLines : 0;
            size_t line = 0, at = 0;
            std::fprintf(m_out, "  %d %s%s\n", c.id, DisplayLabel(c.label).c_str(), stateOf(c));
            while (at < c.text.size() && line < c.shownLines) {
                size_t end = c.text.find('\n', at);
                if (end == std::string::npos)
                    end = c.text.size();
                if (line >= first)
                    std::fprintf(m_out, "    | %s\n", c.text.substr(at, end - at).c_str());
                // Steps over the newline. After the last line this lands past the end of the text,
                // which stops the loop, and a final newline adds no empty line.
                at = end + 1;
                line++;
            }
            if (!c.endShown)
                std::fprintf(m_out, "    (more: type %d)\n", c.id);
            break;
        }
        case CtlKind::Check:
        case CtlKind::Radio:
            std::fprintf(m_out, "  %d %s [%c]%s\n", c.id, DisplayLabel(c.label).c_str(), c.check ? 'x' : ' ',
                         stateOf(c));
            break;
        case CtlKind::Password:
            // Prints one star for each stored character, so the length shows but the password does
            // not.
            std::fprintf(m_out, "  %d %s %s%s\n", c.id, withColon(c).c_str(), std::string(c.text.size(), '*').c_str(),
                         stateOf(c));
            break;
        case CtlKind::Combo: {
            std::fprintf(m_out, "  %d %s %s%s\n", c.id, withColon(c).c_str(), c.text.c_str(), stateOf(c));
            // Prints the same index that selectItem accepts, so the person can type either the
            // number or the text.
            for (size_t i = 0; i < c.items.size(); i++)
                std::fprintf(m_out, "      %zu %s\n", i, c.items[i].c_str());
            break;
        }
        case CtlKind::Button:
            // OK and Cancel are left out of the list of controls; the buttons are offered as words
            // on the closing line.
            if (c.id == IDC_OK || c.id == IDC_CANCEL)
                break;
            std::fprintf(m_out, "  %d [%s]%s\n", c.id, DisplayLabel(c.label).c_str(), stateOf(c));
            break;
        default: {
            if (c.kind == CtlKind::Static && c.text.empty()) {
                // A static that is only its label, such as a sentence; a
                // mark or an icon without either shows nothing.
                if (!c.label.empty())
                    std::fprintf(m_out, "  %d %s%s\n", c.id, DisplayLabel(c.label).c_str(), stateOf(c));
                break;
            }
            std::string head = std::to_string(c.id);
            // A static without a label shows only its id and text; the other kinds get the label
            // part even when the label is empty.
            if (!c.label.empty() || c.kind != CtlKind::Static)
                head += " " + withColon(c);
            if (c.text.find('\n') == std::string::npos) {
                std::fprintf(m_out, "  %s %s%s\n", head.c_str(), c.text.c_str(), stateOf(c));
                break;
            }
            // A text of several lines: one indented line each.
            std::fprintf(m_out, "  %s%s\n", head.c_str(), stateOf(c));
            for (size_t at = 0; at < c.text.size();) {
                size_t end = c.text.find('\n', at);
                if (end == std::string::npos)
                    end = c.text.size();
                std::string line = c.text.substr(at, end - at);
                // Text with CR LF line ends keeps the CR before each newline found above, and
                // printing it would move the cursor back to the line's start.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::fprintf(m_out, "    %s\n", line.c_str());
                at = end + 1;
            }
            break;
        }
        }
    }
    std::string words;
    for (const auto& b : window.Buttons())
        words += " " + b.first;
    std::fprintf(m_out, "Buttons:%s\n", words.c_str());
}

// Handles one entry and returns. An entry that is refused with a message still returns true; false
// means that the input ended, either at the first prompt or at the one for a value.
bool CTerminalAgent::Act(CUiKernel& kernel, CWnd& window)
{
    CWnd& input = *window.InputWindow();
    // A paged text shows its first page at once.
    for (CControl& c : input.Controls())
        if (c.kind == CtlKind::Text && c.shownLines == 0 && !c.endShown)
            kernel.ScrollText(input, c.id, false);
    Print(window, input);
    std::string line;
    if (!ReadLine("> ", &line))
        return false;
    // Trailing blanks are removed so that "next " still matches its button.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    // Button words are tried before control ids, and only the words the window offers at this
    // moment count.
    for (const auto& b : window.Buttons())
        if (b.first == line) {
            window.PressButtonId(b.second);
            return true;
        }
    CControl* c = isNumber(line) ? input.Ctl(std::atoi(line.c_str())) : nullptr;
    if (c == nullptr || !c->enabled || !c->visible) {
        std::fprintf(m_out, "Type a control id or a button.\n");
        return true;
    }
    std::string value;
    int id = c->id;
    if (c->IsEdit()) {
        if (!ReadLine("text: ", &value, c->kind != CtlKind::Password))
            return false;
        // The length is checked before anything is typed, so a refused text leaves the control as
        // it was.
        std::string refusal = CUiKernel::TooLong(input, *c, value);
        if (!refusal.empty()) {
            std::fprintf(m_out, "%s\n", refusal.c_str());
            return true;
        }
        kernel.TypeText(input, id, value);
    } else if (c->kind == CtlKind::Combo) {
        if (!ReadLine("choice: ", &value))
            return false;
        selectItem(kernel, input, *c, value);
    } else {
        kernel.Click(input, id);
    }
    return true;
}

int CTerminalAgent::AnswerMessageBox(int textId, const std::string& text, const std::string& caption, unsigned style)
{
    (void)caption;
    std::fprintf(m_out, "[%d] %s\n", textId, text.c_str());
    std::string words;
    for (const auto& w : messageBoxWords(style))
        words += " " + w.first;
    // Asks again until a word of this style is typed. The end of the input is the only other way
    // out, and it gives -1.
    for (;;) {
        std::fprintf(m_out, "Buttons:%s\n", words.c_str());
        std::string line;
        if (!ReadLine("> ", &line))
            return -1;
        int id = MessageBoxButton(line, style);
        if (id >= 0)
            return id;
    }
}

void CTerminalAgent::Status(const std::string& line)
{
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

void CTerminalAgent::Closing(bool installed, const std::string& line, const std::string& details)
{
    (void)installed;
    (void)details;
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

void CTerminalAgent::Beep()
{
    std::fputs("\a", m_out);
    std::fflush(m_out);
}

// --- Answers file -----------------------------------------------------------

bool CAnswersAgent::Load(const std::string& path, std::string* reason)
{
    struct stat st {};
    // Only a regular file is accepted; a directory or a pipe is refused with the same reason as a
    // missing file.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "The answers file " + path + " cannot be read.";
        return false;
    }
    m_path = path;
    // Remembered here and tested in Act only when a password is about to be used, so a file
    // without passwords may have open permissions. Mode 0640 sets the flag through the group bit,
    // 0600 does not.
    m_othersCanRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    m_file.Load(path);
    // A newly loaded file starts with every window's answers unused.
    m_used.clear();
    return true;
}

bool CAnswersAgent::Act(CUiKernel& kernel, CWnd& window)
{
    CWnd& input = *window.InputWindow();
    int id = input.TemplateId();
    std::string section = std::to_string(id);
    // The section is named by the template id of the input window, so each wizard page has its
    // own. Without a section the window stays untouched and is not marked as used.
    if (m_file.Find(section) == nullptr)
        return false;
    // The id is marked before any answer is applied. If the window waits a second time the insert
    // fails and the run stops, instead of repeating refused answers for ever.
    if (!m_used.insert(id).second)
        throw CUiAbort{FormatText("The answers for the window \"%s\" (%d) were used already: "
                                  "it is waiting again with the same answers.",
                                  input.Caption().c_str(), id)};
    std::string button;
    for (const std::string& key : m_file.Keys(section)) {
        std::string value;
        m_file.Get(section, key, &value);
        if (key == "button") {
            // The button is only remembered here and pressed after the loop, so its place among
            // the keys does not matter.
            button = value;
            continue;
        }
        CControl* c = isNumber(key) ? input.Ctl(std::atoi(key.c_str())) : nullptr;
        if (c == nullptr)
            throw CUiAbort{FormatText("The answers name a control %s that the window \"%s\" (%d) lacks.", key.c_str(),
                                      input.Caption().c_str(), id)};
        // Comes before any typing, so the run ends before the password reaches the control.
        if (c->kind == CtlKind::Password && m_othersCanRead)
            throw CUiAbort{"The answers file " + m_path +
                           " holds a password and can be read by others: make it readable by its owner only."};
        if (c->IsEdit()) {
            std::string refusal = CUiKernel::TooLong(input, *c, value);
            if (!refusal.empty())
                throw CUiAbort{refusal};
            kernel.TypeText(input, c->id, value);
        } else if (c->kind == CtlKind::Combo)
            selectItem(kernel, input, *c, value);
        else if (c->kind == CtlKind::Text)
            kernel.ScrollText(input, c->id, true);
        else if (value == "click")
            kernel.Click(input, c->id);
    }
    // A section without a button fills the controls and counts as handled.
    if (button.empty())
        return true;
    // The buttons are asked for only now, because the answers just applied may have changed which
    // ones the window offers.
    for (const auto& b : window.Buttons())
        if (b.first == button) {
            window.PressButtonId(b.second);
            return true;
        }
    throw CUiAbort{FormatText("The button \"%s\" cannot be pressed in the window \"%s\" (%d).", button.c_str(),
                              input.Caption().c_str(), id)};
}

void CAnswersAgent::Closing(bool installed, const std::string& line, const std::string& details)
{
    if (installed)
        return;
    std::fprintf(stderr, "%s\n", line.c_str());
    if (!details.empty())
        std::fprintf(stderr, "%s\n", details.c_str());
}

int CAnswersAgent::AnswerMessageBox(int textId, const std::string& text, const std::string& caption, unsigned style)
{
    (void)text;
    (void)caption;
    std::string word;
    // Message boxes are not entered in m_used, so one section answers the same box as often as it
    // appears. Both an absent answer and a word that the style lacks give -1.
    if (!m_file.Get("text " + std::to_string(textId), "button", &word))
        return -1;
    return MessageBoxButton(word, style);
}
