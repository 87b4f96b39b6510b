#include "FolderSnapshot.h"

#include "MessageTable.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char MAGIC[8] = {'_', 'i', 'm', 'a', 'p', 's', 'n', 'p'};
const uint32_t ORDER_MARK = 0x01020304u;
const uint32_t VERSION = 1;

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
    uint64_t headerChecksum;   // of the bytes before it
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
const size_t RECORD_HEAD = offsetof(RecordHead, tokenLength) + 1;

// A quick checksum of damage (not of malice): eight bytes at a step.
uint64_t checksum(const char* data, size_t length)
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ length;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < length; i++)
        h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
    return h ^ (h >> 32);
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
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified[0] == b.modified[0] && a.modified[1] == b.modified[1] &&
           a.changed[0] == b.changed[0] && a.changed[1] == b.changed[1];
}

bool writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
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
    return n == static_cast<ssize_t>(sizeof *header) &&
           std::memcmp(header->magic, MAGIC, sizeof MAGIC) == 0 && header->order == ORDER_MARK &&
           header->version == VERSION && header->headerSize == sizeof *header &&
           header->headerChecksum ==
               checksum(reinterpret_cast<const char*>(header), offsetof(Header, headerChecksum));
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
    for (size_t i = size; i > 0; i--)
        if (!(table->records[i - 1]->flags.word & MSGFLAG_EXPUNGED)) {
            s.lastLiveUid = table->uids[i - 1];
            break;
        }
    uint32_t first = MessageTable_FirstUnseen(table);
    s.firstUnseenPosition = first != 0 ? MessageTable_LiveBelow(table, first) + 1 : 0;
    s.recentBoundary = recentBoundary;
    s.liveFromBoundary = s.live - MessageTable_LiveBelow(table, recentBoundary);
    return s;
}

int FolderSnapshot_Write(const char* directory, const IndexIdentity& index, MessageTable* table,
                         uint64_t checkpointSequence, uint32_t nextUid, FlagWord flagsSet,
                         uint32_t recentBoundary)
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
    std::string body;
    body.reserve(MessageTable_Size(table) * (RECORD_HEAD + 32));
    for (const auto& m : table->records) {
        size_t dateLength = std::strlen(m->date), tokenLength = std::strlen(m->token);
        RecordHead r{m->uid,
                     m->flags.word & ~MSGFLAG_RECENT,
                     m->flags.changedList,
                     m->field,
                     m->size,
                     static_cast<uint8_t>(dateLength < 255 ? dateLength : 255),
                     static_cast<uint8_t>(tokenLength < 255 ? tokenLength : 255)};
        body.append(reinterpret_cast<const char*>(&r), RECORD_HEAD);
        body.append(m->date, r.dateLength);
        body.append(m->token, r.tokenLength);
    }
    header.bodySize = body.size();
    header.bodyChecksum = checksum(body.data(), body.size());
    std::string path = pathOf(directory, "_imap.snap");
    std::string fresh = path + ".new";
    header.headerChecksum =
        checksum(reinterpret_cast<const char*>(&header), offsetof(Header, headerChecksum));
    bool ok = false;
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ok = writeAll(fd, std::string(reinterpret_cast<const char*>(&header), sizeof header)) &&
             writeAll(fd, body);
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(fresh.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(fresh.c_str());
        ::unlink(path.c_str());   // an older image names an older index: no use
        return -1;
    }
    return 0;
}

int FolderSnapshot_ReadFacts(const char* directory, SnapshotFacts* facts)
{
    int fd = ::open(pathOf(directory, "_imap.snap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    Header header;
    bool ok = readHeader(fd, &header);
    ::close(fd);
    IndexIdentity now;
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

int FolderSnapshot_ReadRecords(const char* directory, const SnapshotFacts& facts,
                               MessageTable* table)
{
    int fd = ::open(pathOf(directory, "_imap.snap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    Header header;
    std::string body;
    bool ok = readHeader(fd, &header) && header.bodyChecksum == facts.bodyChecksum;
    if (ok) {
        body.resize(header.bodySize);
        size_t done = 0;
        while (ok && done < body.size()) {
            ssize_t n = ::pread(fd, &body[done], body.size() - done,
                                static_cast<off_t>(sizeof header + done));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (ok)
                done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (!ok || checksum(body.data(), body.size()) != header.bodyChecksum)
        return 0;
    table->records.reserve(header.summary.records);
    table->uids.reserve(header.summary.records);
    size_t at = 0;
    uint32_t number = 1;
    while (ok && at < body.size()) {
        RecordHead r{};
        if (body.size() - at < RECORD_HEAD) {
            ok = false;
            break;
        }
        std::memcpy(&r, body.data() + at, RECORD_HEAD);
        at += RECORD_HEAD;
        if (body.size() - at < static_cast<size_t>(r.dateLength) + r.tokenLength || r.uid == 0 ||
            (!table->uids.empty() && r.uid <= table->uids.back())) {
            ok = false;
            break;
        }
        std::unique_ptr<FolderMessage> m(FolderMessage_Construct());
        m->uid = r.uid;
        m->number = number++;
        m->field = r.field;
        m->size = r.size;
        m->flags.word = r.word;
        m->flags.changedList = r.changedList;
        FolderMessage_SetDate(m.get(), body.data() + at, r.dateLength);
        at += r.dateLength;
        FolderMessage_SetToken(m.get(), body.data() + at, r.tokenLength);
        at += r.tokenLength;
        MessageTable_Append(table, std::move(m));
    }
    FolderSummary got = FolderSnapshot_Summarize(table, header.summary.recentBoundary);
    if (!ok || std::memcmp(&got, &header.summary, sizeof got) != 0) {
        MessageTable_Clear(table);
        return 0;
    }
    return 1;
}

void FolderSnapshot_Remove(const char* directory)
{
    ::unlink(pathOf(directory, "_imap.snap").c_str());
    ::unlink(pathOf(directory, "_imap.snap.new").c_str());
}
