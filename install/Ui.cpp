/*
 * Runs dialogs without drawing them. Create builds a window's controls from its template, and Show
 * puts the window on the kernel's input list, whose last entry is the one waiting for input.
 * RunUntil sends one queued message at a time and, when the queue is empty, lets the agent act on
 * the waiting window. The agent's typing and clicks change the control first and then send
 * WM_COMMAND, which goes to a subclassing control before the dialog. Windows are held as plain
 * pointers, so they must leave the kernel through Forget before they die.
 */
#include "Ui.h"

#include "Exceptions.h"
#include "Resources.h"

#include <algorithm>
#include <cstdarg>

namespace {

CtlKind kindOf(const std::string& word)
{
    static const std::pair<const char*, CtlKind> kinds[] = {
        {"static", CtlKind::Static}, {"edit", CtlKind::Edit},     {"password", CtlKind::Password},
        {"text", CtlKind::Text},     {"button", CtlKind::Button}, {"check", CtlKind::Check},
        {"radio", CtlKind::Radio},   {"combo", CtlKind::Combo},
    };
    for (const auto& k : kinds)
        if (word == k.first)
            return k.second;
    // An unknown word becomes a static control rather than an error; the comparison is
    // case-sensitive.
    return CtlKind::Static;
}

size_t lineCount(const std::string& text)
{
    if (text.empty())
        return 0;
    size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // A closing line break does not start another line: "a\nb" and "a\nb\n" both count 2.
    return text.back() == '\n' ? n : n + 1;
}

// Formats a text of the resource file (not a literal of the program).
std::string formatResource(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string s = FormatTextV(format, args);
    va_end(args);
    return s;
}

} // namespace

std::string DisplayLabel(const std::string& label)
{
    std::string out;
    for (size_t i = 0; i < label.size(); i++) {
        // The mark is skipped and the character after it copied unseen, so "&&" gives one "&". A
        // lone "&" at the very end is kept.
        if (label[i] == '&' && i + 1 < label.size())
            i++;
        out += label[i];
    }
    return out;
}

// --- Windows -----------------------------------------------------------------

CControlWnd::~CControlWnd()
{
    UnsubclassWindow();
}

bool CControlWnd::SubclassDlgItem(int id, CWnd* parent)
{
    // Detaching first keeps the object attached to at most one control, also when the new
    // attachment fails.
    UnsubclassWindow();
    if (parent == nullptr || parent->Ctl(id) == nullptr)
        return false;
    m_id = id;
    m_parent = parent;
    parent->Subclass(id, this);
    return true;
}

void CControlWnd::UnsubclassWindow()
{
    if (m_parent != nullptr)
        m_parent->Unsubclass(this);
    m_parent = nullptr;
    m_id = 0;
}

CControl* CControlWnd::Control() const
{
    // Looked up by id on each call, because adding controls can move them in the window's vector
    // and leave a stored pointer dangling.
    return m_parent != nullptr ? m_parent->Ctl(m_id) : nullptr;
}

CWnd::~CWnd()
{
    std::vector<std::pair<int, CControlWnd*>> subclassed;
    // The list is swapped out because UnsubclassWindow calls back into Unsubclass, which would
    // erase from the vector during the loop.
    subclassed.swap(m_subclassed);
    for (auto& [id, control] : subclassed)
        control->UnsubclassWindow();
    CUiKernel::Get().Forget(this);
}

void CWnd::Subclass(int id, CControlWnd* control)
{
    m_subclassed.emplace_back(id, control);
}

void CWnd::Unsubclass(const CControlWnd* control)
{
    std::erase_if(m_subclassed, [control](const auto& s) { return s.second == control; });
}

void CWnd::Create(CWnd* parent)
{
    m_parent = parent;
    m_controls.clear();
    if (const DialogTemplate* t = AfxResources().FindTemplate(m_templateId)) {
        // A caption set before Create wins over the one in the template.
        if (m_caption.empty())
            m_caption = t->caption;
        for (const ControlTemplate& c : t->controls)
            AddControl(c.id, kindOf(c.kind), c.label);
    }
    // Set before OnInitDialog, so that a Show called from there already puts the window on the
    // input list.
    m_created = true;
    OnInitDialog();
}

void CWnd::Destroy()
{
    if (!m_created)
        return;
    // OnDestroy still finds the window created. The controls are not cleared afterwards, so their
    // texts can be read once DoModal has returned.
    OnDestroy();
    m_created = false;
    m_visible = false;
    CUiKernel::Get().Forget(this);
}

void CWnd::Show(bool visible)
{
    m_visible = visible;
    if (visible && m_created)
        CUiKernel::Get().Shown(this);
    else
        CUiKernel::Get().Hidden(this);
}

int CWnd::DoModal(CWnd* parent)
{
    m_endModal = false;
    m_modalResult = 0;
    // Must be set before Create: an EndDialog called in OnInitDialog then only records its result.
    // The window is not shown, the loop ends at once, and Destroy runs below.
    m_modal = true;
    Create(parent);
    if (!m_endModal)
        Show(true);
    CUiKernel::Get().RunUntil([this] { return m_endModal; });
    m_modal = false;
    Destroy();
    return m_modalResult;
}

void CWnd::EndDialog(int result)
{
    m_modalResult = result;
    // A modal window stays alive until its loop tests this flag, after the current handler has
    // returned; DoModal then destroys it. A modeless window is destroyed right here.
    m_endModal = true;
    if (!m_modal)
        Destroy();
}

CControl* CWnd::Ctl(int id)
{
    for (CControl& c : m_controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

const CControl* CWnd::Ctl(int id) const
{
    return const_cast<CWnd*>(this)->Ctl(id);
}

CControl& CWnd::AddControl(int id, CtlKind kind, const std::string& label)
{
    // The first control with an id wins; a later one changes neither its kind nor its label. The
    // returned reference holds only until another control is added.
    if (CControl* c = Ctl(id))
        return *c;
    CControl c;
    c.id = id;
    c.kind = kind;
    c.label = label;
    m_controls.push_back(std::move(c));
    return m_controls.back();
}

std::string CWnd::GetItemText(int id) const
{
    const CControl* c = Ctl(id);
    return c != nullptr ? c->text : std::string();
}

void CWnd::SetItemText(int id, const std::string& text)
{
    CControl* c = Ctl(id);
    if (c == nullptr)
        return;
    // Only edits are cut to their limit: with limit 5, "abcdefg" becomes "abcde". No notification
    // is sent, unlike in TypeText.
    c->text = c->limit != 0 && c->IsEdit() && text.size() > c->limit ? text.substr(0, c->limit) : text;
    c->caret = std::min(c->caret, c->text.size());
    if (c->kind == CtlKind::Text) {
        c->shownLines = 0;
        // An empty text has no line to scroll to, so it counts as read to its end.
        c->endShown = c->text.empty();
    }
}

bool CWnd::EnableItem(int id, bool enable)
{
    CControl* c = Ctl(id);
    if (c == nullptr)
        return false;
    c->enabled = enable;
    return true;
}

int CWnd::IsChecked(int id) const
{
    const CControl* c = Ctl(id);
    return c != nullptr ? c->check : 0;
}

void CWnd::CheckItem(int id, int check)
{
    if (CControl* c = Ctl(id))
        c->check = check;
}

void CWnd::LimitText(int id, size_t limit)
{
    // Text already in the control is not cut; the limit applies to later input.
    if (CControl* c = Ctl(id))
        c->limit = limit;
}

std::vector<std::pair<std::string, int>> CWnd::Buttons() const
{
    static const std::pair<const char*, int> words[] = {
        {"ok", IDC_OK}, {"cancel", IDC_CANCEL}, {"retry", IDC_RETRY}, {"yes", IDC_YES}, {"no", IDC_NO},
    };
    std::vector<std::pair<std::string, int>> out;
    for (const auto& w : words) {
        const CControl* c = Ctl(w.second);
        // The label can replace the word: an OK button labelled "Retry" is offered as "retry" but
        // keeps the id IDC_OK.
        if (c != nullptr && c->enabled && c->visible)
            out.emplace_back(c->label == "Retry" ? "retry" : w.first, w.second);
    }
    return out;
}

void CWnd::PressButtonId(int id)
{
    const CControl* c = Ctl(id);
    if (c == nullptr || !c->enabled || !c->visible)
        return;
    CUiKernel::Get().SendMessage(this, WM_COMMAND, id, BN_CLICKED);
}

bool CWnd::OnMessage(int msg, long wParam, long lParam)
{
    if (msg == WM_COMMAND) {
        int id = static_cast<int>(wParam);
        int notify = static_cast<int>(lParam);
        // Copied because a handler may attach or detach controls, which changes the member list
        // during the loop.
        const auto subclassed = m_subclassed;
        for (const auto& [controlId, control] : subclassed)
            if (controlId == id && control->OnNotify(notify))
                return true;
        // Clicks on OK and Cancel do not reach OnCommand; a dialog handles them by overriding OnOK
        // and OnCancel.
        if (id == IDC_OK && notify == BN_CLICKED)
            OnOK();
        else if (id == IDC_CANCEL && notify == BN_CLICKED)
            OnCancel();
        else
            OnCommand(id, notify);
        return true;
    }
    if (msg == WM_CLOSE) {
        // Closing ends a modal window with the cancel result but without calling OnCancel.
        if (m_modal)
            EndDialog(IDC_CANCEL);
        else
            Destroy();
        return true;
    }
    return false;
}

// --- The kernel --------------------------------------------------------------

CUiKernel& CUiKernel::Get()
{
    static CUiKernel kernel;
    return kernel;
}

void CUiKernel::Reset()
{
    m_queue.clear();
    m_inputs.clear();
    m_agent = nullptr;
    m_quiet = false;
    m_beeps = 0;
}

void CUiKernel::PostMessage(CWnd* window, int msg, long wParam, long lParam)
{
    if (window != nullptr)
        m_queue.push_back({window, msg, wParam, lParam});
}

long CUiKernel::SendMessage(CWnd* window, int msg, long wParam, long lParam)
{
    if (window == nullptr)
        return 0;
    return window->OnMessage(msg, wParam, lParam) ? 1 : 0;
}

void CUiKernel::PumpMessages()
{
    while (!m_queue.empty()) {
        Message m = m_queue.front();
        // Removed before it is sent, because the handler may itself pump messages or forget a
        // window and so change the queue. Messages posted by handlers are sent in this same loop.
        m_queue.pop_front();
        SendMessage(m.window, m.msg, m.wParam, m.lParam);
    }
}

void CUiKernel::RunUntil(const std::function<bool()>& done)
{
    while (!done()) {
        // An exception that leaves a handler is reported and the loop goes on.
        try {
            // One message per pass, so done() is tested after each one, and messages left when it
            // holds stay queued for an outer loop.
            if (!m_queue.empty()) {
                Message m = m_queue.front();
                m_queue.pop_front();
                SendMessage(m.window, m.msg, m.wParam, m.lParam);
                continue;
            }
            CWnd* waiting = WaitingWindow();
            // CUiAbort is not a CException, so it passes the catch below and leaves the loop.
            if (waiting == nullptr)
                throw CUiAbort{"The installer has nothing left to wait for and stops."};
            // The agent gets the waiting window itself, while the abort names its input window,
            // which for a sheet is the page.
            if (m_agent == nullptr || !m_agent->Act(*this, *waiting))
                throw CUiAbort{NoAnswer(*waiting->InputWindow())};
        } catch (const CException& e) {
            ReportException(9, e);
        }
    }
}

std::string CUiKernel::NoAnswer(CWnd& window)
{
    std::string text =
        FormatText("No answer for the window \"%s\" (%d).", window.Caption().c_str(), window.TemplateId());
    for (const CControl& c : window.Controls())
        if (c.kind == CtlKind::Static && !c.text.empty())
            text += "\n" + c.text;
    return text;
}

void CUiKernel::Forget(CWnd* window)
{
    m_queue.erase(
        std::remove_if(m_queue.begin(), m_queue.end(), [window](const Message& m) { return m.window == window; }),
        m_queue.end());
    Hidden(window);
}

void CUiKernel::Shown(CWnd* window)
{
    // Removing it first keeps each window in the list once and moves it to the top: showing A in
    // the list A, B gives B, A.
    Hidden(window);
    m_inputs.push_back(window);
}

void CUiKernel::Hidden(CWnd* window)
{
    m_inputs.erase(std::remove(m_inputs.begin(), m_inputs.end(), window), m_inputs.end());
}

CWnd* CUiKernel::WaitingWindow() const
{
    return m_inputs.empty() ? nullptr : m_inputs.back();
}

int CUiKernel::MessageBox(int textId, const std::string& text, const std::string& caption, unsigned style)
{
    int answer = m_agent != nullptr ? m_agent->AnswerMessageBox(textId, text, caption, style) : -1;
    if (answer < 0)
        throw CUiAbort{FormatText("No answer for the message [%d] %s", textId, text.c_str())};
    return answer;
}

void CUiKernel::Status(const std::string& line)
{
    // Quiet holds back status lines alone; message boxes and beeps still reach the agent.
    if (!m_quiet && m_agent != nullptr)
        m_agent->Status(line);
}

void CUiKernel::Beep()
{
    m_beeps++;
    if (m_agent != nullptr)
        m_agent->Beep();
}

void CUiKernel::TypeText(CWnd& window, int id, const std::string& text)
{
    CControl* c = window.Ctl(id);
    if (c == nullptr || !c->enabled || !c->IsEdit())
        return;
    // The field is emptied first, then each character arrives as a key.
    c->text.clear();
    c->caret = 0;
    SendMessage(&window, WM_COMMAND, id, EN_UPDATE);
    for (char ch : text) {
        // Fetched again for each character, because the handler of the last one may have added
        // controls, which can move this one, or disabled it.
        c = window.Ctl(id);
        if (c == nullptr || !c->enabled)
            return;
        // A character beyond the limit is dropped, but the loop goes on, since a handler may
        // shorten the text and make room for later ones.
        if (c->limit != 0 && c->text.size() >= c->limit)
            continue;
        // A handler may have shortened the text, and inserting past its end would throw.
        c->caret = std::min(c->caret, c->text.size());
        c->text.insert(c->caret, 1, ch);
        c->caret++;
        SendMessage(&window, WM_COMMAND, id, EN_UPDATE);
    }
}

std::string CUiKernel::TooLong(CWnd& window, const CControl& edit, const std::string& text)
{
    if (edit.limit == 0 || text.size() <= edit.limit)
        return {};
    return FormatText("The field %d \"%s\" of the window \"%s\" (%d) takes at most %zu characters, "
                      "not %zu: nothing was typed.",
                      edit.id, DisplayLabel(edit.label).c_str(), window.Caption().c_str(), window.TemplateId(),
                      edit.limit, text.size());
}

void CUiKernel::Click(CWnd& window, int id)
{
    CControl* c = window.Ctl(id);
    if (c == nullptr || !c->enabled || !c->visible)
        return;
    switch (c->kind) {
    case CtlKind::Check:
        c->check = c->check ? 0 : 1;
        break;
    case CtlKind::Radio: {
        // The radios next to each other in the template form one group.
        auto& all = window.Controls();
        // The controls lie in one vector, so the pointer difference is the index. For static,
        // radio, radio, radio, edit, a click on index 2 finds first 1 and last 3 and leaves only
        // index 2 checked.
        size_t at = static_cast<size_t>(c - all.data());
        size_t first = at, last = at;
        while (first > 0 && all[first - 1].kind == CtlKind::Radio)
            first--;
        while (last + 1 < all.size() && all[last + 1].kind == CtlKind::Radio)
            last++;
        for (size_t i = first; i <= last; i++)
            all[i].check = i == at ? 1 : 0;
        break;
    }
    case CtlKind::Text:
        // A paged text reports EN_VSCROLL from ScrollText and no BN_CLICKED.
        ScrollText(window, id, false);
        return;
    default:
        break;
    }
    SendMessage(&window, WM_COMMAND, id, BN_CLICKED);
}

void CUiKernel::ScrollText(CWnd& window, int id, bool toEnd)
{
    CControl* c = window.Ctl(id);
    if (c == nullptr || c->kind != CtlKind::Text)
        return;
    size_t lines = lineCount(c->text);
    // A text of 45 lines goes to 20, 40 and then 45 shown lines, and the third step sets endShown.
    // The notification is sent even when nothing moved.
    c->shownLines = toEnd ? lines : std::min(lines, c->shownLines + kTextPageLines);
    if (c->shownLines >= lines)
        c->endShown = true;
    SendMessage(&window, WM_COMMAND, id, EN_VSCROLL);
}

// --- Layout and messages -----------------------------------------------------

CRect ScreenRect()
{
    return CRect{0, 0, 1024, 768};
}

CRect PlaceWindowAt(const CRect& window, int xn, int xd, int yn, int yd, const CRect* reference)
{
    CRect ref = reference != nullptr ? *reference : ScreenRect();
    auto place = [](long size, long own, int n, int d) {
        long v = size * n / d - own / 2;
        // The lower bound must come last: a window wider than the reference gives a negative value
        // here, and the next line makes it 0. For width 400 on 1024, 1/2 gives 512 - 200 = 312,
        // while 9/10 gives 921 - 200 = 721, limited to 624.
        v = std::min(v, size - own);
        return std::max(v, 0L);
    };
    CRect out = window;
    out.left = ref.left + place(ref.width, window.width, xn, xd);
    out.top = ref.top + place(ref.height, window.height, yn, yd);
    return out;
}

int ShowFormattedMessage(const std::string& parameter, int textId, int captionId, unsigned style)
{
    std::string format = AfxResources().LoadString(textId);
    // The resource text acts as the format, so it may use at most one conversion, and that one for
    // a string.
    std::string text = formatResource(format.c_str(), parameter.c_str());
    return CUiKernel::Get().MessageBox(textId, text, AfxResources().LoadString(captionId), style);
}

int ShowResourceMessage(int textId, unsigned style, ...)
{
    va_list args;
    va_start(args, style);
    // The arguments must match the conversions in the resource text, which the compiler cannot
    // check; strings are passed as C strings.
    std::string text = FormatTextV(AfxResources().LoadString(textId).c_str(), args);
    va_end(args);
    return CUiKernel::Get().MessageBox(textId, text, AfxResources().LoadString(32516), style);
}
