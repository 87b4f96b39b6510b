/*
 * Saves a message table as a binary image and loads it back, so that an open can do without the
 * index text. Writing streams the records first and puts the header in last, then renames the file
 * into place. Reading has two steps: the facts come from the header alone, after comparing the
 * index identity, and the records follow later, tied to those facts by the body checksum. A
 * reading that fails a check returns 0, and the records step then empties the table.
 */
#include "FolderSnapshot.h"

#include "MessageTable.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char MAGIC[8] = {'_', 'i', 'm', 'a', 'p', 's', 'n', 'p'};
// Read with the other byte order this would be 0x04030201, so the comparison in readHeader fails.
const uint32_t ORDER_MARK = 0x01020304u;
const uint32_t VERSION = 1;

// These bytes go to the file as they lie in memory, so a changed member changes the format and
// needs a new VERSION. The size check alone misses a change that keeps the size.
struct Header {
    char magic[8];
    uint32_t order;
    uint32_t version;
    uint32_t headerSize;
    uint32_t nextUid;
    IndexIdentity index;
    uint64_t checkpointSequence;
    uint32_t flagsSet;
    uint32_t reserved;
    FolderSummary summary;
    uint64_t bodySize;
    uint64_t bodyChecksum;
    uint64_t headerChecksum; // of the bytes before it
};

// The fixed part of a record.
struct RecordHead {
    uint32_t uid;
    uint32_t word;
    uint32_t changedList;
    int32_t field;
    int64_t size;
    uint8_t dateLength;
    uint8_t tokenLength;
};
// Leaves out the padding at the end of the struct: the last length byte is at offset 25, so 26
// bytes are stored, where sizeof may give 32.
const size_t RECORD_HEAD = offsetof(RecordHead, tokenLength) + 1;
const size_t CHUNK = 65536; // what one write of the records takes

// A quick checksum of damage (not of malice): eight bytes at a step, taken
// in as they come.
class Checksum {
public:
    // The result doesn't depend on how the data is cut up, which lets the writer add chunks and
    // the reader the whole body. After 5 bytes, a call with 11 uses 3 to complete the held word
    // and takes the other 8 directly.
    void add(const char* data, size_t length)
    {
        total += length;
        while (length > 0 && held > 0 && held < 8) {
            tail[held++] = *data++;
            length--;
        }
        if (held == 8) {
            word(tail);
            held = 0;
        }
        for (; length >= 8; data += 8, length -= 8)
            word(data);
        while (length-- > 0)
            tail[held++] = *data++;
    }
    // Mixes in the bytes still held and the total length without changing the state.
    uint64_t value() const
    {
        uint64_t v = h;
        for (size_t i = 0; i < held; i++)
            v = (v ^ static_cast<unsigned char>(tail[i])) * 0x100000001b3ull;
        v ^= total;
        return v ^ (v >> 32);
    }

private:
    void word(const char* data)
    {
        uint64_t w;
        // Copied, because the data may start at any address.
        std::memcpy(&w, data, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    uint64_t h = 0x9e3779b97f4a7c15ull;
    uint64_t total = 0;
    char tail[8] = {};
    size_t held = 0;
};

uint64_t checksum(const char* data, size_t length)
{
    Checksum c;
    c.add(data, length);
    return c.value();
}

std::string pathOf(const char* directory, const char* name)
{
    return std::string(directory) + name;
}

IndexIdentity identityOfStatus(const struct stat& st)
{
    IndexIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = st.st_size;
    id.modified[0] = st.st_mtim.tv_sec;
    id.modified[1] = st.st_mtim.tv_nsec;
    id.changed[0] = st.st_ctim.tv_sec;
    id.changed[1] = st.st_ctim.tv_nsec;
    return id;
}

bool sameIdentity(const IndexIdentity& a, const IndexIdentity& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified[0] == b.modified[0] &&
           a.modified[1] == b.modified[1] && a.changed[0] == b.changed[0] && a.changed[1] == b.changed[1];
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is repeated, and a short one goes on from where it stopped.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the header at the start of the open file: true when it is whole
// and of this version.
bool readHeader(int fd, Header* header)
{
    ssize_t n = ::pread(fd, header, sizeof *header, 0);
    // The short read is ruled out first, as the fields would otherwise be unset; the checksum
    // covers what the earlier comparisons don't.
    return n == static_cast<ssize_t>(sizeof *header) && std::memcmp(header->magic, MAGIC, sizeof MAGIC) == 0 &&
           header->order == ORDER_MARK && header->version == VERSION && header->headerSize == sizeof *header &&
           header->headerChecksum == checksum(reinterpret_cast<const char*>(header), offsetof(Header, headerChecksum));
}

} // namespace

bool FolderSnapshot_IdentityOf(int fd, IndexIdentity* identity)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    *identity = identityOfStatus(st);
    return true;
}

bool FolderSnapshot_IndexIdentity(const char* directory, IndexIdentity* identity)
{
    struct stat st;
    if (::stat(pathOf(directory, "_imap.idx").c_str(), &st) != 0)
        return false;
    *identity = identityOfStatus(st);
    return true;
}

FolderSummary FolderSnapshot_Summarize(MessageTable* table, uint32_t recentBoundary)
{
    FolderSummary s;
    size_t size = MessageTable_Size(table);
    s.records = static_cast<uint32_t>(size);
    s.live = MessageTable_Live(table);
    s.unseen = table->unseen;
    s.deleted = table->deleted;
    if (size > 0) {
        s.firstUid = table->uids.front();
        s.highestUid = table->uids.back();
    }
    // Searches from the end for the newest record not expunged; when there is none, lastLiveUid
    // stays 0.
    for (size_t i = size; i > 0; i--)
        if (!(table->records[i - 1]->flags.word & MSGFLAG_EXPUNGED)) {
            s.lastLiveUid = table->uids[i - 1];
            break;
        }
    uint32_t first = MessageTable_FirstUnseen(table);
    // Turns a UID into a position: with 3 live messages below the first unseen one, it is number
    // 4.
    s.firstUnseenPosition = first != 0 ? MessageTable_LiveBelow(table, first) + 1 : 0;
    s.recentBoundary = recentBoundary;
    s.liveFromBoundary = s.live - MessageTable_LiveBelow(table, recentBoundary);
    return s;
}

int FolderSnapshot_Write(const char* directory, const IndexIdentity& index, MessageTable* table,
                         uint64_t checkpointSequence, uint32_t nextUid, FlagWord flagsSet, uint32_t recentBoundary)
{
    Header header{};
    header.index = index;
    std::memcpy(header.magic, MAGIC, sizeof MAGIC);
    header.order = ORDER_MARK;
    header.version = VERSION;
    header.headerSize = sizeof header;
    header.nextUid = nextUid;
    header.checkpointSequence = checkpointSequence;
    header.flagsSet = flagsSet;
    header.summary = FolderSnapshot_Summarize(table, recentBoundary);
    std::string path = pathOf(directory, FOLDERSNAPSHOT_NAME);
    std::string fresh = path + ".new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The records in chunks after the room of the header, which goes last
    // with their size and checksum.
    bool ok = fd >= 0 && ::lseek(fd, sizeof header, SEEK_SET) == sizeof header;
    Checksum sum;
    std::string chunk;
    // Room for a nearly full chunk plus one more record, whose two texts take at most 255 bytes
    // each, 510 together.
    chunk.reserve(CHUNK + RECORD_HEAD + 512);
    uint64_t size = 0;
    // Once ok is false nothing more is written, but the chunk is still emptied, so memory stays
    // bounded.
    auto flush = [&] {
        sum.add(chunk.data(), chunk.size());
        size += chunk.size();
        ok = ok && writeAll(fd, chunk);
        chunk.clear();
    };
    for (const auto& m : table->records) {
        size_t dateLength = std::strlen(m->date), tokenLength = std::strlen(m->token);
        // Each length must fit one byte, so longer texts are cut at 255. The appends below use
        // these cut lengths, which keeps the lengths and the bytes in step.
        RecordHead r{m->uid,
                     m->flags.word & ~MSGFLAG_RECENT,
                     m->flags.changedList,
                     m->field,
                     m->size,
                     static_cast<uint8_t>(dateLength < 255 ? dateLength : 255),
                     static_cast<uint8_t>(tokenLength < 255 ? tokenLength : 255)};
        chunk.append(reinterpret_cast<const char*>(&r), RECORD_HEAD);
        chunk.append(m->date, r.dateLength);
        chunk.append(m->token, r.tokenLength);
        if (chunk.size() >= CHUNK)
            flush();
    }
    // Writes the last, partly filled chunk; for an empty table it adds nothing.
    flush();
    header.bodySize = size;
    header.bodyChecksum = sum.value();
    header.headerChecksum = checksum(reinterpret_cast<const char*>(&header), offsetof(Header, headerChecksum));
    // Until this write the start of the file is a hole that reads as zeros, so an unfinished image
    // fails the magic check.
    ok = ok && ::pwrite(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    // The file is closed even after a failure, and an error from close counts as one.
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    // The rename swaps the name in one step, so a reader opens either the old image or the new
    // one.
    ok = ok && ::rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(fresh.c_str());
        ::unlink(path.c_str()); // an older image names an older index: no use
        return -1;
    }
    return 0;
}

int FolderSnapshot_ReadFacts(const char* directory, SnapshotFacts* facts)
{
    int fd = ::open(pathOf(directory, FOLDERSNAPSHOT_NAME).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    Header header;
    bool ok = readHeader(fd, &header);
    ::close(fd);
    IndexIdentity now;
    // An index replaced or changed since the image was made differs in inode, size or times, and
    // the caller must then read the index itself. The records aren't checked here; damage in them
    // shows in FolderSnapshot_ReadRecords.
    if (!ok || !FolderSnapshot_IndexIdentity(directory, &now) || !sameIdentity(now, header.index))
        return 0;
    facts->summary = header.summary;
    facts->checkpointSequence = header.checkpointSequence;
    facts->nextUid = header.nextUid;
    facts->flagsSet = header.flagsSet;
    facts->indexSize = header.index.size;
    facts->bodyChecksum = header.bodyChecksum;
    return 1;
}

int FolderSnapshot_ReadRecords(const char* directory, const SnapshotFacts& facts, MessageTable* table)
{
    int fd = ::open(pathOf(directory, FOLDERSNAPSHOT_NAME).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    Header header;
    struct stat st;
    // The image may have been replaced since the facts were read, hence the checksum comparison.
    // The size check matters because touching mapped pages beyond the end of the file raises
    // SIGBUS.
    bool ok = readHeader(fd, &header) && header.bodyChecksum == facts.bodyChecksum && ::fstat(fd, &st) == 0 &&
              static_cast<uint64_t>(st.st_size) >= sizeof header + header.bodySize;
    // The records are read where they lie (the mapping goes at the end).
    size_t mapped = ok ? sizeof header + header.bodySize : 0;
    void* map = ok ? ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED)
        return 0;
    const char* body = static_cast<const char*>(map) + sizeof header;
    size_t length = header.bodySize;
    ok = checksum(body, length) == header.bodyChecksum;
    if (ok) {
        table->records.reserve(header.summary.records);
        table->uids.reserve(header.summary.records);
    }
    size_t at = 0;
    uint32_t number = 1;
    while (ok && at < length) {
        RecordHead r{};
        // Written as a subtraction, which can't wrap because at never passes length.
        if (length - at < RECORD_HEAD) {
            ok = false;
            break;
        }
        // Records follow each other without alignment, so the head is copied out rather than read
        // through a pointer.
        std::memcpy(&r, body + at, RECORD_HEAD);
        at += RECORD_HEAD;
        // Both texts must fit in what is left, and UIDs must be non-zero and strictly rising, so a
        // duplicate is refused too.
        if (length - at < static_cast<size_t>(r.dateLength) + r.tokenLength || r.uid == 0 ||
            (!table->uids.empty() && r.uid <= table->uids.back())) {
            ok = false;
            break;
        }
        // Owned here until MessageTable_Append takes it over.
        std::unique_ptr<FolderMessage> m(FolderMessage_Construct());
        m->uid = r.uid;
        m->number = number++;
        m->field = r.field;
        m->size = r.size;
        m->flags.word = r.word;
        m->flags.changedList = r.changedList;
        FolderMessage_SetDate(m.get(), body + at, r.dateLength);
        at += r.dateLength;
        FolderMessage_SetToken(m.get(), body + at, r.tokenLength);
        at += r.tokenLength;
        MessageTable_Append(table, std::move(m));
    }
    ::munmap(map, mapped);
    // Counts the loaded records afresh and compares with the header. The boundary is taken from
    // the header because the records don't hold it. memcmp works since FolderSummary is made of
    // uint32_t members only and has no padding.
    FolderSummary got = FolderSnapshot_Summarize(table, header.summary.recentBoundary);
    if (!ok || std::memcmp(&got, &header.summary, sizeof got) != 0) {
        // Drops the records already appended, so the caller can fill the same table from the
        // index.
        MessageTable_Clear(table);
        return 0;
    }
    return 1;
}

// Also removes an unfinished replacement; a file that isn't there is no error.
void FolderSnapshot_Remove(const char* directory)
{
    ::unlink(pathOf(directory, FOLDERSNAPSHOT_NAME).c_str());
    ::unlink(pathOf(directory, FOLDERSNAPSHOT_NAME ".new").c_str());
}
