// The record "_id.dat" that each folder directory holds, from which the
// folder list can be rebuilt when its own file can't be trusted: the
// folder's leaf name, its UIDVALIDITY relative to its parent's, whether it
// is deleted, and a rename in progress.  Written whole through a
// replacement file, so that a reader sees the old record or the new one.
#pragma once

#include <cstdint>
#include <string>

// "_id.dat" of a folder directory (a path ending with "/").  renameTo
// (empty: none) is a pending rename, renameRu the relative UIDVALIDITY the
// folder takes when it completes.  0, or -1.
int FolderRecord_Write(const std::string& folderDirectoryPath, const std::string& leafName,
                       uint32_t relativeUidValidity, int deleted, const std::string& renameTo, uint32_t renameRu);
int FolderRecord_Read(const std::string& folderDirectoryPath, std::string* leafName, uint32_t* relativeUidValidity,
                      int* deleted, std::string* renameTo, uint32_t* renameRu);
