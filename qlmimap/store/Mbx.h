// The mailbox facade: the command handlers, the account registry and the
// folder list make, open, use and free folders and views only through these
// functions.  Results are 0 for success and -1 for failure, with the IMAP
// result number in *error.  No state and no lock of its own.
#pragma once

#include "FolderView.h"
#include "MessageSet.h"

#include <cstdint>
#include <string>
#include <vector>

struct ImapFolder;

enum { MBX_READWRITE = 1, MBX_READONLY = 0 };

// Allocation failures end the process ("Can't allocate object").
ImapFolder* Mbx_NewFolder(const char* directoryPath, uint32_t uidValidity);
void Mbx_FreeFolder(ImapFolder** folder);
// 1 when the folder had no view (its expunged messages are then removed),
// 0 when it is busy or in use.
int Mbx_FlushFolderIfIdle(ImapFolder* folder);
// The \Recent boundary: the first UID no read-write session was told of.
uint32_t Mbx_RecentBoundary(ImapFolder* folder);
// Marks every view of the folder removed: 1 when there was one.
int Mbx_NotifyFolderRemoved(ImapFolder* folder);
FolderView* Mbx_NewView(ImapFolder* folder, void* owner);
void Mbx_FreeView(FolderView** view);

// SELECT (mode MBX_READWRITE) or EXAMINE: *nextUid receives the folder's
// next UID; recordedNextUid is the folder entry's \Recent boundary.
int Mbx_OpenView(int mode, FolderView* view, uint32_t recordedNextUid, uint32_t* nextUid, FolderReport* output,
                 int* error);
// APPEND or delivery: the message is data (size bytes) or the file at
// sourcePath, which is moved into the folder.
int Mbx_Append(FolderView* view, const char* flagsText, const char* dateText, const char* data, const char* sourcePath,
               long long size, int* error, uint32_t* uid, uint32_t* uidValidity, int field);
// Delivery of a message taken from the mail store: the file at sourcePath
// is moved in as Mbx_Append does with the flags "()", and the folder keeps
// the store file's name (storeSource) in the same record until
// Mbx_ForgetFetched, so that a store file whose message is in the folder is
// known after any stop.
int Mbx_AppendFetched(FolderView* view, const char* sourcePath, long long size, const char* storeSource, int* error,
                      uint32_t* uid, uint32_t* uidValidity, int field);
// The UID of the message delivered from that store file, or 0.
uint32_t Mbx_FetchedUid(FolderView* view, const char* storeSource);
void Mbx_ForgetFetched(FolderView* view, const char* storeSource);
std::vector<std::string> Mbx_FetchedSources(FolderView* view);
// EXPUNGE (uidSet null) and UID EXPUNGE.
int Mbx_Expunge(FolderView* view, const SequenceRange* uidSet, FolderReport* output, int* count, int* error);
int Mbx_CloseView(FolderView* view, int expunge, int* count, int* error);
int Mbx_Store(FolderView* view, const StoreItem* items, const SequenceRange* set, FolderReport* output, int* error);
// FETCH and UID FETCH (the set's uidFlag): write makes the responses of
// each piece under the folder's lock (FolderView.h).
int Mbx_Fetch(FolderView* view, const SequenceRange* set, FolderReport* output, const FolderFetchWriter& write,
              int* error);
// SEARCH and UID SEARCH: write makes the "* SEARCH" line under the lock.
int Mbx_Search(FolderView* view, FolderReport* output, const FolderSearchWriter& write, int* error);
// The UID set texts for COPYUID come back for Str_Free (either may be null).
int Mbx_Copy(FolderView* view, const SequenceRange* set, FolderView* targetView, int* count, long long* totalSize,
             int* error, uint32_t* uidValidity, char** sourceUids, char** targetUids);
int Mbx_Status(FolderView* view, FolderStatus* status, int* error);
// The values of "*" in message sets: -1 when the view was removed.
int Mbx_GetCounts(FolderView* view, uint32_t* highestUid, uint32_t* count);
void Mbx_CheckNew(FolderView* view, FolderReport* output);
void Mbx_ReportExpunged(FolderView* view, FolderReport* output);
// GETUIDS: the number of UIDs below bound, the others as UID set text.
int Mbx_GetUids(FolderView* view, uint32_t bound, int* count, char** uidSetText);
// The flags-changed mark of the view, cleared as it is read.
int Mbx_TakeFlagsChanged(FolderView* view);
