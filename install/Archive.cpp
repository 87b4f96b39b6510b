/*
 * Reads archives of packed members and unpacks them to disk, over several volumes where needed.
 * NextMember reads a header and notes where its data begins, which ExtractMember and
 * SkipMemberData then rely on, so it has to come first. When a volume runs out inside a continued
 * member, the end-of-volume handler opens the next one and reading goes on. m_member and m_stream
 * are borrowed pointers, set just while data is being read: the first tells that handler whose
 * continues flag to look at, the second lets Abort reach the running decoder.
 */
#include "Archive.h"

#include "Exceptions.h"
#include "InstallApp.h"
#include "InstalledFile.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Numbers are stored lowest byte first, whatever the host's order: bytes 5A 01 give 0x015A, or
// 346.
uint16_t get16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void put16(unsigned char* p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

} // namespace

// Member header.

std::string MemberHeader::FileName() const
{
    // Both separators count: "A\B/C.TXT" gives "C.TXT". A name ending in a separator gives an
    // empty string, which IsValidFileName refuses.
    size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool MemberHeader::IsValidFileName(const std::string& file)
{
    if (file.empty() || file == "." || file == ".." || file[0] == '[' || file[0] == ';')
        return false;
    // With unsigned char, bytes from 0x80 up pass; as negative values of a signed char they would
    // fall below 0x20 and be refused.
    for (unsigned char c : file)
        if (c < 0x20 || c == 0x7F || c == '=' || c == '/' || c == '\\')
            return false;
    return true;
}

// The caller must supply all 346 bytes, since fields are picked at fixed offsets. Bytes 12 to 15
// and 288 to 291 are not read.
MemberHeader MemberHeader::Parse(const unsigned char* b)
{
    if (std::memcmp(b, "mfen", 4) != 0)
        throw CMultiFileException(archiveBadMember);
    MemberHeader h;
    h.version = get16(b + 4);
    h.headerLength = get16(b + 6);
    h.modificationTime = get32(b + 8);
    const char* name = reinterpret_cast<const char*>(b + 16);
    size_t len = strnlen(name, MEMBER_NAME_SIZE);
    if (len == MEMBER_NAME_SIZE)
        throw CMultiFileException(archiveBadMember);
    h.name.assign(name, len);
    h.unpackedSize = get32(b + 276);
    h.packedSize = get32(b + 280);
    h.checksum = get32(b + 284);
    h.method = get32(b + 292);
    h.parameter = get32(b + 296);
    h.destination = get16(b + 300);
    h.attributes = get16(b + 302);
    h.continues = get16(b + 304);
    // Just the last component is checked; the directory part stays in h.name as stored.
    if (!IsValidFileName(h.FileName()))
        throw CMultiFileException(archiveBadMember);
    return h;
}

std::array<unsigned char, MEMBER_HEADER_SIZE> MemberHeader::Serialize() const
{
    // Starts all zero, so the bytes Parse skips are zero and the name, cut at 259 bytes, keeps its
    // terminator.
    std::array<unsigned char, MEMBER_HEADER_SIZE> b{};
    std::memcpy(b.data(), "mfen", 4);
    put16(b.data() + 4, version);
    put16(b.data() + 6, headerLength);
    put32(b.data() + 8, modificationTime);
    std::memcpy(b.data() + 16, name.data(), std::min<size_t>(name.size(), MEMBER_NAME_SIZE - 1));
    put32(b.data() + 276, unpackedSize);
    put32(b.data() + 280, packedSize);
    put32(b.data() + 284, checksum);
    put32(b.data() + 292, method);
    put32(b.data() + 296, parameter);
    put16(b.data() + 300, destination);
    put16(b.data() + 302, attributes);
    put16(b.data() + 304, continues);
    return b;
}

uint16_t AttributesOf(const struct stat& st)
{
    return (st.st_mode & 0222) == 0 ? ATTRIBUTE_READONLY : 0;
}

void ApplyMemberStatus(int fd, const std::string& path, uint32_t mtime, uint16_t attributes)
{
    // pread leaves the file position alone but needs a descriptor open for reading. A failed or
    // short read matches neither signature and the file is treated as plain data.
    unsigned char head[4] = {};
    ssize_t n = pread(fd, head, sizeof head, 0);
    bool program = (n >= 4 && std::memcmp(head,
                                          "\x7f"
                                          "ELF",
                                          4) == 0) ||
                   (n >= 2 && head[0] == '#' && head[1] == '!');
    mode_t mode = program ? 0755 : 0644;
    // 0755 becomes 0555 and 0644 becomes 0444.
    if (attributes & ATTRIBUTE_READONLY)
        mode &= ~static_cast<mode_t>(0222);
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (fchmod(fd, mode) != 0 || futimens(fd, times) != 0)
        CFileException::ThrowErrno(errno, path);
}

// Member file and archive.

int CMemberFile::ReadHeader(CSetupFile& archive)
{
    unsigned char b[MEMBER_HEADER_SIZE];
    size_t n = archive.RawRead(b, sizeof b);
    // A short read leaves m_header as it was, so the previous member's continues flag is still
    // there when NextMember turns to the next volume.
    if (n < sizeof b)
        return 0;
    m_header = MemberHeader::Parse(b);
    m_hasHeader = true;
    return MEMBER_HEADER_SIZE;
}

CArchiveFile::~CArchiveFile() = default;

uint64_t CArchiveFile::OpenArchive(const std::string& path)
{
    OpenRead(path);
    CheckArchiveHeader();
    m_firstMember = ARCHIVE_HEADER_SIZE;
    return m_firstMember;
}

void CArchiveFile::CheckArchiveHeader()
{
    unsigned char b[ARCHIVE_HEADER_SIZE];
    if (RawRead(b, sizeof b) < sizeof b)
        CFileException::Throw(fileEndOfFile, -1, GetPath().Str());
    if (std::memcmp(b, "mflh", 4) != 0)
        throw CMultiFileException(archiveBadSignature);
}

int CArchiveFile::NextMember(CMemberFile& member, bool seek)
{
    if (member.m_nextMember == 0)
        member.m_nextMember = m_firstMember;
    // m_nextMember counts over all volumes, so the start of the current volume is taken off.
    // Without seek, the archive must already stand at the next header, as ExtractMember leaves it.
    if (seek)
        Seek(static_cast<int64_t>(member.m_nextMember - VolumeStartCount(0)));
    bool continued = member.m_hasHeader && member.m_header.continues != 0;
    int r = member.ReadHeader(*this);
    if (r == 0 && continued) {
        // The data of a continued member ended with its volume: the next
        // header is in the next volume.
        m_member = &member;
        bool opened = NextVolume();
        m_member = nullptr;
        if (opened)
            r = member.ReadHeader(*this);
    }
    if (r == 0)
        return 0;
    m_dataStart = Count(0);
    // With the first member at 8 and 100 packed bytes, the next header is at 8 + 346 + 100 = 454.
    member.m_nextMember += MEMBER_HEADER_SIZE + uint64_t(member.m_header.packedSize);
    return 1;
}

std::unique_ptr<CMemberStream> CArchiveFile::CreateStream(uint32_t method, uint32_t)
{
    switch (method) {
    case methodStored:
        return std::make_unique<CStoredStream>();
    case methodHuffman:
        return std::make_unique<CHuffmanStream>();
    case methodZLib:
        return std::make_unique<CZLibStream>();
    default:
        return nullptr;
    }
}

std::unique_ptr<CMemberFile> CArchiveFile::NewMemberFile()
{
    auto m = std::make_unique<CMemberFile>();
    m->m_nextMember = m_firstMember;
    return m;
}

void CArchiveFile::Abort()
{
    // Has an effect only during ExtractMember, which finishes with CUserException once Decode
    // returns.
    if (m_stream != nullptr)
        m_stream->Cancel();
}

void CArchiveFile::SkipMemberData(CMemberFile& member)
{
    // With 10000 packed bytes and 1000 already read, 9000 are left, taken as 4096, 4096 and 808.
    uint64_t consumed = Count(0) - m_dataStart;
    uint64_t left = member.m_header.packedSize > consumed ? member.m_header.packedSize - consumed : 0;
    m_member = &member;
    unsigned char b[4096];
    while (left > 0) {
        size_t want = left < sizeof b ? static_cast<size_t>(left) : sizeof b;
        // Counted reading, so that the volume changes where the data goes on.
        size_t n = Read(b, want);
        if (n == 0)
            break;
        left -= n;
    }
    m_member = nullptr;
}

void CArchiveFile::ExtractMember(CMemberFile& member)
{
    if (!member.IsOpen())
        member.OpenCreate(member.m_outputPath);
    member.ResetWriteCount();
    member.SetChecksum(0);
    std::unique_ptr<CMemberStream> stream = CreateStream(member.m_header.method, member.m_header.parameter);
    if (!stream)
        throw CMultiFileException(archiveUnknownMethod);
    bool cancelled = false;
    {
        m_stream = stream.get();
        m_member = &member;
        m_extracting = true;
        // Runs on an exception too, and before the stream is destroyed, so neither pointer
        // outlives what it points to.
        struct Clear {
            CArchiveFile* a;
            ~Clear()
            {
                a->m_stream = nullptr;
                a->m_member = nullptr;
                a->m_extracting = false;
            }
        } clear{this};
        stream->Decode(this, &member, member.m_header.packedSize, member.m_header.unpackedSize);
        cancelled = stream->IsCancelled();
    }
    stream.reset();
    // Buffered data must be out before the status is set, as a later write would change the
    // modification time again.
    member.Flush();
    ApplyMemberStatus(member.Descriptor(), member.m_outputPath, member.m_header.modificationTime,
                      member.m_header.attributes & 0xFF);
    member.Close();
    if (cancelled)
        throw CUserException();
    // Done before the checksum test, so the archive stands past this member even if the test
    // throws. A stored checksum of 0 means no comparison.
    SkipMemberData(member);
    if (member.m_header.checksum != 0 && member.m_header.checksum != member.Checksum())
        throw CMultiFileException(archiveChecksum);
}

// Distribution file entries.

bool CMultiVolumeFile::OrdersBefore(const CMultiVolumeFile& other) const
{
    if (m_disk != other.m_disk)
        return m_disk < other.m_disk;
    return !m_spans && other.m_spans;
}

uint64_t CMultiVolumeFile::EstimateSize(uint64_t clusterSize) const
{
    // Several files are charged half a cluster each: 10000 bytes in 3 files with 4096-byte
    // clusters give 10000 + 6144 = 16144. A single file is rounded up, here to 12288.
    if (m_count > 1)
        return m_size + clusterSize * static_cast<uint64_t>(m_count) / 2;
    if (clusterSize != 0)
        return (m_size + clusterSize - 1) / clusterSize * clusterSize;
    return m_size;
}

std::string CMultiVolumeFile::NextVolumeName(const std::string& fileName)
{
    std::string name = LowerCase(fileName);
    if (!name.empty())
        name.back() = static_cast<char>(name.back() + 1);
    return name;
}

void CMultiVolumeFile::OnBlock()
{
    if (m_progress != nullptr && !m_app->m_cancelled)
        m_progress->PumpMessages();
}

bool CMultiVolumeFile::NextVolume()
{
    if (m_app->m_cancelled) {
        Close();
        return false;
    }
    std::string next = NextVolumeName(GetPath().GetFileName());
    Close();
    m_disk = static_cast<int16_t>(m_disk + 1);
    // A name that cannot be a file name, or a refused prompt, cancels the whole installation
    // through the flag shared in m_app.
    if (!MemberHeader::IsValidFileName(next) || !m_app->PromptForDisk(next, m_disk)) {
        m_app->m_cancelled = true;
        return false;
    }
    ContinueWith(m_app->m_sourceDirectory.Str() + next);
    // Also consumes the volume's 8 header bytes, so the next read gets packed data and not the
    // signature.
    CheckArchiveHeader();
    return true;
}

bool CMultiVolumeFile::OnEndOfVolume()
{
    // False means a further volume is open and reading can go on; true means the data has ended.
    if (m_member != nullptr && m_member->m_header.continues != 0)
        return !NextVolume();
    Close();
    return true;
}
