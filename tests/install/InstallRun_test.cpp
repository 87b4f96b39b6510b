// A whole fresh install on a temporary root: the real install actions with
// fixed page values, the partner stubs and the real mail servers, which
// install their services and are started at the end.
#include "Accounts.h"
#include "FakeUi.h"
#include "FreePort.h"
#include "InstallActions.h"
#include "InstallApp.h"
#include "InstallSteps.h"
#include "Partner.h"
#include "PathName.h"
#include "ProgramItems.h"
#include "Registry.h"
#include "Resources.h"
#include "Scm.h"
#include "TempRoot.h"
#include "WizardValues.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const CONFIG_FILES[] = {"_admin.cfg", "_dbinfo.cfg", "_dmi.cfg",   "_dsm.cfg",
                                    "_gw.cfg",    "_router.cfg", "_track.cfg", "_qlmail.cfg"};

// Holds what one install needs: a root of its own, faked user interface and clock, and the
// application object, page values and property set handed to the real actions. The service
// programs are real processes, so TearDown has to end them before the root is removed.
class InstallRun : public ::testing::Test {
protected:
    TempRoot root;
    FakeUi ui;
    FakeClock clock;
    CInstallApp app;
    FakeSheet sheet;
    adlcSetup setup;
    // The folder of the test program, where the tests expect the resources, the mail servers and
    // the partner stubs.
    std::string bin = CPathName(ProgramPath()).GetDir();
    std::string prog = root.file("prog"), data = root.file("data"), dist = root.file("dist");

    void SetUp() override
    {
        AfxResources().Load(bin + "/cqnuires");
        app.m_resources.Load(bin + "/cqnuires");
        std::string services;
        // The services get free ports in a table under the root, so the servers need neither the
        // well-known ports nor the right to open them, and do not clash with others on the
        // machine.
        for (const char* name : {"smtp", "pop3", "nwd-mbadmin", "nwd-mbadmin-h", "imap4"})
            services += std::string(name) + "\t" + std::to_string(freePort()) + "/tcp\n";
        services += "domain\t" + std::to_string(freePort()) + "/udp\n";
        WriteFile(root.file("services"), services);
        ASSERT_EQ(Reg_SetString("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "Hostname",
                                "mailhost.example.test"),
                  0);

        ASSERT_EQ(mkdir(dist.c_str(), 0755), 0);
        WriteFile(dist + "/lumetra.dll", "library");
        WriteFile(dist + "/odbc.inf", "[ODBC]\n");
        // This setting takes the place of the built-in directory password; the test without a site
        // empties the file to see the built-in one used.
        WriteFile(dist + "/install.ini", "[settings]\r\nDirectoryPassword=terrace\r\n");
        app.m_sourceDirectory = CPathName(dist + "/");
        app.m_profilePath = CPathName(dist + "/install.ini");
        // The folder members end in a slash, while the registry values checked later do not.
        app.m_programFolder = prog + "/";
        app.m_dataFolder = data + "/";
        app.m_mailDataFolder = data + "/qlmail/";
        app.m_destinations.SetPath(0, prog + "/");
        app.m_newDescription = "Quillon Mail 2.0";
        // The copying puts the partner files and the suite's programs in place.
        ui.onCopy = [this] {
            CPathName(prog + "/bin/scripts/").CreateDirectoryPath(true);
            CPathName(prog + "/conf/").CreateDirectoryPath(true);
            // A link that exists already is accepted, because the second run in one test copies
            // into the same folder again. The programs are linked rather than copied, so they run
            // from their own folder.
            for (const char* s :
                 {"cquninst", "cqconf", "ydrinit", "ydradmin", "orvexserv", "nutkserv", "cqlrsvr", "cqdsm"})
                EXPECT_TRUE(symlink((bin + "/partner/" + s).c_str(), (prog + "/bin/" + s).c_str()) == 0 ||
                            errno == EEXIST)
                    << "errno " << errno;
            for (const char* s : {"qlmserv", "qlmimap"})
                EXPECT_TRUE(symlink((bin + "/" + s).c_str(), (prog + "/bin/" + s).c_str()) == 0 || errno == EEXIST)
                    << "errno " << errno;
            // Each file holds its own name as a value, so a test can tell from the registry which
            // files were loaded.
            for (const char* f : CONFIG_FILES)
                WriteFile(prog + "/conf/" + f, std::string("name=") + f + "\r\n");
            WriteFile(prog + "/bin/scripts/cqrc_initialise", "init\r\n");
        };
        // Names and display names of the services and the data source, which the install steps
        // take from the property set. They have to be in place before Run.
        const std::pair<unsigned, const char*> attrs[] = {
            {0x120007, "MessageTracking"},          {0x120008, "CalRouter"},
            {0x120009, "Calderic Router"},          {0x12000A, "CalMonitor"},
            {0x12000B, "Calderic Monitor"},         {0x12000D, "Quillon Mail Server"},
            {0x12000F, "Quillon Mail IMAP Server"}, {0x120010, "CalDirectory"},
            {0x120011, "Calderic Directory"},       {0x120012, "NutKernel"},
            {0x120013, "Emulation Kernel"},
        };
        for (auto [id, text] : attrs)
            setup.SetAttr(id, text);
        sheet.values.enterpriseName = "Norwend";
        sheet.values.site = "North";
        sheet.values.serverName = "MAILHOST";
        sheet.values.postmasterPassword = "pm-secret";
        sheet.values.grouping = 1;
    }
    void TearDown() override
    {
        std::vector<std::string> names;
        Scm_List(&names);
        // A service that does not stop within 20 seconds is killed, so that no server outlives its
        // test.
        for (const std::string& n : names)
            if (Scm_Stop(n.c_str(), 20000) < 0) {
                ScmStatus st;
                // The check on pid matters: kill with 0 would signal the test's own process group,
                // and with -1 nearly every process of the user.
                if (Scm_QueryStatus(n.c_str(), &st) == 1 && st.pid > 0)
                    kill(st.pid, SIGKILL);
            }
    }
    int Run()
    {
        // A new actions object for each run; what carries over to a second run is the state of
        // app, the property set and the root.
        CInstallActions actions(app, sheet, setup);
        return actions.Run();
    }
    int State(const char* name)
    {
        ScmStatus st;
        // Gives -1 when the service cannot be queried, for instance because it was not installed.
        return Scm_QueryStatus(name, &st) == 1 ? st.state : -1;
    }
    std::string Value(const std::string& key, const char* name)
    {
        std::string v;
        Reg_GetString(key.c_str(), name, &v);
        return v;
    }
};

TEST_F(InstallRun, AFreshInstallLeavesEverythingInPlaceAndRunning)
{
    // The archive's postmaster mailbox, with an attribute of its own and
    // an old password and privilege.
    auto copy = ui.onCopy;
    ui.onCopy = [this, copy] {
        copy();
        CPathName(data + "/qlmail/Mailboxes/Postmaster/").CreateDirectoryPath(true);
        // The lower-case "password" and the old privilege must both be replaced, not joined by a
        // second line, so attribute names have to match whatever their case.
        WriteFile(data + "/qlmail/Mailboxes/Postmaster/_Configuration.dat",
                  "Description: The first mailbox\r\npassword: MD5: old\r\nPrivileges: Monitor\r\n");
    };
    ASSERT_EQ(Run(), 1) << (ui.messages.empty() ? "" : ui.messages[0]);
    // The message is read only when the check fails, and then the list has an entry, so the index
    // is valid.
    EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];
    EXPECT_EQ(ui.cancelled, 0);
    const std::string ws = data + "/qlmail";

    // The workspace: its folders, owner-only, and the users' final destination.
    for (const char* f : {"Mailboxes", "Mailboxes/DeadLetters", "Mailboxes/Mailing lists", "Mailboxes/Users",
                          "Mailboxes/Gateways", "Mailboxes/Postmaster", "Domains", "Http", "Http/qlmail", "Logs",
                          "Logs/AdministrationOperations", "Logs/Errors", "Logs/MessageOperations",
                          "Logs/Pop3Operations", "Logs/Security", "Logs/SmtpOperations", "Router", "imap"}) {
        struct stat st;
        ASSERT_EQ(stat((ws + "/" + f).c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
    }
    struct stat st;
    ASSERT_EQ(stat(ws.c_str(), &st), 0);
    // Group and others must have no rights at all; the owner's bits are not tested.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(ReadFile(ws + "/Mailboxes/Users/_Configuration.dat"), "FinalDestination: 1\r\n");
    // The page's postmaster password administers the new install, with
    // every privilege; the mailbox's other attributes stay.
    EXPECT_EQ(ReadFile(ws + "/Mailboxes/Postmaster/_Configuration.dat"),
              "Description: The first mailbox\r\nPrivileges: Administration\r\n"
              "Password: Clear: pm-secret\r\n");
    ASSERT_EQ(stat((ws + "/Mailboxes/Postmaster/_Configuration.dat").c_str(), &st), 0);
    // The file holds the password in clear text, so its owner alone may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The servers' own values, the partner's, the uninstaller's.
    const std::string home = "SOFTWARE\\NorwendSystemsCorporation\\Quillon Mail";
    EXPECT_EQ(Value(home, "Workspace"), ws);
    // The account is compared with what the run left in app, not with a fixed name.
    EXPECT_EQ(Value(home, "Account"), app.m_mailAccount);
    EXPECT_EQ(Value(PARTNER_KEY, "CQROOT"), prog);
    EXPECT_EQ(Value(PARTNER_KEY, "CQSPOOL"), data);
    EXPECT_EQ(Value(PARTNER_KEY, "CQCONF"), PARTNER_KEY);
    EXPECT_EQ(Value(PARTNER_KEY "\\conf\\_qlmail.cfg", "name"), "_qlmail.cfg");
    // Built from the page values: the enterprise name and then the server name behind "GW:".
    EXPECT_EQ(Value(PARTNER_KEY "\\conf\\_router.cfg", "server-dn-string"), "3=Norwend,6=GW:MAILHOST");
    // The uninstall entry is named by a resource text, so the test loads the same text instead of
    // repeating it.
    EXPECT_EQ(Value(std::string(UNINSTALL_KEY) + "\\" + app.m_resources.LoadString(44001), "UninstallString"),
              prog + "/bin/cquninst");
    const std::string events = "System\\CurrentControlSet\\Services\\EventLog\\Application\\";
    EXPECT_EQ(Value(events + "orvex", "EventMessageFile"), prog + "/bin/orvexerr.dll");
    EXPECT_EQ(Value(events + "NuTCRACKER Kernel", "EventMessageFile"), prog + "/bin/ncmsgs.dll");
    EXPECT_EQ(Value(events + "Calderic Router", "EventMessageFile"), prog + "/bin/cqltx.dll");
    const std::string dirEnv = "System\\CurrentControlSet\\Services\\CalDirectory\\orvexEnvironment";
    EXPECT_EQ(Value(dirEnv, "HOMEPATH"), data + "/db");
    EXPECT_EQ(Value(dirEnv, "YDRRELEASE"), prog + "/bin");
    EXPECT_EQ(Value(dirEnv, "MAXAND"), "1024");
    EXPECT_EQ(Value("Software\\ODBC\\ODBC.INI\\MessageTracking", "DBQ"), data + "/log/msgtrk.mdb");
    EXPECT_EQ(Value("Software\\ODBC\\ODBC.INI\\MessageTracking", "Driver"), "Microsoft Access Driver (*.mdb)");
    // The page values must also reach the property set, the grouping number as text.
    EXPECT_EQ(PartnerAttr(setup, 0x120005), "Norwend");
    EXPECT_EQ(PartnerAttr(setup, 0x120006), "North");
    EXPECT_EQ(PartnerAttr(setup, 0x420001), "1");

    // Six services with their settings.
    struct Expected {
        const char* name;
        const char* display;
        std::string program;
        int startType;
        std::vector<std::string> depends;
        std::string account;
    };
    // Start type 2 is automatic and 3 on demand, so the two services with type 3 are left out of
    // the running ones below. The mail servers are listed under bin although they were set up
    // through links in prog: the path registered is the one the link leads to.
    const Expected services[] = {
        {"NutKernel", "Emulation Kernel", prog + "/bin/nutkserv", 2, {}, "LocalSystem"},
        {"CalDirectory", "Calderic Directory", prog + "/bin/orvexserv", 2, {"NutKernel"}, "LocalSystem"},
        {"CalRouter", "Calderic Router", prog + "/bin/cqlrsvr", 3, {"CalDirectory"}, app.m_productAccount},
        {"CalMonitor", "Calderic Monitor", prog + "/bin/cqdsm", 3, {"CalDirectory"}, app.m_productAccount},
        {"Quillon Mail", "Quillon Mail Server", bin + "/qlmserv", 2, {}, app.m_mailAccount},
        {"QLM-IMAP", "Quillon Mail IMAP Server", bin + "/qlmimap", 2, {"Quillon Mail"}, app.m_mailAccount},
    };
    std::vector<std::string> names;
    ASSERT_EQ(Scm_List(&names), 0);
    // The count catches a service that was installed in addition to the expected ones, which the
    // loop would not notice.
    EXPECT_EQ(names.size(), 6u);
    for (const Expected& e : services) {
        SCOPED_TRACE(e.name);
        ScmConfig c;
        ASSERT_EQ(Scm_QueryConfig(e.name, &c), 1);
        EXPECT_EQ(c.displayName, e.display);
        EXPECT_EQ(c.program, e.program);
        EXPECT_EQ(c.startType, e.startType);
        EXPECT_EQ(c.dependencies, e.depends);
        EXPECT_EQ(c.account, e.account);
    }
    for (const char* running : {"NutKernel", "CalDirectory", "Quillon Mail", "QLM-IMAP"})
        EXPECT_EQ(State(running), SCM_RUNNING) << running;

    // Both scripts, and what the partner programs were given.
    EXPECT_EQ(ReadFile(prog + "/bin/scripts/cqrc_enterprise"), "=FernlockEnterprise \"Norwend\"\r\n");
    // The script is compared byte for byte, with its line ends and the closing line that holds a
    // single dot. The password after -p comes from install.ini and the unit from the site on the
    // page.
    EXPECT_EQ(ReadFile(prog + "/bin/scripts/server.dit"),
              "@ cqrc_enterprise~\r\n"
              "bind -n Nop(\"Norwend\",Administrator) -p terrace\r\n"
              "add_server(Nosc(\"Norwend\",GW:MAILHOST), Nosca(\"Norwend\",GW:MAILHOST,Internet,"
              "Postmaster), \"Quillon Mail 2.0\",\"MAILHOST\")\r\n"
              "add_ou(Noup(\"Norwend\",\"North\"))\r\n"
              "unbind\r\n.\r\n");
    // The script contains the directory password, hence owner-only rights here too.
    ASSERT_EQ(stat((prog + "/bin/scripts/server.dit").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string log = ReadFile(root.file("partner.log"));
    // A log line gives the program, its working folder and its arguments, parted by tabs. The
    // search does not check the order of the lines. For cqconf a letter is added to the current
    // folder so that GetDir strips it together with the last slash.
    for (const std::string& line :
         {"ydrinit\t" + data + "/db\t-y\n", "ydradmin\t" + data + "/db\t-f\t" + prog + "/bin/scripts/cqrc_initialise\n",
          "ydradmin\t" + data + "/db\t-f\t" + prog + "/bin/scripts/server.dit\n",
          "cqconf\t" + CPathName(CPathName(folderCurrent).Str() + "x").GetDir() + "\t/I\n",
          std::string("nutkserv\t/\tservice\tNutKernel\n"), std::string("orvexserv\t/\tservice\tCalDirectory\n")})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    // The stubs log the arguments they receive, so a password found here would have been passed on
    // a command line, where other processes can read it.
    for (const std::string& secret : {app.m_mailPassword, app.m_productPassword, std::string("pm-secret")})
        EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(ReadFile(prog + "/bin/lumetra.dll"), "library");

    // A second run remakes the mail services: they are stopped, deleted and
    // installed again with the new password.
    const std::string oldPassword = app.m_mailPassword;
    ScmStatus before;
    ASSERT_EQ(Scm_QueryStatus("Quillon Mail", &before), 1);
    ASSERT_EQ(Run(), 1) << (ui.messages.empty() ? "" : ui.messages[0]);
    EXPECT_NE(app.m_mailPassword, oldPassword);
    ScmStatus after;
    ASSERT_EQ(Scm_QueryStatus("Quillon Mail", &after), 1);
    EXPECT_EQ(after.state, SCM_RUNNING);
    // A new process number shows that the server was really stopped and started, since the state
    // alone would be the same if the first process had kept running.
    EXPECT_NE(after.pid, before.pid);
    ScmConfig c;
    ASSERT_EQ(Scm_QueryConfig("QLM-IMAP", &c), 1);
    EXPECT_EQ(c.displayName, "Quillon Mail IMAP Server");
    // The old service must be gone before the new one is made. One still marked for deletion would
    // vanish when it stops.
    EXPECT_FALSE(c.deletePending);
}

TEST_F(InstallRun, WithoutASiteTheScriptHasNoUnitAndQuotesInNamesAreRefused)
{
    sheet.values.site = "";
    // This test calls one step directly, so it does by hand what comes earlier in a run: the
    // copied files and the two registry values for the program and data folders.
    ui.onCopy();
    ASSERT_EQ(Reg_SetString(PARTNER_KEY, "CQROOT", prog.c_str()), 0);
    ASSERT_EQ(Reg_SetString(PARTNER_KEY, "CQSPOOL", data.c_str()), 0);
    CServiceManager services;
    ASSERT_TRUE(services.Open());
    ASSERT_EQ(SetupDirectoryServer(app, services, setup, sheet.values), 1);
    // The same script as in the full install without its add_ou line: an empty site drops the
    // whole line rather than naming an empty unit.
    EXPECT_EQ(ReadFile(prog + "/bin/scripts/server.dit"),
              "@ cqrc_enterprise~\r\n"
              "bind -n Nop(\"Norwend\",Administrator) -p terrace\r\n"
              "add_server(Nosc(\"Norwend\",GW:MAILHOST), Nosca(\"Norwend\",GW:MAILHOST,Internet,"
              "Postmaster), \"Quillon Mail 2.0\",\"MAILHOST\")\r\n"
              "unbind\r\n.\r\n");
    // Without the setting the password is the built-in one.
    WriteFile(dist + "/install.ini", "");
    // The same app object is used, so the setting has to be read from the file again on each call.
    ASSERT_EQ(SetupDirectoryServer(app, services, setup, sheet.values), 1);
    EXPECT_NE(ReadFile(prog + "/bin/scripts/server.dit").find("-p balcony\r\n"), std::string::npos);

    // The names stand between quotes on one line of the script. A quote would end the name early,
    // and a line break would start a new line in the middle of it.
    for (const char* bad : {"Nor\"wend", "Nor\nwend", "Nor\rwend"}) {
        // The script of the call before is removed first, so a file found afterwards must have
        // been written for the refused name.
        unlink((prog + "/bin/scripts/server.dit").c_str());
        ui.messages.clear();
        sheet.values.enterpriseName = bad;
        EXPECT_EQ(SetupDirectoryServer(app, services, setup, sheet.values), 0);
        EXPECT_EQ(ui.messages.size(), 1u);
        EXPECT_FALSE(FileExists(prog + "/bin/scripts/server.dit"));
    }
}

TEST_F(InstallRun, ConfigurationLoadingStopsAtTheFirstRefusedFile)
{
    // Two slashes at the end, while CQROOT is expected without one: both have to be dropped.
    app.m_programFolder = prog + "//";
    ui.onCopy();
    // Removes one file from the middle of the set, so that there are files before and after it to
    // look at.
    unlink((prog + "/conf/_dsm.cfg").c_str());
    EXPECT_EQ(InstallPartnerConfiguration(app), 0);
    EXPECT_EQ(Value(PARTNER_KEY, "CQROOT"), prog);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_NE(ui.messages[0].find("_dsm.cfg"), std::string::npos);
    // What was loaded before the failure stays: _dmi.cfg is in the registry, while _gw.cfg, which
    // comes after the missing file, is not. A failed call is not rolled back.
    EXPECT_EQ(Value(PARTNER_KEY "\\conf\\_dmi.cfg", "name"), "_dmi.cfg");
    EXPECT_EQ(Reg_KeyExists(PARTNER_KEY "\\conf\\_gw.cfg"), 0);
}

TEST_F(InstallRun, AnExistingDataSourceIsKeptAndAMissingInformationFileFails)
{
    ASSERT_EQ(Reg_SetString("Software\\ODBC\\ODBC.INI\\MessageTracking", "DBQ", "/elsewhere"), 0);
    // With the source in place the call succeeds although the information file is missing, so it
    // must return before it needs that file.
    EXPECT_EQ(CreateTrackingDataSource(setup, "/new.mdb", dist + "/missing.inf"), 1);
    EXPECT_EQ(Value("Software\\ODBC\\ODBC.INI\\MessageTracking", "DBQ"), "/elsewhere");
    setup.SetAttr(0x120007, "Other");
    // Under a new name the missing file counts. The call gives 0 and leaves no half-made key, and
    // it shows no message itself.
    EXPECT_EQ(CreateTrackingDataSource(setup, "/new.mdb", dist + "/missing.inf"), 0);
    EXPECT_EQ(Reg_KeyExists("Software\\ODBC\\ODBC.INI\\Other"), 0);
    EXPECT_TRUE(ui.messages.empty());
}

} // namespace

namespace {

// The same from the distribution folder that the build makes: the files
// come out of its archive.
TEST_F(InstallRun, TheDistributionInstallsAndStartsTheServices)
{
    // bin has no slash at its end, so GetDir gives the folder above it, and the distribution is
    // looked for beside bin.
    const std::string from = CPathName(bin).GetDir() + "/distribution";
    ASSERT_TRUE(FileExists(from + "/install.ini")) << "build the target distribution";
    for (const char* f : {"license.txt", "progsize.kb", "odbc.inf", "cqnuires", "lumetra.dll"})
        EXPECT_TRUE(FileExists(from + "/" + f)) << f;
    app.m_sourceDirectory = CPathName(from + "/");
    app.m_profilePath = CPathName(from + "/install.ini");
    app.m_logPath = CPathName(root.file("windir/install.log"));
    app.LoadProfile(app.m_profilePath.Str());
    // The two folders are set after the profile is loaded and before Resolve, which builds the
    // dependent destinations from them. Set earlier, they could be replaced by the profile's own.
    app.m_destinations.SetPath(0, prog + "/");
    app.m_destinations.SetPath(14, data + "/");
    app.m_destinations.Resolve(false);
    app.SelectGroups(4);
    // Takes the place of the fixture's function, so no links are made and the programs must come
    // out of the archive.
    ui.onCopy = [this] { app.CopyFiles(nullptr); };

    ASSERT_EQ(Run(), 1) << (ui.messages.empty() ? "" : ui.messages[0]);
    EXPECT_EQ(ui.cancelled, 0);
    for (const char* running : {"NutKernel", "CalDirectory", "Quillon Mail", "QLM-IMAP"})
        EXPECT_EQ(State(running), SCM_RUNNING) << running;
    ScmConfig c;
    ASSERT_EQ(Scm_QueryConfig("Quillon Mail", &c), 1);
    // Here the program lies under prog, since the archive puts a real file there. In the test with
    // links the registered path led back to bin.
    EXPECT_EQ(c.program, prog + "/bin/qlmserv");
    const std::string ws = data + "/qlmail";
    EXPECT_EQ(ReadFile(ws + "/Mailboxes/Postmaster/_Usernames.dat"), "postmaster\r\n");
    // This mailbox has no further attributes to keep, so the two lines that the install sets are
    // the whole file.
    EXPECT_EQ(ReadFile(ws + "/Mailboxes/Postmaster/_Configuration.dat"),
              "Privileges: Administration\r\nPassword: Clear: pm-secret\r\n");
    EXPECT_EQ(Value(PARTNER_KEY "\\conf\\_admin.cfg", "product"), "_admin.cfg");
}

} // namespace
