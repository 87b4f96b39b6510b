/*
 * Chooses names for folder directories and creates or renames them on disk. For a new folder the
 * leaf is first reduced to a fixed character set, then tried in its parent, bare and with "-1" to
 * "-999"; a rename tries the same suffixes but takes the new leaf as given. Both look through the
 * parent for a name equal but for case, and still let the system call refuse a name that appeared
 * since. The name settled on goes back to the caller, as it may differ from the one asked for.
 */
#include "FolderDir.h"

#include "ErrMsg.h"
#include "FolderList.h"
#include "FolderListInternal.h"
#include "ImapFile.h"
#include "Log.h"
#include "Store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

using namespace folderlist;

namespace {

// "/" is not among them, so a leaf stays a single path component.
const char storeNameCharacters[] =
    " !#$%&'()+,-.0123456789;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{}";

} // namespace

std::string FolderDir_StoreName(const std::string& leaf)
{
    std::string out;
    bool inRun = false;
    for (char c : leaf) {
        // strchr also finds the terminating NUL of the set, so a NUL in the leaf has to be ruled
        // out first.
        if (c != '\0' && std::strchr(storeNameCharacters, c) != nullptr) {
            // With "-" turned into "_", only the numbered suffixes carry a "-": the leaf "a-1"
            // gives "a_1", while a second "a" gets "a-1".
            out += c == '-' ? '_' : c;
            inRun = false;
        } else if (!inRun) {
            // A run of other bytes gives one "_": "a**b" becomes "a_b".
            out += '_';
            inRun = true;
        }
        if (out.size() >= 254)
            break;
    }
    if (out.empty())
        out = "0";
    // The result is thus never "." or ".." nor a hidden name: ".." becomes "0.".
    if (out[0] == '_' || out[0] == '.')
        out[0] = '0';
    return out;
}

namespace {

// Is name, or a name differing from it only in case, in the directory?
// 1 taken, 0 free, -1 the directory could not be listed.
int nameTaken(const std::string& directory, const std::string& name)
{
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr)
        return errno == ENOENT ? 0 : -1;
    int taken = 0;
    while (dirent* e = ::readdir(d)) // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (strcasecmp(e->d_name, name.c_str()) == 0)
            taken = 1;
    ::closedir(d);
    return taken;
}

} // namespace

int FolderDir_CreateUnique(const std::string& parentDirectory, const std::string& leaf, std::string* made, int* error)
{
    std::string base = FolderDir_StoreName(leaf);
    if (Store_FindDirectory(parentDirectory.c_str()) < 0) {
        Log_PostError();
        return fail(error, FOLDERLIST_ERR_LOOKUP);
    }
    for (int n = 0; n <= 999; n++) {
        std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        int taken = nameTaken(parentDirectory, name);
        if (taken < 0) {
            ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_FOLDER_DIRECTORY, parentDirectory.c_str(), nullptr);
            return fail(error, FOLDERLIST_ERR_LOOKUP);
        }
        if (taken)
            continue;
        std::string path = parentDirectory + "/" + name;
        if (::mkdir(path.c_str(), 0700) == 0) {
            *made = name;
            return 0;
        }
        // EEXIST means the name was made after the listing, so the next number is tried.
        if (errno != EEXIST) {
            ImapFile_ReportError(IMAPFILE_OP_CREATE, IMAPFILE_FOLDER_DIRECTORY, path.c_str(), nullptr);
            return fail(error, FOLDERLIST_ERR_MKDIR);
        }
    }
    ErrMsg_PostMessage("Unable to create folder directory");
    ErrMsg_PostParameter("Name", leaf.c_str());
    Log_PostError();
    return fail(error, FOLDERLIST_ERR_NO_NAME_LEFT);
}

int FolderDir_Rename(const std::string& foldersRoot, const std::string& oldRelative, const std::string& newRelative,
                     std::string* renamed)
{
    std::string oldPath = foldersRoot + "/" + oldRelative;
    std::string parent = foldersRoot;
    std::string leaf = newRelative;
    size_t slash = newRelative.rfind('/');
    if (slash != std::string::npos) {
        parent = foldersRoot + "/" + newRelative.substr(0, slash);
        leaf = newRelative.substr(slash + 1);
    }
    // For "a/b" the parent ends in "/a", leaf is "b" and prefix "a/", so *renamed becomes "a/b"
    // or, when that is taken, "a/b-1".
    std::string prefix = slash != std::string::npos ? newRelative.substr(0, slash + 1) : "";
    for (int n = 0; n <= 999; n++) {
        std::string name = n == 0 ? leaf : leaf + "-" + std::to_string(n);
        std::string path = parent + "/" + name;
        int taken = nameTaken(parent, name);
        // The folder's own directory, differing only in case, is no clash.
        if (taken == 1 && strcasecmp(path.c_str(), oldPath.c_str()) != 0)
            continue;
        if (taken < 0)
            break;
        // A plain rename could replace an empty directory; RENAME_NOREPLACE makes it fail with
        // EEXIST, and the next suffix is tried.
        if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
            ImapFile_SyncDirectory((parent + "/").c_str());
            *renamed = prefix + name;
            return 0;
        }
        if (errno != EEXIST)
            break;
    }
    // Reached when the parent cannot be listed, when the rename fails for another reason, or when
    // no suffix up to 999 worked; *renamed is unchanged.
    ImapFile_ReportError(IMAPFILE_OP_RENAME, IMAPFILE_FOLDER_DIRECTORY, oldPath.c_str(), (parent + "/" + leaf).c_str());
    return -1;
}
