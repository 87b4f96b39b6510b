// Paths, folders, drives, unique names and directory walks.  Paths are Linux
// paths joined with "/"; the drive part of a path is always empty, and the
// "drive and directory" of a path is its directory.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>

// Special folders of the constructor.
enum SpecialFolder {
    folderCurrent = 0,
    folderWindows = 1,   // $QLM_ROOT/windir
    folderSystem = 2,    // $QLM_ROOT/windir/system
    folderInstaller = 3, // the folder of the running program
    folderTemporary = 4, // a private folder of this run
};

// Drive types of DriveType.
enum DriveKind {
    driveUnknown = 0,
    driveNoRoot = 1,
    driveRemovable = 2,
    driveFixed = 3,
    driveRemote = 4,
    driveCdrom = 5,
};

class CPathName {
public:
    CPathName() = default;
    CPathName(const std::string& path) : m_path(path) {}
    CPathName(const char* path) : m_path(path != nullptr ? path : "") {}
    explicit CPathName(SpecialFolder folder);

    const std::string& Str() const { return m_path; }
    const char* c_str() const { return m_path.c_str(); }
    bool IsEmpty() const { return m_path.empty(); }
    void Set(const std::string& path) { m_path = path; }

    // Each out part is optional.  The directory loses a trailing "/" when
    // it is two characters or more; the extension loses its leading ".".
    void Split(std::string* drive, std::string* dir, std::string* name, std::string* ext) const;

    std::string GetDrive() const { return {}; }
    std::string GetDriveAndDir() const { return GetDir(); }
    std::string GetDir() const;
    std::string GetName() const;
    std::string GetExt() const;
    // Name, and "." and extension when there is one.
    std::string GetFileName() const;

    void SetDrive(const std::string&) {}
    void SetDir(const std::string& dir);       // "/" ensured at both ends
    void SetFolder(const std::string& folder); // trailing "/" ensured
    void SetName(const std::string& name);
    void SetExt(const std::string& ext);
    void SetFileName(const std::string& fileName);
    void AppendDir(const std::string& sub);
    // Hands out and removes the last directory component; false when the
    // directory has none.
    bool RemoveLastDir(std::string* last);
    // Keeps only the root.
    void GetRoot() { m_path = "/"; }

    // Absolute, no NUL, no component longer than NAME_MAX.
    bool IsWellFormed() const;
    bool IsNetworkPath() const { return m_path.rfind("//", 0) == 0; }
    bool Exists() const;
    // Seconds since 1970; 0 when the file has no status.
    time_t GetModificationTime() const;
    bool Delete() const;
    bool Rename(const CPathName& to) const;
    bool ChangeTo() const;
    bool RemoveDir() const;
    // Makes the directory that the path names (a trailing "/" is dropped);
    // true when it exists afterwards.
    bool CreateDirectoryPath(bool withParents) const;
    // The same, throwing the file exception for the error number.
    void CreateDirectoryOrThrow(bool withParents) const;

    // Of the file system that holds the path (or its nearest existing folder).
    bool DiskFree(uint64_t* sectorsPerCluster, uint64_t* bytesPerSector, uint64_t* freeClusters,
                  uint64_t* clusters) const;
    uint64_t FreeBytes() const;
    int DriveType() const;
    // The longest file name the folder takes (pathconf); 255 when unknown.
    long MaxNameLength() const;

private:
    void Make(const std::string& dir, const std::string& name, const std::string& ext);
    // The directory with its trailing "/" ("" when the path has none).
    std::string DirWithSlash() const;
    std::string m_path;
};

// The special folders as plain strings (without a trailing "/").
std::string WindowsDirectory();
std::string SystemDirectory();
std::string InstallerDirectory();
// Made (mode 0700) on first use; removed with everything in it by
// RemoveRunTempDirectory.
std::string RunTempDirectory();
void RemoveRunTempDirectory();

// Removes a tree without following links; true when it is gone.
bool RemoveFolderTree(const std::string& path);

// Drives: Linux has one name space, seen as one fixed drive whose root is "/".
class CDriveIterator {
public:
    bool Next();
    bool FindFirst(int driveType);
    std::string Letter() const { return {}; }
    std::string Root() const { return "/"; }
    int Index() const { return m_index; }

private:
    int m_index = -1;
};

// Five random numbers as "%.4x%.4x%.4x%.4x%.4x", cut to length (at most 20).
std::string RandomHexName(int length);
// Gives the path a random 8-digit name (directory and extension kept) up to
// tries times; true at once without mustNotExist, else when no file has it.
bool MakeUniqueFileName(CPathName& path, bool mustNotExist, int tries);

struct WalkState {
    std::string path; // the folder or file being visited
    bool isDirectory = false;
    struct stat status {};
};
using WalkVisitor = std::function<void(WalkState&)>;
// Visits the folder, then each regular file in it, then each sub-folder not
// beginning with "." in the same way, depth first.  Links are not followed.
void WalkDirectoryTree(const std::string& directory, WalkState& state, const WalkVisitor& fileVisitor,
                       const WalkVisitor& dirVisitor);

inline bool IsNotWindowsNT()
{
    return false;
}
