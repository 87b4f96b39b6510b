/*
 * Treats a path both as text to take apart and as a place on the disk. The text up to and
 * including the last slash is the folder and the rest is the file name, so a folder needs its
 * trailing slash to count as one in GetDir, ChangeTo and RemoveDir. The setters mostly take the
 * parts out and rebuild the path through Make. Questions about the disk are answered for the
 * nearest folder that exists, so they work for a target not made yet. The temporary folder of the
 * run is shared, made on first use under a lock, and kept until RemoveRunTempDirectory.
 */
#include "PathName.h"

#include "Exceptions.h"
#include "PlatRoot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// An empty folder stays empty, so that a bare "a.txt" does not turn into "/a.txt" at the root.
std::string withSlash(const std::string& dir)
{
    return dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

// Guards g_tempDir, which is empty before the first use and again after the removal.
std::mutex g_tempLock;
std::string g_tempDir;

} // namespace

CPathName::CPathName(SpecialFolder folder)
{
    // Each folder is stored with its trailing slash, ready for SetFileName. A folder that can't be
    // determined leaves the path empty.
    switch (folder) {
    case folderCurrent: {
        char buf[PATH_MAX];
        m_path = getcwd(buf, sizeof buf) != nullptr ? withSlash(buf) : std::string();
        break;
    }
    case folderWindows:
        m_path = withSlash(WindowsDirectory());
        break;
    case folderSystem:
        m_path = withSlash(SystemDirectory());
        break;
    case folderInstaller:
        m_path = withSlash(InstallerDirectory());
        break;
    case folderTemporary:
        m_path = withSlash(RunTempDirectory());
        break;
    }
}

// "/a/b.txt" gives "/a/"; a name without a slash gives an empty text.
std::string CPathName::DirWithSlash() const
{
    size_t slash = m_path.rfind('/');
    return slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);
}

void CPathName::Split(std::string* drive, std::string* dir, std::string* name, std::string* ext) const
{
    std::string d = DirWithSlash();
    std::string file = m_path.substr(d.size());
    // The folder is handed out without its slash, except for the root: "/a/" becomes "/a", but "/"
    // stays.
    if (d.size() >= 2 && d.back() == '/')
        d.pop_back();
    // The last dot decides, so "a.tar.gz" splits into "a.tar" and "gz". A dot in first place
    // belongs to the name: ".profile" has no extension.
    size_t dot = file.rfind('.');
    std::string n = file, e;
    if (dot != std::string::npos && dot != 0) {
        n = file.substr(0, dot);
        e = file.substr(dot + 1);
    }
    // Paths here have no drive, so that part is always empty.
    if (drive != nullptr)
        drive->clear();
    if (dir != nullptr)
        *dir = d;
    if (name != nullptr)
        *name = n;
    if (ext != nullptr)
        *ext = e;
}

std::string CPathName::GetDir() const
{
    std::string d;
    Split(nullptr, &d, nullptr, nullptr);
    return d;
}

std::string CPathName::GetName() const
{
    std::string n;
    Split(nullptr, nullptr, &n, nullptr);
    return n;
}

std::string CPathName::GetExt() const
{
    std::string e;
    Split(nullptr, nullptr, nullptr, &e);
    return e;
}

std::string CPathName::GetFileName() const
{
    return m_path.substr(DirWithSlash().size());
}

void CPathName::Make(const std::string& dir, const std::string& name, const std::string& ext)
{
    // The extension may come with or without its dot; an empty one adds no dot.
    m_path = withSlash(dir) + name;
    if (!ext.empty())
        m_path += (ext[0] == '.' ? "" : ".") + ext;
}

void CPathName::SetDir(const std::string& dir)
{
    // The folder is forced to start at the root: "data" becomes "/data/" and an empty text "/".
    // SetFolder takes the folder as given and can leave the path relative.
    std::string d = dir.empty() || dir[0] != '/' ? "/" + dir : dir;
    Make(withSlash(d), GetName(), GetExt());
}

void CPathName::SetFolder(const std::string& folder)
{
    Make(withSlash(folder), GetName(), GetExt());
}

void CPathName::SetName(const std::string& name)
{
    Make(DirWithSlash(), name, GetExt());
}

void CPathName::SetExt(const std::string& ext)
{
    Make(DirWithSlash(), GetName(), ext);
}

void CPathName::SetFileName(const std::string& fileName)
{
    m_path = DirWithSlash() + fileName;
}

void CPathName::AppendDir(const std::string& sub)
{
    std::string s = sub;
    // Leading slashes go, since the folder before already ends in one: "/a/f.txt" with "/b"
    // becomes "/a/b/f.txt". An empty sub leaves the path unchanged.
    while (!s.empty() && s[0] == '/')
        s.erase(0, 1);
    std::string file = GetFileName();
    std::string dir = withSlash(DirWithSlash() + s);
    m_path = dir + file;
}

bool CPathName::RemoveLastDir(std::string* last)
{
    std::string dir = DirWithSlash();
    std::string file = m_path.substr(dir.size());
    // "/a/b/f.txt" becomes "/a/f.txt" and last is "b". The root, an empty folder and a single
    // relative folder such as "a/" give false, with the path and last untouched.
    if (dir.size() < 2)
        return false;
    dir.pop_back();
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        return false;
    if (last != nullptr)
        *last = dir.substr(slash + 1);
    m_path = dir.substr(0, slash + 1) + file;
    return true;
}

bool CPathName::IsWellFormed() const
{
    // The path must be absolute. A null character inside is refused because the system calls take
    // c_str() and would see only the part before it.
    if (m_path.empty() || m_path[0] != '/' || m_path.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start < m_path.size()) {
        size_t end = m_path.find('/', start);
        if (end == std::string::npos)
            end = m_path.size();
        // Each part between slashes is measured alone against NAME_MAX; the total below must be
        // less than PATH_MAX, which counts the closing null.
        if (end - start > NAME_MAX)
            return false;
        start = end + 1;
    }
    return m_path.size() < PATH_MAX;
}

bool CPathName::Exists() const
{
    struct stat st;
    // Follows links, so a link whose target is gone counts as not existing.
    return !m_path.empty() && stat(m_path.c_str(), &st) == 0;
}

time_t CPathName::GetModificationTime() const
{
    struct stat st;
    // Failure gives 0, which can't be told from a file really dated at the start of 1970.
    return stat(m_path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

bool CPathName::Delete() const
{
    // Also removes a folder, provided it is empty.
    return std::remove(m_path.c_str()) == 0;
}

bool CPathName::Rename(const CPathName& to) const
{
    // An existing target file is replaced; a move to another file system fails.
    return std::rename(m_path.c_str(), to.c_str()) == 0;
}

bool CPathName::ChangeTo() const
{
    // Without a trailing slash the last part is taken as a file: "/a/b" changes to "/a".
    std::string d = GetDir();
    return !d.empty() && chdir(d.c_str()) == 0;
}

bool CPathName::RemoveDir() const
{
    std::string d = GetDir();
    return !d.empty() && rmdir(d.c_str()) == 0;
}

bool CPathName::CreateDirectoryPath(bool withParents) const
{
    std::string path = m_path;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return false;
    // Creating first and looking afterwards means that a folder made by another process in between
    // still counts as success.
    if (mkdir(path.c_str(), 0755) == 0)
        return true;
    // Saved because the stat below overwrites errno, and callers report the reason from it.
    int err = errno;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    // Only a missing parent can be cured by making parents; other errors, such as denied
    // permission, are returned as they are.
    if (!withParents || err != ENOENT) {
        errno = err;
        return false;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        errno = err;
        return false;
    }
    // Works upward until a parent exists: with only "/a" present, "/a/b/c" first makes "/a/b" and
    // then itself. The last try goes without parents, so the recursion can't repeat itself.
    if (!CPathName(path.substr(0, slash)).CreateDirectoryPath(true))
        return false;
    return CPathName(path).CreateDirectoryPath(false);
}

void CPathName::CreateDirectoryOrThrow(bool withParents) const
{
    // An empty path fails without setting errno; clearing it first keeps an old error out of the
    // exception, which then reports EIO.
    errno = 0;
    if (!CreateDirectoryPath(withParents))
        CFileException::ThrowErrno(errno != 0 ? errno : EIO, m_path);
}

namespace {

// The nearest existing folder at or above the path.
std::string existingAncestor(const std::string& path)
{
    std::string p = path.empty() ? "/" : path;
    struct stat st;
    // With only "/opt" present, "/opt/x/y" is cut to "/opt/x" and then "/opt". A relative name
    // with no slash left ends at "/".
    while (stat(p.c_str(), &st) != 0) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return "/";
        p.erase(slash);
    }
    return p;
}

} // namespace

bool CPathName::DiskFree(uint64_t* sectorsPerCluster, uint64_t* bytesPerSector, uint64_t* freeClusters,
                         uint64_t* clusters) const
{
    struct statvfs vs;
    // The file system has no clusters of sectors, so a cluster is one sector of the fragment size.
    // The free count is f_bavail, what ordinary users may still fill, not the blocks reserved for
    // root.
    if (statvfs(existingAncestor(m_path).c_str(), &vs) != 0)
        return false;
    *sectorsPerCluster = 1;
    *bytesPerSector = vs.f_frsize != 0 ? vs.f_frsize : vs.f_bsize;
    *freeClusters = vs.f_bavail;
    *clusters = vs.f_blocks;
    return true;
}

uint64_t CPathName::FreeBytes() const
{
    uint64_t spc, bps, fc, c;
    // With 4096-byte blocks and 1000 of them free this gives 4096000. A failed query gives 0, the
    // same as a full disk.
    return DiskFree(&spc, &bps, &fc, &c) ? spc * bps * fc : 0;
}

int CPathName::DriveType() const
{
    if (IsNetworkPath())
        return driveRemote;
    struct statfs fs;
    if (statfs(existingAncestor(m_path).c_str(), &fs) != 0)
        return driveNoRoot;
    // The cast makes magic numbers with the top bit set, such as the CIFS one, match where f_type
    // is a signed 32-bit value.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul: // CIFS
    case 0xFE534D42ul: // SMB2
    case CODA_SUPER_MAGIC:
    case 0x65735546ul: // FUSE
    case 0x6B414653ul: // AFS
        return driveRemote;
    case ISOFS_SUPER_MAGIC:
    case 0x15013346ul: // UDF
        return driveCdrom;
    default:
        return driveFixed;
    }
}

long CPathName::MaxNameLength() const
{
    // pathconf needs an existing folder. It gives -1 both on error and when there is no limit; 255
    // is used for either.
    long n = pathconf(existingAncestor(GetDir()).c_str(), _PC_NAME_MAX);
    return n > 0 ? n : 255;
}

std::string WindowsDirectory()
{
    return PlatRoot_File("windir");
}

std::string SystemDirectory()
{
    return PlatRoot_File("windir") + "/system";
}

std::string InstallerDirectory()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no closing null and cuts long results silently, so a completely filled buffer
    // is treated as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    std::string exe(buf, static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    // A program directly in the root would otherwise give an empty folder.
    return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string RunTempDirectory()
{
    std::lock_guard<std::mutex> lock(g_tempLock);
    // If mkdtemp fails, the name stays empty and the next call tries again. A TMPDIR that is not
    // absolute is ignored in favour of /tmp. mkdtemp fills in the X's in place, so it needs the
    // writable string.
    if (g_tempDir.empty()) {
        const char* base = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): the installer runs on one thread
        std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/qlminstall.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            g_tempDir = pattern;
    }
    return g_tempDir;
}

void RemoveRunTempDirectory()
{
    std::lock_guard<std::mutex> lock(g_tempLock);
    if (!g_tempDir.empty())
        RemoveFolderTree(g_tempDir);
    // Forgotten even if something in the tree could not be removed; a later RunTempDirectory then
    // makes a fresh folder.
    g_tempDir.clear();
}

bool RemoveFolderTree(const std::string& path)
{
    // Without recursion: the folders found are kept and removed last first.
    std::vector<std::string> pending{path}, folders;
    while (!pending.empty()) {
        std::string p = pending.back();
        pending.pop_back();
        struct stat st;
        // lstat keeps links from being followed: a link to a folder is unlinked like a file and
        // its target stays whole.
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            unlink(p.c_str());
            continue;
        }
        folders.push_back(p);
        if (DIR* d = opendir(p.c_str())) {
            while (struct dirent* e = readdir(d)) // NOLINT(concurrency-mt-unsafe): this call's own directory stream
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    pending.push_back(p + "/" + e->d_name);
            closedir(d);
        }
    }
    // A folder is always recorded before those inside it, so going backwards empties "/t/a/b"
    // before "/t/a" and "/t", as rmdir requires.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        rmdir(it->c_str());
    struct stat st;
    // Success is judged by the path being gone, so one that never existed gives true as well.
    return lstat(path.c_str(), &st) != 0;
}

// There is a single drive, at index 0: the first step from a negative index succeeds and further
// ones give false.
bool CDriveIterator::Next()
{
    if (m_index >= 0)
        return false;
    m_index = 0;
    return true;
}

bool CDriveIterator::FindFirst(int driveType)
{
    // Asking again for a fixed drive while standing on it succeeds without moving. Another type
    // uses up the iterator and gives false.
    if (m_index == 0 && driveType == driveFixed)
        return true;
    while (Next())
        if (driveType == driveFixed)
            return true;
    return false;
}

std::string RandomHexName(int length)
{
    uint16_t r[5];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 10 bytes are there.
    while (got < sizeof r) {
        ssize_t n = getrandom(reinterpret_cast<char*>(r) + got, sizeof r - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // No secure source: fail loudly rather than make guessable names.
            std::abort();
        }
        got += static_cast<size_t>(n);
    }
    char buf[24];
    // Five 16-bit values of four digits each make 20 characters, which with the closing null fit
    // the buffer. The length is held between 0 and 20; a length of 8 takes the digits of the first
    // two values.
    std::snprintf(buf, sizeof buf, "%.4x%.4x%.4x%.4x%.4x", r[0], r[1], r[2], r[3], r[4]);
    if (length < 0)
        length = 0;
    return std::string(buf, static_cast<size_t>(length < 20 ? length : 20));
}

bool MakeUniqueFileName(CPathName& path, bool mustNotExist, int tries)
{
    // Only the name part changes; the folder and extension stay. The file is not created here.
    // When all tries fail, the path is left with the last name tried, and with tries of 0 it is
    // unchanged.
    for (int i = 0; i < tries; i++) {
        path.SetName(RandomHexName(8));
        if (!mustNotExist || !path.Exists())
            return true;
    }
    return false;
}

void WalkDirectoryTree(const std::string& directory, WalkState& state, const WalkVisitor& fileVisitor,
                       const WalkVisitor& dirVisitor)
{
    std::vector<std::string> pending{directory};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        if (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        DIR* d = opendir(dir.c_str());
        // A folder that can't be opened is skipped with no call to either visitor.
        if (d == nullptr)
            continue;
        // The one state object is refilled for each entry, so a visitor must copy what it wants to
        // keep. The folder's visitor runs before its files are read, but with the directory
        // already open.
        state.path = dir;
        state.isDirectory = true;
        lstat(dir.c_str(), &state.status);
        if (dirVisitor)
            dirVisitor(state);
        std::vector<std::string> subs;
        while (struct dirent* e = readdir(d)) { // NOLINT(concurrency-mt-unsafe): this call's own directory stream
            std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                // Leaves out "." and "..", without which the walk would never end, and hidden
                // folders too. Hidden files are still visited; links and special files reach
                // neither visitor.
                if (e->d_name[0] != '.')
                    subs.push_back(path);
            } else if (S_ISREG(st.st_mode)) {
                state.path = path;
                state.isDirectory = false;
                state.status = st;
                if (fileVisitor)
                    fileVisitor(state);
            }
        }
        // Closed before the subfolders are taken up, so only one directory is open at a time
        // however deep the tree is. The subfolders are pushed in reverse because pending is taken
        // from its end.
        closedir(d);
        // Depth first, in the order read.
        for (auto it = subs.rbegin(); it != subs.rend(); ++it)
            pending.push_back(*it);
    }
}
