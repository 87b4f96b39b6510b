/*
 * Packs files into an archive and cuts it into volumes of a given size. Add packs one file into a
 * temporary, writes its header and then copies the packed data, opening a new volume whenever the
 * current one is full. Whether a member needs the continues flag is known only after its header is
 * on disk, so the m_last fields remember where that header lies and SetContinues rewrites it
 * there. Finish must follow the last Add, to close the volume and report write errors.
 */
#include "ArchiveWriter.h"

#include "Exceptions.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

CArchiveWriter::CArchiveWriter(const std::string& outDir, const std::string& firstName, uint64_t volumeSize,
                               int firstDisk, bool diskFolders)
    : m_outDir(outDir), m_firstName(firstName), m_volumeSize(volumeSize), m_firstDisk(firstDisk),
      m_diskFolders(diskFolders)
{
    // The least size is 8 + 346 + 1 = 355, so a fresh volume has room for a member header and at
    // least one byte of data.
    if (volumeSize != 0 && volumeSize < ARCHIVE_HEADER_SIZE + MEMBER_HEADER_SIZE + 1)
        throw std::runtime_error("volume size too small for a member header");
    OpenVolume();
}

CArchiveWriter::~CArchiveWriter()
{
    if (m_fd >= 0)
        close(m_fd);
}

void CArchiveWriter::OpenVolume()
{
    CloseVolume();
    m_name = m_volumeCount == 0 ? m_firstName : CMultiVolumeFile::NextVolumeName(m_name);
    std::string dir = m_outDir;
    if (m_diskFolders) {
        char sub[32];
        // m_volumeCount is raised further down, so it still counts the earlier volumes: with first
        // disk 1, the second volume goes to disk02.
        std::snprintf(sub, sizeof sub, "/disk%02d", m_firstDisk + m_volumeCount);
        dir += sub;
        CPathName(dir).CreateDirectoryOrThrow(true);
    }
    std::string path = dir + "/" + m_name;
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (m_fd < 0)
        CFileException::ThrowErrno(errno, path);
    m_paths.push_back(path);
    m_volumeCount++;
    m_used = 0;
    const unsigned char header[ARCHIVE_HEADER_SIZE] = {'m', 'f', 'l', 'h', 1, 0, 0, 0};
    WriteBytes(header, sizeof header);
}

void CArchiveWriter::CloseVolume()
{
    if (m_fd < 0)
        return;
    int fd = m_fd;
    // Cleared before the calls that can fail, so the destructor does not close the same descriptor
    // again after an exception.
    m_fd = -1;
    if (fsync(fd) != 0 || close(fd) != 0)
        CFileException::ThrowErrno(errno, m_paths.back());
}

void CArchiveWriter::WriteBytes(const unsigned char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // write may take fewer bytes than asked or be interrupted, so the loop goes on from what
        // was accepted.
        ssize_t n = write(m_fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            CFileException::ThrowErrno(errno, m_paths.back());
        done += static_cast<size_t>(n);
    }
    m_used += length;
}

void CArchiveWriter::SetContinues(int volume, uint64_t offset, MemberHeader& header)
{
    header.continues = 1;
    auto bytes = header.Serialize();
    // The header may lie in an earlier, closed volume, which is then reopened for this one write.
    // In the current volume pwrite leaves the file position alone, so WriteBytes still appends at
    // the end.
    int fd = volume == m_volumeCount - 1 ? m_fd : -1;
    int own = -1;
    if (fd < 0) {
        own = open(m_paths[volume].c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        fd = own;
    }
    if (fd < 0 ||
        pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
        int err = errno;
        if (own >= 0)
            close(own);
        CFileException::ThrowErrno(err, m_paths[volume]);
    }
    if (own >= 0)
        close(own);
}

void CArchiveWriter::Add(const PackEntry& entry)
{
    CSetupFile source;
    source.OpenRead(entry.source);
    struct stat st;
    if (fstat(source.Descriptor(), &st) != 0)
        CFileException::ThrowErrno(errno, entry.source);

    // Pack into a private file first: the header needs the packed size.
    CSetupFile packed;
    std::string tmp = RunTempDirectory() + "/" + RandomHexName(16);
    packed.OpenCreate(tmp, true);
    // Without a name the file lives as long as its descriptor, so nothing is left behind when a
    // later step throws.
    unlink(tmp.c_str());
    std::unique_ptr<CMemberStream> stream = CArchiveFile().CreateStream(entry.method, 0);
    if (!stream)
        throw CMultiFileException(archiveUnknownMethod);
    stream->Encode(&source, &packed);
    packed.Flush();

    MemberHeader h;
    h.modificationTime = static_cast<uint32_t>(st.st_mtime);
    h.name = entry.name.empty() ? CPathName(entry.source).GetFileName() : entry.name;
    // Count(0) is what Encode read from the source and Count(1) what it wrote, so both sizes are
    // right only after Encode.
    h.unpackedSize = static_cast<uint32_t>(source.Count(0));
    h.packedSize = static_cast<uint32_t>(packed.Count(1));
    h.checksum = source.Checksum();
    h.method = entry.method;
    h.destination = entry.destination;
    h.attributes = static_cast<uint16_t>(entry.attributes >= 0 ? entry.attributes : AttributesOf(st));
    if (!MemberHeader::IsValidFileName(h.FileName()))
        throw CMultiFileException(archiveBadMember);

    // A header is never split: with volumes of 1000 bytes and 700 used, 700 + 346 is too much and
    // a new volume is opened.
    if (m_volumeSize != 0 && m_used + MEMBER_HEADER_SIZE > m_volumeSize) {
        // The header goes into the next volume: the member whose data ends
        // this one says so.
        if (!m_haveLast)
            throw std::runtime_error("volume size too small for a member header");
        // If the data already crossed a volume, the flag was set at the first crossing.
        if (!m_lastSpans)
            SetContinues(m_lastVolume, m_lastOffset, m_lastHeader);
        OpenVolume();
    }
    m_lastHeader = h;
    m_lastVolume = m_volumeCount - 1;
    m_lastOffset = m_used;
    m_lastSpans = false;
    m_haveLast = true;
    auto bytes = h.Serialize();
    WriteBytes(bytes.data(), bytes.size());

    packed.Seek(0);
    unsigned char buf[16384];
    uint64_t left = h.packedSize;
    while (left > 0) {
        // m_used never passes m_volumeSize, so the subtraction cannot wrap. Data that ends exactly
        // at the limit leaves the loop without opening a volume; the next Add or Finish decides
        // about that.
        uint64_t room = m_volumeSize == 0 ? left : m_volumeSize - m_used;
        if (room == 0) {
            if (!m_lastSpans)
                SetContinues(m_lastVolume, m_lastOffset, m_lastHeader);
            m_lastSpans = true;
            OpenVolume();
            continue;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>({left, room, sizeof buf}));
        size_t n = packed.RawRead(buf, want);
        // The header with packedSize is already written, so a short read has to stop here, or the
        // next header would be looked for in the wrong place.
        if (n != want)
            CFileException::Throw(fileEndOfFile, -1, tmp);
        WriteBytes(buf, n);
        left -= n;
    }
    m_installedSize += h.unpackedSize;
    m_count++;
}

void CArchiveWriter::Finish()
{
    // After the last member, a reader at the end of its volume goes on to
    // the next one when that member has the continues flag: give it one,
    // holding only the archive header.
    if (m_haveLast && m_lastSpans)
        OpenVolume();
    CloseVolume();
}

std::string CArchiveWriter::ProfileLine(const std::string& text) const
{
    // With first disk 1 and three volumes the field is -1; with one volume it is 1.
    int disk = m_volumeCount > 1 ? -m_firstDisk : m_firstDisk;
    return m_firstName + "=" + std::to_string(m_installedSize) + "|1|" + std::to_string(m_count) + "|" +
           std::to_string(disk) + "|0|" + text;
}
