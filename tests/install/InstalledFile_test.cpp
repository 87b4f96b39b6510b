/*
 * Runs the copying step on small archives and checks how it chooses between a file already on disk
 * and the one to be installed. A test lists its members through Profile, calls app.CopyFiles and
 * then reads back the disk, the log line and, for shared files, the use count in the registry. The
 * tests work on the fixture's app and dest, so the loops call Reset before the next Profile to
 * keep one case from seeing the files of the last.
 */
#include "InstallFixture.h"
#include "Registry.h"
#include "RegistryKey.h"

#include <fcntl.h>

namespace {

// Sets access and modification time alike, in whole seconds. Call it after the last write to the
// path, because a write moves the modification time back to now.
void setTime(const std::string& path, time_t t)
{
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

} // namespace

// The log value checked here has three fields: the destination number, 1 if the new file was put
// in place, and 1 if an older copy was to give way. So 0|1|0 is a first install, 0|1|1 a
// replacement, 0|0|0 a file that was kept and 0|0|1 a replacement that failed.
class InstalledFile : public InstallFixture {
protected:
    // Installs one member "name" with the data, time and destination.
    void InstallOne(const std::string& data, time_t mtime, int destination = 0, const std::string& name = "prog")
    {
        Reset();
        Profile({Pack("one.a1", {{name, data, destination, methodHuffman, mtime}})});
        app.CopyFiles(nullptr);
    }
    // The log line of the file.
    std::string LogLine(const std::string& name = "prog")
    {
        std::string log = Log();
        // The line break in front stops a longer name with the same ending from matching. If the
        // match is at 0 and the line is prog=0|1|0, the value starts at 0 + 3 + 4 = 7 and the next
        // carriage return is at 12, which leaves 5 characters.
        size_t at = log.find("\r\n" + name + "=");
        return at == std::string::npos
                   ? ""
                   : log.substr(at + 3 + name.size(), log.find('\r', at + 2) - at - 3 - name.size());
    }
};

TEST_F(InstalledFile, ReplacesOnlyOlderFiles)
{
    const time_t t = 1500000000;
    struct Case {
        const char* what;
        std::string existing; // empty: no file there
        time_t existingTime;
        std::string incoming;
        bool replaced; // the new file is in place afterwards
        const char* log;
    };
    const Case cases[] = {
        {"no file", "", 0, "new", true, "0|1|0"},
        {"older by time", "old", t - 10, "new", true, "0|1|1"},
        {"equal times", "old", t, "new", false, "0|0|0"},
        {"newer by time", "old", t + 10, "new", false, "0|0|0"},
        {"older version", VersionedElf(4, 0, 0, 9), t + 100, VersionedElf(4, 0, 1, 0), true, "0|1|1"},
        {"equal versions", VersionedElf(4, 0, 1, 0), t - 100, VersionedElf(4, 0, 1, 0, "x"), false, "0|0|0"},
        {"newer version", VersionedElf(5, 0, 0, 0), t - 100, VersionedElf(4, 9, 9, 9), false, "0|0|0"},
        {"only the new one has a version", "old", t + 100, VersionedElf(1, 0, 0, 0), true, "0|1|1"},
        {"only the old one has a version", VersionedElf(1, 0, 0, 0), t - 100, "new", false, "0|0|0"},
        {"neither has a version block", VersionedElf(-1), t - 1, VersionedElf(-1, 0, 0, 0, "n"), true, "0|1|1"},
    };
    for (const Case& c : cases) {
        Reset();
        if (!c.existing.empty()) {
            CPathName(dest + "/").CreateDirectoryPath(true);
            WriteFile(dest + "/prog", c.existing);
            setTime(dest + "/prog", c.existingTime);
        }
        Profile({Pack("one.a1", {{"prog", c.incoming, 0, methodHuffman, t}})});
        app.CopyFiles(nullptr);
        EXPECT_EQ(ReadFile(dest + "/prog"), c.replaced ? c.incoming : c.existing) << c.what;
        EXPECT_EQ(LogLine(), c.log) << c.what;
        // A file that was kept must not leave its unpacked rival behind under a temporary name.
        EXPECT_EQ(Strays(dest, {"prog"}), std::vector<std::string>()) << c.what;
    }
}

TEST_F(InstalledFile, ReadOnlyFileIsNotReplaced)
{
    CPathName(dest + "/").CreateDirectoryPath(true);
    WriteFile(dest + "/prog", "old");
    setTime(dest + "/prog", 1000);
    // The old file is older and would lose on time, so only its mode protects it. A rename needs
    // write permission on the folder, not on the file, so the copying has to look at the mode
    // itself.
    chmod((dest + "/prog").c_str(), 0444);
    Profile({Pack("one.a1", {{"prog", "new", 0, methodHuffman, 2000}})});
    app.CopyFiles(nullptr);
    EXPECT_EQ(ReadFile(dest + "/prog"), "old");
    EXPECT_EQ(LogLine(), "0|0|1");
    // The new file stays beside it under its temporary name.
    std::vector<std::string> strays = Strays(dest, {"prog"});
    ASSERT_EQ(strays.size(), 1u);
    EXPECT_EQ(strays[0].size(), 8u);
    EXPECT_EQ(ReadFile(dest + "/" + strays[0]), "new");
}

TEST_F(InstalledFile, FailedRenameIsLoggedAndTheCopyingGoesOn)
{
    // A folder where the file should go: it is older, but the rename fails.
    CPathName(dest + "/prog/inner/").CreateDirectoryPath(true);
    // Making "inner" changed the time of "prog", so the old time is set afterwards.
    setTime(dest + "/prog", 1000);
    Profile({Pack("one.a1", {{"prog", "new", 0, methodHuffman, 2000}, {"next", "after", 0}})});
    app.CopyFiles(nullptr);
    EXPECT_EQ(LogLine(), "0|0|1");
    EXPECT_EQ(ReadFile(dest + "/next"), "after");
    EXPECT_EQ(LogLine("next"), "0|1|0");
}

TEST_F(InstalledFile, DistributionFileNamesStayBelowTheSource)
{
    for (const char* name : {"../x.a1", "/etc/passwd", "a/../../b"}) {
        Reset();
        // The line goes into the profile by hand, as the name alone is under test. The third name
        // starts inside the source but climbs one level above it.
        Profile({std::string(name) + "=10|0|1|1|0|"});
        try {
            app.CopyFiles(nullptr);
            ADD_FAILURE() << name;
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_cause, fileBadPath) << name;
        }
    }
}

TEST_F(InstalledFile, SystemFolderFilesAndSharedCounts)
{
    std::string windir = root.path() + "/windir", system = windir + "/system";
    CPathName(system + "/").CreateDirectoryPath(true);
    // An older copy in the Windows folder goes; the new one is put in the
    // system folder, and its users are counted.
    WriteFile(windir + "/shared.so", VersionedElf(1, 0, 0, 0));
    Profile({Pack("sys.a1", {{"shared.so", VersionedElf(2, 0, 0, 0), -3}})});
    app.CopyFiles(nullptr);
    EXPECT_FALSE(FileExists(windir + "/shared.so"));
    EXPECT_EQ(ReadFile(system + "/shared.so"), VersionedElf(2, 0, 0, 0));
    EXPECT_EQ(Mode(system + "/shared.so"), 0755u);
    EXPECT_EQ(LogLine("shared.so"), "-3|1|1");
    uint32_t count = 0;
    // The count is kept under the full path of the installed file, and Reg_GetDword returns 1 when
    // it finds a number.
    ASSERT_EQ(Reg_GetDword(SHARED_DLLS_KEY, (system + "/shared.so").c_str(), &count), 1);
    EXPECT_EQ(count, 1u);

    // Again, with the same version: kept, but counted once more.
    app.m_installList.clear();
    // There is no Reset here: the file and the count of the first pass must still be there for the
    // count to go from 1 to 2.
    Profile({Pack("sys.a1", {{"shared.so", VersionedElf(2, 0, 0, 0), -3}})});
    app.CopyFiles(nullptr);
    EXPECT_EQ(LogLine("shared.so"), "-3|0|0");
    ASSERT_EQ(Reg_GetDword(SHARED_DLLS_KEY, (system + "/shared.so").c_str(), &count), 1);
    EXPECT_EQ(count, 2u);

    // A count of the wrong type counts as 0 and is written as a number.
    ASSERT_EQ(Reg_SetString(SHARED_DLLS_KEY, "/x/lib.so", "seven"), 0);
    {
        // The object is gone before the registry is read back, so the check sees the final value.
        CSharedDllCount c("/x/lib.so");
        EXPECT_EQ(c.Get(), 0u);
        c.Increment();
    }
    ASSERT_EQ(Reg_GetDword(SHARED_DLLS_KEY, "/x/lib.so", &count), 1);
    EXPECT_EQ(count, 1u);
    {
        CSharedDllCount c("/x/lib.so");
        // Setting the count to 0 leaves no number behind: the read below returns 0 instead of 1.
        c.Set(0);
    }
    EXPECT_EQ(Reg_GetDword(SHARED_DLLS_KEY, "/x/lib.so", &count), 0);
}

// This works only if an installed file takes the time of its member. The second (2000) replaces
// the first (1000), and the third (1500) then loses to the second. With the time of the copying on
// the first file, the second would have been refused.
TEST_F(InstalledFile, TwoMembersOfOneNameAndTargets)
{
    // The second is compared with the first that was just put in place.
    Profile({Pack("two.a1", {{"prog", "first", 0, methodHuffman, 1000},
                             {"prog", "second", 0, methodZLib, 2000},
                             {"prog", "third", 0, methodStored, 1500}})},
            "[targets]\nPROG=0|0|0|Program||\n");
    app.CopyFiles(nullptr);
    EXPECT_EQ(ReadFile(dest + "/prog"), "second");
    EXPECT_EQ(LogLine(), "0|0|0"); // the last line, of the third
    EXPECT_EQ(app.m_targets.Find("prog")->path, dest + "/prog");
    // The target is found whatever the case of its name, and its log line gains the full path of
    // the installed file as the last field.
    EXPECT_NE(Log().find("[targets]\r\nPROG=0|0|0|Program|||" + dest + "/prog\r\n"), std::string::npos);
}

TEST_F(InstalledFile, DestinationsThatCannotBeUsed)
{
    // Of the two numbers only 7 makes CopyFiles throw; -4 is accepted and leads to
    // folderTemporary.
    for (int d : {7, -4}) {
        Reset();
        Profile({Pack("bad.a1", {{"prog", "x", d}})});
        if (d == -4) {
            // The run's private folder.
            app.CopyFiles(nullptr);
            EXPECT_EQ(ReadFile(CPathName(folderTemporary).Str() + "prog"), "x");
            continue;
        }
        try {
            app.CopyFiles(nullptr);
            ADD_FAILURE() << d;
        } catch (const CFileException& e) {
            EXPECT_EQ(e.m_cause, fileBadPath);
        }
    }
}
