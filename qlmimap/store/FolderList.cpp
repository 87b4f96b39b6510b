/*
 * Carries out the folder operations on entries held in memory and keeps the directories, their
 * records and the list file in step with them. A change turns the marker dirty, touches the disk,
 * then the entry, and ends in FolderListFile_Write, which rewrites the list if needed and turns
 * the marker clean. A deleted or renamed name stays behind as a deleted entry, so that its
 * UIDVALIDITY isn't given out again. FolderList_Init and FolderList_Load come first, since the
 * load also sets up the boundary log. Folder objects are made on first use, kept on their entry,
 * and handed to the orphans when their directory moves or goes.
 */
#include "FolderList.h"

#include "FolderSnapshot.h"
#include "MessageCache.h"

#include "Alloc.h"
#include "ErrMsg.h"
#include "FolderDir.h"
#include "FolderListFile.h"
#include "FolderListInternal.h"
#include "FolderName.h"
#include "FolderRecord.h"
#include "FolderView.h"
#include "ImapFolder.h"
#include "Log.h"
#include "Mbx.h"
#include "Store.h"
#include "Str.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace folderlist;

namespace {

// The helpers below that change entries take no lock of their own: their callers hold one of
// these.
struct ListLock : ImapLockHold {
    explicit ListLock(FolderList* l) : ImapLockHold(&l->lock) {}
};

// Trailing slashes are dropped, so "/m/bob//" gives "/m/bob/@folders". The result has no slash at
// its end, and code that needs a directory prefix adds one.
std::string rootOf(const char* mailboxDirectory)
{
    std::string root = mailboxDirectory;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root + "/@folders";
}

// Finds the node by the entry's address rather than by name, because a live entry and deleted ones
// can share a full name. The list is a ring through list->entries, so coming back to that head
// ends the search. Just the node is freed: the entry is still the caller's to delete.
void removeEntry(FolderList* list, FolderEntry* entry)
{
    for (KeyedListNode* node = list->entries.next; node != &list->entries; node = node->next) {
        if (node->value == entry) {
            node->prev->next = node->next;
            node->next->prev = node->prev;
            std::free(node);
            break;
        }
    }
}

// A stat that fails for whatever reason counts as the file not being there.
bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Frees the entries with their folder objects, but not the orphans, which belong to list->orphans.
void clearEntries(FolderList* list)
{
    const char* key = nullptr;
    void* value = nullptr;
    while (KeyedList_PopFirst(&list->entries, &key, &value) == 1) {
        auto* e = static_cast<FolderEntry*>(value);
        Mbx_FreeFolder(&e->folder);
        delete e;
    }
}

// Creates one folder below parent (null at the top).
FolderEntry* createEntry(FolderList* list, const std::string& root, const std::string& name, FolderEntry* parent,
                         int* error)
{
    uint32_t parentAu = parent != nullptr ? parent->au : 1;
    // The new UIDVALIDITY must exceed the earlier ones of this name and be no lower than the
    // parent's, as ru is their unsigned difference. With highestAu 7 and a parent au of 5 it is 8,
    // ru 3; with highestAu 2 it is max(3, 5) = 5, ru 0.
    uint32_t au = std::max(highestAu(list, name) + 1, parentAu);
    std::string parentDirectory = parent != nullptr ? root + "/" + parent->directory : root;
    // Dirty before the directory exists: a stop between here and the list's next write makes the
    // next load rebuild from the records.
    FolderListFile_SetMarker(list, root, MARKER_DIRTY);
    std::string made;
    if (FolderDir_CreateUnique(parentDirectory, leafOf(name), &made, error) < 0)
        return nullptr;
    std::string relative = parent != nullptr ? parent->directory + "/" + made : made;
    std::string path = folderPath(root, relative);
    // The record holds ru, not au, so a scan can work out au from whatever parent the directory
    // lies under. A directory without a readable record would be skipped by the scan, hence its
    // removal when the write fails.
    if (FolderRecord_Write(path, leafOf(name), au - parentAu, 0, std::string(), 0) < 0) {
        Store_DeleteDirectory(path.c_str());
        fail(error, FOLDERLIST_ERR_SERVER);
        return nullptr;
    }
    auto* e = new FolderEntry;
    e->fullName = name;
    e->leafName = leafOf(name);
    e->directory = relative;
    e->au = au;
    e->ru = au - parentAu;
    insertEntry(list, e);
    list->changed = 1;
    return e;
}

// The folder of name with every superior, each made when missing.
FolderEntry* createPath(FolderList* list, const std::string& root, const std::string& name, int* error)
{
    char* parts[FOLDERNAME_MAXLEVELS + 1] = {};
    int count = 0, overflow = 0;
    FolderName_Split('/', name.c_str(), FOLDERNAME_MAXLEVELS, parts, &count, &overflow);
    if (overflow) {
        FolderName_FreeParts(parts, count);
        fail(error, FOLDERLIST_ERR_LEVELS);
        return nullptr;
    }
    FolderEntry* parent = nullptr;
    std::string prefix;
    for (int i = 0; i < count; i++) {
        // Just the first level goes through canonicalName; the deeper ones are appended as given.
        prefix = i == 0 ? canonicalName(parts[i]) : prefix + "/" + parts[i];
        FolderEntry* e = findLive(list, prefix);
        if (e == nullptr)
            e = createEntry(list, root, prefix, parent, error);
        if (e == nullptr) {
            FolderName_FreeParts(parts, count);
            return nullptr;
        }
        parent = e;
    }
    FolderName_FreeParts(parts, count);
    return parent;
}

FolderEntry* ensureInbox(FolderList* list, const std::string& root, int* error)
{
    FolderEntry* e = findLive(list, "INBOX");
    if (e == nullptr)
        e = createEntry(list, root, "INBOX", nullptr, error);
    return e;
}

// Is b the directory a or inside it?
bool insideDirectory(const std::string& a, const std::string& b)
{
    int same = 0;
    // An empty directory means the entry has none, so it is neither inside nor around another. A
    // directory counts as inside itself.
    return !a.empty() && !b.empty() && FolderName_HasPrefix(a.c_str(), b.c_str(), &same) == 1;
}

// The entry keeps the \Recent boundary of its open folder, which moves when
// a read-write session is told of new messages.
void keepRecentBoundary(FolderList* list, FolderEntry* e)
{
    uint32_t boundary = Mbx_RecentBoundary(e->folder);
    // The boundary moves up, never back. The move goes to the log and normally leaves
    // list->changed alone, so a SELECT doesn't cost a rewrite of the whole list file.
    if (boundary > e->nextUid) {
        e->nextUid = boundary;
        FolderListFile_LogBoundary(list, e);
    }
}

// The number of messages of a folder, through a read-only view.
int countMessages(FolderEntry* e, const std::string& root)
{
    if (e->directory.empty())
        return 0;
    // The object made here stays on the entry after the count, until FolderList_CloseIdle finds it
    // idle and frees it.
    if (e->folder == nullptr)
        e->folder = Mbx_NewFolder(folderPath(root, e->directory).c_str(), e->au);
    FolderView* view = Mbx_NewView(e->folder, nullptr);
    uint32_t next = 0, highest = 0, count = 0;
    int error = 0, expunged = 0;
    // If the view can't be opened, count stays 0 and the folder is reported as empty.
    if (Mbx_OpenView(MBX_READONLY, view, e->nextUid, &next, nullptr, &error) == 0)
        Mbx_GetCounts(view, &highest, &count);
    Mbx_CloseView(view, 0, &expunged, &error);
    Mbx_FreeView(&view);
    return static_cast<int>(count);
}

// Expunges every message of a folder directory and removes its index.
void purgeMessages(FolderEntry* e, const std::string& root)
{
    std::string path = folderPath(root, e->directory);
    ImapFolder* folder = Mbx_NewFolder(path.c_str(), e->au);
    FolderView* view = Mbx_NewView(folder, nullptr);
    uint32_t next = 0, highest = 0, count = 0;
    int error = 0, expunged = 0;
    if (Mbx_OpenView(MBX_READWRITE, view, 0, &next, nullptr, &error) == 0) {
        Mbx_GetCounts(view, &highest, &count);
        // An expunge removes messages flagged \Deleted, so all of them are flagged first. With no
        // messages there would be no valid range from 1 to count.
        if (count > 0) {
            SequenceRange all{1, 0, 0, 1, 1, count};
            StoreItem deleted{1, STORE_ADD, 1, FLAG_DELETED};
            Mbx_Store(view, &deleted, &all, nullptr, &error);
            Mbx_Expunge(view, nullptr, nullptr, &expunged, &error);
        }
    }
    Mbx_CloseView(view, 0, &expunged, &error);
    Mbx_FreeView(&view);
    Mbx_FlushFolderIfIdle(folder);
    Mbx_FreeFolder(&folder);
    // These files go after the folder object is flushed and freed, because it could still write to
    // them before that. Names that aren't there make unlink fail, which doesn't matter.
    for (const char* name : {"_imap.idx", "_imap.old", "_imaplog.jnl", "_imaplog.old", MESSAGECACHE_NAME})
        ::unlink((path + name).c_str());
    FolderSnapshot_Remove(path.c_str());
}

// The folder's directory moves or goes: its views fail from now on, and
// the object, which no longer writes, is freed once its last view is gone.
void retireFolder(FolderList* list, FolderEntry* e)
{
    // Makes a second call for the same entry harmless; FolderList_Rename relies on this when its
    // two passes meet the same folder.
    if (e->folder == nullptr)
        return;
    Mbx_NotifyFolderRemoved(e->folder);
    ImapFolder_Retire(e->folder);
    // Ownership passes to the orphans, and the entry is free to get a new object for its new path.
    list->orphans.push_back(e->folder);
    e->folder = nullptr;
}

} // namespace

void FolderList_Init(FolderList* list)
{
    ImapLock_Init(&list->lock);
    list->marker = MARKER_UNKNOWN;
    list->changed = 0;
    list->loaded = 0;
    KeyedList_Init(&list->entries, 1, 1);
}

int FolderList_Load(const char* mailboxDirectory, FolderList* list)
{
    ListLock hold(list);
    // Tested under the lock, so of two callers arriving together the second finds the list loaded.
    if (list->loaded)
        return 0;
    std::string root = rootOf(mailboxDirectory);
    if (Store_CreateDirectory(root.c_str()) != 0) {
        Log_PostError();
        return -1;
    }
    list->changed = 0;
    if (fileExists(root + "/_clean.dat")) {
        list->marker = MARKER_CLEAN;
        // The clean marker alone isn't enough: the file must also parse, and each live entry must
        // have a directory, a live parent and an au not below the parent's.
        if (FolderListFile_Read(list, root, true) == 0 && FolderListFile_CheckRelative(list)) {
            FolderListFile_ReadBoundaries(list, root);
            list->loaded = 1;
            return 0;
        }
        // Entries read before the failure must go, or the scan would find those names live already
        // and skip their directories.
        clearEntries(list);
    }
    list->marker = MARKER_DIRTY;
    // The scan comes before the merge: FolderListFile_Read adds to its entries the recorded next
    // UIDs and the deleted names whose UIDVALIDITY the directories no longer show. The boundary
    // log is applied last, to the merged result.
    FolderListFile_Scan(list, root, std::string(), std::string(), false, 1, 0);
    FolderListFile_Read(list, root, false);
    FolderListFile_ReadBoundaries(list, root);
    list->changed = 1;
    FolderListFile_Write(list, root);
    list->loaded = 1;
    return 0;
}

// Doesn't write the list file itself. A new INBOX leaves the marker dirty until a later operation
// writes the list.
int FolderList_EnsureInbox(FolderList* list, const char* mailboxDirectory)
{
    ListLock hold(list);
    int error = 0;
    return ensureInbox(list, rootOf(mailboxDirectory), &error) != nullptr ? 0 : -1;
}

void FolderList_List(FolderList* list, const char* reference, const char* pattern, const char* referencePrefix,
                     const char* patternPrefix, const FolderListVisit& visit)
{
    ListLock hold(list);
    forEach(list, [&](FolderEntry* e) {
        std::string display;
        if (e->deleted || FolderName_MatchPattern(reference, pattern, e->fullName.c_str(), referencePrefix,
                                                  patternPrefix, &display, FOLDERNAME_LIST) != 1)
            return;
        // The visitor runs under the list's lock, and the name points into the entry, so a visitor
        // that wants it later has to copy it.
        visit(e->fullName.c_str(), display);
    });
}

void FolderList_FindMailboxes(FolderList* list, const char* pattern, const char* patternPrefix,
                              const FolderListVisit& visit)
{
    ListLock hold(list);
    forEach(list, [&](FolderEntry* e) {
        std::string display;
        if (e->deleted || FolderName_IsInbox(e->fullName.c_str()) ||
            FolderName_MatchPattern("", pattern, e->fullName.c_str(), "", patternPrefix, &display, FOLDERNAME_FIND) !=
                1)
            return;
        visit(e->fullName.c_str(), display);
    });
}

void FolderList_Dump(FolderList* list, const std::function<void(const FolderEntry& entry)>& visit)
{
    ListLock hold(list);
    forEach(list, [&](FolderEntry* e) { visit(*e); });
}

int FolderList_OpenFolder(void* session, int mode, FolderList* list, const char* name, FolderView** view,
                          FolderReport* output, const char* mailboxDirectory, int* error, uint32_t* uidValidity)
{
    ListLock hold(list);
    *view = nullptr;
    std::string root = rootOf(mailboxDirectory);
    std::string wanted = canonicalName(name);
    // INBOX is made on demand, while other names must already exist.
    FolderEntry* e = wanted == "INBOX" ? ensureInbox(list, root, error) : findLive(list, wanted);
    if (e == nullptr) {
        // ensureInbox may have turned the marker dirty, so the failing exits write too. With a
        // clean marker and nothing changed the call returns at once.
        FolderListFile_Write(list, root);
        return fail(error, wanted == "INBOX" ? FOLDERLIST_ERR_SERVER : FOLDERLIST_ERR_NO_FOLDER);
    }
    // One object serves all views of the folder, so sessions share its state; it outlives this
    // call even if the open below fails.
    if (e->folder == nullptr)
        e->folder = Mbx_NewFolder(folderPath(root, e->directory).c_str(), e->au);
    FolderView* v = Mbx_NewView(e->folder, session);
    uint32_t next = 0;
    // The folder's name is set as context for errors posted during the open, and cleared before
    // either return.
    ErrMsg_PostContext("Active IMAP Mailbox", e->fullName.c_str());
    int r = Mbx_OpenView(mode, v, e->nextUid, &next, output, error);
    ErrMsg_PostContext("Active IMAP Mailbox", nullptr);
    if (r != 0) {
        Mbx_FreeView(&v);
        FolderListFile_Write(list, root);
        return -1;
    }
    // Must follow the open, since that is what can move the object's boundary past the entry's.
    keepRecentBoundary(list, e);
    if (uidValidity != nullptr)
        *uidValidity = e->au;
    *view = v;
    FolderListFile_Write(list, root);
    return 0;
}

int FolderList_Create(FolderList* list, const char* mailboxDirectory, const char* name, int* error)
{
    if (FolderName_IsInbox(name))
        return fail(error, FOLDERLIST_ERR_INBOX_CREATE);
    if (name[0] == '#')
        return fail(error, FOLDERLIST_ERR_NAME);
    ListLock hold(list);
    std::string root = rootOf(mailboxDirectory);
    if (findLive(list, name) != nullptr)
        return fail(error, FOLDERLIST_ERR_EXISTS);
    FolderEntry* e = createPath(list, root, name, error);
    // Written even when createPath failed, because it may have made some of the superiors.
    FolderListFile_Write(list, root);
    return e != nullptr ? 0 : -1;
}

int FolderList_Delete(const char* mailboxDirectory, FolderList* list, const char* name, int* error, int* messageCount)
{
    *messageCount = 0;
    if (FolderName_IsInbox(name))
        return fail(error, FOLDERLIST_ERR_INBOX_DELETE);
    ListLock hold(list);
    std::string root = rootOf(mailboxDirectory);
    std::string wanted = name;
    // Live sub-folders block the delete; ones already deleted don't, although their directories
    // may still lie inside this one.
    bool hasChild = false;
    forEach(list, [&](FolderEntry* e) {
        size_t offset = 0;
        int isSelf = 0;
        if (!e->deleted &&
            FolderName_IsSelfOrChild(wanted.c_str(), wanted.size(), e->fullName.c_str(), e->fullName.size(), &offset,
                                     &isSelf) == 1 &&
            !isSelf)
            hasChild = true;
    });
    if (hasChild)
        return fail(error, FOLDERLIST_ERR_HAS_CHILDREN);
    FolderEntry* e = findLive(list, wanted);
    if (e == nullptr)
        return fail(error, FOLDERLIST_ERR_NO_FOLDER);
    FolderListFile_SetMarker(list, root, MARKER_DIRTY);
    // The record is marked deleted before the entry, so a failure leaves the folder live in both.
    // An entry without a directory has no record to mark.
    if (!e->directory.empty() &&
        FolderRecord_Write(folderPath(root, e->directory), e->leafName, e->ru, 1, std::string(), 0) < 0) {
        FolderListFile_Write(list, root);
        return fail(error, FOLDERLIST_ERR_SERVER);
    }
    e->deleted = 1;
    e->nextUid = 0;
    list->changed = 1;
    *messageCount += countMessages(e, root);
    // The directory stays where it is, so the object is not retired. Messages and directory go in
    // FolderList_Purge, once FolderList_CloseIdle has freed the object.
    if (e->folder != nullptr)
        Mbx_NotifyFolderRemoved(e->folder);
    FolderListFile_Write(list, root);
    return 0;
}

int FolderList_Rename(const char* mailboxDirectory, FolderList* list, const char* oldName, const char* newName,
                      int* error)
{
    std::string from = canonicalName(oldName), to = newName;
    size_t offset = 0;
    int isSelf = 0;
    // Also refuses a target that is a superior of the old name: "a/b" can't become "a", because
    // "a" is there already.
    if (FolderName_IsInbox(newName) ||
        FolderName_IsSelfOrChild(to.c_str(), to.size(), from.c_str(), from.size(), &offset, &isSelf) == 1)
        return fail(error, FOLDERLIST_ERR_EXISTS);
    // "a" can't become "a/b": its directory would have to move into itself.
    if (FolderName_IsSelfOrChild(from.c_str(), from.size(), to.c_str(), to.size(), &offset, &isSelf) == 1)
        return fail(error, FOLDERLIST_ERR_NOT_SUPPORTED);
    ListLock hold(list);
    std::string root = rootOf(mailboxDirectory);
    forEach(list, [](FolderEntry* e) { e->renameMark = 0; });
    FolderEntry* old = from == "INBOX" ? ensureInbox(list, root, error) : findLive(list, from);
    if (old == nullptr) {
        FolderListFile_Write(list, root);
        return fail(error, FOLDERLIST_ERR_NO_FOLDER);
    }
    if (findLive(list, to) != nullptr) {
        FolderListFile_Write(list, root);
        return fail(error, FOLDERLIST_ERR_EXISTS);
    }
    FolderEntry* parent = nullptr;
    std::string parentName = parentOf(to);
    if (!parentName.empty()) {
        parent = findLive(list, parentName);
        if (parent == nullptr)
            parent = createPath(list, root, parentName, error);
        if (parent == nullptr) {
            FolderListFile_Write(list, root);
            return -1;
        }
    }
    uint32_t parentAu = parent != nullptr ? parent->au : 1;
    // The folders that move: the folder itself, then every live one below it.
    std::vector<FolderEntry*> moving;
    moving.push_back(old);
    forEach(list, [&](FolderEntry* e) {
        size_t off = 0;
        int self = 0;
        if (!e->deleted && e != old &&
            FolderName_IsSelfOrChild(from.c_str(), from.size(), e->fullName.c_str(), e->fullName.size(), &off, &self) ==
                1 &&
            !self)
            moving.push_back(e);
    });
    // The shift puts each moved folder's UIDVALIDITY above every earlier
    // one of its new name.
    uint64_t shift = 0;
    // Example: "a" (ru 0) with "a/x" (ru 2) becomes "b" at the top, parentAu 1. If highestAu is 4
    // for "b", shift = 4 - 1 + 1 = 4. If it is 9 for "b/x", base is 3 and 9 >= 3 + 4, so shift = 9
    // - 3 + 1 = 7. Then "b" gets au 8 and "b/x" 10. Deeper folders leave out the ru of the levels
    // between, which can only make their final au higher.
    for (FolderEntry* e : moving) {
        std::string newFull = e == old ? to : to + e->fullName.substr(from.size());
        uint64_t base = (e == old ? 0 : e->ru) + static_cast<uint64_t>(parentAu);
        uint64_t highest = highestAu(list, newFull);
        if (highest >= base + shift)
            shift = highest - base + 1;
    }
    // The sum is done in 64 bits so that a new au beyond 32 bits shows here instead of wrapping
    // round.
    if (shift + parentAu > 0xffffffffULL) {
        FolderListFile_Write(list, root);
        return fail(error, FOLDERLIST_ERR_SERVER);
    }
    for (FolderEntry* e : moving)
        retireFolder(list, e);
    FolderListFile_SetMarker(list, root, MARKER_DIRTY);
    std::string oldPath = folderPath(root, old->directory);
    // The record names the target and the new ru before the directory moves. If the work stops
    // midway, FolderListFile_Scan compares the directory's place with that target and takes the
    // old or the new leaf and ru accordingly.
    if (FolderRecord_Write(oldPath, old->leafName, old->ru, 0, to, static_cast<uint32_t>(shift)) < 0) {
        FolderListFile_Write(list, root);
        return fail(error, FOLDERLIST_ERR_SERVER);
    }
    std::string target =
        (parent != nullptr ? parent->directory + "/" : std::string()) + FolderDir_StoreName(leafOf(to));
    std::string moved;
    // A copy, because the loop below changes old->directory while still comparing against the old
    // path.
    std::string oldDirectory = old->directory;
    if (FolderDir_Rename(root, oldDirectory, target, &moved) < 0) {
        // Nothing moved, so the pending rename is taken out of the record again.
        FolderRecord_Write(oldPath, old->leafName, old->ru, 0, std::string(), 0);
        FolderListFile_Write(list, root);
        return fail(error, FOLDERLIST_ERR_SERVER);
    }
    // Every folder object of the moved tree, a deleted folder's included,
    // has the old path: none may write there again.
    forEach(list, [&](FolderEntry* e) {
        if (!insideDirectory(oldDirectory, e->directory))
            return;
        retireFolder(list, e);
        // With "a" moved to "b-1", "a/x" becomes "b-1/x".
        e->directory = moved + e->directory.substr(oldDirectory.size());
    });
    int result = 0;
    // Each moved folder gets a new entry under its new name. The old entry stays as a deleted one
    // without a directory, keeping its au so that a later folder of the old name gets a higher
    // one.
    for (FolderEntry* e : moving) {
        auto* n = new FolderEntry;
        n->fullName = e == old ? to : to + e->fullName.substr(from.size());
        n->leafName = leafOf(n->fullName);
        n->directory = e->directory;
        n->ru = e == old ? static_cast<uint32_t>(shift) : e->ru;
        // An au of 0 marks a sub-folder whose value is worked out in the loop after this one.
        n->au = e == old ? static_cast<uint32_t>(shift + parentAu) : 0;
        n->nextUid = e->nextUid; // the \Recent boundary stays with the messages
        n->renameMark = 1;
        e->renameMark = 1;
        e->deleted = 1;
        e->directory.clear();
        e->nextUid = 0;
        insertEntry(list, n);
        // Just the top folder's record changes: those below hold their own leaf and ru, which stay
        // the same. A failure is reported but not undone; the record still names the rename, and a
        // scan can finish it.
        if (e == old && FolderRecord_Write(folderPath(root, n->directory), n->leafName, n->ru, 0, std::string(), 0) < 0)
            result = fail(error, FOLDERLIST_ERR_SERVER);
    }
    // The moved sub-folders keep their ru: their au follows their new parent.
    forEach(list, [&](FolderEntry* e) {
        if (e->au != 0)
            return;
        // Adds up correctly only if the parent's au is already set, so this depends on list order
        // giving superiors before their sub-folders.
        FolderEntry* p = findLive(list, parentOf(e->fullName));
        e->au = e->ru + (p != nullptr ? p->au : 1);
    });
    list->changed = 1;
    // The messages went with the old INBOX, so a new empty one takes its place, with an au above
    // that of the deleted entry.
    if (from == "INBOX")
        ensureInbox(list, root, error);
    FolderListFile_Write(list, root);
    return result;
}

namespace {

// Frees the orphans that no view holds any more.
void freeIdleOrphans(FolderList* list)
{
    std::vector<ImapFolder*> still;
    for (ImapFolder* f : list->orphans) {
        // f is a copy of the pointer, so freeing through it leaves the old vector's element
        // dangling; the swap below replaces that vector.
        if (Mbx_FlushFolderIfIdle(f) == 1)
            Mbx_FreeFolder(&f);
        else
            still.push_back(f);
    }
    list->orphans.swap(still);
}

} // namespace

void FolderList_CloseIdle(FolderList* list)
{
    ListLock hold(list);
    forEach(list, [&](FolderEntry* e) {
        if (e->folder != nullptr && Mbx_FlushFolderIfIdle(e->folder) == 1) {
            // The boundary is read from the folder object, so it has to be saved before the object
            // is freed.
            keepRecentBoundary(list, e);
            Mbx_FreeFolder(&e->folder);
        }
    });
    freeIdleOrphans(list);
    if (list->loaded && list->logPresent && !list->journal.directory.empty()) {
        // Nothing else may have changed, and with a clean marker FolderListFile_Write would then
        // skip the write and leave the log in place.
        list->changed = 1;
        std::string root = list->journal.directory;
        // The journal's directory is the root with a slash added, so dropping that slash gives the
        // root without needing the mailbox directory here.
        root.pop_back();
        FolderListFile_Write(list, root);
    }
}

void FolderList_Checkpoint(FolderList* list, const char* mailboxDirectory)
{
    ListLock hold(list);
    // An unloaded list has no entries and an unknown marker, so writing it would replace the list
    // file with an empty one.
    if (!list->loaded)
        return;
    forEach(list, [&](FolderEntry* e) {
        if (e->folder != nullptr)
            ImapFolder_Checkpoint(e->folder, 1);
    });
    if (list->logPresent)
        list->changed = 1;
    FolderListFile_Write(list, rootOf(mailboxDirectory));
}

void FolderList_Purge(FolderList* list, const char* mailboxDirectory, int* allPurged)
{
    ListLock hold(list);
    *allPurged = 1;
    if (!list->loaded)
        return;
    std::string root = rootOf(mailboxDirectory);
    std::vector<FolderEntry*> entries;
    // Pointers are collected first because entries are removed during the walk. It runs backwards
    // so that sub-folders go before the superiors whose directories hold them.
    forEach(list, [&](FolderEntry* e) { entries.push_back(e); });
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        FolderEntry* e = *it;
        if (!e->deleted)
            continue;
        // Still in use, or not yet closed by FolderList_CloseIdle: *allPurged tells the caller to
        // come back.
        if (e->folder != nullptr) {
            *allPurged = 0;
            continue;
        }
        if (!e->directory.empty()) {
            std::string path = folderPath(root, e->directory);
            // Once these files are gone, a kept entry isn't emptied again on later runs.
            if (fileExists(path + "_imap.idx") || fileExists(path + "_imap.old") || fileExists(path + "_imaplog.jnl"))
                purgeMessages(e, root);
        }
        // A deleted entry may go when something else keeps its UIDVALIDITY from being reused: a
        // live folder of the name, or a higher au. With "a" deleted at au 4 and again at 6, the
        // first goes and the second stays. Such a kept entry doesn't clear *allPurged.
        bool droppable = findLive(list, e->fullName) != nullptr || highestAu(list, e->fullName) > e->au;
        bool holdsOthers = false;
        forEach(list, [&](FolderEntry* other) {
            if (other != e && !e->directory.empty() && insideDirectory(e->directory, other->directory))
                holdsOthers = true;
        });
        if (!droppable || holdsOthers)
            continue;
        FolderListFile_SetMarker(list, root, MARKER_DIRTY);
        // On failure the entry stays, so that a later purge tries the directory again.
        if (!e->directory.empty() && Store_DeleteDirectory((root + "/" + e->directory).c_str()) != 0) {
            Log_PostError();
            continue;
        }
        removeEntry(list, e);
        delete e;
        list->changed = 1;
    }
    FolderListFile_Write(list, root);
}

// Returns 1 when unloaded, or 0 with nothing changed while an entry or an orphan still has a
// folder object. The unknown marker and cleared loaded flag let FolderList_Load start afresh.
int FolderList_Unload(FolderList* list)
{
    ListLock hold(list);
    bool open = !list->orphans.empty();
    forEach(list, [&](FolderEntry* e) { open = open || e->folder != nullptr; });
    if (open)
        return 0;
    clearEntries(list);
    Journal_Close(&list->journal);
    list->loaded = 0;
    list->marker = MARKER_UNKNOWN;
    return 1;
}

int FolderList_DeleteAll(const char* mailboxDirectory, FolderList* list)
{
    ListLock hold(list);
    std::string root = rootOf(mailboxDirectory);
    FolderListFile_SetMarker(list, root, MARKER_DIRTY);
    KeyedListNode* cursor = nullptr;
    const char* key = nullptr;
    void* value = nullptr;
    std::vector<FolderEntry*> entries;
    // Goes from the last entry to the first, so directories of sub-folders are deleted before
    // those around them.
    while (KeyedList_Prev(&list->entries, &cursor, &key, &value) == 1)
        entries.push_back(static_cast<FolderEntry*>(value));
    for (FolderEntry* e : entries) {
        retireFolder(list, e);
        if (!e->directory.empty()) {
            std::string path = root + "/" + e->directory;
            struct stat st;
            // A directory that is already gone isn't an error. One that can't be deleted is
            // logged, yet its entry is dropped all the same and the result stays 0.
            if (::lstat(path.c_str(), &st) == 0 && Store_DeleteDirectory(path.c_str()) != 0)
                Log_PostError();
        }
        removeEntry(list, e);
        delete e;
    }
    list->changed = 1;
    FolderListFile_Write(list, root);
    return 0;
}

// Takes no lock and, unlike FolderList_Unload, doesn't ask whether folders are idle: the caller
// must be the last user, with no views left.
void FolderList_Free(FolderList* list)
{
    clearEntries(list);
    Journal_Close(&list->journal);
    for (ImapFolder*& f : list->orphans)
        Mbx_FreeFolder(&f);
    list->orphans.clear();
}
