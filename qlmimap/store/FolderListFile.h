// The folder list's files under a mailbox's "@folders" (root, without a
// trailing slash): the list file "_folders.idx", the marker "_clean.dat"
// or "_dirty.dat" that says whether it can be trusted, the rebuild of the
// entries from each folder directory's record, and the change log
// "_folderlog.jnl" of \Recent boundaries (FolderList.h gives the formats).
// The caller holds the list's lock.
#pragma once

#include "FolderList.h"

#include <cstdint>
#include <string>

// The marker turns to state (MARKER_CLEAN or MARKER_DIRTY) and is on disk
// before this returns; failures are reported.
void FolderListFile_SetMarker(FolderList* list, const std::string& root, int state);
// Reads the list file: trusting, its entries as they are; else merged into
// the entries of a scan (boundaries, and tombstones that keep the
// UIDVALIDITY of folders the directories no longer show).  0, or -1.
int FolderListFile_Read(FolderList* list, const std::string& root, bool trusting);
// Checks the entries of a trusted list file and sets their ru: false when
// they can't stand.
bool FolderListFile_CheckRelative(FolderList* list);
// Rebuilds the entries below relative from the folder directories'
// records, finishing a rename that was under way.
void FolderListFile_Scan(FolderList* list, const std::string& root, const std::string& relative,
                         const std::string& parentName, bool parentDeleted, uint32_t parentAu, int depth);
// Writes the list file when it is out of date, then the clean marker, and
// removes the boundary log the file now holds.  0, or -1.
int FolderListFile_Write(FolderList* list, const std::string& root);
// Applies the boundary log's records to the entries (the higher value wins).
void FolderListFile_ReadBoundaries(FolderList* list, const std::string& root);
// Puts an entry's moved boundary in the log (on disk when this returns), or
// marks the list file to be rewritten when the log can't take it.
void FolderListFile_LogBoundary(FolderList* list, FolderEntry* e);
