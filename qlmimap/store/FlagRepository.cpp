// The queries of a view's flag repository: the session's numbering and
// counts.
#include "FlagRepository.h"

#include "FolderViewInternal.h"

#include "ImapFolder.h"
#include "MessageSet.h"

#include <algorithm>

using namespace folderview;

namespace {

// The repository's lock and, while the view is attached, its folder's
// (taken first): what every repository query holds.
struct RepositoryLock : ViewLock {
    explicit RepositoryLock(FlagRepository* r) : ViewLock(r->view != nullptr ? r->view->folder : nullptr, r) {}
};

bool isEntry(ImapFolder* folder, const FlagRepository* r, uint32_t uid)
{
    if (uid == 0 || uid > r->knownUid)
        return false;
    FolderMessage* m = ImapFolder_FindUid(folder, uid);
    return m != nullptr && (!(m->flags.word & MSGFLAG_EXPUNGED) || holds(r, uid));
}

// Whether the view looks at the folder as it is now: nothing changed since
// it last looked.
bool current(ImapFolder* folder, const FlagRepository* r)
{
    return r->notes.empty() && r->held.empty() && ImapFolder_FlagChangesSince(folder, r->flagsSeen) == 0 &&
           r->knownUid >= ImapFolder_HighestUid(folder);
}

// The entries' words, as FolderView_ForEachEntry gives them, counted by a
// walk (a view that is not current; the select data of a new one comes from
// the folder's counts).
template <typename Count> uint32_t walkEntries(FlagRepository* r, Count count)
{
    uint32_t n = 0;
    FolderView_ForEachEntry(
        r->view, [&](FolderMessage*, uint32_t sequence, FlagWord word) { return count(sequence, word, &n); });
    return n;
}

} // namespace

int FlagRepository_IsLive(FlagRepository* repository, uint32_t uid)
{
    RepositoryLock hold(repository);
    ImapFolder* folder = hold.folder;
    if (folder == nullptr || ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return 0;
    return isEntry(folder, repository, uid) ? 1 : 0;
}

uint32_t FlagRepository_UidOfSequence(FlagRepository* repository, uint32_t sequence)
{
    RepositoryLock hold(repository);
    ImapFolder* folder = hold.folder;
    if (folder == nullptr || sequence == 0 || sequence > repository->count ||
        ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return 0;
    // Without messages marked X-Expunged the entries are the first records.
    if (ImapFolder_LiveCount(folder) == ImapFolder_Size(folder))
        return sequence <= ImapFolder_Size(folder) ? ImapFolder_UidAt(folder, sequence - 1) : 0;
    // Else the first record with that many entries up to it.
    size_t first = 0, span = repository->knownUid == 0xffffffffu
                                 ? ImapFolder_Size(folder)
                                 : ImapFolder_LowerBound(folder, repository->knownUid + 1);
    while (span > 0) {
        size_t half = span / 2;
        uint32_t uid = ImapFolder_UidAt(folder, first + half);
        if (entriesBelow(folder, repository, uid) + (isEntry(folder, repository, uid) ? 1 : 0) < sequence) {
            first += half + 1;
            span -= half + 1;
        } else {
            span = half;
        }
    }
    return first < ImapFolder_Size(folder) ? ImapFolder_UidAt(folder, first) : 0;
}

uint32_t FlagRepository_SequenceOfUid(FlagRepository* repository, uint32_t uid)
{
    RepositoryLock hold(repository);
    ImapFolder* folder = hold.folder;
    if (folder == nullptr || uid == 0 || uid > repository->knownUid)
        return 0;
    // One search: the record's index is the number of records below it.
    size_t i = ImapFolder_LowerBound(folder, uid);
    if (i == ImapFolder_Size(folder) || ImapFolder_UidAt(folder, i) != uid)
        return 0;
    FolderMessage* m = ImapFolder_MessageAt(folder, i);
    if ((m->flags.word & MSGFLAG_EXPUNGED) && !holds(repository, uid))
        return 0;
    uint32_t expunged = ImapFolder_ExpungedBelow(folder, uid);
    auto held = std::lower_bound(repository->held.begin(), repository->held.end(), uid) - repository->held.begin();
    return static_cast<uint32_t>(i) - expunged + static_cast<uint32_t>(held) + 1;
}

uint32_t FlagRepository_LastUid(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    return hold.folder != nullptr ? lastEntry(hold.folder, repository) : 0;
}

uint32_t FlagRepository_Count(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    return repository->count;
}

uint32_t FlagRepository_CountRecent(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    return repository->recentCount;
}

uint32_t FlagRepository_CountUnseen(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    ImapFolder* folder = hold.folder;
    if (folder == nullptr)
        return 0;
    if (current(folder, repository))
        return ImapFolder_UnseenCount(folder);
    return walkEntries(repository, [](uint32_t, FlagWord word, uint32_t* n) {
        *n += (word & MSGFLAG_SEEN) ? 0 : 1;
        return true;
    });
}

uint32_t FlagRepository_FirstUnseen(FlagRepository* repository)
{
    RepositoryLock hold(repository);
    ImapFolder* folder = hold.folder;
    if (folder == nullptr)
        return 0;
    if (current(folder, repository))
        return ImapFolder_FirstUnseenPosition(folder);
    return walkEntries(repository, [](uint32_t sequence, FlagWord word, uint32_t* n) {
        if (word & MSGFLAG_SEEN)
            return true;
        *n = sequence;
        return false;
    });
}

void FlagRepository_UidsFrom(FlagRepository* repository, uint32_t bound, int* count, char** uidSetText)
{
    RepositoryLock hold(repository);
    ImapFolder* folder = hold.folder;
    *count = 0;
    UidSetBuilder* builder = nullptr;
    UidSet_Create(&builder);
    if (folder != nullptr && ImapFolder_LoadRecords(folder) == FOLDER_OK) {
        *count = static_cast<int>(entriesBelow(folder, repository, bound));
        for (size_t i = ImapFolder_LowerBound(folder, bound); i < ImapFolder_Size(folder); i++) {
            FolderMessage* m = ImapFolder_MessageAt(folder, i);
            if (m->uid > repository->knownUid)
                break;
            if (!(m->flags.word & MSGFLAG_EXPUNGED) || holds(repository, m->uid))
                UidSet_Add(builder, m->uid);
        }
    }
    UidSet_Finish(&builder, uidSetText);
}
