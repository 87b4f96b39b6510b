// One open folder: its messages in memory, shared by every view of the
// process, kept on disk as the folder index "_imap.idx", its change log
// "_imaplog.jnl" and one message file per message in the folder directory.
// Every operation takes the folder's lock (re-entrant for its holder).
//
// Every change is a record of the log (Journal.h), on disk before the
// operation reports success; the index is the checkpoint, rewritten when
// the log has grown to the index's size (at least ImapFolder_SetCheckpointSize
// bytes), when the folder goes idle and at an orderly stop.  Its header line
// "SYSTEM : <n>" (written once there is a record) names the last record it
// includes; a reader that knows only the index skips that line.  Opening
// reads the index, then the log's records after it.
//
// The log exists on disk from the first change after an open to the clean
// close (idle, orderly stop) that folds it into the index: a log found at an
// open means the last stop was not clean, and only then is the directory
// listed so that the next UID is above every message file.
//
// Beside the index, "_imap.snap" (FolderSnapshot.h) holds the same records
// in binary with the counts the select data needs, written with every index
// and never the truth: it names the index it was made from, and an open that
// finds no log and that index in place takes the counts from it and reads no
// record; the records come in (from it, else from the index) at the first
// operation that needs them.
//
// Log records (payloads):
//   A <source> <index line>   a message (the index's record line); source
//                             "-", or the mail-store file it was fetched from
//   F <word> <changed> <UIDs> the flag word and changed list of the messages
//   X <UIDs>                  messages removed (their files go after it)
//   P <uid> <source>          a fetched message whose store file is not yet
//                             known to be ended (carried into each new log)
//   D <source>                that store file is ended
//
// Disk order: a message file (and its directory entry) is on disk before
// the record of it, and the record before the operation reports success.
// Message files are never replaced nor changed once made (COPY links them):
// they are created exclusively and moved or linked without replacing, and
// the next UID is never lowered, so no UID is given twice.
//
// Results: 0, or 1001/1003 with the IMAP result number in *error.
#pragma once

#include "FolderMessage.h"
#include "FolderSnapshot.h"
#include "Journal.h"
#include "Lock.h"
#include "MessageCache.h"
#include "MessageSet.h"
#include "MessageTable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class FolderReport;
struct FolderFetchPiece;
struct FolderStatus;
struct FolderView;

enum { FOLDER_PATHSIZE = 1024 };

enum { EXPUNGE_MARK = 0, EXPUNGE_REMOVE = 1 }; // the two phases

struct ImapFolder {
    ImapLock lock;
    char directory[FOLDER_PATHSIZE]; // ends with "/"
    uint32_t nextSequence = 1;       // 1 + the number of messages
    FolderView* views = nullptr;     // attached views, newest first
    uint32_t uidValidity = 0;
    uint32_t nextUid = 1;
    uint32_t messageCount = 0;
    uint32_t recordedNextUid = 0;       // the \Recent boundary: the folder entry's, never gone below
    MessageTable table;                 // the records, once read (recordsRead)
    SnapshotFacts image;                // what the image says, until the records are read
    FlagWord flagsSet = MSGFLAG_CLIENT; // FLAGS of the select data
    int indexRead = 0;
    int recordsRead = 0;
    int retired = 0;                         // its directory was moved or removed: the folder no longer writes
    ImapJournal journal;                     // the change log
    int logPresent = 0;                      // the log is on disk (the folder is in use)
    uint64_t checkpointSequence = 0;         // the last record the index on disk includes
    long long checkpointBytes = 0;           // the size of that index
    std::map<std::string, uint32_t> fetched; // store files of fetched messages not yet ended
    const char* appendSource = nullptr;      // the store file the next append comes from
    MessageCache cache;                      // "_imap.cache": what FETCH and SEARCH read of the files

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
int ImapFolder_Append(ImapFolder* folder, const char* flagsText, const char* dateText, long long size, const char* data,
                      const char* sourcePath, int field, const char* token, FolderView* view, int* error,
                      uint32_t* uid);
// COPY of the (resolved, UID) set into the target's folder; the UID set
// texts of the copied and the new messages come back (Str_Free them).
int ImapFolder_Copy(ImapFolder* folder, const SequenceRange* set, FolderView* targetView, FolderView* sourceView,
                    int* count, long long* totalSize, int* error, char** sourceUids, char** targetUids);
// Marking phase: every \Deleted message (inside the UID set when one is
// given) becomes X-Expunged and the index is written; the views then hold
// them until they tell their sessions (FolderView_SyncExpunges).  Removal
// phase: the X-Expunged messages go, with their files.
int ImapFolder_Purge(ImapFolder* folder, int phase, int* count, int* error, const SequenceRange* uidSet);
// STORE: the FETCH FLAGS of the messages (unless silent) go to output.
int ImapFolder_Store(ImapFolder* folder, const SequenceRange* set, const StoreItem* items, FolderReport* output,
                     int readWrite, FolderView* view, int* error);
// One piece of a FETCH of the resolved (UID) set from where the last one
// stopped (*done once the set is answered): under the lock, with the
// records read, write (FolderView.h) makes the responses; the \Seen it set
// is on disk before this returns.  *seenAdded tells the view.
int ImapFolder_Fetch(ImapFolder* folder, const SequenceRange* set, long long limit,
                     const std::function<int(FolderFetchPiece*)>& write, FolderView* view, int* error, int* seenAdded,
                     bool* done);
// SEARCH: write (FolderView.h) under the lock with the records read.
int ImapFolder_Search(ImapFolder* folder, const std::function<int(ImapFolder*, int*)>& write, int* error);
// The STATUS items as the view counts them, or as the open view of the
// same owner does when there is one (the session's selected folder).
// Always 0.
int ImapFolder_Status(ImapFolder* folder, FolderView* view, FolderStatus* status);
// The maker of a message's cache record (MessageCache.h) from its file (the
// first size bytes): a folder's cache takes the record of each message it
// appends at once, while its bytes are at hand, once a maker is set (the
// protocol's FETCH sets it).  False when the file cannot be read so.
typedef bool (*ImapFolderCacheMaker)(const char* path, long long size, std::string* payload);
void ImapFolder_SetCacheMaker(ImapFolderCacheMaker maker);
// 1 busy or in use; 0 idle (its expunged messages are then removed and
// its log folded into the index).
int ImapFolder_FlushIdle(ImapFolder* folder);
// Writes the index with every change so far and starts a new log; with
// closing, when nothing is pending, no log is left (a clean close).  The
// views may stay.  0, or 1001.
int ImapFolder_Checkpoint(ImapFolder* folder, int closing);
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

// Messages fetched from the mail store (Fetcher.cpp): each append made under
// ImapFolder_WithAppendSource records, in the same log record, the store
// file it came from, until ImapFolder_ForgetFetched.  Under the lock.
template <typename Work> int ImapFolder_WithAppendSource(ImapFolder* folder, const char* source, Work work)
{
    ImapLockHold hold(&folder->lock);
    folder->appendSource = source;
    int r = work();
    folder->appendSource = nullptr;
    return r;
}
// The UID of the message fetched from that store file, or 0.
uint32_t ImapFolder_FetchedUid(ImapFolder* folder, const char* source);
// The store file is ended: the folder forgets it (the record is not waited
// for: a forgotten one only costs a look-up).
void ImapFolder_ForgetFetched(ImapFolder* folder, const char* source);
std::vector<std::string> ImapFolder_FetchedSources(ImapFolder* folder);

// Tests and benchmarks: the smallest log that is folded into the index
// (0: the default), and a function called at the steps of a change.
enum {
    FOLDER_STEP_FILED = 1,        // message files on disk, no record yet
    FOLDER_STEP_LOGGED = 2,       // records written, not yet on disk
    FOLDER_STEP_SYNCED = 3,       // records on disk
    FOLDER_STEP_CHECKPOINTED = 4, // a new index and its image in place, the old log still there
    FOLDER_STEP_NEW_LOG = 5,      // the log replaced or removed
    FOLDER_STEP_INDEXED = 6,      // a new index in place, its image not yet
};
typedef void (*ImapFolderStepFn)(int step);
void ImapFolder_SetCheckpointSize(long long bytes);
void ImapFolder_SetStepHook(ImapFolderStepFn hook);

// The folder's messages, for the views, SEARCH and FETCH: the caller holds
// the lock.  The counts are kept as messages change (MessageTable.h), also
// before the records are read (from the image).
//
// Reads the records if they are not in memory yet: 0, or 1001 (the folder
// then holds none; the operation fails with 29).
int ImapFolder_LoadRecords(ImapFolder* folder);
// The records (each of these reads them when they are not in memory yet):
// their number, the record at an index below it, the index of the first
// whose UID is at least uid, the record of a UID (or null).
size_t ImapFolder_Size(ImapFolder* folder);
FolderMessage* ImapFolder_MessageAt(ImapFolder* folder, size_t index);
uint32_t ImapFolder_UidAt(ImapFolder* folder, size_t index);
size_t ImapFolder_LowerBound(ImapFolder* folder, uint32_t uid);
FolderMessage* ImapFolder_FindUid(ImapFolder* folder, uint32_t uid);
// Messages not marked X-Expunged ("live"): below a UID, and all; records
// marked X-Expunged below a UID.
uint32_t ImapFolder_LiveBelow(ImapFolder* folder, uint32_t uid);
uint32_t ImapFolder_LiveCount(ImapFolder* folder);
uint32_t ImapFolder_ExpungedBelow(ImapFolder* folder, uint32_t uid);
// The highest UID of a record (0 for none), and of a live one.
uint32_t ImapFolder_HighestUid(ImapFolder* folder);
uint32_t ImapFolder_LastLiveUid(ImapFolder* folder);
// Live messages without \Seen; the position among the live messages of the
// first of them (0: none).
uint32_t ImapFolder_UnseenCount(ImapFolder* folder);
uint32_t ImapFolder_FirstUnseenPosition(ImapFolder* folder);
// The change counter: raised by every change of the messages.
uint64_t ImapFolder_ChangeCounter(ImapFolder* folder);
// The number of listed flag changes made after the counter's value, and
// visit(change) for each of them, oldest first.
size_t ImapFolder_FlagChangesSince(ImapFolder* folder, uint64_t counter);
template <typename Visit> void ImapFolder_ForEachChangeSince(ImapFolder* folder, uint64_t counter, Visit visit);
// Every record in UID order (visit returns false to stop).
template <typename Visit> void ImapFolder_ForEachMessage(ImapFolder* folder, Visit visit);
// The records read and the UIDs looked at by these functions since the
// folder was made: what a view costs.
uint64_t ImapFolder_Visits(const ImapFolder* folder);

// Walks the messages inside the ranges of a resolved set (no UID above
// the bound), each once per range, calling visit(message); visit returns
// false to stop.  The caller holds the lock.
template <typename Visit>
void ImapFolder_ForEachInSet(ImapFolder* folder, const SequenceRange* set, uint32_t bound, Visit visit)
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
            size_t size = ImapFolder_Size(folder);
            for (size_t i = ImapFolder_LowerBound(folder, first); i < size; i++) {
                FolderMessage* m = ImapFolder_MessageAt(folder, i);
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

template <typename Visit> void ImapFolder_ForEachChangeSince(ImapFolder* folder, uint64_t counter, Visit visit)
{
    const MessageTable* table = &folder->table;
    for (size_t i = MessageTable_ChangesAfter(table, counter); i < table->changes.size(); i++)
        visit(table->changes[i]);
}

template <typename Visit> void ImapFolder_ForEachMessage(ImapFolder* folder, Visit visit)
{
    size_t size = ImapFolder_Size(folder);
    for (size_t i = 0; i < size; i++)
        if (!visit(ImapFolder_MessageAt(folder, i)))
            return;
}
