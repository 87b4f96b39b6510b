/*
 * Checks path handling, special folders, directory creation, drive queries, random names, version
 * blocks and the tree walk, mostly against a real file system. Tests that make files or folders
 * create a TempRoot first and build their paths beneath root.path(). The version test reads this
 * program's own block back through /proc/self/exe, so the numbers in the block and those in the
 * test have to change together.
 */
#include "FileVersion.h"
#include "PathName.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// This test program carries a version block, as the suite's programs do.
QLM_VERSION_BLOCK(4, 0, 1, 0);

TEST(PathName, SplitAndParts)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
        const char* ext;
        const char* fileName;
    };
    // The last dot of the last component starts the extension: archive.tar.gz gives archive.tar
    // and gz, while the dot in the folder a.b is ignored. A leading dot belongs to the name, so
    // .profile has no extension. The folder loses its closing slash unless it is the root itself.
    const Case cases[] = {
        {"/programs/app/setup.exe", "/programs/app", "setup", "exe", "setup.exe"},
        {"/programs/app/", "/programs/app", "", "", ""},
        {"/setup", "/", "setup", "", "setup"},
        {"/opt/a.b/archive.tar.gz", "/opt/a.b", "archive.tar", "gz", "archive.tar.gz"},
        {"/home/u/.profile", "/home/u", ".profile", "", ".profile"},
        {"relative", "", "relative", "", "relative"},
    };
    for (const Case& c : cases) {
        CPathName p(c.path);
        // Starting from x shows that Split overwrites the drive with an empty string instead of
        // leaving it alone.
        std::string drive = "x", dir, name, ext;
        p.Split(&drive, &dir, &name, &ext);
        EXPECT_EQ(drive, "") << c.path;
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
        EXPECT_EQ(p.GetFileName(), c.fileName) << c.path;
        EXPECT_EQ(p.GetDriveAndDir(), c.dir) << c.path;
    }
}

TEST(PathName, SettersKeepTheOtherParts)
{
    CPathName p("/opt/app/setup.exe");
    p.SetExt("ini");
    EXPECT_EQ(p.Str(), "/opt/app/setup.ini");
    p.SetName("install");
    EXPECT_EQ(p.Str(), "/opt/app/install.ini");
    p.SetFolder("/srv/dist");
    EXPECT_EQ(p.Str(), "/srv/dist/install.ini");
    // The leading slash must not be doubled: /srv/dist plus /disk01 gives /srv/dist/disk01.
    // RemoveLastDir then undoes this step and hands back the removed part.
    p.AppendDir("/disk01");
    EXPECT_EQ(p.Str(), "/srv/dist/disk01/install.ini");
    std::string last;
    ASSERT_TRUE(p.RemoveLastDir(&last));
    EXPECT_EQ(last, "disk01");
    EXPECT_EQ(p.Str(), "/srv/dist/install.ini");
    // A folder given without a leading slash is still taken from the root, so etc becomes /etc and
    // replaces the whole old folder.
    p.SetDir("etc");
    EXPECT_EQ(p.Str(), "/etc/install.ini");
    p.SetFileName("tarn.log");
    EXPECT_EQ(p.Str(), "/etc/tarn.log");

    EXPECT_TRUE(CPathName("/opt/x").IsWellFormed());
    EXPECT_FALSE(CPathName("opt/x").IsWellFormed());
    EXPECT_FALSE(CPathName("/opt/" + std::string(300, 'a')).IsWellFormed());
    // The length of 8 is needed. Built from the literal alone, the string would end at the zero
    // byte and become the ordinary path /opt/a.
    EXPECT_FALSE(CPathName(std::string("/opt/a\0b", 8)).IsWellFormed());
    EXPECT_TRUE(CPathName("//server/share").IsNetworkPath());
    EXPECT_FALSE(CPathName("/server/share").IsNetworkPath());
}

TEST(PathName, SpecialFoldersFollowThePlatformRoot)
{
    TempRoot root;
    EXPECT_EQ(CPathName(folderWindows).Str(), root.path() + "/windir/");
    EXPECT_EQ(CPathName(folderSystem).Str(), root.path() + "/windir/system/");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero, which is why one byte of the buffer was held back above.
    exe[n] = '\0';
    // The installer folder ends in a slash, so adding the bare file name gives the full program
    // path again.
    EXPECT_EQ(CPathName(folderInstaller).Str() + CPathName(exe).GetFileName(), exe);
    std::string temp = CPathName(folderTemporary).Str();
    struct stat st;
    ASSERT_EQ(stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    RemoveRunTempDirectory();
    EXPECT_NE(stat(temp.c_str(), &st), 0);
}

TEST(PathName, CreateDirectoryPath)
{
    TempRoot root;
    std::string deep = root.path() + "/a/b/c";
    // Passing false does not create missing parents, so three missing levels fail here; passing
    // true makes a and b on the way to c.
    EXPECT_FALSE(CPathName(deep).CreateDirectoryPath(false));
    EXPECT_TRUE(CPathName(deep + "/").CreateDirectoryPath(true));
    EXPECT_TRUE(FileExists(deep));
    // An existing folder is fine; the current directory is not changed.
    char before[4096], after[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    EXPECT_TRUE(CPathName(deep).CreateDirectoryPath(false));
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    // A file in the way is a failure, and the thrower says so.
    WriteFile(root.path() + "/file", "x");
    EXPECT_FALSE(CPathName(root.path() + "/file/sub").CreateDirectoryPath(true));
    EXPECT_ANY_THROW(CPathName(root.path() + "/file/sub").CreateDirectoryOrThrow(true));
}

TEST(PathName, DrivesAndFreeSpace)
{
    TempRoot root;
    // None of these folders exist, yet the answer must be above zero, so callers can ask before
    // creating the target.
    EXPECT_GT(CPathName(root.path() + "/not/yet/made").FreeBytes(), 0u);
    EXPECT_EQ(CPathName("//server/share/x").DriveType(), driveRemote);
    EXPECT_EQ(CPathName(root.path()).DriveType(), driveFixed);
    CDriveIterator drives;
    ASSERT_TRUE(drives.FindFirst(driveFixed));
    EXPECT_EQ(drives.Root(), "/");
    EXPECT_FALSE(drives.Next());
    EXPECT_GT(CPathName(root.path() + "/x").MaxNameLength(), 13);
}

TEST(PathName, RandomNamesAndUniqueFileNames)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string n = RandomHexName(8);
        ASSERT_EQ(n.size(), 8u);
        EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
            << n;
        seen.insert(n);
    }
    // Eight hex digits allow about 4.3 billion names, so 50 draws should practically all differ;
    // the bound still tolerates a few repeats.
    EXPECT_GT(seen.size(), 45u);
    // A length above the limit is cut, not refused: 40 gives 20.
    EXPECT_EQ(RandomHexName(40).size(), 20u);

    TempRoot root;
    CPathName p(root.path() + "/x.tmp");
    // The path is changed in place: folder and extension stay, and only the name becomes eight
    // characters. The file itself is not created, as the last check shows.
    ASSERT_TRUE(MakeUniqueFileName(p, true, 10));
    EXPECT_EQ(p.GetDir(), root.path());
    EXPECT_EQ(p.GetExt(), "tmp");
    EXPECT_EQ(p.GetName().size(), 8u);
    EXPECT_FALSE(p.Exists());
}

TEST(PathName, FileVersionsFromTheVersionBlock)
{
    CFileVersion self;
    ASSERT_TRUE(self.Load("/proc/self/exe"));
    unsigned a, b, c, d;
    ASSERT_TRUE(self.GetVersion(&a, &b, &c, &d));
    EXPECT_EQ(std::vector<unsigned>({a, b, c, d}), std::vector<unsigned>({4, 0, 1, 0}));

    CFileVersion none;
    EXPECT_FALSE(none.Load("/bin/sh"));       // a program without a block
    EXPECT_FALSE(none.Load("/etc/hostname")); // not a program at all
    EXPECT_FALSE(none.Load("/no/such/file"));
    // After the failed loads there must be no version to hand out.
    EXPECT_FALSE(none.GetVersion(&a, &b));

    struct Case {
        unsigned x[4], y[4];
        bool newer;
    };
    const Case cases[] = {
        {{4, 0, 1, 0}, {4, 0, 0, 9}, true}, {{4, 0, 0, 9}, {4, 0, 1, 0}, false}, {{4, 0, 1, 0}, {4, 0, 1, 0}, false},
        {{5, 0, 0, 0}, {4, 9, 9, 9}, true}, {{1, 2, 3, 5}, {1, 2, 3, 4}, true},
    };
    for (const Case& k : cases) {
        CFileVersion x, y;
        x.SetVersion(k.x[0], k.x[1], k.x[2], k.x[3]);
        y.SetVersion(k.y[0], k.y[1], k.y[2], k.y[3]);
        EXPECT_EQ(x.IsNewerThan(y), k.newer) << k.x[0] << "." << k.x[1] << "." << k.x[2] << "." << k.x[3];
    }
}

TEST(PathName, WalkVisitsFoldersThenFilesDepthFirst)
{
    TempRoot root;
    std::string top = root.path() + "/t";
    CPathName(top + "/a/deep").CreateDirectoryPath(true);
    CPathName(top + "/.hidden").CreateDirectoryPath(true);
    WriteFile(top + "/f1", "1");
    WriteFile(top + "/a/f2", "2");
    WriteFile(top + "/a/deep/f3", "3");
    WriteFile(top + "/.hidden/f4", "4");
    // A walk that followed this link would list the contents of /etc. Neither the link nor the
    // hidden folder may appear in the result.
    ASSERT_EQ(symlink("/etc", (top + "/link").c_str()), 0);
    std::vector<std::string> seen;
    WalkState state;
    // The first callback receives files and the second folders. Both cut off the top path, so the
    // top folder itself is recorded as "d " with nothing after it.
    WalkDirectoryTree(
        top, state, [&](WalkState& s) { seen.push_back("f " + s.path.substr(top.size())); },
        [&](WalkState& s) { seen.push_back("d " + s.path.substr(top.size())); });
    EXPECT_EQ(seen, (std::vector<std::string>{"d ", "f /f1", "d /a", "f /a/f2", "d /a/deep", "f /a/deep/f3"}));
}
