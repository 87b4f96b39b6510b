// A session's view of a shared folder.  The view shares the folder's
// records and keeps in its flag repository only what the session sees
// otherwise: the highest UID it has been told of, the messages it still
// lists that are marked X-Expunged since (until it is told they are gone),
// the UID ranges that are \Recent for it, and the flag words it was told
// of messages that changed since it last looked.  Its entries are the
// messages up to that UID that are not marked X-Expunged, and those it
// still lists; sequence numbers are positions among them, stable until the
// session is told of expunges.  \Recent is the session's own: a message is
// \Recent in the first read-write session told of it (and in read-only
// ones told of it before), for the life of that session (RFC 3501 §2.3.2).
//
// Untagged EXISTS, RECENT, EXPUNGE and FETCH FLAGS updates come from what
// changed since the view last looked: the folder's change counter, its
// list of flag changes and the messages it was told are marked X-Expunged.
// Attaching and an update pass cost what changed, not the folder's size.
//
// Lock order: the folder's lock, then the view's or the repository's.
#pragma once

#include "FlagRepository.h"
#include "FolderMessage.h"
#include "FolderReport.h"
#include "Lock.h"
#include "MessageSet.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

struct FolderView;
struct ImapFolder;

enum { VIEW_CLOSED = 1, VIEW_OPEN = 2 };

struct FolderView : ImapLockable {
    int removed = 0;
    int readWrite = 0;
    int state = VIEW_CLOSED;
    uint32_t reportedExists = 0;
    ImapFolder* folder = nullptr;
    ImapFolder* home = nullptr; // the folder it was made on
    FolderView* nextView = nullptr;
    FolderView* prevView = nullptr;
    FlagRepository* repository = nullptr; // its own, freed with it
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
int FolderView_OpenReadWrite(FolderView* view, FolderReport* output, uint32_t* nextUid, int* error);
int FolderView_OpenReadOnly(FolderView* view, FolderReport* output, uint32_t* nextUid, int* error);
int FolderView_Detach(FolderView* view, int expunge, int* count, int* error);
void FolderView_ReportNew(FolderView* view, FolderReport* output);
void FolderView_SyncExpunges(FolderView* view, FolderReport* output);

// Sequence ranges become UID ranges through the repository.
void FolderView_ResolveSet(FolderView* view, const SequenceRange* set, std::vector<SequenceRange>* resolved);

int FolderView_StatusItems(FolderView* view, FolderStatus* status, int* error);
int FolderView_CopySet(FolderView* view, const SequenceRange* set, FolderView* target, int* count, long long* totalSize,
                       int* error, uint32_t* uidValidity, char** sourceUids, char** targetUids);
int FolderView_StoreFlags(FolderView* view, const StoreItem* items, const SequenceRange* set, FolderReport* output,
                          int* error);
// What a view sends is sent in pieces, each made under the locks and sent
// after them: the first of VIEW_PIECE_FIRST bytes, each later one twice the
// last, up to VIEW_PIECE_BYTES.
enum { VIEW_PIECE_FIRST = 64 << 10, VIEW_PIECE_BYTES = 2 << 20 };

// One piece of a FETCH, as the protocol writes it under the folder's and the
// view's locks with the records read: the responses for the messages of the
// resolved UID ranges from where the last piece stopped, until limit bytes
// are held (0: no limit).  The records whose \Seen it set go to seenMarked,
// each with its word before remembered (MessageFlags_Snapshot); done once
// the set is answered.  0; 1001 when nothing was written and a number found
// no message; else the failure, with the IMAP result number in code.
struct FolderFetchPiece {
    ImapFolder* folder;
    FolderView* view;
    const SequenceRange* ranges;
    long long limit;
    std::vector<FolderMessage*>* seenMarked;
    bool done;
    int code;
};
using FolderFetchWriter = std::function<int(FolderFetchPiece* piece)>;
// FETCH and UID FETCH: the set resolved against the view, then write for
// each piece, the index written when an implicit \Seen changed a flag (which
// also sets the flags-changed mark).  What write wrote is sent after each
// piece's locks through output.
int FolderView_FetchSet(FolderView* view, const SequenceRange* set, FolderReport* output,
                        const FolderFetchWriter& write, int* error);
// SEARCH and UID SEARCH, as the protocol runs them under the folder's and
// the view's locks with the records read: 0, or a failure with the IMAP
// result number in *code.
using FolderSearchWriter = std::function<int(ImapFolder* folder, int* code)>;
int FolderView_SearchFolder(FolderView* view, FolderReport* output, const FolderSearchWriter& write, int* error);
int FolderView_AppendMessage(FolderView* view, const char* flagsText, const char* dateText, const char* data,
                             const char* sourcePath, long long size, int field, int* error, uint32_t* uid,
                             uint32_t* uidValidity);
int FolderView_ExpungeFolder(FolderView* view, const SequenceRange* uidSet, FolderReport* output, int* count,
                             int* error);
// 0, or 1001 when the view was removed.
int FolderView_Limits(FolderView* view, uint32_t* highestUid, uint32_t* count);
int FolderView_IsReadWrite(const FolderView* view);

// The flags the session of a view sees for the message of a UID that it
// lists: the folder's flags without X-Expunged, and \Recent as the session
// was told of it.
FlagWord FolderView_SessionFlags(FolderView* view, uint32_t uid, FlagWord folderWord);
// Every entry in order with its sequence number and the flag word the
// session was told of (\Recent its own; never X-Expunged, also for the
// messages so marked that it still lists): visit(message, sequence, word)
// returns false to stop.  Under the folder's lock; the records are read.
void FolderView_ForEachEntry(FolderView* view, const std::function<bool(FolderMessage*, uint32_t, FlagWord)>& visit);

// What the folder tells its views, under its lock.
// The view takes the folder as it is: every message up to the highest UID,
// those from the boundary on \Recent.
void FolderView_TakeFolder(FolderView* view, uint32_t recentBoundary);
// The repository takes the folder's new messages; a read-write session's
// view then holds their \Recent alone.
void FolderView_AddNew(FolderView* view);
// Messages were marked X-Expunged (ascending UIDs): those it lists stay
// until it is told.
void FolderView_NoteExpunged(FolderView* view, const std::vector<uint32_t>& uids);
// Before the session's own change is published: what other sessions changed
// that it has not been told of becomes its own notes, so that the change
// list may move on without it losing them.
void FolderView_HoldOthersChanges(FolderView* view);
// The session made a change (STORE, the \Seen of FETCH) of the messages of
// the UIDs (ascending): it is not told of it again.  When its response told
// the words of those messages as they are now (told), it takes them;
// otherwise (a silent STORE) what other sessions changed of them before is
// still to be told.
void FolderView_TakeOwnChanges(FolderView* view, const std::vector<uint32_t>& uids, bool told);
// The folder forgets the flag changes up to the counter's value: a view that
// has not looked at them keeps what it was told.
void FolderView_TakeChanges(FolderView* view, uint64_t counter);
// The folder's records were read again and differ from what the view took:
// its counts follow them.
void FolderView_Recount(FolderView* view);
