#include "FolderView.h"

#include "Alloc.h"
#include "Fetch.h"
#include "ImapFolder.h"
#include "Response.h"
#include "Str.h"

#include <algorithm>
#include <cstdio>

namespace {

// The folder's lock, then the repository's, for a scope.
struct ViewLock {
    ImapFolder* folder;
    FlagRepository* repository;
    ViewLock(ImapFolder* f, FlagRepository* r) : folder(f), repository(r)
    {
        if (folder != nullptr)
            ImapLock_Lock(&folder->lock);
        ImapLock_Lock(&repository->lock);
    }
    ~ViewLock()
    {
        ImapLock_Unlock(&repository->lock);
        if (folder != nullptr)
            ImapLock_Unlock(&folder->lock);
    }
    ViewLock(const ViewLock&) = delete;
    ViewLock& operator=(const ViewLock&) = delete;
};

struct RepositoryLock : ImapLockHold {
    explicit RepositoryLock(FlagRepository* r) : ImapLockHold(&r->lock) {}
};

std::vector<FlagEntry>::iterator findEntry(FlagRepository* r, uint32_t uid)
{
    return std::lower_bound(r->entries.begin(), r->entries.end(), uid,
                            [](const FlagEntry& e, uint32_t u) { return e.uid < u; });
}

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

void refreshLimits(FolderView* view)
{
    view->highestUid = FlagRepository_LastUid(view->repository);
    view->count = FlagRepository_Count(view->repository);
}

// A folder message's flags as a session sees them: \Recent is the
// session's own (entryWord's), never X-Expunged.
FlagWord sessionWord(FlagWord folderWord, FlagWord entryWord)
{
    return (folderWord & ~(MSGFLAG_EXPUNGED | MSGFLAG_RECENT)) | (entryWord & MSGFLAG_RECENT);
}

int openView(FolderView* view, ResponseWriter* output, uint32_t* nextUid, int* error, bool readWrite)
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
    Response_Printf(output, 0, "* %u EXISTS\r\n", view->reportedExists);
    Response_Printf(output, 0, "* %u RECENT\r\n", view->reportedRecent);
    // Every status response carries a text after its code, and SELECT and
    // EXAMINE send PERMANENTFLAGS and UIDNEXT (RFC 3501 §6.3.1, §7.1).
    uint32_t unseen = FlagRepository_FirstUnseen(repository);
    if (unseen != 0)
        Response_Printf(output, 0, "* OK [UNSEEN %u] First unseen\r\n", unseen);
    Response_Printf(output, 0, "* OK [UIDVALIDITY %u] UIDs valid\r\n", folder->uidValidity);
    Response_Printf(output, 0, "* OK [UIDNEXT %u] Predicted next UID\r\n", folder->nextUid);
    char flags[FLAGLIST_BUDGET];
    int budget = sizeof flags;
    FlagWord_Format(folder->flagsSet, flags, &budget, MSGFLAG_RECENT | MSGFLAG_EXPUNGED);
    Response_Printf(output, 0, "* FLAGS %s\r\n", flags);
    // The store keeps the five system flags and no keyword.
    budget = sizeof flags;
    FlagWord_Format(readWrite ? static_cast<FlagWord>(MSGFLAG_CLIENT) : 0, flags, &budget, 0);
    Response_Printf(output, 0, "* OK [PERMANENTFLAGS %s] %s\r\n", flags,
                    readWrite ? "Flags permitted" : "Read-only folder");
    ImapLock_Unlock(&repository->lock);
    ImapLock_Unlock(&folder->lock);
    return FOLDER_OK;
}

// The checks every folder operation of a view begins with.
// The repository takes the folder's flags of the messages it lists, so
// that the session is not told again of its own changes.
void takeFolderFlags(FolderView* view)
{
    ImapFolder* folder = view->folder;
    size_t m = 0;
    for (FlagEntry& e : view->repository->entries) {
        while (m < folder->messages.size() && folder->messages[m]->uid < e.uid)
            m++;
        if (m < folder->messages.size() && folder->messages[m]->uid == e.uid)
            e.flags.word = sessionWord(folder->messages[m]->flags.word, e.flags.word);
    }
}

int checkAttached(FolderView* view, int* error)
{
    if (removed(view))
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_FAILED);
    if (view->folder == nullptr)
        return fail(error, FOLDER_ERR_PARAMETERS, FOLDER_REFUSED);
    return FOLDER_OK;
}

} // namespace

int FlagRepository_Add(FlagRepository* repository, uint32_t uid, FlagWord flags)
{
    if (flags & MSGFLAG_EXPUNGED)
        return 0;
    RepositoryLock hold(repository);
    auto& entries = repository->entries;
    FlagEntry e{uid, MessageFlags{}};
    e.flags.word = flags;
    if (entries.empty() || entries.back().uid < uid) {
        entries.push_back(e);
        return 0;
    }
    auto it = findEntry(repository, uid);
    if (it != entries.end() && it->uid == uid)
        return 0;
    entries.insert(it, e);
    return 0;
}

int FlagRepository_Remove(FlagRepository* repository, uint32_t uid)
{
    RepositoryLock hold(repository);
    auto it = findEntry(repository, uid);
    if (it == repository->entries.end() || it->uid != uid)
        return FOLDER_FAILED;
    repository->entries.erase(it);
    return 0;
}

int FlagRepository_IsLive(FlagRepository* repository, uint32_t uid)
{
    RepositoryLock hold(repository);
    auto it = findEntry(repository, uid);
    return it != repository->entries.end() && it->uid == uid ? 1 : 0;
}

uint32_t FlagRepository_UidOfSequence(FlagRepository* repository, uint32_t sequence)
{
    RepositoryLock hold(repository);
    if (sequence == 0 || sequence > repository->entries.size())
        return 0;
    return repository->entries[sequence - 1].uid;
}

uint32_t FlagRepository_SequenceOfUid(FlagRepository* repository, uint32_t uid)
{
    RepositoryLock hold(repository);
    auto it = findEntry(repository, uid);
    if (it == repository->entries.end() || it->uid != uid)
        return 0;
    return static_cast<uint32_t>(it - repository->entries.begin()) + 1;
}

uint32_t FlagRepository_LastUid(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    return repository->entries.empty() ? 0 : repository->entries.back().uid;
}

uint32_t FlagRepository_Count(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    return static_cast<uint32_t>(repository->entries.size());
}

namespace {

// The entries whose word has (or, with without, lacks) the flag.
uint32_t countFlag(FlagRepository* repository, FlagWord flag, bool without)
{
    RepositoryLock hold(repository);
    uint32_t n = 0;
    for (const FlagEntry& e : repository->entries)
        n += ((e.flags.word & flag) != 0) != without ? 1 : 0;
    return n;
}

} // namespace

uint32_t FlagRepository_CountRecent(FlagRepository* repository)
{
    return countFlag(repository, MSGFLAG_RECENT, false);
}

uint32_t FlagRepository_CountUnseen(FlagRepository* repository)
{
    return countFlag(repository, MSGFLAG_SEEN, true);
}

uint32_t FlagRepository_FirstUnseen(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    for (size_t i = 0; i < repository->entries.size(); i++)
        if (!(repository->entries[i].flags.word & MSGFLAG_SEEN))
            return static_cast<uint32_t>(i) + 1;
    return 0;
}

void FlagRepository_ClearRecent(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    for (FlagEntry& e : repository->entries)
        e.flags.word &= ~MSGFLAG_RECENT;
}

void FlagRepository_UidsFrom(FlagRepository* repository, uint32_t bound, int* count,
                             char** uidSetText)
{
    RepositoryLock hold(repository);
    auto it = findEntry(repository, bound);
    *count = static_cast<int>(it - repository->entries.begin());
    UidSetBuilder* builder = nullptr;
    UidSet_Create(&builder);
    for (; it != repository->entries.end(); ++it)
        UidSet_Add(builder, it->uid);
    UidSet_Finish(&builder, uidSetText);
}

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
}

int FolderView_OpenReadWrite(FolderView* view, ResponseWriter* output, uint32_t* nextUid,
                             int* error)
{
    return openView(view, output, nextUid, error, true);
}

int FolderView_OpenReadOnly(FolderView* view, ResponseWriter* output, uint32_t* nextUid,
                            int* error)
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

void FolderView_AddNew(FolderView* view)
{
    ImapFolder* folder = view->folder;
    FlagRepository* repository = view->repository;
    RepositoryLock hold(repository);
    uint32_t last = repository->entries.empty() ? 0 : repository->entries.back().uid;
    bool added = false;
    for (size_t i = ImapFolder_LowerBound(folder, last + 1); i < folder->messages.size(); i++) {
        FolderMessage* m = folder->messages[i];
        if (!(m->flags.word & MSGFLAG_EXPUNGED) && m->uid > last) {
            FlagRepository_Add(repository, m->uid, m->flags.word);
            added = true;
        }
    }
    // The first read-write session told of a message holds its \Recent.
    if (added && view->readWrite && view->owner != nullptr)
        ImapFolder_ClaimRecent(folder);
}

FlagWord FolderView_SessionFlags(FolderView* view, uint32_t sequence, FlagWord folderWord)
{
    RepositoryLock hold(view->repository);
    const auto& entries = view->repository->entries;
    FlagWord entry = sequence >= 1 && sequence <= entries.size() ? entries[sequence - 1].flags.word : 0;
    return sessionWord(folderWord, entry);
}

void FolderView_ReportNew(FolderView* view, ResponseWriter* output)
{
    if (view->folder == nullptr || removed(view))
        return;
    ViewLock hold(view->folder, view->repository);
    ImapFolder* folder = view->folder;
    FlagRepository* repository = view->repository;
    FolderView_AddNew(view);
    uint32_t count = static_cast<uint32_t>(repository->entries.size());
    if (count != view->reportedExists) {
        Response_Printf(output, 0, "* %u EXISTS\r\n", count);
        if (!Response_Failed(output)) {
            view->reportedExists = count;
            refreshLimits(view);
        }
    }
    uint32_t recent = FlagRepository_CountRecent(repository);
    if (recent != view->reportedRecent) {
        Response_Printf(output, 0, "* %u RECENT\r\n", recent);
        if (!Response_Failed(output))
            view->reportedRecent = recent;
    }
    // Both lists ascend by UID: one walk pairs each entry with its message.
    size_t m = 0;
    for (size_t i = 0; i < repository->entries.size(); i++) {
        FlagEntry& e = repository->entries[i];
        while (m < folder->messages.size() && folder->messages[m]->uid < e.uid)
            m++;
        if (m == folder->messages.size())
            break;
        FolderMessage* message = folder->messages[m];
        if (message->uid != e.uid || (message->flags.word & MSGFLAG_EXPUNGED))
            continue;
        if ((message->flags.word & ~MSGFLAG_RECENT) == (e.flags.word & ~MSGFLAG_RECENT))
            continue;
        FlagWord word = sessionWord(message->flags.word, e.flags.word);
        char flags[FLAGLIST_BUDGET];
        int budget = sizeof flags;
        FlagWord_Format(word, flags, &budget, 0);
        Response_Printf(output, 0, "* %u FETCH (FLAGS %s)\r\n", static_cast<uint32_t>(i + 1),
                        flags);
        if (!Response_Failed(output))
            e.flags.word = word;
    }
}

void FolderView_SyncExpunges(FolderView* view, ResponseWriter* output)
{
    if (view->folder == nullptr)
        return;
    ViewLock hold(view->folder, view->repository);
    ImapFolder* folder = view->folder;
    std::vector<FlagEntry>& entries = view->repository->entries;
    std::vector<FlagEntry> kept;
    kept.reserve(entries.size());
    uint32_t counter = 1;
    size_t m = 0;
    for (const FlagEntry& e : entries) {
        while (m < folder->messages.size() && folder->messages[m]->uid < e.uid)
            m++;
        bool live = m < folder->messages.size() && folder->messages[m]->uid == e.uid &&
                    !(folder->messages[m]->flags.word & MSGFLAG_EXPUNGED);
        if (live) {
            kept.push_back(e);
            counter++;
            continue;
        }
        Response_Printf(output, 0, "* %u EXPUNGE\r\n", counter);
        if (Response_Failed(output)) {
            kept.push_back(e);
            counter++;
        }
    }
    entries.swap(kept);
    view->reportedExists = static_cast<uint32_t>(entries.size());
    // The client counts the \Recent messages it is told are expunged: a
    // RECENT response comes only with new messages.
    view->reportedRecent = FlagRepository_CountRecent(view->repository);
    refreshLimits(view);
    FolderView_AddNew(view);
}

void FolderView_ResolveSet(FolderView* view, const SequenceRange* set,
                           std::vector<SequenceRange>* resolved)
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
int resolveNamed(FolderView* view, const SequenceRange* set, std::vector<SequenceRange>* resolved,
                 int* error)
{
    FolderView_ResolveSet(view, set, resolved);
    if (resolved->empty())
        return fail(error, FOLDER_ERR_NOT_FOUND, FOLDER_FAILED);
    return FOLDER_OK;
}

// Runs work(folder, ranges) with the view attached, its folder and flags
// locked and the set resolved to UID ranges naming at least one message.
template <typename Work>
int onLockedSet(FolderView* view, const SequenceRange* set, int* error, Work work)
{
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    ViewLock hold(view->folder, view->repository);
    std::vector<SequenceRange> resolved;
    if ((r = resolveNamed(view, set, &resolved, error)) != FOLDER_OK)
        return r;
    return work(view->folder, resolved.data());
}

} // namespace

int FolderView_StatusItems(FolderView* view, int items, ResponseWriter* output, int* error)
{
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    return ImapFolder_Status(view->folder, items, output, view, error);
}

int FolderView_CopySet(FolderView* view, const SequenceRange* set, FolderView* target, int* count,
                       long long* totalSize, int* error, uint32_t* uidValidity, char** sourceUids,
                       char** targetUids)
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
    r = ImapFolder_Copy(view->folder, resolved.data(), target, view, count, totalSize, error,
                        sourceUids, targetUids);
    if (uidValidity != nullptr)
        *uidValidity = target->folder->uidValidity;
    return r;
}

int FolderView_StoreFlags(FolderView* view, const StoreItem* items, const SequenceRange* set,
                          ResponseWriter* output, int* error)
{
    return onLockedSet(view, set, error, [&](ImapFolder* folder, const SequenceRange* ranges) {
        int r = ImapFolder_Store(folder, ranges, items, output, view->readWrite, view, error);
        takeFolderFlags(view);
        return r;
    });
}

int FolderView_Fetch(FolderView* view, const SequenceRange* set, const char* itemsText,
                     ResponseWriter* output, int* error)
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
    // Chunk by chunk: each made under the locks into the writer's spool and
    // sent after them, so that a client that does not read holds nothing
    // but its own session.  The first chunks are small, so that the client
    // reads while the next are made.
    FetchProgress progress;
    progress.budget = FETCH_CHUNK_FIRST;
    for (; !progress.done; progress.budget = std::min<long long>(2 * progress.budget, FETCH_CHUNK_BYTES)) {
        Response_StartSpool(output);
        {
            ViewLock hold(view->folder, view->repository);
            int seenAdded = 0;
            r = ImapFolder_Fetch(view->folder, resolved.data(), itemsText, set->uidFlag, output, view,
                                 error, &seenAdded, &progress);
            if (seenAdded) {
                takeFolderFlags(view);
                view->flagsChanged = 1;
            }
        }
        Response_SendSpool(output);
        if (r != FOLDER_OK)
            break;
        if (Response_Failed(output))
            return fail(error, FETCH_ERR_CHANNEL, FOLDER_FAILED);   // the client is out of step
    }
    return r;
}

int FolderView_SearchFolder(FolderView* view, int argc, char** argv, int uidMode,
                            ResponseWriter* output, int* error)
{
    int r = checkAttached(view, error);
    if (r != FOLDER_OK)
        return r;
    ViewLock hold(view->folder, view->repository);
    return ImapFolder_Search(view->folder, argc, argv, uidMode, output, view, error);
}

int FolderView_AppendMessage(FolderView* view, const char* flagsText, const char* dateText,
                             const char* data, const char* sourcePath, long long size, int field,
                             int* error, uint32_t* uid, uint32_t* uidValidity)
{
    if (!view->readWrite)
        return fail(error, FOLDER_ERR_READ_ONLY, FOLDER_FAILED);
    if (removed(view))
        return fail(error, FOLDER_ERR_REMOVED, FOLDER_FAILED);
    if (view->folder == nullptr)
        return FOLDER_REFUSED;
    int r = ImapFolder_Append(view->folder, flagsText, dateText, size, data, sourcePath, field, "a",
                              view, error, uid);
    if (r == FOLDER_OK)
        view->reportedRecent++;
    if (uidValidity != nullptr)
        *uidValidity = view->folder->uidValidity;
    return r;
}

int FolderView_ExpungeFolder(FolderView* view, const SequenceRange* uidSet, ResponseWriter* output,
                             int* count, int* error)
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
    return ImapFolder_Purge(view->folder, output, EXPUNGE_MARK, count, error,
                            uidSet != nullptr ? resolved.data() : nullptr, view);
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
