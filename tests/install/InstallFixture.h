// A temporary platform root with a distribution folder, a destination
// folder and an application object whose profile names them; archives are
// made with the archive writer, and the diskette prompt is faked.
#pragma once

#include "ArchiveWriter.h"
#include "Exceptions.h"
#include "FileVersion.h"
#include "InstallApp.h"
#include "PathName.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Declines the question and counts it, so a test can tell whether the install had to ask for a
// diskette.
class CountingPrompt : public IDiskPrompt {
public:
    int asked = 0;
    bool Ask(const std::string&, const std::string&, int) override
    {
        asked++;
        return false;
    }
};

struct Source {
    std::string name;
    std::string data;
    // The number of an entry in the profile's destinations section: 0 is the destination folder
    // itself and 1 its folder "sub".
    int destination = 0;
    uint32_t method = methodHuffman;
    // A fixed time in the past, so a file that kept its stored time can be told from one stamped
    // when it was written.
    time_t mtime = 1500000000;
    int attributes = 0;
};

class InstallFixture : public ::testing::Test {
protected:
    TempRoot root;
    // The paths are built from root while the fixture is constructed, so root has to stay declared
    // above them.
    std::string dist = root.path() + "/dist";
    std::string dest = root.path() + "/dest";
    std::string files = root.path() + "/files";
    CInstallApp app;
    CountingPrompt prompt;

    void SetUp() override
    {
        // The destination folder is not made here, so creating it is left to the code under test.
        CPathName(dist + "/").CreateDirectoryPath(true);
        CPathName(files + "/").CreateDirectoryPath(true);
        app.m_sourceDirectory = CPathName(dist + "/");
        app.m_logPath = CPathName(root.path() + "/windir/tarn.log");
        app.SetDiskPrompt(&prompt);
    }
    void TearDown() override { RemoveRunTempDirectory(); }

    // Back to a fresh start for a further case in one test.
    void Reset()
    {
        // The files go first, then the state that the earlier case left in the application object.
        // SetUp at the end remakes the folders just removed and sets the paths and the prompt
        // again.
        RemoveRunTempDirectory();
        RemoveTree(dest);
        RemoveTree(dist);
        RemoveTree(files);
        RemoveTree(root.path() + "/windir");
        app.m_installList.clear();
        app.m_destinations = CDestinationMap();
        app.m_groups = CGroupMap();
        app.m_targets = CTargetMap();
        app.m_cancelled = false;
        prompt.asked = 0;
        SetUp();
    }

    std::string SourceFile(const Source& s)
    {
        std::string path = files + "/" + s.name;
        WriteFile(path, s.data);
        // Access and modification time are both set, after the write, which would otherwise stamp
        // the file with the present.
        struct timespec t[2] = {{s.mtime, 0}, {s.mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), t, 0);
        return path;
    }

    // Packs the sources; returns the profile line of the archive.
    std::string Pack(const std::string& name, const std::vector<Source>& sources, uint64_t volumeSize = 0,
                     bool diskFolders = false, std::vector<std::string>* volumes = nullptr)
    {
        // With diskette folders the archive goes to "cd" beside dist: cutting at the last slash
        // turns root/dist into root, and "/cd" is added.
        CArchiveWriter w(diskFolders ? dist.substr(0, dist.rfind('/')) + "/cd" : dist, name, volumeSize, 1,
                         diskFolders);
        for (const Source& s : sources) {
            PackEntry e;
            e.source = SourceFile(s);
            e.destination = static_cast<uint16_t>(s.destination);
            e.method = s.method;
            e.attributes = s.attributes;
            w.Add(e);
        }
        w.Finish();
        if (volumes != nullptr)
            *volumes = w.VolumePaths();
        return w.ProfileLine();
    }

    // Writes the profile with the group "core" holding the lines, loads it
    // and selects every group.
    void Profile(const std::vector<std::string>& lines, const std::string& more = {})
    {
        // The text in more lands between the groups section and the core section, so it can add
        // groups or whole sections. It has to end with a line break, or the [core] heading would
        // join its last line.
        std::string text =
            "[destinations]\n0=||" + dest + "\n1=sub|0\n[groups]\ncore=Core||1|1|1\n" + more + "[core]\n";
        for (const std::string& l : lines)
            text += l + "\n";
        WriteFile(root.file("setup.ini"), text);
        app.LoadProfile(root.file("setup.ini"));
        app.m_destinations.Resolve(false);
        app.SelectGroups(4);
    }

    std::string Log() { return ReadFile(app.m_logPath.Str()); }

    static mode_t Mode(const std::string& path)
    {
        // A missing file gives 0, which a file without permission bits would give too. MTime below
        // answers in the same way.
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static time_t MTime(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
    }
    // The entries of a folder other than the ones named.
    static std::vector<std::string> Strays(const std::string& folder, const std::vector<std::string>& known)
    {
        // The result holds bare names without their folders, and known is compared in the same
        // form, so a known name is passed over wherever it lies in the tree.
        std::vector<std::string> out;
        WalkState s;
        WalkDirectoryTree(
            folder, s,
            [&](WalkState& st) {
                std::string n = CPathName(st.path).GetFileName();
                if (std::find(known.begin(), known.end(), n) == known.end())
                    out.push_back(n);
            },
            nullptr);
        return out;
    }
};

// A small 64-bit ELF file whose version block says a.b.c.d (or that has
// none when a is negative).
inline std::string VersionedElf(int a, int b = 0, int c = 0, int d = 0, const std::string& tail = {})
{
    const char names[] = "\0.shstrtab\0" QLM_VERSION_SECTION "\0";
    FixedFileInfo info{};
    info.signature = QLM_VERSION_SIGNATURE;
    info.fileVersionMS = static_cast<uint32_t>((a << 16) | b);
    info.fileVersionLS = static_cast<uint32_t>((c << 16) | d);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof eh;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    // Without a version the block is still written, but the table ends after two sections and no
    // entry points to it.
    int sections = a >= 0 ? 3 : 2;
    eh.e_shnum = static_cast<Elf64_Half>(sections);
    eh.e_shstrndx = 1;
    // The parts lie back to back: header, names, version block, section table. The offsets must
    // follow the order of the appends below.
    size_t namesAt = sizeof eh, infoAt = namesAt + sizeof names, tableAt = infoAt + sizeof info;
    eh.e_shoff = tableAt;
    Elf64_Shdr sh[3]{};
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_STRTAB;
    sh[1].sh_offset = namesAt;
    sh[1].sh_size = sizeof names;
    // An offset into names: a zero byte, the 9 characters of ".shstrtab" and its closing zero come
    // to 11. A change to the first name moves it.
    sh[2].sh_name = 11;
    sh[2].sh_type = SHT_PROGBITS;
    sh[2].sh_offset = infoAt;
    sh[2].sh_size = sizeof info;
    std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
    out.append(names, sizeof names);
    out.append(reinterpret_cast<const char*>(&info), sizeof info);
    out.append(reinterpret_cast<const char*>(sh), sizeof(Elf64_Shdr) * sections);
    // The tail lies behind everything the header points to, so it changes size and content without
    // touching the version.
    return out + tail;
}
