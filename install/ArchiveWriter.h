// Making distribution archives: members packed by one of the three
// methods, laid out in volumes of a given size so that only packed data
// goes on in a next volume (with the member's continues flag), each volume
// beginning with the archive header.
#pragma once

#include "Archive.h"

#include <cstdint>
#include <string>
#include <vector>

struct PackEntry {
    std::string source;       // the file to pack
    std::string name;         // the member's name; empty: the source's file name
    uint16_t destination = 0; // 0xFFFF: not extracted
    uint32_t method = methodHuffman;
    int attributes = -1; // -1: read-only when the source has no write permission
};

class CArchiveWriter {
public:
    // Volumes go into outDir (with diskFolders into outDir/diskNN/, NN the
    // diskette number); the first is named firstName, each next one by the
    // reader's rule.  volumeSize 0: one volume.
    CArchiveWriter(const std::string& outDir, const std::string& firstName, uint64_t volumeSize, int firstDisk,
                   bool diskFolders);
    ~CArchiveWriter();

    // Throws the installer's exceptions, or std::runtime_error for a volume
    // too small for a member header.
    void Add(const PackEntry& entry);
    void Finish();

    int Volumes() const { return m_volumeCount; }
    uint32_t InstalledSize() const { return m_installedSize; }
    int Count() const { return m_count; }
    const std::vector<std::string>& VolumePaths() const { return m_paths; }
    // The group section's line: "name=size|1|count|disk|0|text", the disk
    // negative when the archive spans diskettes.
    std::string ProfileLine(const std::string& text = {}) const;

private:
    void OpenVolume();
    void CloseVolume();
    void WriteBytes(const unsigned char* data, size_t length);
    void SetContinues(int volume, uint64_t offset, MemberHeader& header);

    std::string m_outDir, m_firstName, m_name;
    uint64_t m_volumeSize;
    int m_firstDisk;
    bool m_diskFolders;
    int m_fd = -1;
    int m_volumeCount = 0;
    uint64_t m_used = 0;
    std::vector<std::string> m_paths;
    // The member whose data ends the current volume so far.
    bool m_haveLast = false;
    bool m_lastSpans = false;
    MemberHeader m_lastHeader;
    int m_lastVolume = 0;
    uint64_t m_lastOffset = 0;
    uint32_t m_installedSize = 0;
    int m_count = 0;
};
