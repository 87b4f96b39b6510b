// A session's view of a shared folder.  Its flag repository lists the UIDs
// and flags the session has been told of; sequence numbers are positions in
// it, stable until the session is told of expunges.  \Recent in the
// repository is the session's own: a message is \Recent in the first
// read-write session told of it (and in read-only ones told of it before),
// for the life of that session (RFC 3501 §2.3.2).  Untagged EXISTS,
// RECENT, EXPUNGE and FETCH FLAGS updates come from comparing the
// repository with the folder.
//
// Lock order: the folder's lock, then the view's or the repository's.
#pragma once

#include "Args.h"
#include "FolderMessage.h"
#include "Lock.h"

#include <cstdint>
#include <vector>

struct ImapFolder;
struct ResponseWriter;

struct ImapLockable {
    ImapLock lock;
    ImapLockable() { ImapLock_Init(&lock); }
};

struct FlagEntry {
    uint32_t uid;
    MessageFlags flags;   // only the word is used; never X-Expunged
};

struct FlagRepository : ImapLockable {
    const char* name = "repository for local mailbox flags";
    std::vector<FlagEntry> entries;   // ascending UIDs
};

// 0 added or present (X-Expunged flags add nothing).
int FlagRepository_Add(FlagRepository* repository, uint32_t uid, FlagWord flags);
// 0, or 1001 when absent.
int FlagRepository_Remove(FlagRepository* repository, uint32_t uid);
int FlagRepository_IsLive(FlagRepository* repository, uint32_t uid);
uint32_t FlagRepository_UidOfSequence(FlagRepository* repository, uint32_t sequence);
uint32_t FlagRepository_SequenceOfUid(FlagRepository* repository, uint32_t uid);
uint32_t FlagRepository_LastUid(FlagRepository* repository);
uint32_t FlagRepository_Count(FlagRepository* repository);
uint32_t FlagRepository_CountRecent(FlagRepository* repository);
uint32_t FlagRepository_CountUnseen(FlagRepository* repository);
uint32_t FlagRepository_FirstUnseen(FlagRepository* repository);
void FlagRepository_ClearRecent(FlagRepository* repository);
// count: entries whose UID is below bound; the other UIDs as set text.
void FlagRepository_UidsFrom(FlagRepository* repository, uint32_t bound, int* count,
                             char** uidSetText);

enum { VIEW_CLOSED = 1, VIEW_OPEN = 2 };

struct FolderView : ImapLockable {
    int removed = 0;
    int readWrite = 0;
    int state = VIEW_CLOSED;
    uint32_t reportedExists = 0;
    ImapFolder* folder = nullptr;
    ImapFolder* home = nullptr;     // the folder it was made on
    FolderView* nextView = nullptr;
    FolderView* prevView = nullptr;
    FlagRepository* repository = nullptr;
    uint32_t reportedRecent = 0;
    uint32_t highestUid = 0;
    uint32_t count = 0;
    void* owner = nullptr;
    int flagsChanged = 0;

    FolderView() = default;
    ~FolderView();
    FolderView(const FolderView&) = delete;
    FolderView& operator=(const FolderView&) = delete;
};

void FolderView_Construct(FolderView* view, ImapFolder* folder, void* owner);

// SELECT and EXAMINE: attach and write the select data.  *nextUid goes in
// as the recorded \Recent boundary and comes out as the folder's next UID.
int FolderView_OpenReadWrite(FolderView* view, ResponseWriter* output, uint32_t* nextUid,
                             int* error);
int FolderView_OpenReadOnly(FolderView* view, ResponseWriter* output, uint32_t* nextUid,
                            int* error);
int FolderView_Detach(FolderView* view, int expunge, int* count, int* error);
void FolderView_ReportNew(FolderView* view, ResponseWriter* output);
void FolderView_SyncExpunges(FolderView* view, ResponseWriter* output);

// Sequence ranges become UID ranges through the repository.
void FolderView_ResolveSet(FolderView* view, const SequenceRange* set,
                           std::vector<SequenceRange>* resolved);

int FolderView_StatusItems(FolderView* view, int items, ResponseWriter* output, int* error);
int FolderView_CopySet(FolderView* view, const SequenceRange* set, FolderView* target, int* count,
                       long long* totalSize, int* error, uint32_t* uidValidity, char** sourceUids,
                       char** targetUids);
int FolderView_StoreFlags(FolderView* view, const StoreItem* items, const SequenceRange* set,
                          ResponseWriter* output, int* error);
// FETCH and UID FETCH (set->uidFlag): an implicit \Seen sets the
// flags-changed mark.
int FolderView_Fetch(FolderView* view, const SequenceRange* set, const char* itemsText,
                     ResponseWriter* output, int* error);
// SEARCH and UID SEARCH with the criteria tokens.
int FolderView_SearchFolder(FolderView* view, int argc, char** argv, int uidMode,
                            ResponseWriter* output, int* error);
int FolderView_AppendMessage(FolderView* view, const char* flagsText, const char* dateText,
                             const char* data, const char* sourcePath, long long size, int field,
                             int* error, uint32_t* uid, uint32_t* uidValidity);
int FolderView_ExpungeFolder(FolderView* view, const SequenceRange* uidSet, ResponseWriter* output,
                             int* count, int* error);
// 0, or 1001 when the view was removed.
int FolderView_Limits(FolderView* view, uint32_t* highestUid, uint32_t* count);
int FolderView_IsReadWrite(const FolderView* view);

// Under the folder lock: the repository takes the folder's new messages; a
// read-write session's view then holds their \Recent alone.
void FolderView_AddNew(FolderView* view);
// The flags the session of a view sees for the message at a sequence
// number: the folder's flags without X-Expunged, and \Recent as the session
// was told of it.
FlagWord FolderView_SessionFlags(FolderView* view, uint32_t sequence, FlagWord folderWord);
