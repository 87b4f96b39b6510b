// The directories of the folders under a mailbox's "@folders": the name a
// folder's leaf is stored under, and the creation and move of a directory
// that never takes, or replaces, a name already there in any case.
// Failures are reported; CreateUnique's *error takes a FOLDERLIST_ERR_
// number (FolderList.h).
#pragma once

#include <string>

// The directory name a leaf is stored under: only the store's name
// characters, "-" as "_", never beginning with "_" or ".".
std::string FolderDir_StoreName(const std::string& leaf);
// Creates parent/<store name of leaf>[-N] (a name differing only in case
// from an entry of parent counts as taken): 0 with the name made, or -1.
int FolderDir_CreateUnique(const std::string& parentDirectory, const std::string& leaf, std::string* made, int* error);
// Moves root/oldRelative to root/newRelative[-N] without replacing; the
// relative path used comes back.  0, or -1 reported.
int FolderDir_Rename(const std::string& foldersRoot, const std::string& oldRelative, const std::string& newRelative,
                     std::string* renamed);
