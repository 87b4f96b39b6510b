// File versions: the fixed version block that each of the suite's own
// programs carries in an ELF section of its own (QLM_VERSION_BLOCK), read
// back from a program or library on disk, and the order of two versions.
// Reading never trusts the file: every offset is checked against its size,
// and a file without a block (or not a program at all) has no version.
#pragma once

#include <cstdint>
#include <string>

// The fixed version block that the suite's own programs carry in the ELF
// section QLM_VERSION_SECTION.
#define QLM_VERSION_SECTION ".qlm_version"
#define QLM_VERSION_SIGNATURE 0xFEEF04BDu
struct FixedFileInfo {
    uint32_t signature;
    uint32_t structVersion;
    uint32_t fileVersionMS;
    uint32_t fileVersionLS;
    uint32_t productVersionMS;
    uint32_t productVersionLS;
    uint32_t flagsMask;
    uint32_t flags;
    uint32_t os;
    uint32_t type;
    uint32_t subtype;
    uint32_t dateMS;
    uint32_t dateLS;
};
static_assert(sizeof(FixedFileInfo) == 52);

// Put in one source file of a program: its version a.b.c.d.
#define QLM_VERSION_BLOCK(a, b, c, d)                                                                                  \
    extern "C" __attribute__((section(QLM_VERSION_SECTION), used))                                                     \
    const FixedFileInfo qlm_version_block = {QLM_VERSION_SIGNATURE,                                                    \
                                             0x10000,                                                                  \
                                             ((a) << 16) | (b),                                                        \
                                             ((c) << 16) | (d),                                                        \
                                             ((a) << 16) | (b),                                                        \
                                             ((c) << 16) | (d),                                                        \
                                             0x3F,                                                                     \
                                             0,                                                                        \
                                             0x40004,                                                                  \
                                             1,                                                                        \
                                             0,                                                                        \
                                             0,                                                                        \
                                             0}

class CFileVersion {
public:
    // Reads the version block of the file; false when it has none.
    bool Load(const std::string& file);
    bool GetVersion(unsigned* major, unsigned* minor, unsigned* third = nullptr, unsigned* fourth = nullptr) const;
    bool IsNewerThan(const CFileVersion& other) const;
    bool HasInfo() const { return m_loaded; }
    void SetVersion(unsigned a, unsigned b, unsigned c, unsigned d);

private:
    FixedFileInfo m_info{};
    bool m_loaded = false;
};
