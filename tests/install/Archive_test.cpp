#include "InstallFixture.h"

#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>

namespace {

std::string varied(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        if (rng() % 3 == 0)
            s.append(rng() % 100, static_cast<char>('a' + rng() % 26));
        else
            for (int i = rng() % 50; i > 0; i--)
                s += static_cast<char>(rng());
    }
    s.resize(n);
    return s;
}

MemberHeader headerAt(const std::string& volume, size_t offset)
{
    std::string data = ReadFile(volume);
    return MemberHeader::Parse(reinterpret_cast<const unsigned char*>(data.data()) + offset);
}

void patch(const std::string& path, size_t offset, const std::string& bytes)
{
    std::string data = ReadFile(path);
    data.replace(offset, bytes.size(), bytes);
    WriteFile(path, data);
}

std::string le32(uint32_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

} // namespace

class Archive : public InstallFixture {
protected:
    // The cause of the archive exception the copying throws; 0 when none.
    template <class E> int CopyCause()
    {
        try {
            app.CopyFiles(nullptr);
        } catch (const E& e) {
            return e.m_cause;
        }
        return 0;
    }
};

TEST_F(Archive, VolumeNames)
{
    EXPECT_EQ(CMultiVolumeFile::NextVolumeName("CORE.Q1"), "core.q2");
    EXPECT_EQ(CMultiVolumeFile::NextVolumeName("core.q9"), "core.q:");
    EXPECT_EQ(CMultiVolumeFile::NextVolumeName("Data.A08"), "data.a09");
}

TEST_F(Archive, AllMethodsAcrossVolumes)
{
    std::vector<Source> s = {
        {"big.txt", varied(30000, 1), 0, methodHuffman, 1400000000},
        {"table.bin", varied(15000, 2), 1, methodZLib, 1400000100},
        {"notes.txt", varied(5000, 3), 0, methodStored, 1400000200, ATTRIBUTE_READONLY},
        {"run.sh", "#!/bin/sh\necho hi\n", 1, methodHuffman, 1400000300},
        {"empty", "", 0, methodHuffman},
    };
    std::vector<std::string> volumes;
    std::string line = Pack("CORE.Q1", s, 9000, false, &volumes);
    ASSERT_GE(volumes.size(), 3u);
    EXPECT_EQ(CPathName(volumes[1]).GetFileName(), "core.q2");
    EXPECT_EQ(line.substr(0, line.find('|')), "CORE.Q1=50018");
    EXPECT_EQ(line.substr(line.find('|')), "|1|5|-1|0|");
    Profile({line});
    app.CopyFiles(nullptr);
    ASSERT_FALSE(app.m_cancelled);
    EXPECT_EQ(prompt.asked, 0);
    for (const Source& x : s) {
        std::string path = (x.destination == 0 ? dest : dest + "/sub") + "/" + x.name;
        EXPECT_EQ(ReadFile(path), x.data) << x.name;
        EXPECT_EQ(MTime(path), x.mtime) << x.name;
    }
    EXPECT_EQ(Mode(dest + "/notes.txt"), 0444u);
    EXPECT_EQ(Mode(dest + "/sub/run.sh"), 0755u);
    EXPECT_EQ(Mode(dest + "/big.txt"), 0644u);
    EXPECT_EQ(Strays(dest, {"big.txt", "table.bin", "notes.txt", "run.sh", "empty"}), std::vector<std::string>());
    std::string log = Log();
    EXPECT_NE(log.find("[core]\r\nbig.txt=0|1|0\r\ntable.bin=1|1|0\r\nnotes.txt=0|1|0\r\n"
                       "run.sh=1|1|0\r\nempty=0|1|0\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[destinations]\r\n0=|-1|" + dest + "/\r\n1=sub|0|" + dest + "/sub/\r\n"), std::string::npos);
}

TEST_F(Archive, MemberEndingExactlyAtAVolumesEnd)
{
    // Stored: the first member's data fills its volume exactly, so the
    // second header goes into the next volume behind the archive header.
    std::string first(1000, 'f');
    uint64_t size = ARCHIVE_HEADER_SIZE + MEMBER_HEADER_SIZE + first.size();
    std::vector<std::string> volumes;
    std::string line =
        Pack("x.v1", {{"one", first, 0, methodStored}, {"two", "second", 0, methodStored}}, size, false, &volumes);
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(ReadFile(volumes[0]).size(), size);
    EXPECT_EQ(headerAt(volumes[0], ARCHIVE_HEADER_SIZE).continues, 1);
    EXPECT_EQ(headerAt(volumes[1], ARCHIVE_HEADER_SIZE).name, "two");
    Profile({line});
    app.CopyFiles(nullptr);
    EXPECT_EQ(ReadFile(dest + "/one"), first);
    EXPECT_EQ(ReadFile(dest + "/two"), "second");

    // A member that spans two volumes and is the last: the archive ends
    // with a volume that holds only its header.
    Reset();
    std::string big(3000, 'b');
    line = Pack("y.v1", {{"big", big, 0, methodStored}}, 2000, false, &volumes);
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(ReadFile(volumes[2]), std::string("mflh\1\0\0\0", 8));
    Profile({line});
    app.CopyFiles(nullptr);
    EXPECT_EQ(ReadFile(dest + "/big"), big);
    EXPECT_FALSE(app.m_cancelled);
}

TEST_F(Archive, MemberNotExtractedIsReadOverIntoTheNextVolume)
{
    std::string skipped = varied(6000, 9);
    std::string line = Pack("s.a1", {{"skip", skipped, 0xFFFF, methodStored}, {"keep", "kept", 0, methodZLib}}, 4000);
    Profile({line});
    app.CopyFiles(nullptr);
    EXPECT_FALSE(FileExists(dest + "/skip"));
    EXPECT_EQ(ReadFile(dest + "/keep"), "kept");
    EXPECT_EQ(Log().find("skip="), std::string::npos);
}

TEST_F(Archive, VolumesInDisketteFoldersAndNameAfterNine)
{
    std::string data = varied(9000, 4);
    // Folders disk01, disk02 beside one another: no prompt.
    std::string line = Pack("core.a9", {{"big", data, 0, methodStored}}, 5000, true);
    app.m_sourceDirectory = CPathName(root.path() + "/cd/disk01/");
    EXPECT_TRUE(FileExists(root.path() + "/cd/disk02/core.a:"));
    Profile({line});
    app.CopyFiles(nullptr);
    EXPECT_EQ(prompt.asked, 0);
    EXPECT_EQ(ReadFile(dest + "/big"), data);
    EXPECT_EQ(app.m_sourceDirectory.Str(), root.path() + "/cd/disk03/");
}

TEST_F(Archive, MissingVolumeIsPromptedAndCancelled)
{
    std::vector<std::string> volumes;
    std::string line = Pack("m.v1", {{"big", varied(9000, 5), 0, methodStored}}, 5000, false, &volumes);
    unlink(volumes[1].c_str());
    Profile({line});
    EXPECT_THROW(app.CopyFiles(nullptr), CFileException); // the data ended with the volume
    EXPECT_EQ(prompt.asked, 1);
    EXPECT_TRUE(app.m_cancelled);
    EXPECT_FALSE(FileExists(app.m_logPath.Str()) && Log().find("[destinations]") != std::string::npos);
}

TEST_F(Archive, ChecksumsAndCorruptArchives)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& volume)> corrupt;
        int cause; // of CMultiFileException
    };
    const size_t h = ARCHIVE_HEADER_SIZE;
    const Case cases[] = {
        {"unknown method", [&](const std::string& v) { patch(v, h + 292, le32(9)); }, 1},
        {"archive signature", [&](const std::string& v) { patch(v, 0, "mflx"); }, 2},
        {"member signature", [&](const std::string& v) { patch(v, h, "mfex"); }, 3},
        {"member name ..", [&](const std::string& v) { patch(v, h + 16, std::string("..\0", 3)); }, 3},
        {"member name with =", [&](const std::string& v) { patch(v, h + 16, std::string("a=b\0", 4)); }, 3},
        {"member name unterminated",
         [&](const std::string& v) { patch(v, h + 16, std::string(MEMBER_NAME_SIZE, 'n')); }, 3},
        {"bad code table",
         [&](const std::string& v) { patch(v, h + MEMBER_HEADER_SIZE, std::string("\x00\x01\xff", 3)); }, 4},
        {"checksum", [&](const std::string& v) { patch(v, h + 284, le32(12345)); }, 5},
    };
    for (const Case& c : cases) {
        Reset();
        std::vector<std::string> volumes;
        std::string line = Pack("c.a1", {{"f.txt", varied(3000, 6), 0, methodHuffman}}, 0, false, &volumes);
        c.corrupt(volumes[0]);
        Profile({line});
        EXPECT_EQ(CopyCause<CMultiFileException>(), c.cause) << c.what;
        if (c.cause == 5) {
            // The output stays under its temporary name.
            EXPECT_FALSE(FileExists(dest + "/f.txt"));
            EXPECT_EQ(Strays(dest, {}).size(), 1u);
        }
    }
}

TEST_F(Archive, ChecksumZeroIsNotChecked)
{
    std::vector<std::string> volumes;
    std::string line = Pack("z.a1", {{"f", "original", 0, methodStored}}, 0, false, &volumes);
    patch(volumes[0], ARCHIVE_HEADER_SIZE + 284, le32(0));
    patch(volumes[0], ARCHIVE_HEADER_SIZE + MEMBER_HEADER_SIZE, "ORIG");
    Profile({line});
    app.CopyFiles(nullptr);
    EXPECT_EQ(ReadFile(dest + "/f"), "ORIGinal");
}

TEST_F(Archive, ZLibFailures)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& volume, const MemberHeader& h)> corrupt;
        int cause;
    };
    const size_t data = ARCHIVE_HEADER_SIZE + MEMBER_HEADER_SIZE;
    const Case cases[] = {
        {"damaged data", [&](const std::string& v, const MemberHeader&) { patch(v, data, "\x78\x9c\xff\xff"); }, 3},
        {"data ends early",
         [&](const std::string& v, const MemberHeader& h) {
             patch(v, ARCHIVE_HEADER_SIZE + 280, le32(h.packedSize / 2));
             std::string d = ReadFile(v);
             d.resize(data + h.packedSize / 2);
             WriteFile(v, d);
         },
         4},
        {"stream ends short of its size",
         [&](const std::string& v, const MemberHeader& h) {
             patch(v, ARCHIVE_HEADER_SIZE + 276, le32(h.unpackedSize + 10));
         },
         3},
    };
    for (const Case& c : cases) {
        Reset();
        std::vector<std::string> volumes;
        std::string line = Pack("z.a1", {{"f", varied(20000, 7), 0, methodZLib}}, 0, false, &volumes);
        c.corrupt(volumes[0], headerAt(volumes[0], ARCHIVE_HEADER_SIZE));
        Profile({line});
        EXPECT_EQ(CopyCause<CZLibException>(), c.cause) << c.what;
    }
}

TEST_F(Archive, ShortVolumesAndTrailingPartialHeader)
{
    WriteFile(dist + "/short.a1", "mflh");
    Profile({"short.a1=10|1|1|1|0|"});
    EXPECT_EQ(CopyCause<CFileException>(), fileEndOfFile);

    Reset();
    std::vector<std::string> volumes;
    std::string line = Pack("p.a1", {{"f", "data", 0, methodStored}}, 0, false, &volumes);
    WriteFile(volumes[0], ReadFile(volumes[0]) + std::string("mfen", 4) + std::string(100, '\0'));
    Profile({line});
    app.CopyFiles(nullptr);
    EXPECT_EQ(ReadFile(dest + "/f"), "data");
}

TEST_F(Archive, PlainFiles)
{
    WriteFile(dist + "/readme.txt", "read me");
    chmod((dist + "/readme.txt").c_str(), 0444);
    struct timespec t[2] = {{1234567890, 0}, {1234567890, 0}};
    utimensat(AT_FDCWD, (dist + "/readme.txt").c_str(), t, 0);
    WriteFile(dist + "/counted.txt", "not copied");
    Profile({"readme.txt=7|0|1|1|1|", "counted.txt=10|0|1|1|-1|"});
    struct Progress : IInstallProgress {
        uint64_t total = 0;
        std::vector<std::string> members;
        void SetMember(const MemberHeader& h) override { members.push_back(h.FileName()); }
        void AddProgress(uint64_t n) override { total += n; }
    } progress;
    app.CopyFiles(&progress);
    EXPECT_EQ(ReadFile(dest + "/sub/readme.txt"), "read me");
    EXPECT_EQ(Mode(dest + "/sub/readme.txt"), 0444u);
    EXPECT_EQ(MTime(dest + "/sub/readme.txt"), 1234567890);
    EXPECT_FALSE(FileExists(dest + "/counted.txt"));
    EXPECT_EQ(progress.total, 17u);
    EXPECT_EQ(progress.members, std::vector<std::string>{"readme.txt"});
}

TEST_F(Archive, MadeByTheTool)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string tool = CPathName(exe).GetDir() + "/qlmpack";
    ASSERT_TRUE(FileExists(tool));
    std::string a = SourceFile({"a.dat", varied(12000, 11)});
    std::string b = SourceFile({"b.dat", varied(7000, 12)});
    WriteFile(files + "/list", "# members\n" + a + "|0|3|\n" + b + "|1|4|1|renamed.dat\n\n" + a + "|-1|2|\n");
    std::string cmd = tool + " -o " + dist + " -v 6000 -d 2 -t Core CORE.Z01 " + files + "/list";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[512] = {};
    size_t got = fread(out, 1, sizeof out - 1, p);
    ASSERT_EQ(pclose(p), 0);
    std::string line(out, got);
    ASSERT_FALSE(line.empty());
    line.pop_back();
    EXPECT_EQ(line, "CORE.Z01=31000|1|3|-2|0|Core");
    EXPECT_TRUE(FileExists(dist + "/core.z02"));
    Profile({line});
    app.CopyFiles(nullptr);
    EXPECT_EQ(prompt.asked, 0);
    EXPECT_EQ(ReadFile(dest + "/a.dat"), ReadFile(a));
    EXPECT_EQ(ReadFile(dest + "/sub/renamed.dat"), ReadFile(b));
    EXPECT_EQ(Mode(dest + "/sub/renamed.dat"), 0444u);

    // A bad list line is refused.
    WriteFile(files + "/bad", a + "|zero|3|\n");
    EXPECT_NE(system((tool + " -o " + dist + " BAD.Z01 " + files + "/bad 2>/dev/null").c_str()), 0);
}

TEST_F(Archive, CancelDuringAMemberEndsWithTheUserException)
{
    for (uint32_t method : {methodStored, methodHuffman, methodZLib}) {
        Reset();
        Profile({Pack("c.a1", {{"big", varied(60000, 13), 0, method}, {"after", "x", 0, method}})});
        struct Progress : IInstallProgress {
            CMultiVolumeFile* file = nullptr;
            int pumps = 0;
            // The progress dialog's Cancel, pressed while the messages go through.
            void PumpMessages() override
            {
                if (++pumps == 2)
                    file->Abort();
            }
        } progress;
        progress.file = app.m_installList.front().get();
        EXPECT_THROW(app.CopyFiles(&progress), CUserException) << method;
        EXPECT_FALSE(FileExists(dest + "/after")) << method;
    }
}
