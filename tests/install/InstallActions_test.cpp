// The install actions driver: the order of the steps, a fresh install
// against an upgrade, and the failure path, with every step faked; and the
// partner library's hand-over with the partner stubs.
#include "Exceptions.h"
#include "FakeUi.h"
#include "InstallActions.h"
#include "InstallApp.h"
#include "InstallSteps.h"
#include "Partner.h"
#include "PathName.h"
#include "Registry.h"
#include "Resources.h"
#include "TempRoot.h"
#include "WizardValues.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Run stays the real one while the steps it calls note their names in done, so the tests check the
// driver's order and its reading of results without installing anything.
class FakeActions : public CInstallActions {
public:
    using CInstallActions::CInstallActions;
    std::vector<std::string> done;
    bool openOk = true;
    std::string failAt; // the action that fails
    int failWith = 0;

    int Result(const std::string& action)
    {
        done.push_back(action);
        return action == failAt ? failWith : 1;
    }
    bool CopyFiles() override
    {
        // The real CopyFiles still runs after the note, so copyFinishes in FakeUi decides whether
        // the copy counts as cancelled.
        done.push_back("copy");
        return CInstallActions::CopyFiles();
    }
    // Leaves no entry in done, which is why a failed opening shows just "copy" there.
    bool OpenServiceManager() override { return openOk; }
    int RunStep(int step) override { return Result(std::to_string(step)); }
    int StartServices() override { return Result("start"); }
    int InstallPartnerLibrary() override { return Result("library"); }
    int SetPostmaster() override { return Result("postmaster"); }
    bool realTool = false;
    int RunConfigTool(const char* option) override
    {
        return realTool ? CInstallActions::RunConfigTool(option) : Result(option);
    }
    // The result is dropped because the method returns nothing: the connectors leave a trace in
    // the order but cannot fail the run.
    void StartConnectorServices() override { Result("connectors"); }
    // Calls the base class by name to get past the override above, so a test can run the real
    // hand-over on its own.
    int Library() { return CInstallActions::InstallPartnerLibrary(); }
};

class Driver : public ::testing::Test {
protected:
    // The root is declared first, so it is made before the other members and removed after them.
    TempRoot root;
    FakeUi ui;
    FakeClock clock;
    CInstallApp app;
    FakeSheet sheet;
    adlcSetup setup;

    void SetUp() override { AfxResources().Load(CPathName(ProgramPath()).GetDir() + "/cqnuires"); }

    static std::vector<std::string> FreshOrder()
    {
        std::vector<std::string> order = {"copy"};
        for (int step = 1; step <= stepCount; step++)
            order.push_back(std::to_string(step));
        // The order ends before the connectors and the configuration tool, which run only after
        // the questions are answered with OK; a test that expects them appends them.
        order.insert(order.end(), {"start", "library", "postmaster"});
        return order;
    }
};

TEST_F(Driver, AFreshInstallRunsEveryStepInOrder)
{
    ui.partnerLibraryOk = ui.configToolOk = true;
    FakeActions actions(app, sheet, setup);
    EXPECT_EQ(actions.Run(), 1);
    std::vector<std::string> order = FreshOrder();
    order.insert(order.end(), {"connectors", "/c"});
    EXPECT_EQ(actions.done, order);
    EXPECT_EQ(ui.cancelled, 0);
    EXPECT_FALSE(app.m_cancelled);
}

TEST_F(Driver, EachFailingStepStopsTheRestWithOneCancelledNotice)
{
    struct Case {
        std::string action;
        int result;
    };
    // Steps 3 and 4 and the start of the services must give exactly 1.
    const Case cases[] = {{"1", 0},     {"3", 0},     {"3", 2},       {"4", 2},         {"5", 0},  {"8", 0},
                          {"9", 0},     {"10", 0},    {"11", 0},      {"12", 0},        {"13", 0}, {"14", 0},
                          {"start", 0}, {"start", 2}, {"library", 0}, {"postmaster", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + " gives " + std::to_string(c.result));
        // The cases share one fixture, so the count and the flag go back to their start values;
        // otherwise the second case would see two notices.
        ui.cancelled = 0;
        app.m_cancelled = false;
        FakeActions actions(app, sheet, setup);
        actions.failAt = c.action;
        actions.failWith = c.result;
        // Run hands back the failing step's own result. Step 3 giving 2 makes Run return 2, so a
        // caller cannot tell failure by 0 alone; m_cancelled marks it.
        EXPECT_EQ(actions.Run(), c.result);
        EXPECT_EQ(ui.cancelled, 1);
        EXPECT_TRUE(app.m_cancelled);
        std::vector<std::string> order = FreshOrder();
        // Cuts the expected order behind the failing action: for "3" it leaves copy, 1, 2, 3. The
        // action has to be in the fresh order, or the search would end past the last entry.
        order.erase(std::find(order.begin(), order.end(), c.action) + 1, order.end());
        EXPECT_EQ(actions.done, order);
    }
    // Elsewhere a result other than 0 is success.
    FakeActions actions(app, sheet, setup);
    actions.failAt = "5";
    actions.failWith = 2;
    app.m_cancelled = false;
    EXPECT_EQ(actions.Run(), 1);
    EXPECT_FALSE(app.m_cancelled);
}

TEST_F(Driver, TheConfigurationToolAfterOkMustGiveOne)
{
    ui.configToolOk = true;
    FakeActions actions(app, sheet, setup);
    actions.failAt = "/c";
    actions.failWith = 0;
    EXPECT_EQ(actions.Run(), 0);
    EXPECT_EQ(ui.cancelled, 1);
}

TEST_F(Driver, ACancelledCopyDoesNothingMore)
{
    ui.copyFinishes = false;
    FakeActions actions(app, sheet, setup);
    // Cancelling during the copy is not treated as a failed step: Run gives 1 and shows no further
    // notice.
    EXPECT_EQ(actions.Run(), 1);
    EXPECT_EQ(actions.done, std::vector<std::string>{"copy"});
    EXPECT_EQ(ui.cancelled, 0);
}

TEST_F(Driver, AnUpgradeLeavesOutTheFreshInstallSteps)
{
    // Both modes count as an upgrade, which goes straight from the copy to the start of the
    // services. The actions object is made anew because done would keep the entries of the first
    // round.
    for (int mode : {1, 4}) {
        app.m_installMode = mode;
        FakeActions actions(app, sheet, setup);
        EXPECT_EQ(actions.Run(), 1);
        EXPECT_EQ(actions.done, (std::vector<std::string>{"copy", "start"}));
        EXPECT_TRUE(actions.IsUpgrade());
    }
}

TEST_F(Driver, AFailedServiceControllerOpeningShows47302)
{
    FakeActions actions(app, sheet, setup);
    actions.openOk = false;
    EXPECT_EQ(actions.Run(), 0);
    ASSERT_EQ(ui.messages.size(), 1u);
    // The faked opening fails without setting an error code, so the message carries the system's
    // text for success.
    EXPECT_EQ(ui.messages[0], FormatResource(47302, "The operation completed successfully."));
    EXPECT_EQ(ui.cancelled, 1);
    EXPECT_EQ(actions.done, std::vector<std::string>{"copy"});
}

TEST_F(Driver, AFailedConfigurationRunLeavesNoPartnerLibrary)
{
    const std::string program = root.file("prog"), dist = root.file("dist");
    ASSERT_EQ(Reg_SetString(PARTNER_KEY, "CQROOT", program.c_str()), 0);
    ASSERT_EQ(mkdir(program.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((program + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dist.c_str(), 0755), 0);
    // The partner's program is a link to a stub, and the script written to stubs/cqconf below sets
    // the exit code it gives.
    ASSERT_EQ(
        symlink((CPathName(ProgramPath()).GetDir() + "/partner/cqconf").c_str(), (program + "/bin/cqconf").c_str()), 0);
    WriteFile(dist + "/lumetra.dll", "library");
    app.m_sourceDirectory = CPathName(dist + "/");
    sheet.values.route = 2;
    sheet.values.relayHost = "relay.example.test";

    FakeActions actions(app, sheet, setup);
    actions.realTool = true;
    ASSERT_EQ(mkdir(root.file("stubs").c_str(), 0700), 0);
    WriteFile(root.file("stubs/cqconf"), "exit 3\n");
    EXPECT_EQ(actions.Library(), 0);
    EXPECT_FALSE(FileExists(program + "/bin/lumetra.dll"));
    // The exit code appears in hexadecimal behind the path of the program. The link's own path is
    // shown, not the stub it leads to.
    EXPECT_TRUE(ui.Said("Process " + program + "/bin/cqconf failed;0x3"));
    // The wizard's values went to the property set before the run.
    char* text = nullptr;
    setup.GetAttr(0x120019, &text);
    EXPECT_STREQ(text, "relay.example.test");
    // GetAttr hands out a text that the caller has to release with adlFree.
    adlFree(text);

    WriteFile(root.file("stubs/cqconf"), "exit 0\n");
    // The same object is used again after the failure, so a failed run must leave nothing behind
    // that blocks a second try.
    EXPECT_EQ(actions.Library(), 1);
    EXPECT_EQ(ReadFile(program + "/bin/lumetra.dll"), "library");
    std::string log = ReadFile(root.file("partner.log"));
    EXPECT_NE(log.find("cqconf\t/"), std::string::npos);
    EXPECT_NE(log.find("\t/I\n"), std::string::npos);
}

TEST(WizardValuesTest, StoredFormatsFollowTheTables)
{
    // The position in the page's list picks the stored number: entry 3 gives 407. Address formats
    // count down instead, from 445 for entry 0 to 440 for entry 5.
    const int display[] = {403, 402, 401, 407, 406, 405};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(DisplayFormatValue(i), display[i]);
        EXPECT_EQ(AddressFormatValue(i), 445 - i);
    }
    WizardValues v;
    v.route = 1;
    v.routeHost = "ns.example.test";
    v.displayFormat = 3;
    v.addressFormat = 5;
    v.option1409 = 1;
    v.noSubdomain = 1;
    adlcPropSet props;
    StoreWizardValues(v, props);
    // Route 1 stores the route host in 0x120018 and leaves 0x120019 empty; the relay host goes
    // there with route 2, as the test above shows. Numbers and flags are stored as decimal texts.
    const std::pair<unsigned, const char*> expected[] = {
        {0x220003, "1"},       {0x120018, "ns.example.test"},
        {0x120019, ""},        {0x220004, "407"},
        {0x420002, "0"},       {0x420003, "1"},
        {0x220005, "440"},     {0x420004, "0"},
        {0x12001A, "lumetra"}, {0x420005, "1"},
    };
    for (auto [id, value] : expected)
        EXPECT_EQ(PartnerAttr(props, id), value) << std::hex << id;
}

} // namespace
