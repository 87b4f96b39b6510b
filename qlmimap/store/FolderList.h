// An account's folder list: folder names mapped to directories under the
// mailbox's "@folders", UIDVALIDITY values, CREATE, DELETE, RENAME, LIST,
// FIND and the opening of a folder for a session.
//
// On disk: "_folders.idx" (one line per entry), a marker "_clean.dat" or
// "_dirty.dat" saying whether the list file can be trusted, and in each
// folder directory a record "_id.dat" from which the list can be rebuilt.
// The marker turns dirty (on disk) before any entry or directory changes,
// and clean again only after the list file is on disk.
//
// The \Recent boundary that a read-write SELECT moves (an entry's recorded
// next UID) goes to a change log, "_folderlog.jnl" (Journal.h), one record
// "B <au> <next UID> <name>" (the name percent-encoded) a move; loading
// applies the log's records to the list file's entries (the higher value
// wins), and every write of the list file folds the log in and removes it
// (also when the log has grown, at the idle cleanup and at an orderly stop).
//
// Every operation holds the list's lock; folders' locks come after it.
// Results: 0, or -1 with the IMAP result number in *error.
#pragma once

#include "Journal.h"
#include "KeyedList.h"
#include "Lock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class FolderReport;
struct FolderView;
struct ImapFolder;

enum { MARKER_CLEAN = 0, MARKER_DIRTY = 1, MARKER_UNKNOWN = 2 };

enum {
    FOLDERLIST_ERR_NAME = 7,
    FOLDERLIST_ERR_NO_FOLDER = 8,
    FOLDERLIST_ERR_EXISTS = 9,
    FOLDERLIST_ERR_INBOX_DELETE = 11,
    FOLDERLIST_ERR_INBOX_CREATE = 12,
    FOLDERLIST_ERR_SERVER = 13,
    FOLDERLIST_ERR_MKDIR = 17,
    FOLDERLIST_ERR_LOOKUP = 18,
    FOLDERLIST_ERR_NO_NAME_LEFT = 19,
    FOLDERLIST_ERR_NOT_SUPPORTED = 35,
    FOLDERLIST_ERR_LEVELS = 36,
    FOLDERLIST_ERR_HAS_CHILDREN = 42,
};

struct FolderEntry {
    int deleted = 0;
    int renameMark = 0;
    std::string fullName;
    std::string leafName;
    std::string directory; // relative to "@folders"; empty: none
    uint32_t au = 0;       // UIDVALIDITY as sent to clients
    uint32_t ru = 0;       // au minus the parent's au (minus 1 at the top)
    uint32_t nextUid = 0;  // as last recorded by a read-write open
    ImapFolder* folder = nullptr;
};

struct FolderList {
    ImapLock lock;
    int marker = MARKER_UNKNOWN;
    int changed = 0;
    int loaded = 0;
    KeyedListNode entries;            // FolderEntry by full name
    std::vector<ImapFolder*> orphans; // open folders whose entries are gone
    ImapJournal journal;              // the moves of \Recent boundaries
    int logPresent = 0;               // the log is on disk

    FolderList() = default;
    FolderList(const FolderList&) = delete;
    FolderList& operator=(const FolderList&) = delete;
};

void FolderList_Init(FolderList* list);
// Loads once (a rebuild from the folder directories when the list file
// can't be trusted): 0, or -1.
int FolderList_Load(const char* mailboxDirectory, FolderList* list);
int FolderList_EnsureInbox(FolderList* list, const char* mailboxDirectory);
// LIST and FIND MAILBOXES (no INBOX): visit(full name, name as matched)
// for each folder matching, in list order.
using FolderListVisit = std::function<void(const char* fullName, const std::string& display)>;
void FolderList_List(FolderList* list, const char* reference, const char* pattern, const char* referencePrefix,
                     const char* patternPrefix, const FolderListVisit& visit);
void FolderList_FindMailboxes(FolderList* list, const char* pattern, const char* patternPrefix,
                              const FolderListVisit& visit);
// Every entry, deleted ones too, in list order.
void FolderList_Dump(FolderList* list, const std::function<void(const FolderEntry& entry)>& visit);
// mode 1 (MBX_READWRITE) SELECT, else EXAMINE; session null for a
// temporary view (APPEND, delivery), which does not move \Recent.
int FolderList_OpenFolder(void* session, int mode, FolderList* list, const char* name, FolderView** view,
                          FolderReport* output, const char* mailboxDirectory, int* error, uint32_t* uidValidity);
int FolderList_Create(FolderList* list, const char* mailboxDirectory, const char* name, int* error);
int FolderList_Delete(const char* mailboxDirectory, FolderList* list, const char* name, int* error, int* messageCount);
int FolderList_Rename(const char* mailboxDirectory, FolderList* list, const char* oldName, const char* newName,
                      int* error);
// The account cleanup, in this order.  CloseIdle also folds the boundary
// log into the list file.
void FolderList_CloseIdle(FolderList* list);
void FolderList_Purge(FolderList* list, const char* mailboxDirectory, int* allPurged);
int FolderList_Unload(FolderList* list);
// Removes every folder (open ones too: their views fail from then on).
int FolderList_DeleteAll(const char* mailboxDirectory, FolderList* list);
// An orderly stop: every open folder's log folded into its index (the views
// stay) and the list file written with the boundaries.
void FolderList_Checkpoint(FolderList* list, const char* mailboxDirectory);
// Frees what the list holds (at the end of the account record).
void FolderList_Free(FolderList* list);
