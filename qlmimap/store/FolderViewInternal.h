// The helpers that the view's files share (FolderView.cpp and
// FlagRepository.cpp): the locks of a view's folder and repository, and
// the entries of a repository worked out from the folder's records.  The
// caller holds the locks.  Only these files include it.
#pragma once

#include "FolderView.h"
#include "ImapFolder.h"

#include <algorithm>
#include <cstdint>

namespace folderview {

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

inline bool holds(const FlagRepository* r, uint32_t uid)
{
    return std::binary_search(r->held.begin(), r->held.end(), uid);
}

// Live messages up to and including a UID.
inline uint32_t liveThrough(ImapFolder* folder, uint32_t uid)
{
    return uid == 0xffffffffu ? ImapFolder_LiveCount(folder) : ImapFolder_LiveBelow(folder, uid + 1);
}

// Entries with a UID below uid: the live messages (none above the highest
// UID told), and those marked X-Expunged that it still lists.
inline uint32_t entriesBelow(ImapFolder* folder, const FlagRepository* r, uint32_t uid)
{
    uint32_t live = uid > r->knownUid ? liveThrough(folder, r->knownUid) : ImapFolder_LiveBelow(folder, uid);
    auto held = std::lower_bound(r->held.begin(), r->held.end(), uid) - r->held.begin();
    return live + static_cast<uint32_t>(held);
}

// The highest entry's UID.
inline uint32_t lastEntry(ImapFolder* folder, const FlagRepository* r)
{
    if (r->held.empty() && r->knownUid >= ImapFolder_HighestUid(folder))
        return ImapFolder_LastLiveUid(folder);
    if (ImapFolder_LoadRecords(folder) != FOLDER_OK)
        return 0;
    size_t i = r->knownUid == 0xffffffffu ? ImapFolder_Size(folder) : ImapFolder_LowerBound(folder, r->knownUid + 1);
    for (; i > 0; i--) {
        FolderMessage* m = ImapFolder_MessageAt(folder, i - 1);
        if (!(m->flags.word & MSGFLAG_EXPUNGED) || holds(r, m->uid))
            return m->uid;
    }
    return 0;
}

} // namespace folderview
