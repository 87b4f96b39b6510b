/*
 * Saves and loads a folder's own description as escaped "key:value:" lines. Writing fills a
 * replacement file and reports success only once it is closed; reading dispatches on the key,
 * ignoring case, so the order of lines doesn't matter and unknown keys are skipped.
 * FolderName_JoinEscaped and FolderName_SplitEscaped mirror each other, so a colon or backslash in
 * a folder name survives.
 */
#include "FolderRecord.h"

#include "FolderListInternal.h"
#include "FolderName.h"
#include "ImapFile.h"

#include <strings.h>

using namespace folderlist;

int FolderRecord_Write(const std::string& folderDirectoryPath, const std::string& leafName,
                       uint32_t relativeUidValidity, int deleted, const std::string& renameTo, uint32_t renameRu)
{
    ImapFile* file = nullptr;
    ImapFile_CreateReplacement(&file, folderDirectoryPath.c_str(), "_id", "dat", 1, IMAPFILE_ID_FILE);
    if (file == nullptr)
        return -1;
    std::string ru = std::to_string(relativeUidValidity), shift = std::to_string(renameRu);
    const char* lines[][2] = {{"Mailbox", leafName.c_str()},
                              {"Uidvalidity", ru.c_str()},
                              {"State", deleted ? "Deleted" : "Normal"},
                              {"RenameTo", renameTo.c_str()},
                              {"RenameUidvalidity", shift.c_str()}};
    // Without a pending rename its two lines are left out, and the reader then reports an empty
    // name and 0.
    int count = renameTo.empty() ? 3 : 5;
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        std::string line;
        FolderName_JoinEscaped(lines[i], 2, &line);
        ok = ImapFile_WriteLine(file, line.c_str()) == 0;
    }
    // The close stands first in the condition so that it also runs after a failed line.
    return ImapFile_Close(&file) == 1 && ok ? 0 : -1;
}

int FolderRecord_Read(const std::string& folderDirectoryPath, std::string* leafName, uint32_t* relativeUidValidity,
                      int* deleted, std::string* renameTo, uint32_t* renameRu)
{
    ImapFile* file = nullptr;
    int version = 0;
    if (ImapFile_Open(&file, folderDirectoryPath.c_str(), "_id", "dat", &version, IMAPFILE_ID_FILE) != 1)
        return -1;
    // Cleared only after the open succeeded, so a missing record leaves the caller's values as
    // they were; a missing line leaves the cleared value.
    leafName->clear();
    renameTo->clear();
    *relativeUidValidity = 0;
    *deleted = 0;
    *renameRu = 0;
    bool named = false;
    char line[BUFIO_LINESIZE];
    int length = 0;
    while (ImapFile_ReadLine(file, line, &length) == 1) {
        char* parts[3] = {};
        int count = 0, overflow = 0;
        FolderName_SplitEscaped(line, 3, parts, &count, &overflow);
        if (count >= 2) {
            if (strcasecmp(parts[0], "Mailbox") == 0) {
                *leafName = parts[1];
                named = true;
            } else if (strcasecmp(parts[0], "Uidvalidity") == 0) {
                parseNumber(parts[1], relativeUidValidity);
            } else if (strcasecmp(parts[0], "State") == 0) {
                *deleted = strcasecmp(parts[1], "Deleted") == 0 ? 1 : 0;
            } else if (strcasecmp(parts[0], "RenameTo") == 0) {
                *renameTo = parts[1];
            } else if (strcasecmp(parts[0], "RenameUidvalidity") == 0) {
                parseNumber(parts[1], renameRu);
            }
        }
        // Runs for skipped lines too, since even a single part was allocated.
        FolderName_FreeParts(parts, count);
    }
    ImapFile_CloseRead(&file);
    // The name is the one required field: without it the result is -1, though other outputs may
    // have been filled.
    return named && !leafName->empty() ? 0 : -1;
}
