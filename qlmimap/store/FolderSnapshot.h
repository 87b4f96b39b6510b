// "_imap.snap": the records of a folder index in binary, with the counts the
// select data needs, written beside every index the folder writes and never
// the truth.  It names the index it was made from (device, inode, size and
// the two times of "_imap.idx" once in place); a reader that finds another
// index, a log beside it, a damaged image or none at all reads the index.
//
// The file (this machine's byte order; a writer of another order fails the
// marker check): a header of fixed size,
//     "_imapsnp", the marker 0x01020304, the version 1, the header's size,
//     the index's identity, the log record the index includes ("SYSTEM"),
//     NEXTUID, the FLAGS of the select data, the counts (FolderSummary, with
//     the \Recent boundary of the time),
//     the size and checksum of the records, the header's own checksum;
// then one record a message, ascending by UID:
//     UID, flag word (never \Recent), changed-flags list, field (32 bits
//     each), size (64 bits), the lengths of the INTERNALDATE text and the
//     token (a byte each), then those texts.
// A record's number (its position in the index) is its position here.
//
// It is replaced through "_imap.snap.new" and a rename, without a flush:
// after a crash it is either whole, or its checksums fail, or it names an
// index that is not there.
#pragma once

#include "FolderMessage.h"

#include <cstdint>

#define FOLDERSNAPSHOT_NAME "_imap.snap"

struct MessageTable;

// What the select data of a new view needs, without the records.
struct FolderSummary {
    uint32_t records = 0;  // also those marked X-Expunged
    uint32_t live = 0;     // not marked X-Expunged
    uint32_t unseen = 0;   // live ones without \Seen
    uint32_t deleted = 0;  // records with \Deleted
    uint32_t firstUid = 0; // 0 when there is no record
    uint32_t highestUid = 0;
    uint32_t lastLiveUid = 0;
    uint32_t firstUnseenPosition = 0; // among the live ones, 0: none
    uint32_t recentBoundary = 0;      // the \Recent boundary when it was made,
    uint32_t liveFromBoundary = 0;    // and the live ones from it on
};

// Which file an index is: the image names the one it was made from.
struct IndexIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified[2] = {0, 0};
    int64_t changed[2] = {0, 0};
};
// Of the open file, or of the directory's "_imap.idx": true, or false when
// it cannot be looked at.
bool FolderSnapshot_IdentityOf(int fd, IndexIdentity* identity);
bool FolderSnapshot_IndexIdentity(const char* directory, IndexIdentity* identity);

// The header's facts that the folder takes at an open.
struct SnapshotFacts {
    FolderSummary summary;
    uint64_t checkpointSequence = 0;
    uint32_t nextUid = 0;
    FlagWord flagsSet = 0;
    long long indexSize = 0;
    uint64_t bodyChecksum = 0;
};

// Writes the image of the table, which holds what the index of that
// identity holds, into the directory (a path ending with "/").  0, or -1
// (no image is left then).
int FolderSnapshot_Write(const char* directory, const IndexIdentity& index, MessageTable* table,
                         uint64_t checkpointSequence, uint32_t nextUid, FlagWord flagsSet, uint32_t recentBoundary);
// 1 with the facts when the image is whole and was made from the index in
// place; 0 otherwise.
int FolderSnapshot_ReadFacts(const char* directory, SnapshotFacts* facts);
// The records of the image the facts came from into an empty table: 1, or
// 0 (the table left empty) when the image is not that one or is damaged.
int FolderSnapshot_ReadRecords(const char* directory, const SnapshotFacts& facts, MessageTable* table);
void FolderSnapshot_Remove(const char* directory);
// The counts of a table, with the \Recent boundary given.
FolderSummary FolderSnapshot_Summarize(MessageTable* table, uint32_t recentBoundary);
