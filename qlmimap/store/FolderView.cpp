#include "FolderView.h"

#include "FolderViewInternal.h"

#include "Alloc.h"
#include "ImapFolder.h"
#include "Str.h"

#include <algorithm>
#include <cstdio>

using namespace folderview;

namespace {

int fail(int* error, int code, int result)
{
    *error = code;
    return result;
}

bool removed(FolderView* view)
{
    ImapLock_Lock(&view->lock);
    bool r = view->removed != 0;
    ImapLock_Unlock(&view->lock);
    return r;
}

bool isRecent(const FlagRepository* r, uint32_t uid)
{
    for (const auto& [first, last] : r->recent)
        if (uid >= first && uid <= last)
            return true;
    return false;
}

// A folder message's flags as a session sees them: \Recent is the
// session's own, never X-Expunged.
FlagWord sessionWord(FlagWord folderWord, bool recent)
{
    return (folderWord & ~(MSGFLAG_EXPUNGED | MSGFLAG_RECENT)) | (recent ? static_cast<FlagWord>(MSGFLAG_RECENT) : 0);
}

// The words the session was told of the messages changed since it last
// looked, ascending by UID: its notes, and for every other message the word
// its first change since then replaced.
std::vector<FlagNote> pendingWords(ImapFolder* folder, const FlagRepository* r)
{
    std::vector<FlagNote> later;
    ImapFolder_ForEachChangeSince(folder, r->flagsSeen, [&](const FlagChange& c) {
        if (c.uid <= r->knownUid)
            later.push_back({c.uid, c.before & ~(MSGFLAG_RECENT | MSGFLAG_EXPUNGED)});
    });
    if (later.empty())
        return r->notes;
    std::stable_sort(later.begin(), later.end(), [](const FlagNote& a, const FlagNote& b) { return a.uid < b.uid; });
    later.erase(
        std::unique(later.begin(), later.end(), [](const FlagNote& a, const FlagNote& b) { return a.uid == b.uid; }),
        later.end());
    std::vector<FlagNote> out;
    out.reserve(r->notes.size() + later.size());
    size_t a = 0, b = 0;
    while (a < r->notes.size() || b < later.size()) {
        if (b == later.size() || (a < r->notes.size() && r->notes[a].uid <= later[b].uid)) {
            if (b < later.size() && later[b].uid == r->notes[a].uid)
                b++; // told before that change
            out.push_back(r->notes[a++]);
        } else {
            out.push_back(later[b++]);
        }
    }
    return out;
}

// The pending words become the view's own notes, so that it no longer
// needs the folder's list.
void fold(ImapFolder* folder, FlagRepository* r)
{
    r->notes = pendingWords(folder, r);
    r->flagsSeen = ImapFolder_ChangeCounter(folder);
}

void addRecent(FlagRepository* r, uint32_t first, uint32_t last)
{
    if (!r->recent.empty() && r->recent.back().second + 1 >= first)
        r->recent.back().second = std::max(r->recent.back().second, last);
    else
        r->recent.emplace_back(first, last);
}

void refreshLimits(FolderView* view)
{
    view->highestUid = lastEntry(view->folder, view->repository);
    view->count = view->repository->count;
}

int openView(FolderView* view, FolderReport* output, uint32_t* nextUid, int* error, bool readWrite)
{
    if (removed(view))
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_FAILED);
    ImapFolder* folder = view->home;
    view->readWrite = readWrite ? 1 : 0;
    ImapLock_Lock(&folder->lock);
    int r = ImapFolder_Attach(folder, view, *nextUid, error);
    if (r != FOLDER_OK) {
        ImapLock_Unlock(&folder->lock);
        return r;
    }
    FlagRepository* repository = view->repository;
    ImapLock_Lock(&repository->lock);
    view->state = VIEW_OPEN;
    view->reportedExists = FlagRepository_Count(repository);
    *nextUid = folder->nextUid;
    view->reportedRecent = FlagRepository_CountRecent(repository);
    if (output != nullptr) {
        FolderOpening opening;
        opening.exists = view->reportedExists;
        opening.recent = view->reportedRecent;
        opening.firstUnseen = FlagRepository_FirstUnseen(repository);
        opening.uidValidity = folder->uidValidity;
        opening.uidNext = folder->nextUid;
        opening.flags = folder->flagsSet & ~static_cast<FlagWord>(MSGFLAG_RECENT | MSGFLAG_EXPUNGED);
        // The store keeps the five system flags and no keyword.
        opening.permanentFlags = readWrite ? static_cast<FlagWord>(MSGFLAG_CLIENT) : 0;
        opening.readWrite = readWrite;
        output->Opened(opening);
    }
    ImapLock_Unlock(&repository->lock);
    ImapLock_Unlock(&folder->lock);
    return FOLDER_OK;
}

// The checks every folder operation of a view begins with.
int checkAttached(FolderView* view, int* error)
{
    if (removed(view))
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_FAILED);
    if (view->folder == nullptr)
        return fail(error, FOLDER_ERR_PARAMETERS, FOLDER_REFUSED);
    return FOLDER_OK;
}

// The first piece of an update pass: small, so that the client reads while
// the next is made.
enum { UPDATE_PIECE_FIRST = 64 << 10 };

// Whether the piece being made reached its limit (0: none).
bool pieceFull(const FolderReport* output, long long limit)
{
    return limit > 0 && output != nullptr && output->Held() >= limit;
}

bool failed(const FolderReport* output)
{
    return output != nullptr && output->Failed();
}

// Runs piece(limit) under the view's locks with what it writes held in the
// session's own memory, and sends that after the locks, so that a client
// that does not read holds nothing but its own session.  Again while piece
// says more is to come, each piece budget bytes (doubled each time up to
// VIEW_PIECE_BYTES; 0, one piece without bound): limit is the spool's size
// at which the piece is full.  False once a write to the client failed.
template <typename Piece> bool sendInPieces(FolderView* view, FolderReport* output, long long budget, Piece piece)
{
    for (;;) {
        if (output != nullptr)
            output->Hold();
        bool more = false;
        {
            ViewLock hold(view->folder, view->repository);
            more = piece(budget > 0 && output != nullptr ? output->Held() + budget : 0);
        }
        if (output != nullptr)
            output->Release();
        if (failed(output))
            return false;
        if (!more)
            return true;
        budget = std::min<long long>(2 * budget, VIEW_PIECE_BYTES);
    }
}

} // namespace

FolderView::~FolderView()
{
    delete repository;
}

void FolderView_Construct(FolderView* view, ImapFolder* folder, void* owner)
{
    view->home = folder;
    view->folder = nullptr;
    view->owner = owner;
    view->state = VIEW_CLOSED;
    view->repository = Alloc_Check(new (std::nothrow) FlagRepository);
    view->repository->view = view;
}

int FolderView_OpenReadWrite(FolderView* view, FolderReport* output, uint32_t* nextUid, int* error)
{
    return openView(view, output, nextUid, error, true);
}

int FolderView_OpenReadOnly(FolderView* view, FolderReport* output, uint32_t* nextUid, int* error)
{
    return openView(view, output, nextUid, error, false);
}

int FolderView_Detach(FolderView* view, int expunge, int* count, int* error)
{
    if (count != nullptr)
        *count = 0;
    if (view->folder == nullptr)
        return FOLDER_OK;
    int r = ImapFolder_Detach(view->folder, view, expunge, count, error);
    view->state = VIEW_CLOSED;
    return r;
}

void FolderView_TakeFolder(FolderView* view, uint32_t recentBoundary)
{
    ImapFolder* folder = view->folder;
    FlagRepository* r = view->repository;
    ImapLockHold hold(&r->lock);
    r->knownUid = ImapFolder_HighestUid(folder);
    r->count = ImapFolder_LiveCount(folder);
    r->held.clear();
    r->notes.clear();
    r->flagsSeen = ImapFolder_ChangeCounter(folder);
    r->recent.clear();
    r->recentCount = 0;
    uint32_t first = std::max<uint32_t>(recentBoundary, 1);
    if (first <= r->knownUid) {
        r->recent.emplace_back(first, r->knownUid);
        r->recentCount = r->count - ImapFolder_LiveBelow(folder, first);
    }
    refreshLimits(view);
}

void FolderView_AddNew(FolderView* view)
{
    ImapFolder* folder = view->folder;
    FlagRepository* r = view->repository;
    ImapLockHold hold(&r->lock);
    uint32_t highest = ImapFolder_HighestUid(folder);
    if (highest <= r->knownUid)
        return;
    // What it was told of the messages it knows is settled before it knows
    // more: the changes it has not looked at concern those alone.
    fold(folder, r);
    uint32_t before = liveThrough(folder, r->knownUid);
    uint32_t added = liveThrough(folder, highest) - before;
    if (added > 0) {
        uint32_t first = std::max(r->knownUid + 1, folder->recordedNextUid);
        if (first <= highest) {
            r->recentCount += liveThrough(folder, highest) - ImapFolder_LiveBelow(folder, first);
            addRecent(r, first, highest);
        }
    }
    r->knownUid = highest;
    r->count += added;
    // The first read-write session told of a message holds its \Recent.
    if (added > 0 && view->readWrite && view->owner != nullptr)
        ImapFolder_ClaimRecent(folder);
}

void FolderView_NoteExpunged(FolderView* view, const std::vector<uint32_t>& uids)
{
    FlagRepository* r = view->repository;
    ImapLockHold hold(&r->lock);
    std::vector<uint32_t> merged;
    merged.reserve(r->held.size() + uids.size());
    auto end = std::upper_bound(uids.begin(), uids.end(), r->knownUid);
    std::merge(r->held.begin(), r->held.end(), uids.begin(), end, std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    r->held.swap(merged);
}

void FolderView_HoldOthersChanges(FolderView* view)
{
    FlagRepository* r = view->repository;
    ImapLockHold hold(&r->lock);
    if (r->flagsSeen < ImapFolder_ChangeCounter(view->folder))
        fold(view->folder, r);
}

void FolderView_TakeOwnChanges(FolderView* view, const std::vector<uint32_t>& uids, bool told)
{
    FlagRepository* r = view->repository;
    ImapLockHold hold(&r->lock);
    auto own = [&](uint32_t uid) { return std::binary_search(uids.begin(), uids.end(), uid); };
    std::vector<uint32_t> others; // its messages with others' changes not told
    if (!told)
        for (const FlagNote& n : r->notes)
            if (own(n.uid))
                others.push_back(n.uid);
    if (r->flagsSeen < ImapFolder_ChangeCounter(view->folder))
        fold(view->folder, r); // its own change among them
    r->notes.erase(std::remove_if(r->notes.begin(), r->notes.end(),
                                  [&](const FlagNote& n) {
                                      return own(n.uid) && !std::binary_search(others.begin(), others.end(), n.uid);
                                  }),
                   r->notes.end());
}

void FolderView_TakeChanges(FolderView* view, uint64_t counter)
{
    FlagRepository* r = view->repository;
    ImapLockHold hold(&r->lock);
    if (r->flagsSeen < counter)
        fold(view->folder, r);
}

void FolderView_Recount(FolderView* view)
{
    ImapFolder* folder = view->folder;
    FlagRepository* r = view->repository;
    ImapLockHold hold(&r->lock);
    r->held.clear();
    r->notes.clear();
    r->flagsSeen = ImapFolder_ChangeCounter(folder);
    r->count = liveThrough(folder, r->knownUid);
    r->recentCount = 0;
    for (const auto& [first, last] : r->recent)
        if (first <= r->knownUid)
            r->recentCount += liveThrough(folder, std::min(last, r->knownUid)) - ImapFolder_LiveBelow(folder, first);
    refreshLimits(view);
}

FlagWord FolderView_SessionFlags(FolderView* view, uint32_t uid, FlagWord folderWord)
{
    return sessionWord(folderWord, isRecent(view->repository, uid));
}

void FolderView_ForEachEntry(FolderView* view, const std::function<bool(FolderMessage*, uint32_t, FlagWord)>& visit)
{
    ImapFolder* folder = view->folder;
    FlagRepository* r = view->repository;
    if (folder == nullptr || ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return;
    ImapLockHold hold(&r->lock);
    std::vector<FlagNote> pending = pendingWords(folder, r);
    size_t note = 0, held = 0;
    uint32_t sequence = 0;
    size_t size = ImapFolder_Size(folder);
    for (size_t i = 0; i < size; i++) {
        FolderMessage* m = ImapFolder_MessageAt(folder, i);
        if (m->uid > r->knownUid)
            break;
        while (held < r->held.size() && r->held[held] < m->uid)
            held++;
        bool listed = held < r->held.size() && r->held[held] == m->uid;
        if ((m->flags.word & MSGFLAG_EXPUNGED) && !listed)
            continue;
        while (note < pending.size() && pending[note].uid < m->uid)
            note++;
        FlagWord word = note < pending.size() && pending[note].uid == m->uid ? pending[note].word : m->flags.word;
        if (!visit(m, ++sequence, sessionWord(word, isRecent(r, m->uid))))
            return;
    }
}

void FolderView_ReportNew(FolderView* view, FolderReport* output)
{
    if (view->folder == nullptr || removed(view))
        return;
    bool first = true;
    uint32_t after = 0; // the changed messages up to this UID were looked at
    sendInPieces(view, output, UPDATE_PIECE_FIRST, [&](long long limit) {
        ImapFolder* folder = view->folder;
        FlagRepository* r = view->repository;
        if (first) {
            first = false;
            if (r->flagsSeen == ImapFolder_ChangeCounter(folder) && r->notes.empty() &&
                r->knownUid >= ImapFolder_HighestUid(folder) && r->count == view->reportedExists &&
                r->recentCount == view->reportedRecent)
                return false; // nothing changed since it last looked
            FolderView_AddNew(view);
            if (r->count != view->reportedExists) {
                if (output != nullptr)
                    output->Exists(r->count);
                if (!failed(output)) {
                    view->reportedExists = r->count;
                    refreshLimits(view);
                }
            }
            if (r->recentCount != view->reportedRecent) {
                if (output != nullptr)
                    output->Recent(r->recentCount);
                if (!failed(output))
                    view->reportedRecent = r->recentCount;
            }
        }
        // The messages changed since it last looked, in UID order: those
        // whose flags are not what it was told are told again; what could
        // not be told, and the words of those it lists marked X-Expunged, it
        // keeps.  A piece that reached its limit leaves the rest to the next,
        // and what changed again meanwhile among those looked at waits for
        // the next pass.
        std::vector<FlagNote> pending = pendingWords(folder, r);
        std::vector<FlagNote> kept;
        bool more = false;
        for (const FlagNote& p : pending) {
            if (more || p.uid <= after) {
                kept.push_back(p);
                continue;
            }
            if ((more = pieceFull(output, limit))) {
                kept.push_back(p);
                continue;
            }
            after = p.uid;
            FolderMessage* message = ImapFolder_FindUid(folder, p.uid);
            if (message == nullptr)
                continue;
            if (message->flags.word & MSGFLAG_EXPUNGED) {
                if (holds(r, p.uid))
                    kept.push_back(p);
                continue;
            }
            if ((message->flags.word & ~MSGFLAG_RECENT) == (p.word & ~MSGFLAG_RECENT))
                continue;
            FlagWord word = sessionWord(message->flags.word, isRecent(r, p.uid));
            if (output != nullptr)
                output->Flags(entriesBelow(folder, r, p.uid) + 1, word, 0);
            if (failed(output))
                kept.push_back(p);
        }
        r->notes.swap(kept);
        r->flagsSeen = ImapFolder_ChangeCounter(folder);
        return more;
    });
}

void FolderView_SyncExpunges(FolderView* view, FolderReport* output)
{
    if (view->folder == nullptr)
        return;
    sendInPieces(view, output, UPDATE_PIECE_FIRST, [&](long long limit) {
        ImapFolder* folder = view->folder;
        FlagRepository* r = view->repository;
        // Each is told in the numbering after those before it went.  Once a
        // write failed nothing more reaches the client: what was not told
        // stays.
        size_t told = 0;
        bool more = false;
        for (; told < r->held.size(); told++) {
            if ((more = pieceFull(output, limit)))
                break;
            uint32_t uid = r->held[told];
            if (output != nullptr)
                output->Expunged(ImapFolder_LiveBelow(folder, uid) + 1);
            if (failed(output))
                break;
            r->count--;
            if (isRecent(r, uid))
                r->recentCount--;
        }
        // What it was told of those that went is of no more use.
        auto gone = r->held.begin() + static_cast<std::ptrdiff_t>(told);
        if (!r->notes.empty())
            r->notes.erase(
                std::remove_if(r->notes.begin(), r->notes.end(),
                               [&](const FlagNote& n) { return std::binary_search(r->held.begin(), gone, n.uid); }),
                r->notes.end());
        r->held.erase(r->held.begin(), gone);
        view->reportedExists = r->count;
        // The client counts the \Recent messages it is told are expunged: a
        // RECENT response comes only with new messages.
        view->reportedRecent = r->recentCount;
        refreshLimits(view);
        FolderView_AddNew(view);
        return more;
    });
}

void FolderView_ResolveSet(FolderView* view, const SequenceRange* set, std::vector<SequenceRange>* resolved)
{
    resolved->clear();
    if (set == nullptr)
        return;
    for (const SequenceRange* r = set;; r++) {
        SequenceRange out = *r;
        uint32_t first = r->first, last = r->isRange ? r->second : r->first;
        if (first > last)
            std::swap(first, last);
        if (!r->inUids && !r->uidFlag) {
            uint32_t a = FlagRepository_UidOfSequence(view->repository, first);
            uint32_t b = FlagRepository_UidOfSequence(view->repository, last);
            if (b == 0 && a != 0)
                b = FlagRepository_LastUid(view->repository);
            first = a;
            last = b;
        }
        out.first = first;
        out.second = last;
        out.isRange = 1;
        out.inUids = 1;
        out.lastRange = 0;
        resolved->push_back(out);
        if (r->lastRange)
            break;
    }
    if (!resolved->empty())
        resolved->back().lastRange = 1;
}

namespace {

// Resolves a set against the view; a set that names no message fails.
int resolveNamed(FolderView* view, const SequenceRange* set, std::vector<SequenceRange>* resolved, int* error)
{
    FolderView_ResolveSet(view, set, resolved);
    if (resolved->empty())
        return fail(error, FOLDER_ERR_NOT_FOUND, FOLDER_FAILED);
    return FOLDER_OK;
}

// Runs work(folder, ranges) with the view attached, its folder and flags
// locked and the set resolved to UID ranges naming at least one message;
// what it writes to output is sent after the locks.
template <typename Work>
int onLockedSet(FolderView* view, FolderReport* output, const SequenceRange* set, int* error, Work work)
{
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    sendInPieces(view, output, 0, [&](long long) {
        std::vector<SequenceRange> resolved;
        r = resolveNamed(view, set, &resolved, error);
        if (r == FOLDER_OK)
            r = work(view->folder, resolved.data());
        return false;
    });
    return r;
}

} // namespace

int FolderView_StatusItems(FolderView* view, FolderStatus* status, int* error)
{
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    return ImapFolder_Status(view->folder, view, status);
}

int FolderView_CopySet(FolderView* view, const SequenceRange* set, FolderView* target, int* count, long long* totalSize,
                       int* error, uint32_t* uidValidity, char** sourceUids, char** targetUids)
{
    *count = 0;
    *totalSize = 0;
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    if (target == nullptr || !target->readWrite || target->folder == nullptr)
        return fail(error, FOLDER_ERR_READ_ONLY, FOLDER_FAILED);
    if (removed(target))
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_FAILED);
    std::vector<SequenceRange> resolved;
    if ((r = resolveNamed(view, set, &resolved, error)) != FOLDER_OK)
        return r;
    r = ImapFolder_Copy(view->folder, resolved.data(), target, view, count, totalSize, error, sourceUids, targetUids);
    if (uidValidity != nullptr)
        *uidValidity = target->folder->uidValidity;
    return r;
}

int FolderView_StoreFlags(FolderView* view, const StoreItem* items, const SequenceRange* set, FolderReport* output,
                          int* error)
{
    // The change and its FETCH responses under the locks in one piece, sent
    // after them.
    return onLockedSet(view, output, set, error, [&](ImapFolder* folder, const SequenceRange* ranges) {
        return ImapFolder_Store(folder, ranges, items, output, view->readWrite, view, error);
    });
}

int FolderView_FetchSet(FolderView* view, const SequenceRange* set, FolderReport* output,
                        const FolderFetchWriter& write, int* error)
{
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    std::vector<SequenceRange> resolved;
    {
        ViewLock hold(view->folder, view->repository);
        if ((r = resolveNamed(view, set, &resolved, error)) != FOLDER_OK)
            return r;
    }
    // Chunk by chunk, each made under the locks and sent after them; the
    // first chunks are small, so that the client reads while the next are
    // made.
    bool done = false;
    bool sent = sendInPieces(view, output, VIEW_PIECE_FIRST, [&](long long limit) {
        int seenAdded = 0;
        r = ImapFolder_Fetch(view->folder, resolved.data(), limit, write, view, error, &seenAdded, &done);
        if (seenAdded)
            view->flagsChanged = 1;
        return r == FOLDER_OK && !done;
    });
    if (r == FOLDER_OK && !sent)
        return fail(error, FOLDER_ERR_CHANNEL, FOLDER_FAILED); // the client is out of step
    return r;
}

int FolderView_SearchFolder(FolderView* view, FolderReport* output, const FolderSearchWriter& write, int* error)
{
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    // The "* SEARCH" line is made under the locks and sent after them.
    sendInPieces(view, output, 0, [&](long long) {
        r = ImapFolder_Search(view->folder, write, error);
        return false;
    });
    return r;
}

int FolderView_AppendMessage(FolderView* view, const char* flagsText, const char* dateText, const char* data,
                             const char* sourcePath, long long size, int field, int* error, uint32_t* uid,
                             uint32_t* uidValidity)
{
    if (!view->readWrite)
        return fail(error, FOLDER_ERR_READ_ONLY, FOLDER_FAILED);
    if (removed(view))
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_FAILED);
    if (view->folder == nullptr)
        return FOLDER_REFUSED;
    int r = ImapFolder_Append(view->folder, flagsText, dateText, size, data, sourcePath, field, "a", view, error, uid);
    if (r == FOLDER_OK)
        view->reportedRecent++;
    if (uidValidity != nullptr)
        *uidValidity = view->folder->uidValidity;
    return r;
}

int FolderView_ExpungeFolder(FolderView* view, const SequenceRange* uidSet, FolderReport* output, int* count,
                             int* error)
{
    *count = 0;
    if (!view->readWrite)
        return fail(error, FOLDER_ERR_READ_ONLY, FOLDER_REFUSED);
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    std::vector<SequenceRange> resolved;
    if (uidSet != nullptr) {
        FolderView_ResolveSet(view, uidSet, &resolved);
        if (resolved.empty())
            return FOLDER_OK;
    }
    r = ImapFolder_Purge(view->folder, EXPUNGE_MARK, count, error, uidSet != nullptr ? resolved.data() : nullptr);
    // The session is told of the expunges in its own numbering, after the
    // marking's lock.
    if (r == FOLDER_OK)
        FolderView_SyncExpunges(view, output);
    return r;
}

int FolderView_Limits(FolderView* view, uint32_t* highestUid, uint32_t* count)
{
    if (removed(view))
        return FOLDER_FAILED;
    *highestUid = view->highestUid;
    *count = view->count;
    return FOLDER_OK;
}

int FolderView_IsReadWrite(const FolderView* view)
{
    return view->readWrite;
}
