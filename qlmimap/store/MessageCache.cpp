/*
 * Keeps one payload per message in an append-only file, found by UID and accepted only when size
 * and date match too. The first lookup or store opens the file, walks its records and builds an
 * index of UID and offset sorted by UID; later stores append to the file and update that index.
 * Lookups return pointers into a read-only map of the file, so a payload must be used before the
 * next call that may remap or close it. Replaced records stay as dead bytes until compaction
 * copies the wanted ones to a new file and renames it into place. A failed open, map or append
 * marks the cache failed, and MessageCache_Init clears that mark.
 */
#include "MessageCache.h"

#include "Journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char MAGIC[8] = {'Q', 'L', 'M', 'C', 'A', 'C', 'H', 'E'};

enum {
    // 4 + 4 + 4 + 4 + 8 bytes. The date, with its own 4-byte length, and the payload follow.
    RECORD_FIXED = 24,       // length, CRC, uid, zero, size
    // Records appended within this reach show through the shared map without a new mmap. Addresses
    // past the file's end must not be read, so readers stay below the cache's end.
    MAP_SLACK = 8 << 20,     // the map reaches this far beyond the file
    COMPACT_FLOOR = 1 << 20, // smaller files are never rewritten
};
const long long FILE_MAX = 0xffffffffLL; // offsets are 32-bit

// Low byte first on every machine: 0x01020304 is stored as 04 03 02 01.
void put32(char* at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t get(const char* at, int width)
{
    uint64_t v = 0;
    // Starts at the highest byte: for 2c 01, v is 1 and then 1 * 256 + 44 = 300. The unsigned cast
    // keeps bytes of 0x80 and above from being sign-extended.
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}

bool writeAll(int fd, const char* data, size_t length, long long offset)
{
    while (length > 0) {
        ssize_t r = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, since retrying it could loop for ever. Short
        // writes are carried on from where they stopped.
        if (r <= 0)
            return false;
        data += r;
        length -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

// 8 + 4 + 4 + 8 = 24 bytes. open() compares the file's start with this text byte for byte, so a
// change of layout must keep MESSAGECACHE_HEADERSIZE in step.
std::string header(uint32_t uidValidity)
{
    CacheWriter w;
    w.bytes.assign(MAGIC, sizeof MAGIC);
    w.number(MESSAGECACHE_VERSION, 4);
    w.number(uidValidity, 4);
    w.number(0, 8);
    return w.bytes;
}

void unmap(MessageCache* c)
{
    if (c->map != nullptr)
        munmap(const_cast<char*>(c->map), c->mapSize);
    c->map = nullptr;
    c->mapSize = 0;
}

// Maps the file with room to grow; false when that fails.
bool remap(MessageCache* c, long long atLeast)
{
    // The old map goes first, which ends every payload pointer handed out from it. If the new map
    // fails, the cache is left with none.
    unmap(c);
    size_t size = static_cast<size_t>(atLeast) + MAP_SLACK;
    void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED, c->fd, 0);
    if (m == MAP_FAILED)
        return false;
    c->map = static_cast<const char*>(m);
    c->mapSize = size;
    return true;
}

// Leaves opened as it is, so open() answers false from now on instead of trying the file again at
// each call.
void giveUp(MessageCache* c)
{
    unmap(c);
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    c->failed = 1;
    c->records.clear();
}

// The length of a whole, checking record at offset, or 0.
uint32_t checkRecord(const char* map, long long offset, long long fileSize)
{
    // The order matters: the fixed part must lie inside the file before its length is read, and
    // the length must be plausible before the checksum runs over it.
    if (offset + RECORD_FIXED > fileSize)
        return 0;
    uint32_t length = static_cast<uint32_t>(get(map + offset, 4));
    // The lower limit also keeps length - 8 from wrapping and makes the caller's walk advance with
    // each record.
    if (length < RECORD_FIXED || length > MESSAGECACHE_RECORDMAX || offset + length > fileSize)
        return 0;
    uint32_t crc = static_cast<uint32_t>(get(map + offset + 4, 4));
    // The checksum starts at byte 8, after the length and the checksum itself.
    return Journal_Checksum(map + offset + 8, length - 8) == crc ? length : 0;
}

void sortRecords(MessageCache* c)
{
    // By UID, the later record of a UID last; then the later one kept.
    std::stable_sort(c->records.begin(), c->records.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    kept.reserve(c->records.size());
    // Records come in file order and the sort is stable, so the newest of a UID is last. (7,24),
    // (5,90), (7,300) sorts to (5,90), (7,24), (7,300) and leaves (5,90), (7,300).
    for (const auto& r : c->records) {
        if (!kept.empty() && kept.back().first == r.first)
            kept.back() = r;
        else
            kept.push_back(r);
    }
    c->records.swap(kept);
}

bool open(MessageCache* c)
{
    if (c->opened)
        return !c->failed;
    // Set before the work starts, so a failed opening is not repeated at each lookup.
    c->opened = 1;
    c->fd = ::open(c->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat status;
    if (c->fd < 0 || fstat(c->fd, &status) != 0) {
        giveUp(c);
        return false;
    }
    long long size = status.st_size;
    std::string expected = header(c->uidValidity);
    char first[MESSAGECACHE_HEADERSIZE];
    bool fits = size >= MESSAGECACHE_HEADERSIZE &&
                pread(c->fd, first, sizeof first, 0) == static_cast<ssize_t>(sizeof first) &&
                std::memcmp(first, expected.data(), sizeof first) == 0;
    if (!fits) {
        // Another version, another UIDVALIDITY or no file: a new one.
        if (ftruncate(c->fd, 0) != 0 || !writeAll(c->fd, expected.data(), expected.size(), 0)) {
            giveUp(c);
            return false;
        }
        size = MESSAGECACHE_HEADERSIZE;
    }
    // Larger files are refused because the index holds offsets in 32 bits.
    if (size > FILE_MAX || !remap(c, size)) {
        giveUp(c);
        return false;
    }
    // The walk ends at the first record that does not check; nothing after it is looked at, as its
    // length cannot be relied on to find the next one.
    long long at = MESSAGECACHE_HEADERSIZE;
    while (uint32_t length = checkRecord(c->map, at, size)) {
        c->records.emplace_back(static_cast<uint32_t>(get(c->map + at + 8, 4)), static_cast<uint32_t>(at));
        at += length;
    }
    c->end = at;
    // Without the cut, old bytes beyond a shorter new record could be read as records at a later
    // opening.
    if (at < size && ftruncate(c->fd, at) != 0) { // a cut or damaged end goes
        giveUp(c);
        return false;
    }
    sortRecords(c);
    // Counted after the sort, so replaced records are left out; the header is not included either.
    c->liveBytes = 0;
    for (const auto& r : c->records)
        c->liveBytes += static_cast<long long>(get(c->map + r.second, 4));
    return true;
}

} // namespace

void CacheWriter::number(uint64_t value, int width)
{
    for (int i = 0; i < width; i++)
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

void CacheWriter::text(const char* data, size_t length)
{
    number(length, 4);
    bytes.append(data, length);
}

uint64_t CacheReader::number(int width)
{
    // A failure sticks: later reads return 0 and do not move, so a caller can read several fields
    // and test ok once.
    if (!ok || end - at < width) {
        ok = false;
        return 0;
    }
    uint64_t v = get(at, width);
    at += width;
    return v;
}

std::pair<const char*, size_t> CacheReader::text()
{
    size_t length = static_cast<size_t>(number(4));
    // The length is held against the bytes left before at moves. The result points into the
    // buffer, without a copy or a terminating NUL.
    if (!ok || static_cast<size_t>(end - at) < length) {
        ok = false;
        return {"", 0};
    }
    const char* from = at;
    at += length;
    return {from, length};
}

MessageCache::~MessageCache()
{
    MessageCache_Close(this);
}

void MessageCache_Init(MessageCache* cache, const char* directory, uint32_t uidValidity)
{
    // Drops the descriptor, map and index of an earlier path before the path changes. The
    // directory and the name are joined with no separator added.
    MessageCache_Close(cache);
    cache->path = std::string(directory) + MESSAGECACHE_NAME;
    cache->uidValidity = uidValidity;
    cache->opened = 0;
    cache->failed = 0;
}

// Leaves path, uidValidity and failed alone, so a cache that had not failed opens the same file
// again at its next use.
void MessageCache_Close(MessageCache* cache)
{
    unmap(cache);
    if (cache->fd >= 0)
        close(cache->fd);
    cache->fd = -1;
    cache->records.clear();
    cache->records.shrink_to_fit();
    cache->opened = 0;
    cache->end = 0;
    cache->liveBytes = 0;
}

bool MessageCache_Find(MessageCache* cache, uint32_t uid, long long size, const char* date,
                       std::pair<const char*, size_t>* payload)
{
    if (!open(cache))
        return false;
    auto it = std::lower_bound(cache->records.begin(), cache->records.end(), uid,
                               [](const auto& r, uint32_t u) { return r.first < u; });
    if (it == cache->records.end() || it->first != uid)
        return false;
    long long offset = it->second;
    // Stores move the end without touching the map. A file of 1 MB at mapping time is covered up
    // to 9 MB; only beyond that is a new map needed.
    if (static_cast<size_t>(cache->end) > cache->mapSize && !remap(cache, cache->end)) {
        giveUp(cache);
        return false;
    }
    // Bounded by the cache's end just to read the length, then narrowed to this record, so that
    // the date and payload cannot run into the next one.
    CacheReader r{cache->map + offset, cache->map + cache->end};
    uint32_t length = static_cast<uint32_t>(r.number(4));
    r.end = cache->map + offset + length;
    r.number(4); // the CRC, checked when the file was read
    uint32_t recordUid = static_cast<uint32_t>(r.number(4));
    r.number(4);
    long long recordSize = static_cast<long long>(r.number(8));
    auto recordDate = r.text();
    // A record for the UID with another size or date is a miss, not an error. What is left after
    // the date is the payload.
    if (!r.ok || recordUid != uid || recordSize != size || date == nullptr || recordDate.second != std::strlen(date) ||
        std::memcmp(recordDate.first, date, recordDate.second) != 0)
        return false;
    *payload = {r.at, static_cast<size_t>(r.end - r.at)};
    return true;
}

void MessageCache_Put(MessageCache* cache, uint32_t uid, long long size, const char* date, const std::string& payload)
{
    if (!open(cache) || date == nullptr)
        return;
    CacheWriter w;
    // The first two fields hold places for the length and checksum, which are known only when the
    // record is complete. A date of 10 characters and a payload of 100 bytes make 24 + 4 + 10 +
    // 100 = 138.
    w.number(0, 4);
    w.number(0, 4);
    w.number(uid, 4);
    w.number(0, 4);
    w.number(static_cast<uint64_t>(size), 8);
    w.text(date, std::strlen(date));
    w.bytes += payload;
    // A record that is too large is left out silently, and an earlier one for the UID stays in the
    // index.
    if (w.bytes.size() > MESSAGECACHE_RECORDMAX || cache->end + static_cast<long long>(w.bytes.size()) > FILE_MAX)
        return;
    put32(&w.bytes[0], static_cast<uint32_t>(w.bytes.size()));
    put32(&w.bytes[4], Journal_Checksum(w.bytes.data() + 8, w.bytes.size() - 8));
    // The bytes are written before the index changes, so no entry points at a record that was not
    // fully written.
    if (!writeAll(cache->fd, w.bytes.data(), w.bytes.size(), cache->end)) {
        // What was written of it does not check: the next reader drops it.
        giveUp(cache);
        return;
    }
    auto entry = std::make_pair(uid, static_cast<uint32_t>(cache->end));
    auto it = std::lower_bound(cache->records.begin(), cache->records.end(), uid,
                               [](const auto& r, uint32_t u) { return r.first < u; });
    if (it != cache->records.end() && it->first == uid) {
        // The record it replaces is dead now.
        char length[4];
        // Read from the file, as the map may not reach this record yet.
        if (pread(cache->fd, length, sizeof length, it->second) == static_cast<ssize_t>(sizeof length))
            cache->liveBytes -= static_cast<long long>(get(length, 4));
        *it = entry;
    } else {
        cache->records.insert(it, entry);
    }
    cache->end += static_cast<long long>(w.bytes.size());
    cache->liveBytes += static_cast<long long>(w.bytes.size());
}

// Judges only a cache already in use and opens nothing. With 4 MB in the file, 1.5 MB live allows
// a rewrite as 3 < 4; so do 401 records for 200 messages, whatever the live bytes.
bool MessageCache_MayCompact(const MessageCache* cache, size_t messages)
{
    return cache->opened && !cache->failed && cache->end >= COMPACT_FLOOR &&
           (2 * cache->liveBytes < cache->end || cache->records.size() > 2 * messages);
}

void MessageCache_Compact(MessageCache* cache, const std::vector<uint32_t>& keep)
{
    if (!MessageCache_MayCompact(cache, keep.size()))
        return;
    // The copying below reads records through the map, so it must cover everything appended so
    // far.
    if (static_cast<size_t>(cache->end) > cache->mapSize && !remap(cache, cache->end)) {
        giveUp(cache);
        return;
    }
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    long long keptBytes = 0;
    for (uint32_t uid : keep) {
        auto it = std::lower_bound(cache->records.begin(), cache->records.end(), uid,
                                   [](const auto& r, uint32_t u) { return r.first < u; });
        if (it != cache->records.end() && it->first == uid) {
            kept.push_back(*it);
            keptBytes += static_cast<long long>(get(cache->map + it->second, 4));
        }
    }
    // Rewrites only when the new file would be at most half the old: 3 MB kept of 5 MB gives 6 >
    // 5, and the file stays.
    if (2 * (keptBytes + MESSAGECACHE_HEADERSIZE) > cache->end)
        return;
    std::string newPath = cache->path + ".new";
    int fd = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string bytes = header(cache->uidValidity);
    std::vector<std::pair<uint32_t, uint32_t>> moved;
    // Records are copied whole, checksum included; it stays valid because it does not cover the
    // record's offset.
    for (const auto& r : kept) {
        uint32_t length = static_cast<uint32_t>(get(cache->map + r.second, 4));
        moved.emplace_back(r.first, static_cast<uint32_t>(bytes.size()));
        bytes.append(cache->map + r.second, length);
    }
    bool ok = writeAll(fd, bytes.data(), bytes.size(), 0);
    // close stands first so that the descriptor is released even after a failed write; its own
    // failure also counts.
    ok = close(fd) == 0 && ok;
    // The rename puts the new file in place in one step. Up to then the old file is untouched, so
    // after a failure the cache goes on with it.
    if (!ok || rename(newPath.c_str(), cache->path.c_str()) != 0) {
        unlink(newPath.c_str());
        return;
    }
    // The new file is read afresh at the next use.
    MessageCache_Close(cache);
}
