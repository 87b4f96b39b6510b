// A view's flag repository: what its session was told of the shared
// folder (FolderView.h says what that is), and the queries that read the
// session's numbering and counts from it and the folder's records.  Each
// query holds the repository's lock and, while the view is attached, its
// folder's (taken first); without a folder they answer 0.
#pragma once

#include "FolderMessage.h"
#include "Lock.h"

#include <cstdint>
#include <utility>
#include <vector>

struct FolderView;

struct ImapLockable {
    ImapLock lock;
    ImapLockable() { ImapLock_Init(&lock); }
};

// A flag word a session was told of.
struct FlagNote {
    uint32_t uid;
    FlagWord word; // without \Recent and X-Expunged
};

struct FlagRepository : ImapLockable {
    const char* name = "repository for local mailbox flags";
    FolderView* view = nullptr;                        // the view it belongs to
    uint32_t knownUid = 0;                             // the highest UID the session was told of
    uint32_t count = 0;                                // its entries
    std::vector<uint32_t> held;                        // entries marked X-Expunged since, ascending
    std::vector<std::pair<uint32_t, uint32_t>> recent; // UID ranges \Recent for it
    uint32_t recentCount = 0;                          // entries inside them
    uint64_t flagsSeen = 0;                            // the folder's change counter when it last looked
    std::vector<FlagNote> notes;                       // words told of messages changed since, ascending UIDs
};

// 1 when the message is an entry of the repository.
int FlagRepository_IsLive(FlagRepository* repository, uint32_t uid);
uint32_t FlagRepository_UidOfSequence(FlagRepository* repository, uint32_t sequence);
uint32_t FlagRepository_SequenceOfUid(FlagRepository* repository, uint32_t uid);
uint32_t FlagRepository_LastUid(FlagRepository* repository);
uint32_t FlagRepository_Count(FlagRepository* repository);
uint32_t FlagRepository_CountRecent(FlagRepository* repository);
uint32_t FlagRepository_CountUnseen(FlagRepository* repository);
uint32_t FlagRepository_FirstUnseen(FlagRepository* repository);
// count: entries whose UID is below bound; the other UIDs as set text.
void FlagRepository_UidsFrom(FlagRepository* repository, uint32_t bound, int* count, char** uidSetText);
