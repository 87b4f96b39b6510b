/*
 * Passes each mailbox operation on to the FolderView or ImapFolder function that does the work and
 * folds most results into 0 or -1. Folders and views are made in two steps, allocation and then a
 * Construct call, and are taken down in the reverse order. A view whose folder pointer is null is
 * attached to no folder; the functions that reach through that pointer test it first.
 */
#include "Mbx.h"

#include "Alloc.h"
#include "FolderView.h"
#include "ImapFolder.h"

#include <new>

namespace {

// Every non-zero value, a positive one too, becomes -1, so callers have a single failure value to
// test. The reason travels separately, through the error argument where there is one.
int result(int r)
{
    return r == 0 ? 0 : -1;
}

} // namespace

ImapFolder* Mbx_NewFolder(const char* directoryPath, uint32_t uidValidity)
{
    // The nothrow form yields null instead of throwing, so it is Alloc_Check that meets a failed
    // allocation, before Construct touches the object.
    auto* folder = Alloc_Check(new (std::nothrow) ImapFolder);
    ImapFolder_Construct(folder, directoryPath, uidValidity);
    return folder;
}

void Mbx_FreeFolder(ImapFolder** folder)
{
    // An empty slot is accepted, and the slot is cleared at the end, so a second call on the same
    // variable does nothing.
    if (*folder == nullptr)
        return;
    // Must come before the delete, while the object's members still exist.
    ImapFolder_Destruct(*folder);
    delete *folder;
    *folder = nullptr;
}

int Mbx_FlushFolderIfIdle(ImapFolder* folder)
{
    // The sense is turned round here: 0 from the flush becomes 1, and every other value becomes 0.
    return ImapFolder_FlushIdle(folder) == 0 ? 1 : 0;
}

uint32_t Mbx_RecentBoundary(ImapFolder* folder)
{
    // The guard lives until the return, so the boundary is read under the lock; it may move on as
    // soon as the caller has it.
    ImapLockHold hold(&folder->lock);
    return ImapFolder_RecentBoundary(folder);
}

int Mbx_NotifyFolderRemoved(ImapFolder* folder)
{
    return ImapFolder_MarkRemoved(folder);
}

FolderView* Mbx_NewView(ImapFolder* folder, void* owner)
{
    auto* view = Alloc_Check(new (std::nothrow) FolderView);
    FolderView_Construct(view, folder, owner);
    return view;
}

void Mbx_FreeView(FolderView** view)
{
    if (*view == nullptr)
        return;
    if ((*view)->folder != nullptr) { // never left attached to its folder
        // Both values are dropped: the view is freed whatever the detach reports. The 0 passed for
        // expunge means that freeing a view does not ask for an expunge.
        int count = 0, error = 0;
        FolderView_Detach(*view, 0, &count, &error);
    }
    delete *view;
    *view = nullptr;
}

// *nextUid carries two values in turn: the recorded boundary on the way into the open call, the
// folder's next UID on the way out. It must therefore be set before either call. A mode other than
// MBX_READWRITE opens read-only.
int Mbx_OpenView(int mode, FolderView* view, uint32_t recordedNextUid, uint32_t* nextUid, FolderReport* output,
                 int* error)
{
    *nextUid = recordedNextUid;
    if (mode == MBX_READWRITE)
        return result(FolderView_OpenReadWrite(view, output, nextUid, error));
    return result(FolderView_OpenReadOnly(view, output, nextUid, error));
}

int Mbx_Append(FolderView* view, const char* flagsText, const char* dateText, const char* data, const char* sourcePath,
               long long size, int* error, uint32_t* uid, uint32_t* uidValidity, int field)
{
    // The view's function takes field before error, while this one takes it last; keep the order
    // in mind when changing either list.
    return result(
        FolderView_AppendMessage(view, flagsText, dateText, data, sourcePath, size, field, error, uid, uidValidity));
}

int Mbx_AppendFetched(FolderView* view, const char* sourcePath, long long size, const char* storeSource, int* error,
                      uint32_t* uid, uint32_t* uidValidity, int field)
{
    // With no folder there is nothing to keep the store name in, so the plain append runs and its
    // result stands.
    if (view->folder == nullptr)
        return Mbx_Append(view, "()", nullptr, nullptr, sourcePath, size, error, uid, uidValidity, field);
    // The append runs inside the folder's call, which is how the store name gets into the same
    // record. The lambda captures by reference, so it must not outlive this call.
    return ImapFolder_WithAppendSource(view->folder, storeSource, [&] {
        return Mbx_Append(view, "()", nullptr, nullptr, sourcePath, size, error, uid, uidValidity, field);
    });
}

uint32_t Mbx_FetchedUid(FolderView* view, const char* storeSource)
{
    // 0 stands both for a store file that is not known and for a view without a folder.
    return view->folder != nullptr ? ImapFolder_FetchedUid(view->folder, storeSource) : 0;
}

void Mbx_ForgetFetched(FolderView* view, const char* storeSource)
{
    if (view->folder != nullptr)
        ImapFolder_ForgetFetched(view->folder, storeSource);
}

std::vector<std::string> Mbx_FetchedSources(FolderView* view)
{
    return view->folder != nullptr ? ImapFolder_FetchedSources(view->folder) : std::vector<std::string>();
}

int Mbx_Expunge(FolderView* view, const SequenceRange* uidSet, FolderReport* output, int* count, int* error)
{
    return result(FolderView_ExpungeFolder(view, uidSet, output, count, error));
}

int Mbx_CloseView(FolderView* view, int expunge, int* count, int* error)
{
    // Only detaches: the view object itself stays allocated until Mbx_FreeView.
    return result(FolderView_Detach(view, expunge, count, error));
}

int Mbx_Store(FolderView* view, const StoreItem* items, const SequenceRange* set, FolderReport* output, int* error)
{
    return result(FolderView_StoreFlags(view, items, set, output, error));
}

int Mbx_Fetch(FolderView* view, const SequenceRange* set, FolderReport* output, const FolderFetchWriter& write,
              int* error)
{
    return result(FolderView_FetchSet(view, set, output, write, error));
}

int Mbx_Search(FolderView* view, FolderReport* output, const FolderSearchWriter& write, int* error)
{
    return result(FolderView_SearchFolder(view, output, write, error));
}

int Mbx_Copy(FolderView* view, const SequenceRange* set, FolderView* targetView, int* count, long long* totalSize,
             int* error, uint32_t* uidValidity, char** sourceUids, char** targetUids)
{
    return result(
        FolderView_CopySet(view, set, targetView, count, totalSize, error, uidValidity, sourceUids, targetUids));
}

int Mbx_Status(FolderView* view, FolderStatus* status, int* error)
{
    return result(FolderView_StatusItems(view, status, error));
}

int Mbx_GetCounts(FolderView* view, uint32_t* highestUid, uint32_t* count)
{
    return result(FolderView_Limits(view, highestUid, count));
}

void Mbx_CheckNew(FolderView* view, FolderReport* output)
{
    FolderView_ReportNew(view, output);
}

void Mbx_ReportExpunged(FolderView* view, FolderReport* output)
{
    FolderView_SyncExpunges(view, output);
}

int Mbx_GetUids(FolderView* view, uint32_t bound, int* count, char** uidSetText)
{
    *count = 0;
    *uidSetText = nullptr;
    uint32_t highest = 0, n = 0;
    // Called only for its failure on a removed view; the two numbers are not used. The outputs
    // were cleared before it, so a failing call leaves a count of 0 and a null text.
    if (FolderView_Limits(view, &highest, &n) != 0)
        return -1;
    FlagRepository_UidsFrom(view->repository, bound, count, uidSetText);
    return 0;
}

int Mbx_TakeFlagsChanged(FolderView* view)
{
    // Read before it is cleared, so one change is told once: a second call gives 0 unless the mark
    // was set again in between.
    int mark = view->flagsChanged;
    view->flagsChanged = 0;
    return mark;
}
