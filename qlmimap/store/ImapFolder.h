// One open folder: its messages in memory, shared by every view of the
// process, kept on disk as the folder index "_imap.idx" and one message
// file per message in the folder directory.  Every operation takes the
// folder's lock (re-entrant for its holder).
//
// Disk order: a message file is on disk before the index that records it,
// and the index before the operation reports success.  Message files are
// never replaced: they are created exclusively and moved without replacing,
// and the next UID is never lowered, so no UID is given twice.
//
// Results: 0, or 1001/1003 with the IMAP result number in *error.
#pragma once

#include "Args.h"
#include "FolderMessage.h"
#include "Lock.h"

#include <cstdint>
#include <vector>

struct FolderView;
struct ResponseWriter;

enum { FOLDER_PATHSIZE = 1024 };

enum { EXPUNGE_MARK = 0, EXPUNGE_REMOVE = 1 };   // the two phases

struct ImapFolder {
    ImapLock lock;
    char directory[FOLDER_PATHSIZE];   // ends with "/"
    uint32_t nextSequence = 1;         // 1 + the number of messages
    FolderView* views = nullptr;       // attached views, newest first
    uint32_t uidValidity = 0;
    uint32_t nextUid = 1;
    uint32_t messageCount = 0;
    uint32_t recordedNextUid = 0;      // the \Recent boundary: the folder entry's, never gone below
    std::vector<FolderMessage*> messages;   // ascending UIDs
    FlagWord flagsSet = MSGFLAG_CLIENT;     // FLAGS of the select data
    int indexRead = 0;
    int retired = 0;   // its directory was moved or removed: the folder no longer writes

    ImapFolder() = default;
    ImapFolder(const ImapFolder&) = delete;
    ImapFolder& operator=(const ImapFolder&) = delete;
};

void ImapFolder_Construct(ImapFolder* folder, const char* directoryPath, uint32_t uidValidity);
void ImapFolder_Destruct(ImapFolder* folder);

int ImapFolder_Attach(ImapFolder* folder, FolderView* view, uint32_t recentFromUid, int* error);
int ImapFolder_Detach(ImapFolder* folder, FolderView* view, int expunge, int* count, int* error);

// APPEND and delivery: data (size bytes) or a source file that is moved
// into the folder.  Client flags are \Answered to \Draft only.
int ImapFolder_Append(ImapFolder* folder, const char* flagsText, const char* dateText,
                      long long size, const char* data, const char* sourcePath, int field,
                      const char* token, FolderView* view, int* error, uint32_t* uid);
// COPY of the (resolved, UID) set into the target's folder; the UID set
// texts of the copied and the new messages come back (Str_Free them).
int ImapFolder_Copy(ImapFolder* folder, const SequenceRange* set, FolderView* targetView,
                    FolderView* sourceView, int* count, long long* totalSize, int* error,
                    char** sourceUids, char** targetUids);
// Marking phase: every \Deleted message (inside the UID set when one is
// given) becomes X-Expunged and the index is written; view, when given, is
// then told of the expunges in its own numbering.  Removal phase: the
// X-Expunged messages go, with their files.
int ImapFolder_Purge(ImapFolder* folder, ResponseWriter* output, int phase, int* count, int* error,
                     const SequenceRange* uidSet, FolderView* view);
int ImapFolder_Store(ImapFolder* folder, const SequenceRange* set, const StoreItem* items,
                     ResponseWriter* output, int readWrite, FolderView* view, int* error);
// FETCH of the resolved (UID) set with the item list text; the index is
// written exactly when an implicit \Seen changed a flag.  *seenAdded tells
// the view.
int ImapFolder_Fetch(ImapFolder* folder, const SequenceRange* set, const char* itemsText,
                     int uidCommand, ResponseWriter* output, FolderView* view, int* error,
                     int* seenAdded);
// SEARCH: under the lock, parses the criteria tokens (failure: 22, or 5 for
// a criterion date that does not parse) and writes the "* SEARCH" line.
int ImapFolder_Search(ImapFolder* folder, int argc, char** argv, int uidMode,
                      ResponseWriter* output, FolderView* view, int* error);
int ImapFolder_Status(ImapFolder* folder, int items, ResponseWriter* output, FolderView* view,
                      int* error);
// 1 busy or in use; 0 idle (its expunged messages are then removed).
int ImapFolder_FlushIdle(ImapFolder* folder);
// Marks every attached view removed: 1 when there was one.
int ImapFolder_MarkRemoved(ImapFolder* folder);
// The folder's directory is gone or moved: it writes nothing from now on.
void ImapFolder_Retire(ImapFolder* folder);
// Under the lock: a read-write session has been told of every message, so
// none is \Recent for a later one; the boundary moves to the next UID.
void ImapFolder_ClaimRecent(ImapFolder* folder);
// The first UID that no read-write session has been told of.
uint32_t ImapFolder_RecentBoundary(const ImapFolder* folder);
uint32_t ImapFolder_NextUid(const ImapFolder* folder);
uint32_t ImapFolder_UidValidity(const ImapFolder* folder);

// The index: the caller holds the lock.
int ImapFolder_ReadIndex(ImapFolder* folder);
int ImapFolder_RebuildIndex(ImapFolder* folder);
int ImapFolder_WriteIndex(ImapFolder* folder);

// Under the lock: the message of a UID, or null; the index of the first
// message whose UID is at least uid.
FolderMessage* ImapFolder_FindUid(ImapFolder* folder, uint32_t uid);
size_t ImapFolder_LowerBound(const ImapFolder* folder, uint32_t uid);

// Walks the messages inside the ranges of a resolved set (no UID above
// the bound), each once per range, calling visit(message); visit returns
// false to stop.  The caller holds the lock.
template <typename Visit>
void ImapFolder_ForEachInSet(ImapFolder* folder, const SequenceRange* set, uint32_t bound,
                             Visit visit)
{
    if (set == nullptr)
        return;
    for (const SequenceRange* r = set;; r++) {
        uint32_t first = r->first, last = r->isRange ? r->second : r->first;
        if (first > last)
            std::swap(first, last);
        if (first != 0 && first < bound) {
            if (last >= bound)
                last = bound - 1;
            for (size_t i = ImapFolder_LowerBound(folder, first); i < folder->messages.size(); i++) {
                FolderMessage* m = folder->messages[i];
                if (m->uid > last)
                    break;
                if (!visit(m))
                    return;
            }
        }
        if (r->lastRange)
            break;
    }
}
