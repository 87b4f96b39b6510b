// Distribution files: plain files and archives of members, and an archive
// possibly cut into volumes on consecutive diskettes.  The member streams
// that unpack a member's data are in MemberStream.h.
//
// Archive volume: "mflh" and 4 bytes, then member records.  A record is a
// 346-byte header and the packed data; only packed data goes on in the
// next volume, when the header's continues flag is set.
#pragma once

#include "MemberStream.h"
#include "SetupFile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class CInstallApp;
class CInstalledFile;
struct CGroup;

enum { MEMBER_HEADER_SIZE = 346, ARCHIVE_HEADER_SIZE = 8, MEMBER_NAME_SIZE = 260 };
enum { methodStored = 2, methodHuffman = 3, methodZLib = 4 };
enum : uint16_t { destinationNotExtracted = 0xFFFF };

struct MemberHeader {
    uint16_t version = 1;
    uint16_t headerLength = MEMBER_HEADER_SIZE;
    uint32_t modificationTime = 0;
    std::string name; // as stored (at most 259 bytes)
    uint32_t unpackedSize = 0;
    uint32_t packedSize = 0;
    uint32_t checksum = 0;
    uint32_t method = methodStored;
    uint32_t parameter = 0;
    uint16_t destination = 0;
    uint16_t attributes = 0;
    uint16_t continues = 0;

    // The last component of the name (after "/" or "\").
    std::string FileName() const;
    int16_t Destination() const { return static_cast<int16_t>(destination); }

    // Throws CMultiFileException 3 for a wrong signature or a name that
    // cannot be a file name here.
    static MemberHeader Parse(const unsigned char* bytes);
    std::array<unsigned char, MEMBER_HEADER_SIZE> Serialize() const;
    // Whether a member's file name may be installed: not empty, ".", "..";
    // no control character or "="; no leading "[" or ";".
    static bool IsValidFileName(const std::string& name);
};

// Attribute byte bit: the file has no write permission.
enum { ATTRIBUTE_READONLY = 0x01 };
// The attribute byte of a file's status.
uint16_t AttributesOf(const struct stat& st);
// Gives an open file the member's time and permissions (0755 for a program
// or script, 0644 otherwise, without write bits when read-only).
void ApplyMemberStatus(int fd, const std::string& path, uint32_t mtime, uint16_t attributes);

class CMemberFile : public CSetupFile {
public:
    MemberHeader m_header;
    std::string m_outputPath;  // at most 260 characters
    uint64_t m_nextMember = 0; // over all volumes; 0 before the first header
    bool m_hasHeader = false;

    // 346 when a header was read, 0 at the end of the archive (fewer bytes).
    int ReadHeader(CSetupFile& archive);
};

class CArchiveFile : public CSetupFile {
public:
    CArchiveFile() = default;
    ~CArchiveFile() override;

    uint64_t OpenArchive(const std::string& path);
    void CheckArchiveHeader();
    // 1 with the member's next header read, 0 at the end of the archive.
    int NextMember(CMemberFile& member, bool seek);
    virtual std::unique_ptr<CMemberStream> CreateStream(uint32_t method, uint32_t parameter);
    virtual std::unique_ptr<CMemberFile> NewMemberFile();
    void Abort();
    // Extracts the member into its output path (opened already, or created).
    void ExtractMember(CMemberFile& member);
    // Reads over what is left of the member's packed data.
    void SkipMemberData(CMemberFile& member);

protected:
    // Opens the volume that goes on with the member's data; false at the end.
    virtual bool NextVolume() { return false; }

    uint64_t m_firstMember = ARCHIVE_HEADER_SIZE;
    CMemberStream* m_stream = nullptr;
    CMemberFile* m_member = nullptr;
    bool m_extracting = false;
    uint64_t m_dataStart = 0; // read count where the member's data began
};

// Progress of the file copying (the progress dialog).
class IInstallProgress {
public:
    virtual ~IInstallProgress() = default;
    virtual void SetMember(const MemberHeader& header) { (void)header; }
    virtual void AddProgress(uint64_t bytes) { (void)bytes; }
    // Lets waiting window messages through.
    virtual void PumpMessages() {}
};

class CMultiVolumeFile : public CArchiveFile {
public:
    CMultiVolumeFile(CInstallApp* app, CGroup* group) : m_app(app), m_group(group) {}

    std::string m_name;
    uint32_t m_size = 0;
    int16_t m_kind = 0;
    int16_t m_count = 1;
    int16_t m_disk = 0;
    bool m_spans = false;
    int16_t m_destination = 0;
    std::string m_text;

    CGroup* Group() const { return m_group; }
    CInstallApp* App() const { return m_app; }
    void Install(IInstallProgress* progress);
    uint64_t EstimateSize(uint64_t clusterSize) const;
    // Orders by disk, entries without the spans flag first.
    bool OrdersBefore(const CMultiVolumeFile& other) const;

    void OnBlock() override;
    bool OnEnd() override { return OnEndOfVolume(); }
    bool OnEndOfVolume();

    // The name of the volume after this one: lower-cased, last character
    // advanced by one.
    static std::string NextVolumeName(const std::string& fileName);

protected:
    bool NextVolume() override;

private:
    CInstallApp* m_app;
    CGroup* m_group;
    IInstallProgress* m_progress = nullptr;
};
