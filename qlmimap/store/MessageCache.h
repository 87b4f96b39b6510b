// The message cache of a folder: what FETCH and SEARCH need from each
// message file, kept in the file "_imap.cache" of the folder directory so
// that ENVELOPE, BODYSTRUCTURE, BODY, the section reader and the header
// searches need not open and parse the message file every time.
//
// The cache is never the truth: a record is used only when its UID, size
// and INTERNALDATE are those of the message in the index, a record that does
// not check is ignored, and a file of another version or UIDVALIDITY is
// started anew.  Losing or damaging it costs time only, so it is written
// without flushes.
//
// The file: a header of MESSAGECACHE_HEADERSIZE bytes,
//
//     "QLMCACHE" <version: u32> <UIDVALIDITY: u32> <zero: u64>
//
// then records, each
//
//     <length: u32> <CRC-32 of what follows it: u32> <uid: u32> <zero: u32>
//     <size: u64> <date: text> <the payload's texts>
//
// (little-endian numbers; a text is a u32 length and its bytes).  A record
// cut short or that does not check ends the file: what follows it is
// written over.  A later record of a UID replaces an earlier one.  The file
// is mapped for reading, and only a map of record offsets by UID, made at
// the first use, is held in memory.
//
// The caller holds the folder's lock for every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#define MESSAGECACHE_NAME "_imap.cache"

enum {
    MESSAGECACHE_VERSION = 1,
    MESSAGECACHE_HEADERSIZE = 24,
    MESSAGECACHE_RECORDMAX = 16 << 20, // larger records are not kept
};

struct MessageCache {
    std::string path;
    uint32_t uidValidity = 0;
    int fd = -1;
    int opened = 0;            // the file was looked at
    int failed = 0;            // it cannot be used: nothing is cached
    const char* map = nullptr; // the file mapped read-only
    size_t mapSize = 0;
    long long end = 0;                                  // bytes of whole, checking records
    long long liveBytes = 0;                            // of the records the map points to
    std::vector<std::pair<uint32_t, uint32_t>> records; // uid, offset; ascending UIDs

    MessageCache() = default;
    MessageCache(const MessageCache&) = delete;
    MessageCache& operator=(const MessageCache&) = delete;
    ~MessageCache();
};

void MessageCache_Init(MessageCache* cache, const char* directory, uint32_t uidValidity);
// Unmaps and closes (the file stays).
void MessageCache_Close(MessageCache* cache);

// The payload of the record of a UID whose size and INTERNALDATE match:
// true with *payload pointing into the map (valid until the next call).
bool MessageCache_Find(MessageCache* cache, uint32_t uid, long long size, const char* date,
                       std::pair<const char*, size_t>* payload);
// Appends a record (best effort: a failure leaves the cache unused).
void MessageCache_Put(MessageCache* cache, uint32_t uid, long long size, const char* date, const std::string& payload);
// Rewrites the file with the records of the UIDs in keep alone, when the
// others take more room than they do; MayCompact: whether that may be so
// for a folder of that many messages (a large file of many dead records).
bool MessageCache_MayCompact(const MessageCache* cache, size_t messages);
void MessageCache_Compact(MessageCache* cache, const std::vector<uint32_t>& keep);

// The texts of a payload: a writer and a reader.
struct CacheWriter {
    std::string bytes;
    void number(uint64_t value, int width);
    void text(const char* data, size_t length);
    void text(const std::string& s) { text(s.data(), s.size()); }
};
struct CacheReader {
    const char* at;
    const char* end;
    bool ok = true;
    uint64_t number(int width);
    std::pair<const char*, size_t> text();
};
