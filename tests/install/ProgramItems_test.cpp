/*
 * Checks the registry wrappers and the creation of program groups, items and the uninstall entry.
 * RecordingProgman notes each command text and passes it on to CProgman, so a test can compare
 * both the text and the .desktop files it leads to. CreateProgramItems works from the targets of a
 * loaded CInstallApp, and only targets that were given a path become items, so the path must be
 * set before the call.
 */
#include "InstallApp.h"
#include "Partner.h"
#include "ProgmanClient.h"
#include "ProgramItems.h"
#include "Registry.h"
#include "RegistryKey.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

namespace {

// Records what is sent, then sends it.
class RecordingProgman : public CProgman {
public:
    std::vector<std::string> sent;
    int starts = 0;
    // Set to false to imitate a program manager that cannot be started.
    bool canStart = true;
    bool Execute(const char* command, size_t length) override
    {
        // The length includes the terminating zero. Keeping it would make the recorded text differ
        // from the literals it is compared with.
        sent.push_back(std::string(command, length - 1));
        return CProgman::Execute(command, length);
    }

protected:
    bool StartProgman() override
    {
        // Counted before the outcome is known, so refused starts are included.
        starts++;
        return canStart && CProgman::StartProgman();
    }
};

} // namespace

TEST(RegistryKey, KeysAndTypedValues)
{
    TempRoot root;
    CRegistryKey k;
    EXPECT_FALSE(k.Open(HKEY_LOCAL_MACHINE, "Software\\Q"));
    EXPECT_EQ(k.LastResult(), REG_FILE_NOT_FOUND);
    // Create also makes the missing level above, Software\Q, which is why that key has to be
    // deleted separately later.
    ASSERT_TRUE(k.Create(HKEY_LOCAL_MACHINE, "Software\\Q\\Sub"));
    ASSERT_TRUE(k.SetString("Name", "value"));
    ASSERT_TRUE(k.SetDword("Count", 3));
    std::string s;
    uint32_t d = 0;
    EXPECT_TRUE(k.QueryString("name", &s));
    EXPECT_EQ(s, "value");
    // A value of another type is refused and not converted. LastResult tells this case apart from
    // a missing value, which gives REG_FILE_NOT_FOUND.
    EXPECT_FALSE(k.QueryString("Count", &s));
    EXPECT_EQ(k.LastResult(), REG_INVALID_DATATYPE);
    EXPECT_FALSE(k.QueryDword("Name", &d));
    EXPECT_EQ(k.LastResult(), REG_INVALID_DATATYPE);
    EXPECT_FALSE(k.QueryDword("Missing", &d));
    EXPECT_EQ(k.LastResult(), REG_FILE_NOT_FOUND);
    EXPECT_TRUE(k.Close());
    // Closing a key that is already closed counts as success.
    EXPECT_TRUE(k.Close());

    // Only a key without sub-keys is deleted.
    EXPECT_FALSE(k.DeleteKey(HKEY_LOCAL_MACHINE, "Software\\Q"));
    EXPECT_EQ(Reg_KeyExists("Software\\Q\\Sub"), 1);
    EXPECT_TRUE(k.DeleteKey(HKEY_LOCAL_MACHINE, "Software\\Q\\Sub"));
    EXPECT_EQ(Reg_KeyExists("Software\\Q\\Sub"), 0);
    EXPECT_TRUE(k.DeleteKey(HKEY_LOCAL_MACHINE, "Software\\Q"));

    // Value objects write themselves back when dirty.
    {
        // The inner block matters: the objects write in their destructors, so the values can be
        // read back only after its closing brace.
        CRegistryString v(HKEY_LOCAL_MACHINE, "Software\\V", "S", "default", true, true);
        EXPECT_EQ(v.Get(), "default");
        CRegistryDword n(HKEY_LOCAL_MACHINE, "Software\\V", "N", 5, true, true);
        // Set is not called on this one, so its default of 9 must not reach the registry, and the
        // lookup of U below finds nothing.
        CRegistryDword untouched(HKEY_LOCAL_MACHINE, "Software\\V", "U", 9, true, true);
        v.Set("set");
        n.Set(6);
    }
    ASSERT_EQ(Reg_GetString("Software\\V", "S", &s), 1);
    EXPECT_EQ(s, "set");
    ASSERT_EQ(Reg_GetDword("Software\\V", "N", &d), 1);
    EXPECT_EQ(d, 6u);
    EXPECT_EQ(Reg_GetDword("Software\\V", "U", &d), 0);
    // The default applies only when nothing is stored; here the stored text wins.
    CRegistryString again(HKEY_LOCAL_MACHINE, "Software\\V", "S", "default", true, false);
    EXPECT_EQ(again.Get(), "set");
}

TEST(ProgramItems, CommandTextsAndDesktopEntries)
{
    TempRoot root;
    RecordingProgman pm;
    // Not running: the first command starts it once.
    ASSERT_TRUE(pm.CreateGroup("Quillon 100% Mail"));
    EXPECT_EQ(pm.starts, 1);
    // Without an icon path the command line itself fills that field. The null folder and the hot
    // key of -1 are both sent as empty fields, which gives the run of commas before the final 0.
    ASSERT_TRUE(pm.AddItem("\"/opt/my mail/qlmserv\" -c", "Mail Server", nullptr, 2, -1, -1, nullptr, -1, false));
    // The comma in this title is allowed because titles are sent in quotes.
    ASSERT_TRUE(pm.AddItem("/opt/q/imap", "IMAP, Server", "/opt/q/imap.ico", 0, 10, 20, "/opt/q", 1601, true));
    EXPECT_TRUE(pm.ReplaceItem("Mail Server"));
    // The second request is still sent and recorded, but it fails because the first one removed
    // the item.
    EXPECT_FALSE(pm.ReplaceItem("Mail Server")); // gone already
    EXPECT_EQ(pm.sent,
              (std::vector<std::string>{
                  "[CreateGroup(Quillon 100% Mail)][ShowGroup(Quillon 100% Mail, 6)]",
                  "[AddItem (\"/opt/my mail/qlmserv\" -c,\"Mail Server\",\"/opt/my mail/qlmserv\" -c,2,-1,-1,,,0)]",
                  "[AddItem (/opt/q/imap,\"IMAP, Server\",/opt/q/imap.ico,0,10,20,/opt/q,1601,1)]",
                  "[ReplaceItem (Mail Server)]",
                  "[ReplaceItem (Mail Server)]",
              }));
    std::string group = root.path() + "/progman/Quillon 100% Mail";
    EXPECT_EQ(ReadFile(group + "/IMAP, Server.desktop"),
              "[Desktop Entry]\nType=Application\nName=IMAP, Server\nExec=/opt/q/imap\n"
              "Icon=/opt/q/imap.ico\nPath=/opt/q\nX-Icon-Index=0\nX-Position=10,20\n"
              "X-Hot-Key=1601\nX-Minimized=1\n");
    EXPECT_FALSE(FileExists(group + "/Mail Server.desktop"));
    EXPECT_EQ(pm.starts, 1);

    // What would not read back as sent, or would not fit, is not sent.
    size_t before = pm.sent.size();
    // Each of these calls has one fault. A quote would end the quoted title early, a comma in an
    // unquoted command would begin the next field, brackets or parentheses would break the command
    // apart, and the last text is too long.
    EXPECT_FALSE(pm.AddItem("/opt/q/x", "say \"hi\"", nullptr, 0, -1, -1, nullptr, -1, false));
    EXPECT_FALSE(pm.AddItem("/opt/q/x,y", "t", nullptr, 0, -1, -1, nullptr, -1, false));
    EXPECT_FALSE(pm.AddItem("/opt/q/x", "t", "/i(1)", 0, -1, -1, nullptr, -1, false));
    EXPECT_FALSE(pm.CreateGroup("G]x"));
    EXPECT_FALSE(pm.ReplaceItem("a(b)"));
    EXPECT_FALSE(pm.AddItem("/opt/" + std::string(500, 'p'), "long", nullptr, 0, -1, -1, nullptr, -1, false));
    EXPECT_EQ(pm.sent.size(), before);
    // A name that would leave the group's folder fails in the stand-in.
    EXPECT_FALSE(pm.AddItem("/bin/true", "../escape", nullptr, 0, -1, -1, nullptr, -1, false));
    // This name passes the check on characters and is sent. Joined to the group's folder it would
    // land one level up, directly in progman.
    EXPECT_FALSE(FileExists(root.path() + "/progman/escape.desktop"));
}

TEST(ProgramItems, NeverAnswers)
{
    TempRoot root;
    RecordingProgman pm;
    pm.canStart = false;
    EXPECT_FALSE(pm.CreateGroup("G"));
    EXPECT_FALSE(pm.CreateGroup("G"));
    // A failed start is not remembered, so the next command tries again. Nothing is recorded
    // because starting comes before sending.
    EXPECT_EQ(pm.starts, 2); // once for each command
    EXPECT_TRUE(pm.sent.empty());
}

TEST(ProgramItems, GroupAndItemsFromTheTargets)
{
    TempRoot root;
    WriteFile(root.file("setup.ini"), "[destinations]\n0=||/opt/quillon mail\n[groups]\ncore=C||1|1|1\n"
                                      "[targets]\nqlmserv=1|0|0|Mail Server|-c|mail.ico\nqlmimap=0|0|1|IMAP Server||\n"
                                      "gone=0|0|0|Not Installed||\n");
    CInstallApp app;
    app.LoadProfile(root.file("setup.ini"));
    app.m_destinations.Resolve(false);
    app.m_programGroupName = "Quillon Mail";
    // The target named gone is left without a path on purpose and must get no item.
    app.m_targets.Find("qlmserv")->path = "/opt/quillon mail/qlmserv";
    app.m_targets.Find("qlmimap")->path = "/opt/quillon/qlmimap";
    RecordingProgman pm;
    CreateProgramItems(app, pm);
    // Each item is replaced before it is added, so a repeated run leaves no duplicates; a replace
    // that finds nothing does not stop the add. A path with a blank is quoted, a bare icon name
    // gets its folder, and empty arguments leave one blank after the path.
    EXPECT_EQ(
        pm.sent,
        (std::vector<std::string>{
            "[CreateGroup(Quillon Mail)][ShowGroup(Quillon Mail, 6)]",
            "[ReplaceItem (IMAP Server)]",
            "[AddItem (/opt/quillon/qlmimap ,\"IMAP Server\",/opt/quillon/qlmimap ,0,-1,-1,,0,1)]",
            "[ReplaceItem (Mail Server)]",
            "[AddItem (\"/opt/quillon mail/qlmserv\" -c,\"Mail Server\",/opt/quillon mail/mail.ico,1,-1,-1,,0,0)]",
        }));
    std::string group = root.path() + "/progman/Quillon Mail";
    EXPECT_NE(ReadFile(group + "/Mail Server.desktop").find("Exec=\"/opt/quillon mail/qlmserv\" -c\n"),
              std::string::npos);
    EXPECT_TRUE(FileExists(group + "/IMAP Server.desktop"));
    EXPECT_FALSE(FileExists(group + "/Not Installed.desktop"));
}

TEST(ProgramItems, UninstallEntry)
{
    TempRoot root;
    // Reg_SetString reports success as 0, while Reg_GetString below returns 1 for a value it
    // found. The root ends in a backslash, which must be gone before /bin/cquninst is added.
    ASSERT_EQ(Reg_SetString(PARTNER_KEY, "CQROOT", "/opt/lumetra\\"), 0);
    CInstallApp app;
    // This text serves as both the key name and the display name, so it must be set before the
    // entry is created.
    app.m_resources.Set(44001, "Quillon Mail");
    CreateUninstallEntry(app);
    std::string key = std::string(UNINSTALL_KEY) + "\\Quillon Mail", v;
    ASSERT_EQ(Reg_GetString(key.c_str(), "UninstallString", &v), 1);
    EXPECT_EQ(v, "/opt/lumetra/bin/cquninst");
    ASSERT_EQ(Reg_GetString(key.c_str(), "DisplayName", &v), 1);
    EXPECT_EQ(v, "Quillon Mail");
}
