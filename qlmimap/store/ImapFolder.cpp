// The folder: its records in memory and its operations (attach and
// detach, APPEND, COPY, EXPUNGE, STORE, the locking around FETCH and SEARCH,
// STATUS), each a change of the log (ImapFolderLog.cpp) before it reports
// success.
#include "ImapFolder.h"

#include "ImapFolderInternal.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Store.h"
#include "Str.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imapfolder {

// Null until ImapFolder_SetCacheMaker is called, and cacheMessage then does nothing. It is atomic
// because it belongs to the process and no folder's lock covers it.
std::atomic<ImapFolderCacheMaker> cacheMaker{nullptr};

// The directory and the file name are joined with nothing between them, so folder->directory has
// to bring its own trailing slash; baseName relies on that slash as well.
std::string messagePath(const ImapFolder* folder, uint32_t uid)
{
    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(uid, name);
    return std::string(folder->directory) + name;
}

// The cache takes the record of a message (one it has not got).
void cacheMessage(ImapFolder* folder, const FolderMessage* message)
{
    // Loaded once, so the test for null and the call below use the same function even if another
    // thread sets a new one in between.
    ImapFolderCacheMaker maker = cacheMaker.load();
    if (maker == nullptr || folder->retired || folder->cache.failed)
        return;
    std::pair<const char*, size_t> payload;
    if (MessageCache_Find(&folder->cache, message->uid, message->size, message->date, &payload))
        return;
    // Tested again after the lookup and before the maker is run on the message file: a cache that
    // has failed by now could not take the record anyway.
    if (folder->cache.failed)
        return;
    std::string record;
    if (maker(messagePath(folder, message->uid).c_str(), message->size, &record))
        MessageCache_Put(&folder->cache, message->uid, message->size, message->date, record);
}

// Empties the records in memory only. nextUid is left alone, so a UID already given out is not
// given out again.
void clearMessages(ImapFolder* folder)
{
    MessageTable_Clear(&folder->table);
    folder->messageCount = 0;
    folder->nextSequence = 1;
}

// Takes both folders' locks without a deadlock: the source's, then the
// target's for 2 seconds at most, starting again when that fails.
void lockBoth(ImapFolder* source, ImapFolder* target)
{
    // Two sessions copying A to B and B to A each hold their source and wait for the other. The
    // timeout makes one give up its source lock, which lets the other finish. On return both locks
    // are held, and the caller releases both. A COPY into the same folder takes one lock twice, so
    // the lock must be recursive.
    for (;;) {
        ImapLock_Lock(&source->lock);
        if (Lock_TimedLock(&target->lock.lock, 2))
            return;
        ImapLock_Unlock(&source->lock);
    }
}

// The changes that the views may still ask for: those after the oldest
// look of a view, at most CHANGES_KEPT (a view that has not looked at the
// older ones takes them first).
const size_t CHANGES_KEPT = 4096;

// Called with the folder's lock held, after a change is published and when a view leaves. With no
// view attached nobody can ask for a change, and the whole list goes.
void trimChanges(ImapFolder* folder)
{
    MessageTable* table = &folder->table;
    if (folder->views == nullptr) {
        table->changes.clear();
        return;
    }
    if (table->changes.size() <= CHANGES_KEPT)
        return;
    // Cuts to about half the limit, so that the next changes do not each cause a trim. With 5000
    // changes the counter is read at index 5000 - 2048 = 2952, and roughly the last 2048 changes
    // stay.
    uint64_t upTo = table->changes[table->changes.size() - CHANGES_KEPT / 2].counter;
    for (FolderView* v = folder->views; v != nullptr; v = v->nextView)
        FolderView_TakeChanges(v, upTo);
    // Dropped only after the loop above: a view that had not taken these changes could no longer
    // find them.
    MessageTable_DropChanges(table, upTo);
}

// A change of flags on disk: the counts follow, the views hear of the
// messages marked X-Expunged (those they list are theirs until they are
// told), the view that made the change (when given) takes its own change
// (and, when the change's response told it the words, the words of those
// messages) and keeps what it was not told of other sessions' changes, and
// the list of changes stays short.
void publish(ImapFolder* folder, const ChangeSet& set, FolderView* maker, bool told)
{
    // Must come before the loop below enters this change in the table. Until then, what the maker
    // has not looked at is other sessions' work, and it can be kept apart from the maker's own.
    if (maker != nullptr)
        FolderView_HoldOthersChanges(maker);
    std::vector<uint32_t> expunged;
    for (FolderMessage* m : set.records) {
        // The word from before the change, which the ChangeSet noted when it took the message. A
        // message whose word ended up the same changes no count and is no news.
        FlagWord before = m->flags.remembered;
        if (m->flags.word == before)
            continue;
        MessageTable_Changed(&folder->table, m, before);
        // Only the step from unmarked to marked counts, so a message that was already X-Expunged
        // is not announced to the views a second time.
        if (!(before & MSGFLAG_EXPUNGED) && (m->flags.word & MSGFLAG_EXPUNGED))
            expunged.push_back(m->uid);
    }
    // Every attached view hears of it, the maker included.
    if (!expunged.empty())
        for (FolderView* v = folder->views; v != nullptr; v = v->nextView)
            FolderView_NoteExpunged(v, expunged);
    if (maker != nullptr) {
        // The UIDs of the whole set, also of messages whose flags stayed the same, handed over in
        // ascending order.
        std::vector<uint32_t> own;
        own.reserve(set.records.size());
        for (const FolderMessage* m : set.records)
            own.push_back(m->uid);
        std::sort(own.begin(), own.end());
        FolderView_TakeOwnChanges(maker, own, told);
    }
    // Last, because a trim may make views take changes, and the maker must have sorted its own
    // from the others' by then.
    trimChanges(folder);
}

// The name that linkat needs beside a directory descriptor. A path without a slash is returned
// whole.
const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Puts the message's file under its final name without replacing a file there. 1 means placed, 2
// that the name is taken (addMessage then tries the next UID), 0 that a source to be linked is
// missing, and a negative value any other failure.
int placeContent(FolderMessage* m, const char* directory, const std::string& target, const char* data, long long size,
                 const char* sourcePath, bool move, const CopyDirectories& dirs)
{
    if (data != nullptr) {
        struct stat st; // the write refuses a file there, reporting it
        // lstat looks at the name itself, so a symbolic link that points nowhere also counts as
        // taken.
        if (::lstat(target.c_str(), &st) == 0)
            return 2;
        return FolderMessage_WriteFile(m, data, size, 0, directory) == FOLDER_OK ? 1 : -1;
    }
    if (sourcePath == nullptr)
        return -1;
    if (!move) {
        // A hard link shares the source's data, so no bytes are copied. With both directories
        // open, the kernel does not resolve their paths again for each message; if either could
        // not be opened, the full paths serve.
        int linked = dirs.from >= 0 && dirs.to >= 0
                         ? ::linkat(dirs.from, baseName(sourcePath), dirs.to, baseName(target.c_str()), 0)
                         : ::link(sourcePath, target.c_str());
        if (linked == 0)
            return 1;
        if (errno == EEXIST)
            return 2;
        if (errno == ENOENT) {
            ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_MESSAGE_FILE, sourcePath, nullptr);
            return 0;
        }
        // These errors mean that a link cannot be made here (another file system, links not
        // supported or not permitted, too many links), so the bytes are copied instead. Any other
        // error is a real failure.
        if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
            ImapFile_ReportError(IMAPFILE_OP_CREATE, IMAPFILE_MESSAGE_FILE, target.c_str(), sourcePath);
            return -1;
        }
        return ImapFile_CopyNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
    }
    // RENAME_NOREPLACE makes the kernel refuse with EEXIST when the name is in use; a plain rename
    // would overwrite the message file there.
    if (::renameat2(AT_FDCWD, sourcePath, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return 2;
        // A rename cannot cross file systems: EXDEV leads to the copy below, and any other error
        // leaves the move to ImapFile_RenameNew.
        if (errno != EXDEV)
            return ImapFile_RenameNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
        int r = ImapFile_CopyNew(target.c_str(), sourcePath, IMAPFILE_MESSAGE_FILE);
        if (r > 0)
            ::unlink(sourcePath);
        return r;
    }
    // The spool file's data is not on disk yet.
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    int r = fd >= 0 && ImapFile_SyncFile(fd) == 0 ? 1 : -1;
    // The append will be reported as failed, so no file may stay under this UID.
    if (r < 0) {
        ImapFile_ReportError(IMAPFILE_OP_FLUSH, IMAPFILE_MESSAGE_FILE, target.c_str(), nullptr);
        ::unlink(target.c_str());
    }
    if (fd >= 0)
        ::close(fd);
    return r;
}

// Appends one message (APPEND, delivery, COPY).  With data the message
// file is written; with a source path it is moved there (move) or linked.
// With logged (APPEND, delivery) the record goes to the log at once; COPY
// logs its messages together (*record receives the record).
int addMessage(ImapFolder* folder, const char* flagsText, const char* dateText, long long size, const char* data,
               const char* sourcePath, bool move, int field, const char* token, FlagWord allowed, FolderView* view,
               bool logged, int* error, uint32_t* uid, JournalEntry* record, const CopyDirectories& dirs)
{
    // With move, the source file is handed over to this call, and a refused or failed append
    // removes it too. The source of a COPY is another message's own file and is never removed.
    auto dropSource = [&] {
        if (move && sourcePath != nullptr)
            ::unlink(sourcePath);
    };
    FlagWord flags = 0;
    if (flagsText != nullptr && FlagWord_ParseWord(flagsText, &flags) != FOLDER_OK) {
        dropSource();
        return fail(error, FOLDER_ERR_SYNTAX, FOLDER_REFUSED);
    }
    // Flags that parse but that the caller does not allow are dropped silently; they do not fail
    // the append.
    flags &= allowed;
    // The last UID given out is 0xfffffffe. nextUid then stands at 0xffffffff and later appends
    // end here, so it never wraps round to 0. A retired folder takes no messages either.
    if (folder->retired || folder->nextUid == 0xffffffffu) { // the UIDs of this UIDVALIDITY are used up
        dropSource();
        return fail(error, FOLDER_ERR_ATTRIBUTES, FOLDER_FAILED);
    }
    // The log exists before the message file: a crash in between is seen.
    if (logged && prepareLog(folder) < 0) {
        dropSource();
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    // Owned here until the table takes it below, so each failure return before that frees the
    // record.
    std::unique_ptr<FolderMessage> made(FolderMessage_Construct());
    FolderMessage* m = made.get();
    if (FolderMessage_SetAttributes(m, folder->nextUid, folder->nextSequence, dateText, size, field, token) !=
        FOLDER_OK) {
        ErrMsg_PostMessage("Unable to create message object");
        ErrMsg_PostParameter("Folder", folder->directory);
        Log_PostError();
        dropSource();
        return fail(error, FOLDER_ERR_ATTRIBUTES, FOLDER_FAILED);
    }
    m->flags.word = flags;
    int r = -1;
    // A file under the next UID was left by an append that never finished:
    // its UID is passed over.
    for (int attempt = 0; attempt < 1000; attempt++) {
        // Worked out anew for each attempt, since the UID is part of the name. If nextUid is 7 and
        // file 7 exists, both the message and nextUid move to 8; once file 8 is placed, nextUid
        // becomes 9.
        std::string target = messagePath(folder, m->uid);
        r = placeContent(m, folder->directory, target, data, size, sourcePath, move, dirs);
        if (r != 2)
            break;
        // Stops one short of 0xffffffff, the value that marks the UIDs as used up.
        if (folder->nextUid >= 0xfffffffeu)
            break;
        m->uid = ++folder->nextUid;
    }
    // A 2 here means that the attempts ended with each name tried being taken.
    if (r <= 0 || r == 2) {
        if (data != nullptr)
            return fail(error, FOLDER_ERR_DATA, FOLDER_FAILED);
        dropSource();
        return fail(error, FOLDER_ERR_COPY, FOLDER_FAILED);
    }
    if (move)
        dropSource(); // a copy across file systems leaves it
    // The counters and the table change only now that the file is in place, so a failure above
    // leaves no record behind, at most a higher nextUid.
    folder->nextUid++;
    folder->nextSequence++;
    folder->messageCount++;
    folder->flagsSet |= flags;
    MessageTable_Append(&folder->table, std::move(made));
    // The appending view is told of it (a temporary view takes no \Recent).
    if (view != nullptr)
        FolderView_AddNew(view);
    *uid = m->uid;
    const char* source = folder->appendSource;
    // This copy of the record leaves out the append source, which goes only into the record logged
    // below.
    if (record != nullptr)
        *record = messageRecord(folder, m, nullptr);
    if (logged) {
        stepHook(FOLDER_STEP_FILED);
        // The directory is flushed before the record is logged; otherwise a crash could leave a
        // record whose file name never reached the disk.
        if (ImapFile_SyncDirectory(folder->directory) != 0 || logChange(folder, {messageRecord(folder, m, source)}) < 0)
            return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
        // Remembered once the log has it. ImapFolder_FetchedUid answers from this map, so a source
        // is not called fetched on the strength of an unlogged append.
        if (source != nullptr)
            folder->fetched[source] = m->uid;
        checkpointIfDue(folder);
        // Its bytes are at hand: the cache takes them now.
        cacheMessage(folder, m);
    }
    return FOLDER_OK;
}

// Which messages (by index) lie inside a UID set; empty for no set.
std::vector<bool> membersOf(ImapFolder* folder, const SequenceRange* uidSet)
{
    // Without a set the vector has no elements, so callers test uidSet before they index it. The
    // indexes hold only while no message enters or leaves the table.
    std::vector<bool> inSet;
    if (uidSet != nullptr) {
        inSet.assign(ImapFolder_Size(folder), false);
        ImapFolder_ForEachInSet(folder, uidSet, 0xffffffffu, [&](FolderMessage* m) {
            inSet[ImapFolder_LowerBound(folder, m->uid)] = true;
            return true;
        });
    }
    return inSet;
}

// Whether any record is marked X-Expunged (in the image's counts while the
// records are not read).
bool anyExpunged(ImapFolder* folder)
{
    // The summary counts all records and the live ones; 10 records with 8 live mean that 2 are
    // marked. This spares reading the records just to learn that there is nothing to remove.
    if (!folder->recordsRead)
        return folder->image.summary.records != folder->image.summary.live;
    return !folder->table.expunged.empty();
}

// The removal phase under the lock, with no view attached (a view lists
// the messages it was not told are gone): the record of the removal is on
// disk before their files go.
int removeExpunged(ImapFolder* folder, const SequenceRange* uidSet, int* count, int* error)
{
    // Having nothing to do is a success, and *count keeps the value the caller gave it.
    if (folder->views != nullptr || !anyExpunged(folder))
        return FOLDER_OK;
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    std::vector<bool> inSet = membersOf(folder, uidSet);
    // Filled in index order, which is UID order, so the binary search below works without a sort.
    std::vector<uint32_t> goneUids;
    for (size_t i = 0; i < ImapFolder_Size(folder); i++) {
        FolderMessage* m = ImapFolder_MessageAt(folder, i);
        if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED) && (uidSet == nullptr || inSet[i]))
            goneUids.push_back(m->uid);
    }
    if (goneUids.empty())
        return FOLDER_OK;
    // In the other order, a crash could leave records that name files already deleted.
    if (recoverLog(folder) < 0 || logChange(folder, {uidRecord('X', goneUids)}) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    // The predicate tells which messages stay. Those taken out are owned by gone, which keeps them
    // alive until their files are deleted.
    auto gone = MessageTable_TakeUnless(&folder->table, [&](const FolderMessage* m) {
        return !std::binary_search(goneUids.begin(), goneUids.end(), m->uid);
    });
    // The messages that remain close ranks, so the next sequence number is again one past their
    // count.
    folder->messageCount = static_cast<uint32_t>(ImapFolder_Size(folder));
    folder->nextSequence = folder->messageCount + 1;
    for (const auto& m : gone)
        FolderMessage_DeleteFile(m.get(), folder->directory);
    if (count != nullptr)
        *count = static_cast<int>(gone.size());
    checkpointIfDue(folder);
    return FOLDER_OK;
}

// Counts and FLAGS after the messages changed wholesale.
void recount(ImapFolder* folder)
{
    folder->flagsSet = MSGFLAG_CLIENT | (MessageTable_Recount(&folder->table) & MSGFLAG_CLIENT);
    // Taken from the table, which also holds messages marked X-Expunged; they count until they are
    // removed.
    folder->messageCount = static_cast<uint32_t>(ImapFolder_Size(folder));
    folder->nextSequence = folder->messageCount + 1;
}

} // namespace imapfolder

using namespace imapfolder;

void ImapFolder_SetCacheMaker(ImapFolderCacheMaker maker)
{
    cacheMaker.store(maker);
}

// Sets up an empty folder without reading its index; indexRead stays 0, and the first
// ImapFolder_Attach reads it. UIDs start at 1, which leaves 0 free to mean "no message" in the
// functions below.
void ImapFolder_Construct(ImapFolder* folder, const char* directoryPath, uint32_t uidValidity)
{
    ImapLock_Init(&folder->lock);
    Str_Copy(folder->directory, sizeof folder->directory, directoryPath);
    folder->nextSequence = 1;
    folder->views = nullptr;
    folder->uidValidity = uidValidity;
    folder->nextUid = 1;
    folder->messageCount = 0;
    folder->flagsSet = MSGFLAG_CLIENT;
    folder->indexRead = 0;
    Journal_Init(&folder->journal, folder->directory, LOG_STEM);
    MessageCache_Init(&folder->cache, folder->directory, uidValidity);
}

// Makes no checkpoint; ImapFolder_FlushIdle does that while the folder is idle.
void ImapFolder_Destruct(ImapFolder* folder)
{
    clearMessages(folder);
    Journal_Close(&folder->journal);
    MessageCache_Close(&folder->cache);
}

// A failed load is not reported: the search then runs on whatever the table holds. Callers that
// must tell this from a missing message load the records first, as ImapFolder_Store does.
FolderMessage* ImapFolder_FindUid(ImapFolder* folder, uint32_t uid)
{
    ImapFolder_LoadRecords(folder);
    return MessageTable_Find(&folder->table, uid);
}

size_t ImapFolder_LowerBound(ImapFolder* folder, uint32_t uid)
{
    ImapFolder_LoadRecords(folder);
    return MessageTable_LowerBound(&folder->table, uid);
}

size_t ImapFolder_Size(ImapFolder* folder)
{
    ImapFolder_LoadRecords(folder);
    return MessageTable_Size(&folder->table);
}

// Unlike its neighbours above, this does not load the records. The index must come from
// ImapFolder_Size or ImapFolder_LowerBound, under the same hold of the lock.
FolderMessage* ImapFolder_MessageAt(ImapFolder* folder, size_t index)
{
    return MessageTable_At(&folder->table, index);
}

uint32_t ImapFolder_UidAt(ImapFolder* folder, size_t index)
{
    return MessageTable_UidAt(&folder->table, index);
}

// While the records are unread, the image's summary answers the common questions: nothing lies
// below the first UID, and all live messages lie below a UID past the highest. Any other UID makes
// the records load, and 0 is returned if that fails.
uint32_t ImapFolder_LiveBelow(ImapFolder* folder, uint32_t uid)
{
    if (!folder->recordsRead) {
        const FolderSummary& s = folder->image.summary;
        if (uid <= s.firstUid || s.live == 0)
            return 0;
        if (uid > s.highestUid)
            return s.live;
        // The summary keeps the live count from the \Recent boundary on, so the rest lie below it:
        // with 8 live and 3 from the boundary on, the answer is 5.
        if (uid == s.recentBoundary)
            return s.live - s.liveFromBoundary;
        if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
            return 0;
    }
    return MessageTable_LiveBelow(&folder->table, uid);
}

// Answers 0 from the summary when no record is marked or the UID is not above the first; otherwise
// the records are needed. A failed load also gives 0.
uint32_t ImapFolder_ExpungedBelow(ImapFolder* folder, uint32_t uid)
{
    if (!folder->recordsRead) {
        const FolderSummary& s = folder->image.summary;
        if (s.records == s.live || uid <= s.firstUid)
            return 0;
        if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
            return 0;
    }
    return MessageTable_ExpungedBelow(&folder->table, uid);
}

uint32_t ImapFolder_LiveCount(ImapFolder* folder)
{
    return folder->recordsRead ? MessageTable_Live(&folder->table) : folder->image.summary.live;
}

// Counts messages marked X-Expunged too, so it can be above ImapFolder_LastLiveUid. 0 for an empty
// folder.
uint32_t ImapFolder_HighestUid(ImapFolder* folder)
{
    if (!folder->recordsRead)
        return folder->image.summary.highestUid;
    return folder->table.uids.empty() ? 0 : folder->table.uids.back();
}

uint32_t ImapFolder_LastLiveUid(ImapFolder* folder)
{
    if (!folder->recordsRead)
        return folder->image.summary.lastLiveUid;
    // Walks back from the end past messages marked X-Expunged, so it is short unless many of the
    // newest are marked.
    for (size_t i = ImapFolder_Size(folder); i > 0; i--) {
        FolderMessage* m = ImapFolder_MessageAt(folder, i - 1);
        if (!(m->flags.word & MSGFLAG_EXPUNGED))
            return m->uid;
    }
    return 0;
}

uint32_t ImapFolder_UnseenCount(ImapFolder* folder)
{
    return folder->recordsRead ? folder->table.unseen : folder->image.summary.unseen;
}

// The position counts live messages from 1: with 3 live messages below the first unseen one, the
// answer is 4. 0 means that none is unseen.
uint32_t ImapFolder_FirstUnseenPosition(ImapFolder* folder)
{
    if (!folder->recordsRead)
        return folder->image.summary.firstUnseenPosition;
    uint32_t uid = MessageTable_FirstUnseen(&folder->table);
    return uid != 0 ? MessageTable_LiveBelow(&folder->table, uid) + 1 : 0;
}

uint64_t ImapFolder_ChangeCounter(ImapFolder* folder)
{
    return folder->table.counter;
}

// The table gives the index of the first change after the counter, and the rest of the list is the
// answer: 10 changes and index 7 make 3. Changes that trimChanges has dropped are no longer
// counted.
size_t ImapFolder_FlagChangesSince(ImapFolder* folder, uint64_t counter)
{
    const MessageTable* table = &folder->table;
    return table->changes.size() - MessageTable_ChangesAfter(table, counter);
}

uint64_t ImapFolder_Visits(const ImapFolder* folder)
{
    return folder->table.visits;
}

int ImapFolder_Attach(ImapFolder* folder, FolderView* view, uint32_t recentFromUid, int* error)
{
    FolderLock hold(folder);
    if (folder->retired)
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_REFUSED);
    // The boundary only moves up here; lowering it would make messages \Recent again that a
    // session was already told of.
    if (recentFromUid > folder->recordedNextUid)
        folder->recordedNextUid = recentFromUid;
    // What the folder holds in memory stays valid while the object lives:
    // only this process writes the folder's files.
    if (!folder->indexRead) {
        // The index is read only when the image does not open, and is tried twice before the
        // attach is refused. indexRead stays 0 on failure, so the next attach starts over.
        if (openFromImage(folder) != FOLDER_OK && ImapFolder_ReadIndex(folder) != FOLDER_OK &&
            ImapFolder_ReadIndex(folder) != FOLDER_OK)
            return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_REFUSED);
        folder->indexRead = 1;
    }
    // The view joins the front of the list only after each check that can refuse it, so a refused
    // view is never left in the list.
    view->nextView = folder->views;
    view->prevView = nullptr;
    if (folder->views != nullptr)
        folder->views->prevView = view;
    folder->views = view;
    view->folder = folder;
    // A message is \Recent until a read-write session is told of it: those
    // below the boundary were (RFC 3501 §2.3.2).
    FolderView_TakeFolder(view, folder->recordedNextUid);
    // Must follow FolderView_TakeFolder. With the boundary at 10 and nextUid at 13, this view gets
    // 10 to 12 as \Recent, and the boundary then moves to 13 so that the next session does not. A
    // read-only view or one without an owner leaves the boundary as it is.
    if (view->readWrite && view->owner != nullptr)
        ImapFolder_ClaimRecent(folder);
    return FOLDER_OK;
}

int ImapFolder_Detach(ImapFolder* folder, FolderView* view, int expunge, int* count, int* error)
{
    FolderLock hold(folder);
    // Clearing readWrite is what skips the purge below; a view that was read-only already never
    // purges.
    if (!expunge)
        view->readWrite = 0;
    // The view leaves the list before the purge, so publish does not tell it of messages it will
    // not list again. The test on the head leaves the list alone when the view is not in it.
    if (view->prevView != nullptr)
        view->prevView->nextView = view->nextView;
    else if (folder->views == view)
        folder->views = view->nextView;
    if (view->nextView != nullptr)
        view->nextView->prevView = view->prevView;
    view->nextView = view->prevView = nullptr;
    int result = FOLDER_OK;
    // Only marks the messages; their files go in a later removal phase. ImapFolder_Purge takes the
    // folder's lock again, which also needs it to be recursive. Without a purge, count and error
    // are not touched.
    if (view->readWrite)
        result = ImapFolder_Purge(folder, EXPUNGE_MARK, count, error, nullptr);
    view->folder = nullptr;
    // If this was the last view, the whole list of changes goes.
    trimChanges(folder);
    return result;
}

int ImapFolder_Append(ImapFolder* folder, const char* flagsText, const char* dateText, long long size, const char* data,
                      const char* sourcePath, int field, const char* token, FolderView* view, int* error, uint32_t* uid)
{
    FolderLock hold(folder);
    // The source file belongs to this call from the start, so it is removed even when the append
    // never gets under way.
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK) {
        if (sourcePath != nullptr)
            ::unlink(sourcePath);
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    }
    return addMessage(folder, flagsText, dateText, size, data, sourcePath, true, field, token, MSGFLAG_CLIENT, view,
                      true, error, uid);
}

// Copies the live messages of a set into the target view's folder, all or none. The files are
// placed one by one, then the directory is flushed and the records are logged together; any
// failure takes back what was added.
int ImapFolder_Copy(ImapFolder* folder, const SequenceRange* set, FolderView* targetView, FolderView* sourceView,
                    int* count, long long* totalSize, int* error, char** sourceUids, char** targetUids)
{
    (void)sourceView;
    ImapFolder* target = targetView->folder;
    lockBoth(folder, target);
    *count = 0;
    *totalSize = 0;
    UidSetBuilder* sourceSet = nullptr;
    UidSetBuilder* targetSet = nullptr;
    UidSet_Create(&sourceSet);
    UidSet_Create(&targetSet);
    int result = FOLDER_OK;
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK || ImapFolder_LoadRecords(target) != FOLDER_OK)
        result = fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    // Copies are appended to the end while the lock is held, so everything from this index on
    // belongs to this COPY; the failure path removes exactly that.
    size_t firstTargetIndex = ImapFolder_Size(target);
    uint32_t bound = folder->nextUid; // read once: copies into this folder are not copied again
    std::vector<JournalEntry> records;
    if (result == FOLDER_OK && prepareLog(target) < 0)
        result = fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    CopyDirectories dirs;
    // O_PATH gives descriptors that merely name the directories, enough for linkat. A failed open
    // leaves -1, and placeContent then uses full paths.
    dirs.from = ::open(folder->directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    dirs.to = ::open(target->directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (result == FOLDER_OK)
        ImapFolder_ForEachInSet(folder, set, bound, [&](FolderMessage* m) {
            // A message marked X-Expunged is passed over and does not fail the COPY.
            if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED))
                return true;
            char flags[FLAGLIST_BUDGET];
            int budget = sizeof flags;
            // addMessage takes flags as text. \Recent and X-Expunged are left out, as they
            // describe the message in its old folder only.
            if (FlagWord_Format(m->flags.word, flags, &budget, MSGFLAG_RECENT | MSGFLAG_EXPUNGED) != FOLDER_OK) {
                result = fail(error, FOLDER_ERR_FLAG_SYNTAX, FOLDER_FAILED);
                return false;
            }
            if (std::strlen(folder->directory) + 12 > FOLDER_PATHSIZE) {
                result = fail(error, FOLDER_ERR_NAME_TOO_LONG, FOLDER_FAILED);
                return false;
            }
            std::string source = messagePath(folder, m->uid);
            uint32_t newUid = 0;
            JournalEntry record;
            // Links the file (move is false), tells no view and does not log; the record comes
            // back for the joint write below.
            result = addMessage(target, flags, m->date, m->size, nullptr, source.c_str(), false, m->field, m->token,
                                MSGFLAG_CLIENT, nullptr, false, error, &newUid, &record, dirs);
            if (result != FOLDER_OK)
                return false;
            records.push_back(std::move(record));
            // The two sets grow in step and only once the message is in place, so each source UID
            // has its new UID at the same point of the other set.
            UidSet_Add(sourceSet, m->uid);
            UidSet_Add(targetSet, newUid);
            (*count)++;
            *totalSize += m->size;
            return true;
        });
    for (int fd : {dirs.from, dirs.to})
        if (fd >= 0)
            ::close(fd);
    // One directory flush for the whole set, then its records.
    if (result == FOLDER_OK && *count > 0) {
        stepHook(FOLDER_STEP_FILED);
        if (ImapFile_SyncDirectory(target->directory) != 0 || logChange(target, records) < 0)
            result = fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    char* sourceText = nullptr;
    char* targetText = nullptr;
    UidSet_Finish(&sourceSet, &sourceText);
    UidSet_Finish(&targetSet, &targetText);
    if (result != FOLDER_OK) {
        // Nothing of a failed COPY stays: its files and records go; the next
        // UID stays where it is.
        for (const auto& m : MessageTable_TakeFrom(&target->table, firstTargetIndex))
            FolderMessage_DeleteFile(m.get(), target->directory);
        // The counts follow the table again, while nextUid is left raised: the UIDs of the removed
        // copies are not reused.
        target->messageCount = static_cast<uint32_t>(ImapFolder_Size(target));
        target->nextSequence = target->messageCount + 1;
        Str_Free(&sourceText);
        Str_Free(&targetText);
        *count = 0;
        *totalSize = 0;
    } else {
        checkpointIfDue(target);
    }
    // A text that the caller asked for becomes the caller's to free; one that was not asked for is
    // freed here.
    if (sourceUids != nullptr)
        *sourceUids = sourceText;
    else
        Str_Free(&sourceText);
    if (targetUids != nullptr)
        *targetUids = targetText;
    else
        Str_Free(&targetText);
    ImapLock_Unlock(&target->lock);
    ImapLock_Unlock(&folder->lock);
    return result;
}

// EXPUNGE in two phases. Marking turns \Deleted into X-Expunged and tells the views; removal drops
// marked messages and their files, and waits until no view is attached. A null uidSet means the
// whole folder.
int ImapFolder_Purge(ImapFolder* folder, int phase, int* count, int* error, const SequenceRange* uidSet)
{
    FolderLock hold(folder);
    int n = 0;
    if (count != nullptr)
        *count = 0;
    if (phase == EXPUNGE_REMOVE)
        return removeExpunged(folder, uidSet, count, error);
    if (recoverLog(folder) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    // Only messages with \Deleted change (the counts say when there is none).
    uint32_t deleted = folder->recordsRead ? folder->table.deleted : folder->image.summary.deleted;
    ChangeSet set;
    if (deleted > 0) {
        if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
            return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
        std::vector<bool> inSet = membersOf(folder, uidSet);
        for (size_t i = 0; i < ImapFolder_Size(folder); i++) {
            FolderMessage* m = ImapFolder_MessageAt(folder, i);
            if (!MessageFlags_Test(&m->flags, MSGFLAG_DELETED))
                continue;
            // Taken before its flags change, so that the set knows the old word for publish and
            // restore.
            set.take(m);
            if (uidSet == nullptr || inSet[i])
                MessageFlags_Add(&m->flags, MSGFLAG_EXPUNGED);
            // True for messages marked just now and for those marked earlier that got \Deleted
            // again; both lose \Deleted and are counted. A message outside the set that was never
            // marked keeps \Deleted and stays uncounted.
            if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED)) {
                n++;
                MessageFlags_Clear(&m->flags, MSGFLAG_DELETED);
            }
        }
    }
    std::vector<JournalEntry> records;
    flagRecords(folder, set, &records);
    if (logChange(folder, records) < 0) {
        // The log did not take the change, so the flags in memory go back to what the log says.
        set.restore();
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    }
    // No maker is named, so the session that asked for the purge learns of it as the other views
    // do.
    publish(folder, set);
    checkpointIfDue(folder);
    if (count != nullptr)
        *count = n;
    return FOLDER_OK;
}

int ImapFolder_Store(ImapFolder* folder, const SequenceRange* set, const StoreItem* items, FolderReport* output,
                     int readWrite, FolderView* view, int* error)
{
    // Refused before the lock is taken or the log touched.
    if (!readWrite)
        return fail(error, FOLDER_ERR_READ_ONLY, FOLDER_FAILED);
    FolderLock hold(folder);
    if (recoverLog(folder) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    ChangeSet stored;
    stored.takeSet(folder, set);
    if (stored.records.empty())
        return fail(error, FOLDER_ERR_NOT_FOUND, FOLDER_FAILED);
    bool silent = false;
    for (FolderMessage* m : stored.records) {
        // The items apply in order to each message, so adding a flag and then clearing it leaves
        // it clear. There must be at least one item, and the last must have lastItem set, or the
        // loop runs past the array.
        for (const StoreItem* item = items;; item++) {
            // The mask keeps a client from setting or clearing \Recent or X-Expunged by STORE.
            FlagWord bits = static_cast<FlagWord>(item->flags) & MSGFLAG_CLIENT;
            if (item->mode == STORE_REPLACE)
                MessageFlags_Set(&m->flags, bits);
            else if (item->mode == STORE_ADD)
                MessageFlags_Add(&m->flags, bits);
            else
                MessageFlags_Clear(&m->flags, bits);
            // One silent item silences the answer for the whole command.
            silent = silent || item->silent;
            if (item->lastItem)
                break;
        }
    }
    // A STORE that leaves all words as they were writes nothing to the log and tells no view.
    if (stored.any()) {
        std::vector<JournalEntry> records;
        flagRecords(folder, stored, &records);
        if (logChange(folder, records) < 0) {
            stored.restore();
            return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
        }
        // A silent STORE is still the view's own change, but its words do not count as told,
        // because no response carried them.
        publish(folder, stored, view, !silent);
        checkpointIfDue(folder);
    }
    // Every message of the set answers with its flags, also when a keyword
    // (which the store does not keep) left them as they were; the FETCH of
    // a UID STORE carries the UID (RFC 3501 §6.4.8).
    const bool uidCommand = set != nullptr && set->uidFlag;
    if (!silent && view != nullptr && output != nullptr) {
        for (FolderMessage* m : stored.records) {
            // 0 means that this view does not list the message, so there is no sequence number to
            // answer with.
            uint32_t sequence = FlagRepository_SequenceOfUid(view->repository, m->uid);
            if (sequence == 0)
                continue;
            output->Flags(sequence, FolderView_SessionFlags(view, m->uid, m->flags.word), uidCommand ? m->uid : 0);
        }
    }
    return FOLDER_OK;
}

int ImapFolder_Fetch(ImapFolder* folder, const SequenceRange* set, long long limit,
                     const std::function<int(FolderFetchPiece*)>& write, FolderView* view, int* error, int* seenAdded,
                     bool* done)
{
    *seenAdded = 0;
    FolderLock hold(folder);
    if (recoverLog(folder) < 0)
        return fail(error, FOLDER_ERR_INDEX_WRITE, FOLDER_FAILED);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    // Only the records whose \Seen this piece sets change.
    ChangeSet fetched;
    // The callback writes one piece and adds each message whose \Seen it sets to fetched.records.
    // It runs under the folder's lock, and piece.done tells the caller whether to come back for
    // more.
    FolderFetchPiece piece{folder, view, set, limit, &fetched.records, false, 0};
    int r = write(&piece);
    *done = piece.done;
    int code = piece.code;
    if (!fetched.records.empty()) {
        fetched.order();
        *seenAdded = 1;
        std::vector<JournalEntry> records;
        flagRecords(folder, fetched, &records);
        if (logChange(folder, records) < 0) {
            fetched.restore();
            // An error of the write itself is the one reported; the log's error is used only if
            // the write went well.
            if (r == FOLDER_OK) {
                r = FOLDER_FAILED;
                code = FOLDER_ERR_INDEX_WRITE;
            }
        } else {
            // The new flag words count as told to this view, so it does not get them again as
            // news.
            publish(folder, fetched, view, true);
            checkpointIfDue(folder);
        }
    }
    if (r != FOLDER_OK)
        return fail(error, code, r);
    return FOLDER_OK;
}

// Runs the callback under the folder's lock with the records loaded, and passes its result and
// error code on. Nothing changes here, so the log is not recovered first.
int ImapFolder_Search(ImapFolder* folder, const std::function<int(ImapFolder*, int*)>& write, int* error)
{
    FolderLock hold(folder);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return fail(error, FOLDER_ERR_INDEX_READ, FOLDER_FAILED);
    int code = 0;
    int r = write(folder, &code);
    return r == FOLDER_OK ? FOLDER_OK : fail(error, code, r);
}

int ImapFolder_Status(ImapFolder* folder, FolderView* view, FolderStatus* status)
{
    FolderLock hold(folder);
    // A session with the folder selected (or examined) is answered as it
    // sees the folder: the \Recent it holds are in its own view
    // (RFC 3501 §2.3.2), so its STATUS agrees with its SELECT.
    FolderView* counted = view;
    // Looks for another open view of the same owner; a view without an owner answers for itself.
    for (FolderView* v = folder->views; v != nullptr && view->owner != nullptr; v = v->nextView) {
        if (v == view || v->owner != view->owner || v->state != VIEW_OPEN)
            continue;
        // ImapFolder_MarkRemoved sets removed under the view's own lock, so it is read under that
        // lock too. The order is the same in both: the folder's lock first, then the view's.
        ImapLock_Lock(&v->lock);
        bool removed = v->removed != 0;
        ImapLock_Unlock(&v->lock);
        if (!removed) {
            counted = v;
            break;
        }
    }
    FlagRepository* repository = counted->repository;
    status->messages = FlagRepository_Count(repository);
    status->recent = FlagRepository_CountRecent(repository);
    // Read from the folder, whereas the message counts are the view's, so it may already be past
    // messages that the session has not been told of.
    status->uidNext = folder->nextUid;
    status->uidValidity = folder->uidValidity;
    status->unseen = FlagRepository_CountUnseen(repository);
    return FOLDER_OK;
}

// Returns 1 when the folder is in use and 0 when it is idle. It only tries the lock, so a busy
// folder does not hold up the caller.
int ImapFolder_FlushIdle(ImapFolder* folder)
{
    if (!Lock_TryLock(&folder->lock.lock))
        return 1;
    int result = 0;
    if (folder->views != nullptr) {
        result = 1;
    } else if (!folder->retired) {
        int error = 0, count = 0;
        // Possible now that no view is attached. A failure is not reported: the messages stay
        // marked, and a later call finds them again.
        removeExpunged(folder, nullptr, &count, &error);
        // After the removal, so that the checkpoint already leaves out the removed messages.
        ImapFolder_Checkpoint(folder, 1);
        // The cache drops what no record names (the records are in memory
        // once anything used the cache).
        if (folder->recordsRead && MessageCache_MayCompact(&folder->cache, folder->table.uids.size()))
            MessageCache_Compact(&folder->cache, folder->table.uids);
        folder->table.changes.clear();
    }
    ImapLock_Unlock(&folder->lock);
    return result;
}

// Only sets the mark on each attached view; they stay attached until they detach themselves.
// Returns 1 if there was any view to mark.
int ImapFolder_MarkRemoved(ImapFolder* folder)
{
    FolderLock hold(folder);
    int any = 0;
    for (FolderView* v = folder->views; v != nullptr; v = v->nextView) {
        ImapLock_Lock(&v->lock);
        v->removed = 1;
        ImapLock_Unlock(&v->lock);
        any = 1;
    }
    return any;
}

// Closes the folder's files while the object lives on for views still attached. From here on
// ImapFolder_Attach and addMessage refuse, and ImapFolder_FlushIdle writes nothing.
void ImapFolder_Retire(ImapFolder* folder)
{
    FolderLock hold(folder);
    folder->retired = 1;
    Journal_Close(&folder->journal);
    MessageCache_Close(&folder->cache);
    // Set after the close, so cacheMessage leaves the cache alone from now on.
    folder->cache.failed = 1;
    folder->cache.opened = 1;
}

// Takes no lock itself: the caller holds the folder's, as ImapFolder_Attach does. Messages below
// nextUid are no longer \Recent for views that attach later.
void ImapFolder_ClaimRecent(ImapFolder* folder)
{
    folder->recordedNextUid = folder->nextUid;
}

uint32_t ImapFolder_RecentBoundary(const ImapFolder* folder)
{
    return folder->recordedNextUid;
}

uint32_t ImapFolder_NextUid(const ImapFolder* folder)
{
    return folder->nextUid;
}

uint32_t ImapFolder_UidValidity(const ImapFolder* folder)
{
    return folder->uidValidity;
}

// 0 means that no append from this source is remembered; no message has that UID.
uint32_t ImapFolder_FetchedUid(ImapFolder* folder, const char* source)
{
    FolderLock hold(folder);
    auto it = folder->fetched.find(source);
    return it != folder->fetched.end() ? it->second : 0;
}

void ImapFolder_ForgetFetched(ImapFolder* folder, const char* source)
{
    FolderLock hold(folder);
    auto it = folder->fetched.find(source);
    if (it == folder->fetched.end())
        return;
    folder->fetched.erase(it);
    JournalEntry record{'D', Journal_Encode(source)};
    long long end = 0;
    // An unknown source has returned above without a record. The function has no result, so a
    // failed write is not reported, and a retired folder or a failed journal is not written to at
    // all.
    if (!folder->retired && !folder->journal.failed && prepareLog(folder) == 0)
        Journal_Append(&folder->journal, &record, 1, &end);
}

std::vector<std::string> ImapFolder_FetchedSources(ImapFolder* folder)
{
    FolderLock hold(folder);
    // A copy made under the lock, so the caller can walk it without the lock and call
    // ImapFolder_ForgetFetched on the way.
    std::vector<std::string> out;
    for (const auto& [source, uid] : folder->fetched)
        out.push_back(source);
    return out;
}
