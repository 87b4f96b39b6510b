/*
 * Checks how INI profiles are read, resolved, sorted and written back. The tests write small
 * profiles under a TempRoot, load them and compare the objects built from them. Destinations go
 * through Load and then Resolve before their full paths are read, and a forced Resolve carries a
 * changed parent path down to its children. The last test follows one profile through to the
 * install log, which is INI text as well.
 */
#include "Exceptions.h"
#include "InstallApp.h"
#include "Profile.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

namespace {

// Turns the outcome of Resolve into one number: the exception's cause, or -1 when nothing was
// thrown. Other exception types pass through and fail the test.
int resolveCause(CDestinationMap& m, bool force)
{
    try {
        m.Resolve(force);
    } catch (const CInstallProfileException& e) {
        return e.m_cause;
    }
    return -1;
}

} // namespace

TEST(Profile, IniReadingAndWriting)
{
    TempRoot root;
    std::string path = root.file("p.ini");
    // The text mixes line endings, puts blanks around a key and opens the same section twice in
    // different case. Both halves must read as one section.
    WriteFile(path, "; comment\r\n[Groups]\r\n Core = a | b |1\r\n\n[other]\nx=1\n[GROUPS]\nmail=2\n");
    CIniFile f;
    f.Load(path);
    EXPECT_EQ(f.Keys("groups"), (std::vector<std::string>{"Core", "mail"}));
    std::string v;
    ASSERT_TRUE(f.Get("GROUPS", "core", &v));
    EXPECT_EQ(v, "a | b |1");
    CProfileValue pv("groups", "CORE", path);
    ASSERT_TRUE(pv.Read());
    std::string field;
    EXPECT_TRUE(pv.Field(1, &field));
    // Only the ends of the whole value are trimmed. Fields are counted from 0 and split at the
    // bars with their blanks kept, so field 1 of "a | b |1" is " b ".
    EXPECT_EQ(field, " b ");
    int16_t n = 0;
    EXPECT_TRUE(pv.FieldShort(2, &n));
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(pv.Field(3, &field));
    EXPECT_TRUE(CProfileSection("nothing", path).IsEmpty());

    // A change replaces in place or adds at the section's end.
    EXPECT_TRUE(WriteProfileString(path, "other", "X", "2"));
    EXPECT_TRUE(WriteProfileString(path, "other", "y", "3"));
    EXPECT_TRUE(WriteProfileString(path, "new", "k", "v"));
    // Writing normalises the file: the comment and blank line go, the two groups sections are
    // merged under the first spelling, and each line ends in CR LF. Key X matched the existing x,
    // whose spelling stays.
    EXPECT_EQ(ReadFile(path), "[Groups]\r\nCore=a | b |1\r\nmail=2\r\n[other]\r\nx=2\r\ny=3\r\n[new]\r\nk=v\r\n");
    // Nothing that would read back as another line or key is written.
    for (auto [section, key, value] :
         {std::tuple{"s", "k", "a\r\nb=c"}, {"s", "k=x", "v"}, {"s", "[k", "v"}, {"s]", "k", "v"}, {"s", "", "v"}})
        EXPECT_FALSE(WriteProfileString(path, section, key, value)) << key << value;
    // Values read back at most 255 characters long.
    ASSERT_TRUE(WriteProfileString(path, "other", "long", std::string(300, 'x')));
    CProfileValue lv("other", "long", path);
    lv.Read();
    EXPECT_EQ(lv.Value().size(), 255u);
}

TEST(Profile, DestinationsResolve)
{
    TempRoot root;
    std::string path = root.file("p.ini");
    // 2's parent comes later; 5 has its own path; 6 has a parent field
    // that is not a number.
    WriteFile(path, "[destinations]\n2=bin|1\n0=||/opt/quillon\n1=mail|0\n5=conf|1|/etc/qlm\n"
                    "6=x|y|/srv/x\n");
    CDestinationMap m;
    m.Load(path);
    ASSERT_EQ(resolveCause(m, false), -1);
    EXPECT_EQ(m.GetPath(0).Str(), "/opt/quillon/");
    EXPECT_EQ(m.GetPath(1).Str(), "/opt/quillon/mail/");
    // Entry 2 is bin below 1, entry 1 is mail below 0, and 0 has the path /opt/quillon, which
    // together give /opt/quillon/mail/bin/.
    EXPECT_EQ(m.GetPath(2).Str(), "/opt/quillon/mail/bin/");
    EXPECT_EQ(m.GetPath(5).Str(), "/etc/qlm/"); // kept without force
    EXPECT_EQ(m.GetPath(6).Str(), "/srv/x/");
    // Negative numbers name built-in folders that need no entry in the profile.
    EXPECT_EQ(m.GetPath(-2).Str(), root.path() + "/windir/");
    EXPECT_EQ(m.GetPath(-3).Str(), root.path() + "/windir/system/");
    ASSERT_EQ(resolveCause(m, true), -1);
    EXPECT_EQ(m.GetPath(5).Str(), "/opt/quillon/mail/conf/"); // recomputed with force
    // Only the top path changes here; the forced Resolve must rebuild 1 and then 2 from it.
    m.SetPath(0, "/usr/local/q");
    ASSERT_EQ(resolveCause(m, true), -1);
    EXPECT_EQ(m.GetPath(2).Str(), "/usr/local/q/mail/bin/");

    // A cycle, a missing parent and a name that leaves its parent fail.
    for (const char* text : {"[destinations]\n0=a|1\n1=b|0\n", "[destinations]\n0=a|7\n",
                             "[destinations]\n0=||/opt\n1=..|0\n", "[destinations]\n0=||/opt\n1=a/b|0\n"}) {
        WriteFile(path, text);
        CDestinationMap bad;
        // Load accepts these entries without complaint; the bad parent or name is found in
        // Resolve, with cause 1.
        bad.Load(path);
        EXPECT_EQ(resolveCause(bad, false), 1) << text;
    }
    WriteFile(path, "[groups]\na=b\n");
    CDestinationMap none;
    try {
        none.Load(path);
        FAIL();
    } catch (const CInstallProfileException& e) {
        // Cause 0 marks a profile without a destinations section and comes from Load, before
        // Resolve is reached.
        EXPECT_EQ(e.m_cause, 0);
    }
}

TEST(Profile, GroupsSelectedByInstallType)
{
    TempRoot root;
    std::string path = root.file("p.ini");
    WriteFile(path, "[groups]\ncore=Core files|x|1|1|1\nmail=Mail|y|0|1|0\ndocs=Docs|z|0|0|1\n"
                    "extra=Extra\n");
    CGroupMap g;
    g.Load(path);
    struct Case {
        int type;
        std::vector<std::string> selected;
    };
    // The last three fields are the flags for types 1, 2 and 3, so mail with 0|1|0 is chosen for
    // type 2. Type 0 takes nothing, and type 4 takes all groups, even extra, which has no flags.
    const Case cases[] = {
        {0, {}}, {1, {"core"}}, {2, {"core", "mail"}}, {3, {"core", "docs"}}, {4, {"core", "mail", "docs", "extra"}},
    };
    for (const Case& c : cases) {
        // The same map is used for all the cases, so Select must also clear old choices: going
        // from type 2 to 3 drops mail.
        g.Select(c.type);
        std::vector<std::string> got;
        for (const CGroup& x : g.Groups())
            if (x.selected)
                got.push_back(x.name);
        EXPECT_EQ(got, c.selected) << c.type;
    }
    EXPECT_EQ(g.Find("Core"), nullptr); // names as written
}

TEST(Profile, FileListsTargetsDiskettesAndTheLog)
{
    TempRoot root;
    std::string path = root.file("p.ini");
    WriteFile(path, "[destinations]\n0=||/opt/q\n"
                    "[groups]\ncore=Core|t|1|1|1\nmail=Mail|u|0|1|0\n"
                    "[targets]\nQlmServ=2|0|1|Mail Server|-c|server.ico\nhelp=0|0|0|Help||\n"
                    "[diskettes]\n1=DISK ONE|a\n3=|c\n"
                    "[core]\nc3=100|1|5|-2|0\nc1=10|0|1|1|0\nc2=20|0|1|2|0|note\n"
                    "[mail]\nm2=30|1|2|2|0\nm1=40|0|1|1|-1\n");
    CInstallApp app;
    app.LoadProfile(path);
    std::vector<std::string> order;
    for (auto& e : app.m_installList)
        order.push_back(e->m_name);
    // By disk; on one disk the spanning entry last; otherwise as read.
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "m1", "c2", "m2", "c3"}));
    CMultiVolumeFile& c3 = *app.m_installList.back();
    // The disk field of c3 is -2: the number gives disk 2 and the minus sign marks the entry as
    // spanning. That puts it after c2 and m2, although it is read first.
    EXPECT_TRUE(c3.m_spans);
    EXPECT_EQ(c3.m_disk, 2);
    EXPECT_EQ(c3.m_kind, 1);
    EXPECT_EQ(c3.m_count, 5);
    EXPECT_EQ(c3.Group()->name, "core");
    // The estimate is the size plus half a block for each of the count of 5: 100 + 10240 = 10340.
    EXPECT_EQ(c3.EstimateSize(4096), 100u + 4096 * 5 / 2);
    // c1 has 10 bytes and is rounded up to one whole block. A block size of 0 turns rounding off
    // and leaves 10.
    EXPECT_EQ(app.m_installList.front()->EstimateSize(4096), 4096u);
    EXPECT_EQ(app.m_installList.front()->EstimateSize(0), 10u);

    ASSERT_NE(app.m_targets.Find("qlmserv"), nullptr);
    EXPECT_EQ(app.m_targets.Find("QLMSERV")->title, "Mail Server");
    EXPECT_EQ(app.m_targets.Find("QlmServ")->icon, 2);
    EXPECT_TRUE(app.m_targets.Find("qlmserv")->minimized);
    ASSERT_NE(app.m_diskettes.Get(1), nullptr);
    EXPECT_EQ(app.m_diskettes.Get(1)->label, "DISK ONE");
    EXPECT_EQ(app.m_diskettes.Get(2), nullptr);
    // Disk 3 has an entry with an empty label, unlike disk 2, which has no entry and gives null.
    EXPECT_EQ(app.m_diskettes.Get(3)->label, "");

    app.m_destinations.Resolve(false);
    app.m_targets.Find("qlmserv")->path = "/opt/q/qlmserv";
    std::string log = root.file("tarn.log");
    ASSERT_TRUE(WriteInstallLogLine(log, "core", "qlmserv", 0, true, false));
    ASSERT_TRUE(WriteInstallLogLine(log, "core", "README", -3, false, true));
    // Sections the log lacks are added after those already there, so the expected text follows the
    // order of these calls. The empty parent field of destination 0 is written as -1.
    ASSERT_TRUE(app.m_destinations.Write(log));
    ASSERT_TRUE(app.m_groups.Write(log));
    ASSERT_TRUE(app.m_targets.Write(log));
    // The target without a path is not written.
    EXPECT_EQ(ReadFile(log), "[core]\r\nqlmserv=0|1|0\r\nREADME=-3|0|1\r\n"
                             "[destinations]\r\n0=|-1|/opt/q/\r\n"
                             "[groups]\r\ncore=Core|t|1|1|1\r\nmail=Mail|u|0|1|0\r\n"
                             "[targets]\r\nQlmServ=2|0|1|Mail Server|-c|server.ico|/opt/q/qlmserv\r\n");
}
