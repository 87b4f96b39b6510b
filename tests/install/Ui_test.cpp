// The window kernel, its agents, the dialogs' computations and the main
// window's gradient.
#include "Dialogs.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "PathName.h"
#include "TempRoot.h"
#include "Ui.h"
#include "UiAgents.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

namespace {

// A dialog of two edits (one a password), a check box and OK/Cancel.
class Form : public CWnd {
public:
    Form() : CWnd(900) { m_caption = "Form"; }
    bool OnInitDialog() override
    {
        AddControl(10, CtlKind::Edit, "Name");
        AddControl(11, CtlKind::Password, "Secret");
        // The limit of 8 is what the tests below exceed with a text of nine characters.
        LimitText(11, 8);
        AddControl(12, CtlKind::Check, "Option");
        AddControl(IDC_OK, CtlKind::Button, "OK");
        AddControl(IDC_CANCEL, CtlKind::Button, "Cancel");
        return true;
    }
    void OnCommand(int id, int notify) override
    {
        // Other notifications are dropped, so the list counts text changes alone.
        if (notify == EN_UPDATE)
            updates.push_back(id);
    }
    std::vector<int> updates;
};

class UiTest : public ::testing::Test {
protected:
    TempRoot root;
    // The kernel is one object for the whole process. Resetting it on both sides of a test keeps
    // an agent, which is often a local variable of the test, from being used by the next one.
    void SetUp() override { CUiKernel::Get().Reset(); }
    void TearDown() override { CUiKernel::Get().Reset(); }

    // What the terminal agent wrote while run() ran with that input typed.
    static std::string InTerminal(std::string input, const std::function<void()>& run)
    {
        // The stream reads straight from the string's buffer. The string is a by-value parameter
        // and so outlives the stream.
        FILE* in = fmemopen(input.data(), input.size(), "r");
        char* outText = nullptr;
        size_t outSize = 0;
        FILE* out = open_memstream(&outText, &outSize);
        CTerminalAgent agent(in, out);
        CUiKernel::Get().SetAgent(&agent);
        run();
        // The agent is taken out of the kernel before the streams it uses are closed.
        CUiKernel::Get().SetAgent(nullptr);
        std::fclose(in);
        // open_memstream guarantees the pointer and the size only after a flush or a close, so the
        // text is copied after this line. The buffer then belongs to the caller, who has to free
        // it.
        std::fclose(out);
        std::string text(outText, outSize);
        std::free(outText);
        return text;
    }

    std::string Answers(const std::string& text, mode_t mode)
    {
        std::string path = root.file("answers.ini");
        WriteFile(path, text);
        // chmod sets the mode exactly, while a mode given at creation would be reduced by the
        // umask. The test for a readable password depends on 0644 arriving unchanged.
        chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(UiTest, AnswersFileTypesClicksAndPresses)
{
    CAnswersAgent agent;
    std::string reason;
    // A window finds its answers under its template number, here 900, with control ids as keys. A
    // message box finds them under "text" and its text id, so [text 5] answers the box below and
    // nothing answers text 6.
    ASSERT_TRUE(
        agent.Load(Answers("[900]\n10=Mail\n11=pw\n12=click\nbutton=ok\n[text 5]\nbutton=yes\n", 0600), &reason));
    CUiKernel::Get().SetAgent(&agent);
    Form form;
    EXPECT_EQ(form.DoModal(), IDC_OK);
    EXPECT_EQ(form.GetItemText(10), "Mail");
    EXPECT_EQ(form.IsChecked(12), 1);
    // One update for the emptied field, then one per character.
    EXPECT_EQ(std::count(form.updates.begin(), form.updates.end(), 10), 5);
    EXPECT_EQ(CUiKernel::Get().MessageBox(5, "Sure?", "", MB_YESNO), IDC_YES);
    // A question without a section ends the run; no default button is assumed.
    EXPECT_THROW(CUiKernel::Get().MessageBox(6, "Other?", "", MB_YESNO), CUiAbort);
}

TEST_F(UiTest, AnswersFileEndsTheRunInsteadOfWaiting)
{
    // Each case stops for a different reason. In "used twice" the section types a text but presses
    // no button, so the window waits a second time and finds its section spent. "disabled button"
    // names retry, which Form does not have. "readable password" would work but for its mode 0644.
    struct Case {
        const char* name;
        const char* file;
        mode_t mode;
        const char* said;
    } cases[] = {
        {"no section", "[901]\nbutton=ok\n", 0600, "No answer for the window \"Form\" (900)"},
        {"used twice", "[900]\n10=x\n", 0600, "used already"},
        {"disabled button", "[900]\nbutton=retry\n", 0600, "cannot be pressed"},
        {"readable password", "[900]\n11=pw\nbutton=ok\n", 0644, "can be read by others"},
        // A text longer than the field takes is refused whole, never cut.
        {"too long", "[900]\n11=123456789\nbutton=ok\n", 0600,
         "The field 11 \"Secret\" of the window \"Form\" (900) takes at most 8 characters, not 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The agent of the previous round has been destroyed by now, so the kernel must let go of
        // it before the next one is loaded and set.
        CUiKernel::Get().Reset();
        CAnswersAgent agent;
        std::string reason;
        ASSERT_TRUE(agent.Load(Answers(c.file, c.mode), &reason));
        CUiKernel::Get().SetAgent(&agent);
        Form form;
        try {
            form.DoModal();
            // Without this line a DoModal that simply returned would let the case pass.
            ADD_FAILURE() << "no abort";
        } catch (const CUiAbort& abort) {
            EXPECT_NE(abort.message.find(c.said), std::string::npos) << abort.message;
        }
    }
    CAnswersAgent agent;
    std::string reason;
    // A file that cannot be read makes Load return false, so the caller learns of it before any
    // window opens.
    EXPECT_FALSE(agent.Load(root.file("missing.ini"), &reason));
}

TEST_F(UiTest, TerminalAgentPrintsTheWindowAndReadsLines)
{
    Form form;
    // The input in order: 10 and "Mail" fill the name; 11 with nine characters is refused; 11 with
    // eight is taken; 12 toggles the check box; "bogus" gets the hint; "ok" closes the form. The
    // "no" answers the first message box, and the second finds no input left.
    std::string text = InTerminal("10\nMail\n11\n123456789\n11\n12345678\n12\nbogus\nok\nno\n", [&form] {
        EXPECT_EQ(form.DoModal(), IDC_OK);
        EXPECT_EQ(CUiKernel::Get().MessageBox(5, "Cancel the installation?", "", MB_YESNO), IDC_NO);
        // The input ended.
        EXPECT_THROW(CUiKernel::Get().MessageBox(5, "Again?", "", MB_YESNO), CUiAbort);
    });
    EXPECT_EQ(form.GetItemText(10), "Mail");
    EXPECT_NE(text.find("== Form (900) ==\n  10 Name: \n  11 Secret: \n  12 Option [ ]\nButtons: ok cancel\n> "),
              std::string::npos)
        << text;
    // A text longer than the field is refused with the limit, and the
    // field keeps what it had; one that fits is typed.
    EXPECT_NE(text.find("text: The field 11 \"Secret\" of the window \"Form\" (900) takes at most 8 "
                        "characters, not 9: nothing was typed.\n== Form (900) ==\n  10 Name: Mail\n"
                        "  11 Secret: \n"),
              std::string::npos)
        << text;
    EXPECT_EQ(form.GetItemText(11), "12345678");
    EXPECT_NE(text.find("  12 Option [x]"), std::string::npos);
    EXPECT_NE(text.find("Type a control id or a button."), std::string::npos);
    EXPECT_NE(text.find("[5] Cancel the installation?\nButtons: yes no\n> "), std::string::npos);
}

// The labels as a person reads them: a sentence takes no colon after its
// full stop, an accelerator mark is not shown, a mark without a label or a
// text shows nothing, and a static without a label shows its text alone.
TEST_F(UiTest, TerminalAgentShowsLabelsAsSentences)
{
    class Labels : public CWnd {
    public:
        Labels() : CWnd(901) { m_caption = "Labels"; }
        bool OnInitDialog() override
        {
            AddControl(20, CtlKind::Static, "Welcome. Choose next to go on.");
            // AddControl returns the new control, so its text can be set in the same statement.
            // The text ends in a line break, which must not produce an empty third line in the
            // output.
            AddControl(21, CtlKind::Static, "Problems found").text = "one\r\ntwo\r\n";
            AddControl(22, CtlKind::Static, "");
            AddControl(23, CtlKind::Static, "").text = "A message.";
            AddControl(24, CtlKind::Button, "&Test");
            AddControl(25, CtlKind::Edit, "Save && go");
            AddControl(26, CtlKind::Static, "Note:").text = "kept";
            AddControl(IDC_OK, CtlKind::Button, "OK");
            return true;
        }
    };
    Labels labels;
    std::string text = InTerminal("ok\n", [&labels] { EXPECT_EQ(labels.DoModal(), IDC_OK); });
    // The whole output is compared, so anything extra would show. Control 22 is missing from it,
    // button 24 stands among the controls as [Test], and OK appears only in the button line.
    EXPECT_EQ(text, "== Labels (901) ==\n"
                    "  20 Welcome. Choose next to go on.\n"
                    "  21 Problems found:\n    one\n    two\n"
                    "  23 A message.\n"
                    "  24 [Test]\n"
                    "  25 Save & go: \n"
                    "  26 Note: kept\n"
                    "Buttons: ok\n> ");
}

// Presses OK on the first prompt, Cancel on the next, and keeps the texts.
class PromptAgent : public IUiAgent {
public:
    std::vector<std::string> texts;
    bool Act(CUiKernel&, CWnd& window) override
    {
        // The text is stored first, so the size is 1 during the first prompt and the next line
        // picks OK for that one alone.
        texts.push_back(window.GetItemText(1530));
        window.PressButtonId(texts.size() == 1 ? IDC_OK : IDC_CANCEL);
        return true;
    }
    int AnswerMessageBox(int, const std::string&, const std::string&, unsigned) override { return -1; }
};

TEST_F(UiTest, DiskPromptStaysWhileTheFileIsMissing)
{
    // The prompt's wording comes from the resource file beside the test program, so it has to be
    // loaded before the texts can be compared.
    ASSERT_TRUE(AfxResources().Load(CPathName(ProgramPath()).GetDir() + "/cqnuires"));
    PromptAgent agent;
    CUiKernel::Get().SetAgent(&agent);
    CInstallApp app;
    app.m_sourceDirectory = CPathName(root.path() + "/");
    CDiskPromptDlg prompt;
    app.SetDiskPrompt(&prompt);
    // OK without the file beeps once and keeps the prompt open; Cancel on the second wait gives 0.
    // That accounts for two texts and one beep.
    EXPECT_EQ(app.PromptForDisk("disk2.cab", 2), 0);
    ASSERT_EQ(agent.texts.size(), 2u);
    EXPECT_EQ(agent.texts[0], "Please insert diskette 2 in drive " + root.path() + ":");
    EXPECT_EQ(CUiKernel::Get().Beeps(), 1);
    WriteFile(root.file("disk2.cab"), "x");
    // By now the agent would answer a prompt with Cancel, so this 1 cannot come from pressing OK.
    EXPECT_EQ(app.PromptForDisk("disk2.cab", 2), 1);
}

// The error dialog opens collapsed: the detail and the code line, which
// the template puts after the corner mark 1501, are disabled and not
// shown until the toggle expands it; twice toggled it is as it opened.
TEST_F(UiTest, ErrorDialogExpandsAndCollapsesItsDetails)
{
    ASSERT_TRUE(AfxResources().Load(CPathName(ProgramPath()).GetDir() + "/cqnuires"));
    class Toggler : public IUiAgent {
    public:
        std::vector<std::string> seen;
        bool Act(CUiKernel& kernel, CWnd& window) override
        {
            // Gives two letters for a control: e or d for enabled or disabled, then v or h for
            // visible or hidden. The control is used without a null check, so the id has to exist
            // in the window.
            auto state = [&window](int id) {
                const CControl* c = window.Ctl(id);
                return std::string(c->enabled ? "e" : "d") + (c->visible ? "v" : "h");
            };
            // One snapshot holds the toggle's label, the states of 1503 and 1502, those of 1512
            // and 1511, the state of Cancel, and the text of 1511.
            auto look = [&] {
                seen.push_back(window.Ctl(CExpandingDialog::kToggle)->label + " " + state(1503) + state(1502) + " " +
                               state(1512) + state(1511) + " " + state(IDC_CANCEL) + " " + window.GetItemText(1511));
            };
            look();
            kernel.Click(window, CExpandingDialog::kToggle);
            look();
            kernel.Click(window, CExpandingDialog::kToggle);
            look();
            window.PressButtonId(IDC_OK);
            return true;
        }
        int AnswerMessageBox(int, const std::string&, const std::string&, unsigned) override { return -1; }
    } agent;
    CUiKernel::Get().SetAgent(&agent);
    CMessageDlg dialog;
    ExceptionReport report;
    report.errorNumber = 9;
    report.message = "The installation could not go on.";
    report.detail = "The disk is full.";
    report.className = "CXFileException";
    report.cause = 7;
    EXPECT_EQ(dialog.Show(report), IDOK);
    EXPECT_EQ(agent.seen, (std::vector<std::string>{"Details >> evev dhdh eh 9.7 (CXFileException)",
                                                    "Details << evev evev eh 9.7 (CXFileException)",
                                                    "Details >> evev dhdh eh 9.7 (CXFileException)"}));
    // One button: Cancel is not offered (pressing it does nothing); two:
    // OK and Cancel with their texts, and the one pressed is the result.
    class Presser : public IUiAgent {
    public:
        std::vector<std::vector<std::pair<std::string, int>>> offered;
        bool Act(CUiKernel&, CWnd& window) override
        {
            offered.push_back(window.Buttons());
            // Cancel is tried at the first wait and OK at later ones, so the number of waits tells
            // whether Cancel had an effect.
            window.PressButtonId(offered.size() == 1 ? IDC_CANCEL : IDC_OK);
            return true;
        }
        int AnswerMessageBox(int, const std::string&, const std::string&, unsigned) override { return -1; }
    };
    using Buttons = std::vector<std::pair<std::string, int>>;
    Presser one;
    CUiKernel::Get().SetAgent(&one);
    EXPECT_EQ(dialog.Show(report), IDOK);
    // Two entries mean that the Cancel press was ignored and the dialog waited again until OK.
    EXPECT_EQ(one.offered, (std::vector<Buttons>{{{"ok", IDC_OK}}, {{"ok", IDC_OK}}}));
    Presser two;
    CUiKernel::Get().SetAgent(&two);
    report.twoButtons = true;
    EXPECT_EQ(dialog.Show(report), IDCANCEL);
    // With two buttons the first press already closes the dialog, which leaves a single entry.
    EXPECT_EQ(two.offered, (std::vector<Buttons>{{{"ok", IDC_OK}, {"cancel", IDC_CANCEL}}}));
}

TEST(Layout, PlaceWindowAtKeepsTheWindowInside)
{
    CRect screen{0, 0, 1000, 800};
    CRect w{0, 0, 200, 100};
    // The numbers are two fractions, across and down. A window of 200 by 100 can start between 0
    // and 800 across and between 0 and 700 down; one half of each gives 400 and 350.
    CRect c = PlaceWindowAt(w, 1, 2, 1, 2, &screen);
    EXPECT_EQ(c.left, 400);
    EXPECT_EQ(c.top, 350);
    c = PlaceWindowAt(w, 1, 1, 0, 1, &screen); // right edge, top edge
    EXPECT_EQ(c.left, 800);
    EXPECT_EQ(c.top, 0);
    CRect big{0, 0, 1200, 900};
    // Centring a window of 1200 on a screen of 1000 would put its left edge at -100. The position
    // is held at 0, so the top left corner stays on the screen.
    c = PlaceWindowAt(big, 1, 2, 1, 2, &screen);
    EXPECT_EQ(c.left, 0);
    EXPECT_EQ(c.top, 0);
}

TEST(Dialogs, GaugeAndFileLine)
{
    CGauge g;
    g.SetRange(1, 1);
    g.SetPos(0);
    EXPECT_EQ(g.Pos(), 1);   // raised to the minimum
    EXPECT_EQ(g.Text(), ""); // an empty range draws nothing
    // The range lies far above 32 bits, so both the position and the percentage have to be worked
    // out in 64 bits.
    const int64_t big = 6'000'000'000'000LL;
    g.SetRange(0, big);
    g.SetPos(big / 2);
    EXPECT_EQ(g.Text(), "50%");
    g.SetPos(big * 2);
    EXPECT_EQ(g.Pos(), big);
    // A file of size 0 counts as finished, which also avoids dividing by zero.
    EXPECT_EQ(CProgressDlg::FileLine("empty.txt", 0, 0), "empty.txt (100%)");
    EXPECT_EQ(CProgressDlg::FileLine("big.bin", 3'000'000'000ULL, 6'000'000'000ULL), "big.bin (50%)");
    // 7 of 5 would be 140 percent, so the display is capped at 100.
    EXPECT_EQ(CProgressDlg::FileLine("x", 7, 5), "x (100%)");
}

TEST(MainWindow, GradientAndTitle)
{
    // The first 20 of the 256 entries are left out of the gradient, so entry 20 has the top colour
    // and 236 entries share the climb.
    std::vector<Rgb> palette = GradientPalette(CMainWnd::kGradientTop, CMainWnd::kGradientBottom, 256, 20);
    ASSERT_EQ(palette.size(), 256u);
    EXPECT_EQ(palette[20], (Rgb{0, 0, 160}));
    // In whole numbers 95 * 235 / 236 is 94, so the last entry has blue 254 and stays one below
    // the full climb to 255.
    EXPECT_EQ(palette[255], (Rgb{0, 0, 160 + 95 * 235 / 236}));
    // With all 20 entries kept back, none is left for a gradient.
    EXPECT_TRUE(GradientPalette(CMainWnd::kGradientTop, CMainWnd::kGradientBottom, 20, 20).empty());
    EXPECT_EQ(GradientColor(CMainWnd::kGradientTop, CMainWnd::kGradientBottom, 0, 768), (Rgb{0, 0, 160}));
    // The last of 768 lines works out the same way: 95 * 767 / 768 is 94, and 160 + 94 is 254.
    EXPECT_EQ(GradientColor(CMainWnd::kGradientTop, CMainWnd::kGradientBottom, 767, 768), (Rgb{0, 0, 254}));
    TitlePlacement t = TitlePosition(16, 16, 3, 3);
    EXPECT_EQ(t.x, 16);
    // The shadow starts 6 to the right of the title, twice the 3 passed in.
    EXPECT_EQ(t.shadowX, 22);
}

} // namespace
