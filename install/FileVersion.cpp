/*
 * Finds the version block in an ELF program or library, keeps a copy of it and compares versions
 * held that way. Load reads the file into memory, picks the 32- or 64-bit header layout from the
 * identification bytes and has findSection locate the block. SetVersion builds the same block from
 * four numbers instead. Both end in m_info, and m_loaded tells whether its contents count:
 * GetVersion refuses without it, and IsNewerThan reads both sides through GetVersion.
 */
#include "FileVersion.h"

#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads the section of the given name from an ELF file of either class;
// every offset is checked against the file's size.
template <class Ehdr, class Shdr>
bool findSection(const std::vector<unsigned char>& f, const char* wanted, size_t* offset, size_t* size)
{
    if (f.size() < sizeof(Ehdr))
        return false;
    Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    // The entry size must match the layout in use, because section() steps through the table by
    // sizeof(Shdr).
    if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
        return false;
    uint64_t tableEnd = static_cast<uint64_t>(eh.e_shoff) + uint64_t(eh.e_shnum) * sizeof(Shdr);
    if (eh.e_shoff == 0 || tableEnd > f.size())
        return false;
    auto section = [&](size_t i) {
        Shdr sh;
        // The table may start at an odd offset, so the entry is copied out instead of being read
        // through a misaligned pointer.
        std::memcpy(&sh, f.data() + eh.e_shoff + i * sizeof(Shdr), sizeof sh);
        return sh;
    };
    Shdr names = section(eh.e_shstrndx);
    if (names.sh_type == SHT_NOBITS || uint64_t(names.sh_offset) + names.sh_size > f.size())
        return false;
    size_t wantedLen = std::strlen(wanted);
    for (size_t i = 0; i < eh.e_shnum; i++) {
        Shdr sh = section(i);
        if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < wantedLen + 1)
            continue;
        const char* name = reinterpret_cast<const char*>(f.data() + names.sh_offset + sh.sh_name);
        // Comparing wantedLen + 1 bytes takes in the terminating zero, so a longer name that
        // merely begins with the wanted one does not match. A NOBITS section has no bytes in the
        // file to read.
        if (std::memcmp(name, wanted, wantedLen + 1) != 0 || sh.sh_type == SHT_NOBITS)
            continue;
        if (uint64_t(sh.sh_offset) + sh.sh_size > f.size())
            return false;
        *offset = sh.sh_offset;
        *size = sh.sh_size;
        return true;
    }
    return false;
}

} // namespace

bool CFileVersion::Load(const std::string& file)
{
    // Cleared first, so that a failed load does not leave an earlier version in force.
    m_loaded = false;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    std::vector<unsigned char> data;
    // Version blocks sit in programs and libraries; anything huge is skipped.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (512 << 20)) {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = read(fd, data.data() + done, data.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        data.resize(done);
    }
    close(fd);
    // The headers and the block are copied without byte swapping, so only little-endian files go
    // further.
    if (data.size() < EI_NIDENT || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0 || data[EI_DATA] != ELFDATA2LSB)
        return false;
    size_t offset = 0, size = 0;
    bool found =
        data[EI_CLASS] == ELFCLASS64   ? findSection<Elf64_Ehdr, Elf64_Shdr>(data, QLM_VERSION_SECTION, &offset, &size)
        : data[EI_CLASS] == ELFCLASS32 ? findSection<Elf32_Ehdr, Elf32_Shdr>(data, QLM_VERSION_SECTION, &offset, &size)
                                       : false;
    if (!found || size < sizeof(FixedFileInfo))
        return false;
    std::memcpy(&m_info, data.data() + offset, sizeof m_info);
    // With a wrong signature m_info has already been overwritten, but m_loaded stays false and
    // GetVersion will not use it.
    m_loaded = m_info.signature == QLM_VERSION_SIGNATURE;
    return m_loaded;
}

void CFileVersion::SetVersion(unsigned a, unsigned b, unsigned c, unsigned d)
{
    m_info = FixedFileInfo{};
    m_info.signature = QLM_VERSION_SIGNATURE;
    // Two numbers share a word, the first in the upper half: 2.5 becomes 0x00020005.
    m_info.fileVersionMS = (a << 16) | (b & 0xFFFF);
    m_info.fileVersionLS = (c << 16) | (d & 0xFFFF);
    m_loaded = true;
}

bool CFileVersion::GetVersion(unsigned* major, unsigned* minor, unsigned* third, unsigned* fourth) const
{
    if (!m_loaded)
        return false;
    *major = m_info.fileVersionMS >> 16;
    *minor = m_info.fileVersionMS & 0xFFFF;
    if (third != nullptr)
        *third = m_info.fileVersionLS >> 16;
    if (fourth != nullptr)
        *fourth = m_info.fileVersionLS & 0xFFFF;
    return true;
}

bool CFileVersion::IsNewerThan(const CFileVersion& other) const
{
    // GetVersion leaves these zeros alone when nothing is loaded, so a missing version compares as
    // 0.0.0.0. The first difference decides: 1.10 is newer than 1.9 because 10 > 9.
    unsigned a[4] = {}, b[4] = {};
    GetVersion(&a[0], &a[1], &a[2], &a[3]);
    other.GetVersion(&b[0], &b[1], &b[2], &b[3]);
    for (int i = 0; i < 4; i++)
        if (a[i] != b[i])
            return a[i] > b[i];
    return false;
}
