// Buffered files: the plain file (CStdioFile) and the installer's file with
// byte counters, a running member checksum, a per-block callback and an
// end-of-volume callback (CSetupFile), on which the archive reader and the
// extracted files are built.
#pragma once

#include "PathName.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class CFileException;

// The member checksum: the CRC-32 table (reflected 0xEDB88320) with a
// 6-bit shift and no final inversion; the register starts at 0.
uint32_t MemberChecksum(uint32_t reg, const void* data, size_t length);

class CStdioFile {
public:
    enum OpenFlags {
        modeRead = 0x0,
        modeWrite = 0x1,
        modeReadWrite = 0x2,
        modeCreate = 0x1000,    // create, truncating an existing file
        modeExclusive = 0x2000, // with modeCreate: a new file only, no link followed
    };

    CStdioFile() = default;
    virtual ~CStdioFile();
    CStdioFile(const CStdioFile&) = delete;
    CStdioFile& operator=(const CStdioFile&) = delete;

    // False with the exception record (when given) filled on failure.
    virtual bool Open(const std::string& name, unsigned flags, CFileException* error);
    virtual size_t Read(void* buffer, size_t length);
    virtual void Write(const void* buffer, size_t length);
    void Close();
    void Flush();
    uint64_t Seek(int64_t offset); // from the start; throws on failure
    uint64_t GetPosition() const;
    int Descriptor() const;
    bool IsOpen() const { return m_file != nullptr; }
    const std::string& FileName() const { return m_name; }

protected:
    size_t BaseRead(void* buffer, size_t length);
    void BaseWrite(const void* buffer, size_t length);

private:
    FILE* m_file = nullptr;
    std::string m_name;
};

class CSetupFile : public CStdioFile {
public:
    CSetupFile() = default;

    bool Open(const std::string& name, unsigned flags, CFileException* error) override;
    // Read-only; throws the file exception on failure.
    void OpenRead(const std::string& name);
    // Read and write, created or truncated (with exclusive: a new file that
    // must not exist, opened without following a link); throws on failure.
    void OpenCreate(const std::string& name, bool exclusive = false);
    // Opens the next volume, keeping the counters.
    virtual void ContinueWith(const std::string& name);

    virtual bool IsOpenFile() const { return IsOpen(); }
    virtual const CPathName& GetPath() const { return m_path; }
    // Counted reading and writing (below).
    size_t Read(void* buffer, size_t length) override;
    void Write(const void* buffer, size_t length) override;
    // A plain read that must give every byte (end of file otherwise).
    virtual void ReadExact(void* buffer, size_t length);
    virtual size_t RawRead(void* buffer, size_t length) { return IsOpen() ? BaseRead(buffer, length) : 0; }
    virtual void RawWrite(const void* buffer, size_t length) { BaseWrite(buffer, length); }
    virtual void OnBlock() {}
    // True ends the read with what was obtained.
    virtual bool OnEnd() { return true; }

    uint64_t Count(int direction) const { return direction == 0 ? m_readCount : m_writeCount; }
    uint64_t VolumeStartCount(int direction) const { return direction == 0 ? m_volumeReadStart : m_volumeWriteStart; }
    void ResetWriteCount() { m_writeCount = 0; }
    uint32_t Checksum() const { return m_checksum; }
    void SetChecksum(uint32_t value) { m_checksum = value; }
    void SetBlockSize(size_t size) { m_blockSize = size; }
    void SetLimit(uint64_t limit) { m_limit = limit; }

private:
    size_t Chunk(size_t wanted, uint64_t count) const;

    CPathName m_path;
    size_t m_blockSize = 0;
    uint64_t m_limit = UINT64_MAX;
    uint64_t m_readCount = 0;
    uint64_t m_writeCount = 0;
    uint32_t m_checksum = 0;
    uint64_t m_volumeReadStart = 0;
    uint64_t m_volumeWriteStart = 0;
};
