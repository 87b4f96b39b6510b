// The installer's user interface kernel.  Nothing is drawn: windows are
// made from the dialog templates of the resource file, their controls are
// addressed by control id, messages are posted to a queue or sent at once,
// and modal loops run until their window ends.  Whenever the queue is empty
// and a window waits for input, the kernel's agent acts on that window (a
// person at a terminal, or an answers file).  A window that no agent can
// answer ends the run with a CUiAbort naming it, never a hang.
#pragma once

#include "InstallUi.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum {
    WM_CLOSE = 0x0010,
    WM_COMMAND = 0x0111,
    WM_USER = 0x0400,
    PSM_PRESSBUTTON = WM_USER + 113,
    PSM_SETWIZBUTTONS = WM_USER + 112,
};

// Notifications carried by WM_COMMAND.
// EN_VSCROLL: a paged text was scrolled (its shown lines changed or not).
enum { BN_CLICKED = 0, EN_UPDATE = 0x0400, EN_VSCROLL = 0x0602 };

// Wizard button flags and the buttons a page may press.
enum { PSWIZB_BACK = 1, PSWIZB_NEXT = 2, PSWIZB_FINISH = 4 };
enum { PSBTN_BACK = 0, PSBTN_NEXT = 1, PSBTN_FINISH = 2, PSBTN_CANCEL = 5 };

// Buttons of the sheet and of dialogs.
enum {
    IDC_OK = 1,
    IDC_CANCEL = 2,
    IDC_RETRY = 4,
    IDC_YES = 6,
    IDC_NO = 7,
    IDC_BACK = 12323,
    IDC_NEXT = 12324,
    IDC_FINISH = 12325,
};

// Message box styles beyond those of the install actions' interface.
inline constexpr unsigned MB_OKCANCEL = 0x01;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_RETRYCANCEL = 0x05;
inline constexpr unsigned MB_ICONQUESTION = 0x20;

enum class CtlKind { Static, Edit, Password, Text, Button, Check, Radio, Combo };

// A label as a person reads it: the accelerator marks of the template
// ("&Test") dropped, "&&" kept as one "&".
std::string DisplayLabel(const std::string& label);

struct CControl {
    int id = 0;
    CtlKind kind = CtlKind::Static;
    std::string label;
    std::string text;
    bool enabled = true;
    bool visible = true;
    size_t limit = 0;               // 0: no limit
    int check = 0;                  // check boxes and radios
    std::vector<std::string> items; // combo boxes
    int selection = -1;
    size_t caret = 0;      // edits: where the next character goes
    size_t shownLines = 0; // paged texts: lines shown so far
    bool endShown = false; // paged texts: the last line was shown

    bool IsEdit() const { return kind == CtlKind::Edit || kind == CtlKind::Password; }
};

class CUiKernel;
class CWnd;

// A control class of the program's own put in front of a dialog's control
// (subclassing): it sees the control's notifications before the dialog.
class CControlWnd {
public:
    CControlWnd() = default;
    virtual ~CControlWnd();
    CControlWnd(const CControlWnd&) = delete;
    CControlWnd& operator=(const CControlWnd&) = delete;

    // Attaches to the dialog's control; false when the dialog lacks it.
    bool SubclassDlgItem(int id, CWnd* parent);
    void UnsubclassWindow();
    int Id() const { return m_id; }
    CWnd* Parent() const { return m_parent; }
    CControl* Control() const;
    // A notification of the control (EN_UPDATE, EN_VSCROLL...): true when
    // handled here, and the dialog does not see it.
    virtual bool OnNotify(int notify)
    {
        (void)notify;
        return false;
    }

private:
    int m_id = 0;
    CWnd* m_parent = nullptr;
};

class CWnd {
public:
    explicit CWnd(int templateId = 0) : m_templateId(templateId) {}
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    int TemplateId() const { return m_templateId; }
    const std::string& Caption() const { return m_caption; }
    void SetCaption(const std::string& caption) { m_caption = caption; }
    CWnd* Parent() const { return m_parent; }

    // Makes the controls from the template and calls OnInitDialog.
    void Create(CWnd* parent);
    void Destroy();
    bool IsCreated() const { return m_created; }
    void Show(bool visible);
    bool IsVisible() const { return m_created && m_visible; }

    // Modal: shows the window and runs the loop until EndDialog.
    int DoModal(CWnd* parent = nullptr);
    void EndDialog(int result);
    bool InModalLoop() const { return m_modal; }

    CControl* Ctl(int id);
    const CControl* Ctl(int id) const;
    std::vector<CControl>& Controls() { return m_controls; }
    CControl& AddControl(int id, CtlKind kind, const std::string& label);
    std::string GetItemText(int id) const;
    void SetItemText(int id, const std::string& text);
    bool EnableItem(int id, bool enable);
    int IsChecked(int id) const;
    void CheckItem(int id, int check);
    void LimitText(int id, size_t limit);
    // The control class in front of a control (CControlWnd), or none.
    void Subclass(int id, CControlWnd* control);
    void Unsubclass(const CControlWnd* control);

    // The window that the agent acts on for this window (a sheet: its page).
    virtual CWnd* InputWindow() { return this; }
    // The buttons the agent may press, by word ("next", "ok"...).
    virtual std::vector<std::pair<std::string, int>> Buttons() const;
    // Presses a button by id, as a person would: disabled buttons do nothing.
    virtual void PressButtonId(int id);

    // Message handling; false: not handled.
    virtual bool OnMessage(int msg, long wParam, long lParam);
    virtual void OnCommand(int id, int notify)
    {
        (void)id;
        (void)notify;
    }
    virtual bool OnInitDialog() { return true; }
    virtual void OnOK() { EndDialog(IDC_OK); }
    virtual void OnCancel() { EndDialog(IDC_CANCEL); }
    virtual void OnDestroy() {}

protected:
    int m_templateId;
    std::string m_caption;
    CWnd* m_parent = nullptr;
    std::vector<CControl> m_controls;
    std::vector<std::pair<int, CControlWnd*>> m_subclassed;
    bool m_created = false;
    bool m_visible = false;
    bool m_modal = false;
    bool m_endModal = false;
    int m_modalResult = 0;
};

// What answers the windows: a person at a terminal or an answers file.
class IUiAgent {
public:
    virtual ~IUiAgent() = default;
    // Acts on the window waiting for input (types, clicks, presses);
    // false when there is no answer for it.
    virtual bool Act(CUiKernel& kernel, CWnd& window) = 0;
    // The button of a message box (IDC_OK, IDC_YES...), or -1 for none.
    virtual int AnswerMessageBox(int textId, const std::string& text, const std::string& caption, unsigned style) = 0;
    // A line of status (the status window and the progress display).
    virtual void Status(const std::string& line) { (void)line; }
    // The run's last word: whether it installed, a line that says how it
    // ended, and for a reader who saw no window the details behind it
    // (may be empty).
    virtual void Closing(bool installed, const std::string& line, const std::string& details)
    {
        (void)installed;
        (void)line;
        (void)details;
    }
    virtual void Beep() {}
};

// The run ends: no agent could answer the window named in the text.
struct CUiAbort {
    std::string message;
};

class CUiKernel {
public:
    static CUiKernel& Get();

    void SetAgent(IUiAgent* agent) { m_agent = agent; }
    IUiAgent* Agent() const { return m_agent; }
    // Status lines are not shown (the unattended flag).
    void SetQuiet(bool quiet) { m_quiet = quiet; }

    void PostMessage(CWnd* window, int msg, long wParam = 0, long lParam = 0);
    long SendMessage(CWnd* window, int msg, long wParam = 0, long lParam = 0);
    // Dispatches what is queued, without waiting for input.
    void PumpMessages();
    // Runs until done() holds: queued messages first, then the agent.
    void RunUntil(const std::function<bool()>& done);
    // Forgets the window (its queued messages and its place for input).
    void Forget(CWnd* window);
    // The message that ends a run at a window without an answer.
    static std::string NoAnswer(CWnd& window);

    // The windows that take input, the last shown on top.
    void Shown(CWnd* window);
    void Hidden(CWnd* window);
    CWnd* WaitingWindow() const;

    int MessageBox(int textId, const std::string& text, const std::string& caption, unsigned style);
    void Status(const std::string& line);
    void Beep();
    int Beeps() const { return m_beeps; }

    // Input as a person gives it.
    void TypeText(CWnd& window, int id, const std::string& text);
    // Why the text cannot go into the edit (it is longer than the field
    // takes), or "" when it can.  Agents refuse such a text as a whole
    // rather than type a part of it.
    static std::string TooLong(CWnd& window, const CControl& edit, const std::string& text);
    void Click(CWnd& window, int id);
    // Shows the next page of a paged text; with toEnd, every page.
    void ScrollText(CWnd& window, int id, bool toEnd);

    // Back to the state of a new process (tests).
    void Reset();

    static constexpr size_t kTextPageLines = 20;

private:
    struct Message {
        CWnd* window;
        int msg;
        long wParam, lParam;
    };
    std::deque<Message> m_queue;
    std::vector<CWnd*> m_inputs;
    IUiAgent* m_agent = nullptr;
    bool m_quiet = false;
    int m_beeps = 0;
};

// Places the window's centre at the fraction of the reference's size (the
// screen when none): the left edge is width * xn / xd minus half the
// window's width, limited to 0 ... reference width - window width; the top
// likewise.
struct CRect {
    long left = 0, top = 0, width = 0, height = 0;
};
CRect PlaceWindowAt(const CRect& window, int xn, int xd, int yn, int yd, const CRect* reference);
CRect ScreenRect();

// The resource text formatted with one string parameter, shown in a message
// box with the caption text.
int ShowFormattedMessage(const std::string& parameter, int textId, int captionId, unsigned style);
// A numbered text formatted printf-style, in a message box without caption.
int ShowResourceMessage(int textId, unsigned style, ...);
