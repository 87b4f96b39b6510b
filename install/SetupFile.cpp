/*
 * Puts a stdio stream over a POSIX descriptor and builds counted reading and writing on it. The
 * Base functions move the bytes and turn stream errors into file exceptions. The counted Read and
 * Write cut a request at the next block boundary or at the limit, move that piece, advance their
 * own counter and go round again. Read calls its hooks between pieces, so a hook can open the next
 * volume and the same read goes on in it.
 */
#include "SetupFile.h"

#include "Exceptions.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Each entry is its index after eight steps of the reflected polynomial: 128 is shifted seven
// times down to 1, and the eighth step gives 0xEDB88320.
std::array<uint32_t, 256> makeTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

const std::array<uint32_t, 256> kTable = makeTable();

} // namespace

// The register moves 6 bits per byte and loses its top two bits, so ordinary CRC-32 routines give
// other values. From 0, the byte 0x80 gives 0xEDB88320; a 0 byte after it combines entry 0x20 with
// 0xB6E20C. Data fed in pieces gives the same result as one call.
uint32_t MemberChecksum(uint32_t reg, const void* data, size_t length)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; i++)
        reg = kTable[(reg ^ p[i]) & 0xFF] ^ ((reg & 0x3FFFFFC0u) >> 6);
    return reg;
}

CStdioFile::~CStdioFile()
{
    if (m_file != nullptr)
        std::fclose(m_file);
}

bool CStdioFile::Open(const std::string& name, unsigned flags, CFileException* error)
{
    Close();
    int oflags = O_CLOEXEC;
    const char* fmode = "rb";
    if (flags & modeReadWrite) {
        oflags |= O_RDWR;
        fmode = "r+b";
    } else if (flags & modeWrite) {
        oflags |= O_WRONLY;
        fmode = "wb";
    }
    // fdopen does not truncate, even with "wb", so O_TRUNC must be set here.
    if (flags & modeCreate)
        oflags |= O_CREAT | ((flags & modeExclusive) ? O_EXCL | O_NOFOLLOW : O_TRUNC);
    int fd = open(name.c_str(), oflags, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, fmode) : nullptr;
    if (f == nullptr) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        if (fd >= 0)
            close(fd);
        if (error != nullptr)
            *error = CFileException(CFileException::ErrnoToCause(err), err, name);
        return false;
    }
    m_file = f;
    m_name = name;
    return true;
}

size_t CStdioFile::Read(void* buffer, size_t length)
{
    return BaseRead(buffer, length);
}

void CStdioFile::Write(const void* buffer, size_t length)
{
    BaseWrite(buffer, length);
}

size_t CStdioFile::BaseRead(void* buffer, size_t length)
{
    if (m_file == nullptr)
        CFileException::Throw(fileInvalid, EBADF, m_name);
    size_t n = std::fread(buffer, 1, length, m_file);
    // A short count without a stream error is the end of the file and goes back to the caller as
    // it is.
    if (n < length && std::ferror(m_file)) {
        int err = errno;
        std::clearerr(m_file);
        CFileException::ThrowErrno(err != 0 ? err : EIO, m_name);
    }
    return n;
}

void CStdioFile::BaseWrite(const void* buffer, size_t length)
{
    if (m_file == nullptr)
        CFileException::Throw(fileInvalid, EBADF, m_name);
    // Success means that the stream took the bytes; a full disk may show only in Flush or Close.
    if (length != 0 && std::fwrite(buffer, 1, length, m_file) != length) {
        int err = errno;
        std::clearerr(m_file);
        CFileException::ThrowErrno(err != 0 ? err : EIO, m_name);
    }
}

void CStdioFile::Flush()
{
    if (m_file != nullptr && std::fflush(m_file) != 0)
        CFileException::ThrowErrno(errno, m_name);
}

void CStdioFile::Close()
{
    if (m_file == nullptr)
        return;
    FILE* f = m_file;
    // Cleared before fclose, so that after a throw the object counts as closed and the destructor
    // does not close the stream again.
    m_file = nullptr;
    if (std::fclose(f) != 0)
        CFileException::ThrowErrno(errno, m_name);
}

uint64_t CStdioFile::Seek(int64_t offset)
{
    if (m_file == nullptr || fseeko(m_file, offset, SEEK_SET) != 0)
        CFileException::Throw(fileBadSeek, errno, m_name);
    return static_cast<uint64_t>(offset);
}

uint64_t CStdioFile::GetPosition() const
{
    off_t p = m_file != nullptr ? ftello(m_file) : -1;
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

int CStdioFile::Descriptor() const
{
    return m_file != nullptr ? fileno(m_file) : -1;
}

bool CSetupFile::Open(const std::string& name, unsigned flags, CFileException* error)
{
    // Only the volume starts are reset; the counters, checksum, block size and limit keep their
    // values.
    m_volumeReadStart = 0;
    m_volumeWriteStart = 0;
    return CStdioFile::Open(name, flags, error);
}

void CSetupFile::OpenRead(const std::string& name)
{
    CFileException error;
    if (!Open(name, modeRead, &error))
        throw error;
    m_path = CPathName(name);
}

void CSetupFile::OpenCreate(const std::string& name, bool exclusive)
{
    CFileException error;
    if (!Open(name, modeReadWrite | modeCreate | (exclusive ? unsigned(modeExclusive) : 0u), &error))
        throw error;
    m_path = CPathName(name);
}

void CSetupFile::ContinueWith(const std::string& name)
{
    CFileException error;
    // The base Open is called directly because the override would zero the volume starts. After
    // 1000 bytes read, the new volume starts at read count 1000.
    if (!CStdioFile::Open(name, modeRead, &error))
        throw error;
    m_path = CPathName(name);
    m_volumeReadStart = m_readCount;
    m_volumeWriteStart = m_writeCount;
}

size_t CSetupFile::Chunk(size_t wanted, uint64_t count) const
{
    uint64_t chunk = wanted;
    uint64_t toLimit = m_limit > count ? m_limit - count : 0;
    if (chunk > toLimit)
        chunk = toLimit;
    // With 900 bytes counted and blocks of 512, 900 % 512 is 388, so the piece is at most 124
    // bytes. On a boundary toBlock is a whole block, so a nonzero request gets 0 only at the
    // limit.
    if (m_blockSize != 0) {
        uint64_t toBlock = m_blockSize - count % m_blockSize;
        if (chunk > toBlock)
            chunk = toBlock;
    }
    return static_cast<size_t>(chunk);
}

size_t CSetupFile::Read(void* buffer, size_t length)
{
    unsigned char* p = static_cast<unsigned char*>(buffer);
    size_t total = 0;
    while (total < length) {
        size_t chunk = Chunk(length - total, m_readCount);
        size_t n = chunk != 0 && IsOpen() ? BaseRead(p + total, chunk) : 0;
        m_readCount += n;
        total += n;
        if (m_readCount >= m_limit && OnEnd())
            break;
        if (m_blockSize != 0 && n != 0 && m_readCount % m_blockSize == 0)
            OnBlock();
        // An OnEnd that answers false must have provided more data, since the loop then reads
        // again.
        if (n < chunk && OnEnd())
            break;
        // Stops the loop when OnEnd answered false at the limit without raising it.
        if (chunk == 0 && n == 0)
            break;
    }
    // Computed after the loop, so the hooks still see the checksum from before this read.
    m_checksum = MemberChecksum(m_checksum, buffer, total);
    return total;
}

void CSetupFile::Write(const void* buffer, size_t length)
{
    m_checksum = MemberChecksum(m_checksum, buffer, length);
    const unsigned char* p = static_cast<const unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        // With limit 100 and 90 bytes counted, a write of 20 puts out 10 and calls OnEnd. Unless
        // that hook raises the limit, the next piece is 0 and the write throws.
        size_t chunk = Chunk(length - done, m_writeCount);
        if (chunk == 0) {
            // At the limit: the rest is not written.
            OnEnd();
            CFileException::Throw(fileDiskFull, ENOSPC, GetPath().Str());
        }
        BaseWrite(p + done, chunk);
        m_writeCount += chunk;
        done += chunk;
        if (m_writeCount >= m_limit)
            OnEnd();
    }
}

void CSetupFile::ReadExact(void* buffer, size_t length)
{
    // Read through BaseRead, so these bytes enter neither the counters nor the checksum, and the
    // limit does not apply.
    if (BaseRead(buffer, length) < length)
        CFileException::Throw(fileEndOfFile, -1, GetPath().Str());
}
