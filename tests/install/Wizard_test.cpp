// The wizard driven by a scripted agent, without a terminal: page flow,
// requirement checks, field checks, folder checks and the summary.
#include "Dialogs.h"
#include "HostParams.h"
#include "InstallApp.h"
#include "MainWnd.h"
#include "Partner.h"
#include "PathName.h"
#include "Registry.h"
#include "RegistryKey.h"
#include "Scm.h"
#include "TempRoot.h"
#include "Ui.h"
#include "Wizard.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace {

using Act = std::function<void(CUiKernel&, CWnd& window, CWnd& input)>;

// One scripted action, tied to the template number of the page or dialog it is meant for. If
// another window is waiting, the step is not played.
struct Step {
    int id;
    Act act;
};

// Plays the steps in order, one per wait; answers message boxes from a
// queue, and records what was asked.
class ScriptAgent : public IUiAgent {
public:
    std::deque<Step> steps;
    // Pairs of the expected text id and the button to answer with, in the order in which the boxes
    // must appear.
    std::deque<std::pair<int, int>> boxes;
    // Both lists record a request before it is known whether there is an answer, so a wait or a
    // box that ended the run is in them too.
    std::vector<int> asked, shown;

    bool Act(CUiKernel& kernel, CWnd& window) override
    {
        // Inside the wizard the input window is the current page, while the window itself is the
        // sheet that carries Back, Next and Cancel. Actions get both: fields are typed into the
        // input window, buttons are pressed on the outer one.
        CWnd& input = *window.InputWindow();
        asked.push_back(input.TemplateId());
        // Returning false means there is no answer. The kernel then ends the run with CUiAbort,
        // which Run() turns into false, so a wrong page order ends the test instead of hanging it.
        if (steps.empty() || steps.front().id != input.TemplateId())
            return false;
        // The step is copied and removed before it runs. If its action opens another window that
        // waits, the nested call must find the following step at the front.
        Step s = steps.front();
        steps.pop_front();
        s.act(kernel, window, input);
        return true;
    }
    int AnswerMessageBox(int textId, const std::string&, const std::string&, unsigned) override
    {
        shown.push_back(textId);
        // Only the front of the queue is looked at, so a box that comes out of order gets -1 even
        // if its answer stands further back.
        if (boxes.empty() || boxes.front().first != textId)
            return -1;
        int answer = boxes.front().second;
        boxes.pop_front();
        return answer;
    }
};

Act Press(const std::string& word)
{
    // The button is looked up when the step is played, not when the script is written, because the
    // offered buttons change from page to page. A missing word fails the test and presses nothing.
    return [word](CUiKernel&, CWnd& window, CWnd&) {
        for (const auto& b : window.Buttons())
            if (b.first == word)
                return window.PressButtonId(b.second);
        ADD_FAILURE() << "no button " << word << " on " << window.InputWindow()->TemplateId();
    };
}

Act Then(std::vector<Act> acts)
{
    // The list is captured by value, since the step is played long after this function has
    // returned.
    return [acts](CUiKernel& k, CWnd& w, CWnd& i) {
        for (const Act& a : acts)
            a(k, w, i);
    };
}

Act Type(int id, const std::string& text)
{
    return [id, text](CUiKernel& k, CWnd&, CWnd& input) { k.TypeText(input, id, text); };
}

Act Click(int id)
{
    return [id](CUiKernel& k, CWnd&, CWnd& input) { k.Click(input, id); };
}

// The defaults describe a machine that passes every requirement check: a domain other than the
// computer name, administrator rights, a full host name and system version 6. Each failing case
// changes what it needs from there.
class FakeFacts : public IHostFacts {
public:
    std::string domain = "EXAMPLE", computer = "MAILHOST", host = "mailhost.example.com";
    int admin = 1, domainResult = 0, os = 6;
    bool domainAdmin = true;
    int pingResult = 0;
    std::vector<std::string> pinged;
    std::string UserDomain() override { return domain; }
    std::string ComputerName() override { return computer; }
    int IsLocalAdministrator() override { return admin; }
    // The result code and the administrator flag are separate: the call can fail, or succeed for
    // an account without the rights.
    int DomainAccount(bool* a) override
    {
        *a = domainAdmin;
        return domainResult;
    }
    int OsMajorVersion() override { return os; }
    std::string OfficialHostName() override { return host; }
    int Ping(const std::string& h) override
    {
        pinged.push_back(h);
        return pingResult;
    }
};

std::string binDir()
{
    return CPathName(ProgramPath()).GetDir();
}

class WizardTest : public ::testing::Test {
protected:
    TempRoot root;
    // Built from root, which therefore has to be declared before it.
    std::string dist = root.path() + "/dist/";
    CInstallApp app;
    FakeFacts facts;
    ScriptAgent agent;
    std::unique_ptr<CMainWnd> main;
    // Counts how often the wizard reached its actions. Tests of a cancelled or refused
    // installation expect 0.
    int actionsRun = 0;

    // Prepares a distribution folder, the registry values and a new main window for a fresh
    // installation. Several tests call TearDown and SetUp again between their cases, so every step
    // here has to work a second time on the same folder. Changes belonging to a case come after
    // SetUp, which would otherwise undo them.
    void SetUp() override
    {
        ASSERT_TRUE(AfxResources().Load(binDir() + "/cqnuires"));
        CUiKernel::Get().Reset();
        CUiKernel::Get().SetAgent(&agent);
        // Brings back the passing defaults after a case has changed them.
        facts = FakeFacts();
        SetHostFacts(&facts);
        ResetWizardState();
        adlcSetupObject().Clear();
        CPathName(dist).CreateDirectoryPath(true);
        // On a repeated SetUp the file is already there, and copy_file would throw without the
        // overwrite option.
        std::filesystem::copy_file(binDir() + "/lumetra.dll", dist + "lumetra.dll",
                                   std::filesystem::copy_options::overwrite_existing);
        WriteFile(dist + "license.txt", "Terms\nof\nuse\n");
        // Each destination has a name and the number of its parent, with -1 for none. Number 20 is
        // bin under 0 and 21 is qlmail under 14, so choosing the folders for 0 and 14 decides both
        // sub-folders.
        WriteFile(dist + "install.ini", "[destinations]\n0=quillon|-1\n13=|-1\n14=|-1\n20=bin|0\n"
                                        "21=qlmail|14\n[groups]\ncore=Core|t|1|1|1\n");
        Reg_SetString(HOSTPARAMS_KEY, "Hostname", "mailhost");
        Reg_SetString(HOSTPARAMS_KEY, "Domain", "example.com");
        app.m_sourceDirectory = CPathName(dist);
        app.m_profilePath = CPathName(dist + "install.ini");
        // The action counts its call and, through the comma, returns 1. The window comes last
        // because the application's paths have to be set first.
        main = std::make_unique<CMainWnd>(&app, [this](zvcPropSheet&) { return ++actionsRun, 1; });
        main->CreateWindow();
    }
    void TearDown() override
    {
        // The window goes first, while the facts and the agent it was working with are still
        // registered.
        main.reset();
        SetHostFacts(nullptr);
        CUiKernel::Get().Reset();
        RemoveRunTempDirectory();
    }

    // Runs the main window until it closes; false when the run ended for
    // want of an answer.
    bool Run()
    {
        // The start message is only queued here; the wizard opens once the loop takes it, so files
        // and settings changed after SetUp still count.
        CUiKernel::Get().PostMessage(main.get(), WM_START_WIZARD);
        try {
            main->RunMessageLoop();
        } catch (const CUiAbort& abort) {
            // Kept so that a failing test can print which window had no answer.
            lastAbort = abort.message;
            return false;
        }
        return true;
    }
    std::string lastAbort;

    zvcPropSheet& Sheet() { return main->Sheet(); }

    // The licence read to its end and accepted.
    void AcceptLicence()
    {
        agent.steps.push_back({301, Press("next")});
        // The click on the text scrolls it. For the three-line licence from SetUp one click shows
        // the end, which is what enables OK.
        agent.steps.push_back({314, Then({Click(1536), Press("ok")})});
    }
    void FillNames()
    {
        // The blanks around the names are intended: the summary must show them trimmed.
        agent.steps.push_back({317, Then({Type(1191, "Example Corp "), Type(1540, " Head Office "), Press("next")})});
        agent.steps.push_back(
            {316, Then({Type(1541, "Mail Server (1)"), Type(1505, "pw1"), Type(1506, "pw1"), Press("next")})});
    }
    std::string Folder(const std::string& name) { return root.path() + "/" + name; }
    void FillFolders(const std::string& program, const std::string& data)
    {
        // Field 1513 takes the program folder and 1515 the data folder.
        agent.steps.push_back({302, Then({Type(1513, program), Type(1515, data), Press("next")})});
    }
    void MakeInstalled(const std::string& prog, const std::string& spool)
    {
        // An upgrade needs both registry values and the library in the program folder; a root that
        // leads nowhere counts as incomplete instead. The copy below does not overwrite, so
        // calling this twice with the same folder throws.
        Reg_SetString(PARTNER_KEY, "CQROOT", prog.c_str());
        Reg_SetString(PARTNER_KEY, "CQSPOOL", spool.c_str());
        CPathName(prog + "/bin/").CreateDirectoryPath(true);
        std::filesystem::copy_file(binDir() + "/lumetra.dll", prog + "/bin/lumetra.dll");
    }
};

TEST_F(WizardTest, FreshInstallWithoutRouteSkipsTheAddressPages)
{
    AcceptLicence();
    FillNames();
    // The route is left at its default, so Next leads straight to the folders and pages 329 and
    // 330 do not appear.
    agent.steps.push_back({328, Press("next")});
    FillFolders(Folder("prog"), Folder("data"));
    std::string summary;
    agent.steps.push_back({313, [&](CUiKernel& k, CWnd& w, CWnd& page) {
                               // The text is read before Finish is pressed, while the page is
                               // still the input window.
                               summary = page.GetItemText(1535);
                               Press("finish")(k, w, page);
                           }});
    ASSERT_TRUE(Run()) << lastAbort;
    EXPECT_EQ(agent.asked, (std::vector<int>{301, 314, 317, 316, 328, 302, 313}));
    EXPECT_EQ(actionsRun, 1);
    // A fresh installation finishes with type 2, an upgrade with 1.
    EXPECT_EQ(Sheet().FinishedType(), 2);
    EXPECT_TRUE(main->CloseGreyed());
    EXPECT_FALSE(app.m_cancelled);
    EXPECT_EQ(summary, "Enterprise Name\r\n+\tExample Corp\r\n"
                       "Site Or Division\r\n+\tHead Office\r\n"
                       "Server Name\r\n+\tMail Server (1)\r\n"
                       "Default User Grouping\r\n+\tOrganize by Enterprise\r\n"
                       "Program Files Destination\r\n+\t" +
                           Folder("prog") +
                           "\r\n"
                           "Data Files Destination\r\n+\t" +
                           Folder("data") + "\r\n");
    // The folder is typed without a closing slash, and the stored paths have one.
    EXPECT_EQ(app.m_mailDataFolder, Folder("data") + "/qlmail/");
    EXPECT_EQ(app.m_destinations.GetPath(20).Str(), Folder("prog") + "/bin/");
    EXPECT_EQ(app.m_destinations.GetPath(21).Str(), Folder("data") + "/qlmail/");
    // Only whether the folders could be made was tested.
    EXPECT_FALSE(FileExists(Folder("prog")));
}

TEST_F(WizardTest, BackAndNextAlongBothRoutes)
{
    // The choice 1239 on page 328 needs a name server; without this value it is refused, as
    // RouteChecks shows.
    Reg_SetString(HOSTPARAMS_KEY, "NameServer", " 10.0.0.53 10.0.0.54");
    AcceptLicence();
    // Back from 317 returns to the welcome page; Next then goes straight on.
    agent.steps.push_back({317, Press("back")});
    agent.steps.push_back({301, Press("next")});
    FillNames();
    // Choosing 1239 adds pages 329 and 330 before the folders. Going back passes through them in
    // reverse.
    agent.steps.push_back({328, Then({Click(1239), Press("next")})});
    agent.steps.push_back({329, Press("next")});
    agent.steps.push_back({330, Press("next")});
    FillFolders(Folder("p1"), Folder("d1"));
    agent.steps.push_back({313, Press("back")});
    agent.steps.push_back({302, Press("back")});
    agent.steps.push_back({330, Press("back")});
    agent.steps.push_back({329, Press("back")});
    // Back at the choice 1510, the address pages drop out again in both directions: 328 and 302
    // are now neighbours.
    agent.steps.push_back({328, Then({Click(1510), Press("next")})});
    // Another folder: every sub-folder follows it.
    FillFolders(Folder("p2"), Folder("d2"));
    agent.steps.push_back({313, Press("back")});
    agent.steps.push_back({302, Press("back")});
    agent.steps.push_back({328, Press("next")});
    agent.steps.push_back({302, Press("next")});
    agent.steps.push_back({313, Press("finish")});
    ASSERT_TRUE(Run()) << lastAbort;
    // 314 appears once although 301 is passed twice: a licence once accepted is not shown again.
    EXPECT_EQ(agent.asked, (std::vector<int>{301, 314, 317, 301, 317, 316, 328, 329, 330, 302, 313,
                                             302, 330, 329, 328, 302, 313, 302, 328, 302, 313}));
    EXPECT_EQ(app.m_destinations.GetPath(20).Str(), Folder("p2") + "/bin/");
    EXPECT_EQ(app.m_destinations.GetPath(21).Str(), Folder("d2") + "/qlmail/");
    EXPECT_EQ(Sheet().m_route.m_route, 0);
    EXPECT_TRUE(LicenseShown());
}

TEST_F(WizardTest, UpgradeWalksToItsSummaryAndBack)
{
    // The registry values and the library turn the run into an upgrade, which goes from the
    // licence directly to page 380 without asking for names, route or folders.
    MakeInstalled(Folder("cq"), Folder("spool"));
    AcceptLicence();
    agent.steps.push_back({380, [&](CUiKernel& k, CWnd& w, CWnd& page) {
                               EXPECT_EQ(page.GetItemText(1655), "Lumetra Messaging Server");
                               Press("back")(k, w, page);
                           }});
    agent.steps.push_back({301, Press("next")});
    agent.steps.push_back({380, Press("finish")});
    ASSERT_TRUE(Run()) << lastAbort;
    EXPECT_EQ(agent.asked, (std::vector<int>{301, 314, 380, 301, 380}));
    EXPECT_EQ(app.m_installMode, Upgrade);
    // The installed library is a copy of the one being installed, so the versions are equal, and
    // equal versions still count as an upgrade.
    EXPECT_EQ(app.m_installedVersion, app.m_newVersion);
    EXPECT_EQ(Sheet().FinishedType(), 1);
    // The data folder is taken from the registry instead of being asked for.
    EXPECT_EQ(app.m_destinations.GetPath(14).Str(), Folder("spool") + "/");
    EXPECT_EQ(actionsRun, 1);
}

TEST_F(WizardTest, CancelAsksAndNoKeepsTheWizard)
{
    AcceptLicence();
    agent.steps.push_back({317, Press("cancel")});
    agent.steps.push_back({317, Press("cancel")});
    agent.steps.push_back({308, Press("ok")});
    // The first answer is No, so page 317 waits again and the second cancel step finds it. Yes
    // then leads to the closing notice 308.
    agent.boxes = {{5, IDC_NO}, {5, IDC_YES}};
    ASSERT_TRUE(Run()) << lastAbort;
    EXPECT_EQ(agent.asked, (std::vector<int>{301, 314, 317, 317, 308}));
    EXPECT_TRUE(app.m_cancelled);
    EXPECT_TRUE(main->IsClosed());
    EXPECT_EQ(actionsRun, 0);
}

TEST_F(WizardTest, LicenceNeedsItsEndShownAndDecliningEndsWithoutQuestion)
{
    std::string longText;
    for (int i = 0; i < 50; i++)
        longText += "line " + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        const char* text; // null: no readable file
        size_t shown;     // the text's length in the dialog
        int scrolls;      // the scrolls until its end was shown
    } cases[] = {
        {"cut after 16384 bytes", nullptr, CLicenseAgreementDlg::kMaxText, 3},
        {"unreadable, so empty", nullptr, 0, 1},
    };
    // 20000 characters alone exceed the limit of 16384, so the dialog must show a shortened text.
    // The string is declared outside the loop because the case keeps only a pointer into it.
    std::string tooLong = longText + std::string(20000, 'x');
    cases[0].text = tooLong.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each case takes that state down before
        // building its own. SetUp writes the licence again, hence the change to the file comes
        // after it.
        TearDown();
        SetUp();
        if (c.text != nullptr)
            WriteFile(dist + "license.txt", c.text);
        else
            ASSERT_EQ(unlink((dist + "license.txt").c_str()), 0);
        agent.steps.push_back({301, Press("next")});
        agent.steps.push_back({314, [&c](CUiKernel& k, CWnd& w, CWnd& dialog) {
                                   EXPECT_EQ(dialog.GetItemText(1536).size(), c.shown);
                                   for (int i = 0; i < c.scrolls; i++) {
                                       // Checked before each scroll: OK must stay disabled until
                                       // the last one. Even an empty text needs one scroll.
                                       EXPECT_FALSE(dialog.Ctl(IDC_OK)->enabled) << i;
                                       k.Click(dialog, 1536);
                                   }
                                   EXPECT_TRUE(dialog.Ctl(IDC_OK)->enabled);
                                   Press("cancel")(k, w, dialog);
                               }});
        agent.steps.push_back({308, Press("ok")});
        ASSERT_TRUE(Run()) << lastAbort;
        EXPECT_TRUE(agent.shown.empty()); // no confirmation question
        EXPECT_TRUE(app.m_cancelled);
    }
}

TEST_F(WizardTest, ModesThatCannotBeInstalledEndWithoutTheNotice)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int message, mode;
    } cases[] = {
        {"legacy key", [] { Reg_SetString("Software\\Calderic\\CurrentVersion\\conf\\_admin.cfg", "x", "1"); }, 47329,
         LegacyKeyPresent},
        {"only a root", [] { Reg_SetString(PARTNER_KEY, "CQROOT", "/nowhere"); }, 47331, Incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // The registry file would carry the values of the previous case into this one. It is
        // removed before SetUp, which then writes the host values again.
        unlink(root.file("registry").c_str());
        SetUp();
        c.prepare();
        AcceptLicence();
        agent.boxes = {{c.message, IDC_OK}};
        ASSERT_TRUE(Run()) << lastAbort;
        // The run ends right after the message: neither the notice 308 nor another page appears.
        EXPECT_EQ(agent.asked, (std::vector<int>{301, 314}));
        EXPECT_EQ(agent.shown, (std::vector<int>{c.message}));
        EXPECT_EQ(app.m_installMode, c.mode);
        EXPECT_EQ(actionsRun, 0);
        EXPECT_TRUE(main->IsClosed());
        // The recorded lists would otherwise grow from case to case. Assigning keeps the object in
        // place, so the kernel's pointer to it stays valid.
        agent = ScriptAgent();
    }
}

TEST_F(WizardTest, FailedRequirementsShowTheReport)
{
    struct Case {
        const char* name;
        std::function<void(FakeFacts&)> change;
        std::vector<int> lines;
    } cases[] = {
        {"workgroup", [](FakeFacts& f) { f.domain = ""; }, {32535}},
        {"logged on locally", [](FakeFacts& f) { f.domain = "MAILHOST"; }, {32535}},
        {"no administrator", [](FakeFacts& f) { f.admin = 0, f.domainAdmin = false; }, {32518, 32519}},
        {"no domain controller", [](FakeFacts& f) { f.domainResult = 2453; }, {32520}},
        {"short host name", [](FakeFacts& f) { f.host = "mailhost"; }, {32525}},
        {"old system", [](FakeFacts& f) { f.os = 3; }, {32523}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The change has to follow SetUp, which resets the facts. "logged on locally" works by
        // making the domain equal to the computer name MAILHOST, and "no administrator" fails two
        // checks and so yields two lines.
        c.change(facts);
        std::string expected;
        for (int line : c.lines)
            expected += AfxResources().LoadString(line) + "\r\n";
        AcceptLicence();
        agent.steps.push_back({321, [&](CUiKernel& k, CWnd& w, CWnd& report) {
                                   EXPECT_EQ(report.GetItemText(1531), expected);
                                   Press("ok")(k, w, report);
                               }});
        ASSERT_TRUE(Run()) << lastAbort;
        EXPECT_EQ(agent.asked, (std::vector<int>{301, 314, 321}));
        EXPECT_EQ(actionsRun, 0);
        agent = ScriptAgent();
    }
}

TEST_F(WizardTest, RunningPartnerServicesAreStoppedOnlyWithConsent)
{
    MakeInstalled(Folder("cq"), Folder("spool"));
    std::string program = root.path() + "/svc.sh";
    // exec replaces the shell, so the process that was started is the sleeping one itself and no
    // child is left when it is stopped.
    WriteFile(program, "#!/bin/sh\nexec sleep 30\n");
    chmod(program.c_str(), 0755);
    ScmConfig config;
    config.name = "CQRouter";
    config.program = program;
    ASSERT_EQ(Scm_Create(config, nullptr), 1);
    // The setup object names the service to look for. SetUp clears that object, so the name is set
    // again for the second run, while the service itself goes on running.
    adlcSetupObject().SetAttr(0x12000C, "CQRouter");
    ASSERT_EQ(Scm_Start("CQRouter"), 1);
    // Through the wizard: declined gives the report line, accepted stops it.
    AcceptLicence();
    agent.steps.push_back({319, Press("cancel")});
    agent.steps.push_back({321, Press("ok")});
    ASSERT_TRUE(Run()) << lastAbort;
    EXPECT_EQ(main->Report().Report(), AfxResources().LoadString(32524) + "\r\n");
    ScmStatus status;
    ASSERT_EQ(Scm_QueryStatus("CQRouter", &status), 1);
    // Declining must leave the service alone: the report is its only result.
    EXPECT_NE(status.state, SCM_STOPPED);

    TearDown();
    SetUp();
    adlcSetupObject().SetAttr(0x12000C, "CQRouter");
    AcceptLicence();
    agent.steps.push_back({319, Press("ok")});
    // With the service stopped the checks pass, and the existing installation leads on to the
    // upgrade page.
    agent.steps.push_back({380, Press("finish")});
    ASSERT_TRUE(Run()) << lastAbort;
    ASSERT_EQ(Scm_QueryStatus("CQRouter", &status), 1);
    EXPECT_EQ(status.state, SCM_STOPPED);
}

TEST_F(WizardTest, OpenPartnerApplicationKeepsTheRetryDialog)
{
    std::string windows = root.path() + "/windows.d/";
    CPathName(windows).CreateDirectoryPath(true);
    // An open window is represented by a file whose name is the window title and whose content is
    // the process id. The test's own id stands for a process that is certain to be running.
    std::string title = windows + AfxResources().LoadString(44102);
    WriteFile(title, std::to_string(getpid()));
    AcceptLicence();
    // Nothing has changed at the first Retry, so the same dialog comes back. The second step
    // removes the file first, and the wizard goes on to 317.
    agent.steps.push_back({319, [](CUiKernel& k, CWnd& w, CWnd& d) {
                               EXPECT_EQ(d.Caption(), "Stop Applications");
                               Press("retry")(k, w, d);
                           }});
    agent.steps.push_back({319, [title](CUiKernel& k, CWnd& w, CWnd& d) {
                               unlink(title.c_str());
                               Press("retry")(k, w, d);
                           }});
    agent.steps.push_back({317, Press("cancel")});
    agent.steps.push_back({308, Press("ok")});
    agent.boxes = {{5, IDC_YES}};
    ASSERT_TRUE(Run()) << lastAbort;
    EXPECT_EQ(agent.asked, (std::vector<int>{301, 314, 319, 319, 317, 308}));
    // A title naming a process that has ended is no open window.
    WriteFile(title, "999999999");
    // On Linux this number lies above the largest possible process id, so no running process can
    // match it.
    EXPECT_FALSE(FindPartnerApplications());
}

TEST_F(WizardTest, ServerNameAndPasswordChecks)
{
    AcceptLicence();
    // The quotation mark is not accepted in the name and drops out, which leaves "Example".
    agent.steps.push_back({317, Then({Type(1191, "Ex\"ample"), Press("next")})});
    agent.steps.push_back({316, [](CUiKernel& k, CWnd& w, CWnd& page) {
                               int beeps = k.Beeps();
                               // The # is refused with a single beep and the characters after it
                               // are still taken.
                               k.TypeText(page, 1541, "Mail#Server (1)");
                               EXPECT_EQ(page.GetItemText(1541), "MailServer (1)");
                               EXPECT_EQ(k.Beeps(), beeps + 1);
                               // The two entries differ only in the case of one letter. That
                               // brings message 47105 and keeps the page, so 316 is asked twice.
                               k.TypeText(page, 1505, "secret");
                               k.TypeText(page, 1506, "Secret");
                               Press("next")(k, w, page);
                           }});
    // Only the confirmation is typed again; the password entered before is still in its field.
    agent.steps.push_back({316, Then({Type(1506, "secret"), Press("next")})});
    agent.steps.push_back({328, Press("cancel")});
    agent.steps.push_back({308, Press("ok")});
    agent.boxes = {{47105, IDC_OK}, {5, IDC_YES}};
    ASSERT_TRUE(Run()) << lastAbort;
    EXPECT_EQ(Sheet().m_dirSchema.m_enterprise, "Example");
    EXPECT_EQ(Sheet().m_server.m_serverName, "MailServer (1)");
    EXPECT_EQ(agent.asked, (std::vector<int>{301, 314, 317, 316, 316, 328, 308}));
}

TEST_F(WizardTest, RouteChecks)
{
    AcceptLicence();
    FillNames();
    agent.steps.push_back({328, [](CUiKernel& k, CWnd& w, CWnd& page) {
                               k.Click(page, 1239); // no name server: refused, the choice returns
                               EXPECT_EQ(page.IsChecked(1510), 1);
                               // This choice needs a host. With the field empty, the wizard offers
                               // Back alone.
                               k.Click(page, 1240);
                               EXPECT_EQ(static_cast<zvcPropSheet&>(w).WizardButtons(), PSWIZB_BACK);
                               k.TypeText(page, 1242, "bad_host");
                               // The underscore makes the name invalid, so Next shows a message
                               // and the page waits for the second step.
                               Press("next")(k, w, page);
                           }});
    agent.steps.push_back({328, [](CUiKernel& k, CWnd& w, CWnd& page) {
                               k.TypeText(page, 1242, "10.0.0.1");
                               // Pings the host that was typed. The list checked at the end holds
                               // this one address, so the refused name was not pinged.
                               k.Click(page, 1529);
                               Press("next")(k, w, page);
                           }});
    agent.steps.push_back({329, Then({[](CUiKernel&, CWnd&, CWnd& page) {
                                          CControl* c = page.Ctl(1047);
                                          // Sets the selection on the control directly, without a
                                          // click.
                                          c->selection = 3;
                                      },
                                      Press("next")})});
    std::vector<std::string> samples;
    agent.steps.push_back({330, [&](CUiKernel& k, CWnd& w, CWnd& page) {
                               // The sample address follows the box 1052: the first reading has
                               // the host name before the domain, the second has the domain alone.
                               // The second click restores the first state before the next check.
                               samples.push_back(page.GetItemText(1053));
                               k.Click(page, 1052);
                               samples.push_back(page.GetItemText(1053));
                               k.Click(page, 1052);
                               // An empty address field disables Next, as the empty host field did
                               // on page 328.
                               k.TypeText(page, 1057, "");
                               EXPECT_EQ(static_cast<zvcPropSheet&>(w).WizardButtons(), PSWIZB_BACK);
                               Press("cancel")(k, w, page);
                           }});
    agent.steps.push_back({308, Press("ok")});
    agent.boxes = {{32506, IDC_OK}, {32508, IDC_OK}, {32503, IDC_OK}, {5, IDC_YES}};
    ASSERT_TRUE(Run()) << lastAbort;
    EXPECT_EQ(facts.pinged, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(samples, (std::vector<std::string>{"FLast@lumetra.example.com", "FLast@example.com"}));
    EXPECT_EQ(Sheet().m_route.m_route, 2);

    Reg_SetString(HOSTPARAMS_KEY, "Hostname", "solo");
    Reg_SetString(HOSTPARAMS_KEY, "Domain", "");
    // With an empty domain a placeholder is returned, even though the host name is set.
    EXPECT_EQ(LocalMailDomain(), "<local-domain>");
}

TEST(WizardHelpers, HostsAndFilters)
{
    EXPECT_TRUE(IsIpLiteral("10.0.0.1"));
    // Each string lacks something different: dots, digits, any content, or a purely numeric last
    // part.
    for (const char* notLiteral : {"100", "...", "", "10.0.0.a"})
        EXPECT_FALSE(IsIpLiteral(notLiteral)) << notLiteral;
    EXPECT_TRUE(IsValidMailHost("10.0.0.1")); // checked as [10.0.0.1]
    EXPECT_TRUE(IsValidMailHost("relay.example.com"));
    EXPECT_FALSE(IsValidMailHost(""));
    EXPECT_TRUE(ContainsOnly("Mail Server (1)", kServerNameCharacters));
    EXPECT_FALSE(ContainsOnly("Mail#1", kServerNameCharacters));
    // Empty text contains no character that could be refused, so it passes.
    EXPECT_TRUE(ContainsOnly("", "abc"));
}

TEST(WizardHelpers, SpaceDisplay)
{
    // A need of 0 means that the size is not known.
    EXPECT_EQ(zvcSelectPathStep::RequiredText(0), "???");
    // The size is in kilobytes: 40000 / 1024 is 39.06. The fraction is cut off, since rounding
    // would show 39.1.
    EXPECT_EQ(zvcSelectPathStep::RequiredText(40000), "39.0 MB");
    uint64_t free385 = 38 * 1048576ull + 524288;
    EXPECT_EQ(zvcSelectPathStep::Megabytes(free385), "38.5 MB");
    // 38.5 MB is less than the 39 needed, while exactly 39 on the next line is enough.
    EXPECT_FALSE(zvcSelectPathStep::EnoughRoom(40000, free385));
    EXPECT_TRUE(zvcSelectPathStep::EnoughRoom(40000, 39 * 1048576ull));
    EXPECT_TRUE(zvcSelectPathStep::EnoughRoom(0, 0));
}

TEST_F(WizardTest, FolderChecks)
{
    // A regular file where a folder would have to be, so that "plain/sub" cannot be created.
    WriteFile(root.path() + "/plain", "x");
    std::string deep = Folder("new/level/three");
    AcceptLicence();
    FillNames();
    agent.steps.push_back({328, Press("next")});
    // The first three attempts are refused one by one: a relative path and a network path with
    // message 47300, a folder below a file with message 7. The page stays each time, and the data
    // folder keeps the text typed in the first step.
    agent.steps.push_back({302, Then({Type(1513, "relative/folder"), Type(1515, Folder("d")), Press("next")})});
    agent.steps.push_back({302, Then({Type(1513, "//server/share"), Press("next")})});
    agent.steps.push_back({302, Then({Type(1513, Folder("plain/sub")), Press("next")})});
    FillFolders(deep, Folder("d"));
    agent.steps.push_back({313, Press("cancel")});
    agent.steps.push_back({308, Press("ok")});
    agent.boxes = {{47300, IDC_OK}, {47300, IDC_OK}, {7, IDC_OK}, {5, IDC_YES}};
    bool ran = Run();
    EXPECT_TRUE(ran) << lastAbort;
    // Testing whether the folder can be made leaves its parent levels behind, but not the last
    // level.
    EXPECT_FALSE(FileExists(deep));
    EXPECT_TRUE(FileExists(Folder("new/level")));
    EXPECT_EQ(app.m_programFolder, deep + "/");
}

TEST_F(WizardTest, TooLittleRoomKeepsNextDisabled)
{
    // 4000000000 KB divided by 1024 is 3906250 MB, meant to be more than the disk under test has
    // free.
    WriteFile(dist + "progsize.kb", "4000000000\n");
    AcceptLicence();
    FillNames();
    agent.steps.push_back({328, Press("next")});
    // The step only looks and presses nothing, so page 302 waits again without a step and the run
    // ends there, naming the window.
    agent.steps.push_back({302, [](CUiKernel&, CWnd& w, CWnd& page) {
                               EXPECT_EQ(static_cast<zvcPropSheet&>(w).WizardButtons(), PSWIZB_BACK);
                               EXPECT_EQ(page.GetItemText(1507), FormatText("%1.1f MB", 3906250.0));
                           }});
    EXPECT_FALSE(Run());
    EXPECT_NE(lastAbort.find("(302)"), std::string::npos);
}

TEST_F(WizardTest, AFailureInTheActionsIsCaughtOnce)
{
    // Replaces the window from SetUp by one whose action fails. The return type has to be written
    // out, because a body that only throws would be taken as returning void.
    main = std::make_unique<CMainWnd>(&app, [](zvcPropSheet&) -> int { throw CFileException(fileDiskFull); });
    main->CreateWindow();
    AcceptLicence();
    FillNames();
    agent.steps.push_back({328, Press("next")});
    FillFolders(Folder("p"), Folder("d"));
    agent.steps.push_back({313, Press("finish")});
    agent.steps.push_back({308, Press("ok")});
    class Dialog : public IMessageDialog {
    public:
        int shown = 0;
        int Show(const ExceptionReport& r) override
        {
            EXPECT_EQ(r.errorNumber, 9);
            return ++shown, IDC_OK;
        }
    } dialog;
    SetMessageDialog(&dialog);
    ASSERT_TRUE(Run()) << lastAbort;
    SetMessageDialog(nullptr);
    // The failure is reported where it is caught and is not reported a second time on its way out
    // of the message loop.
    EXPECT_EQ(dialog.shown, 1);
    EXPECT_TRUE(app.m_cancelled);
    EXPECT_TRUE(main->IsClosed());
}

TEST_F(WizardTest, UnreadableProfileClosesAfterItsReport)
{
    // This profile has no destinations. It is written after SetUp and still takes effect, because
    // it is read when the wizard starts.
    WriteFile(dist + "install.ini", "[groups]\ncore=Core|t|1|1|1\n");
    agent.steps.push_back({308, Press("ok")});
    class Dialog : public IMessageDialog {
    public:
        int shown = 0;
        int Show(const ExceptionReport&) override { return ++shown, IDC_OK; }
    } dialog;
    SetMessageDialog(&dialog);
    ASSERT_TRUE(Run()) << lastAbort;
    SetMessageDialog(nullptr);
    EXPECT_EQ(dialog.shown, 1);
    // The closing notice is the only window that waits; the welcome page does not open.
    EXPECT_EQ(agent.asked, (std::vector<int>{308}));
    EXPECT_TRUE(main->IsClosed());
}

} // namespace

namespace {

TEST(MainWindowStart, UnattendedStartsMinimised)
{
    TempRoot root;
    CInstallApp app;
    // Each window is built after the setting has changed and must follow the new value.
    for (bool unattended : {false, true}) {
        app.m_unattended = unattended;
        // The action may be empty because the wizard is not started here.
        CMainWnd main(&app, {});
        main.CreateWindow();
        EXPECT_EQ(main.IsMinimized(), unattended);
    }
}

} // namespace

namespace {

TEST_F(WizardTest, DefaultFoldersComeFromTheProfile)
{
    // The third part of a destination gives its default folder. The page shows it without the
    // closing slash.
    WriteFile(dist + "install.ini", "[destinations]\n0=||/opt/quillon/\n14=||/var/opt/quillon/\n"
                                    "[groups]\ncore=Core|t|1|1|1\n");
    AcceptLicence();
    FillNames();
    agent.steps.push_back({328, Press("next")});
    agent.steps.push_back({302, [](CUiKernel&, CWnd&, CWnd& page) {
                               EXPECT_EQ(page.GetItemText(1513), "/opt/quillon");
                               EXPECT_EQ(page.GetItemText(1515), "/var/opt/quillon");
                           }});
    // No button is pressed on page 302, so the run is expected to end for want of an answer.
    EXPECT_FALSE(Run());
}

} // namespace
