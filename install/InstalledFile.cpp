/*
 * Moves distribution files into place, either one plain file or the members of an archive.
 * CMultiVolumeFile::Install opens the source and hands each file to CInstalledFile::Install, which
 * extracts it under a temporary name in the target folder, compares it with a file already there,
 * and then renames or deletes it. One CInstalledFile serves a whole archive, so its result flags
 * are reset for each member. A refused disk prompt ends in a normal return with the application's
 * m_cancelled set, while bad names and destinations throw.
 */
#include "InstalledFile.h"

#include "Exceptions.h"
#include "FileVersion.h"
#include "InstallApp.h"
#include "RegistryKey.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

// Looks at the mode bits, not at the caller's own rights: 0444 is read-only, 0644 is not, and a
// file that cannot be examined counts as not read-only.
bool IsReadOnlyFile(const CPathName& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// The folder must end in "/", since the random name is simply appended. Only a name already taken
// leads to another try; other errors go to the caller at once, and after 1000 clashes the folder
// counts as full.
void CInstalledFile::CreateTemporary(const std::string& folder)
{
    for (int i = 0; i < 1000; i++) {
        std::string candidate = folder + RandomHexName(8);
        try {
            OpenCreate(candidate, true);
            m_tempPath = CPathName(candidate);
            m_outputPath = candidate;
            return;
        } catch (const CFileException& e) {
            if (e.m_lOsError != EEXIST)
                throw;
        }
    }
    CFileException::Throw(fileDirectoryFull, EEXIST, folder);
}

void CInstalledFile::PutInPlace()
{
    // Both names lie in one folder, so the rename changes the file in one step and no half-written
    // target is seen. On failure the temporary file stays, and the caller decides about it.
    if (std::rename(m_tempPath.c_str(), m_targetPath.c_str()) == 0)
        m_installed = true;
}

void CInstalledFile::Install()
{
    m_installed = false;
    m_replaced = false;
    if (m_header.destination == destinationNotExtracted)
        return;
    CInstallApp* app = m_file->App();
    int dest = m_header.Destination();
    const CDestination* d = app->m_destinations.Find(dest);
    if (d == nullptr || d->path.IsEmpty() || !d->path.IsWellFormed())
        CFileException::Throw(fileBadPath, -1, std::to_string(dest));
    std::string folder = d->path.Str();
    if (folder.back() != '/')
        folder += '/';
    CPathName(folder).CreateDirectoryOrThrow(true);
    std::string fileName = m_header.FileName();
    m_targetPath = CPathName(folder + fileName);
    CreateTemporary(folder);
    // The data goes to the temporary name, so a failure here leaves the existing file untouched.
    m_file->ExtractMember(*this);

    CPathName existing;
    if (!FindExisting(&existing)) {
        PutInPlace();
        if (!m_installed)
            m_tempPath.Delete();
    } else if (IsNewer(existing)) {
        // m_replaced tells that an older file was found, even when replacing it then fails;
        // m_installed tells whether the new one is in place. The log gets both.
        m_replaced = true;
        // A rename needs write permission on the folder, not on the file, and would replace a
        // read-only file too; hence the test beforehand.
        if (IsReadOnlyFile(existing)) {
            OnCannotReplace(existing);
        } else {
            PutInPlace();
            if (!m_installed)
                OnCannotReplace(existing);
            else if (existing.Str() != m_targetPath.Str())
                existing.Delete(); // the copy in the other system folder
        }
    } else {
        m_tempPath.Delete();
    }

    if (m_file->Group() != nullptr)
        WriteInstallLogLine(app->m_logPath.Str(), m_file->Group()->name, fileName, dest, m_installed, m_replaced);
    if (dest == destSystem) {
        CSharedDllCount count(m_targetPath.Str());
        count.Increment();
    }
    if (CTarget* t = app->m_targets.Find(fileName))
        t->path = m_targetPath.Str();
}

// For the Windows and system folders both are searched, whichever is the destination, and the
// Windows one wins when both hold the name. Other destinations look only at the target path.
bool CInstalledFile::FindExisting(CPathName* existing) const
{
    int dest = m_header.Destination();
    if (dest == destWindows || dest == destSystem) {
        std::string name = m_targetPath.GetFileName();
        CPathName inWindows(WindowsDirectory() + "/" + name);
        CPathName inSystem(SystemDirectory() + "/" + name);
        if (inWindows.Exists()) {
            *existing = inWindows;
            return true;
        }
        if (inSystem.Exists()) {
            *existing = inSystem;
            return true;
        }
        return false;
    }
    if (m_targetPath.Exists()) {
        *existing = m_targetPath;
        return true;
    }
    return false;
}

// A file with a version beats one without; two versions are compared, and with none the
// modification times decide. Equal times mean not newer, so the existing file stays.
bool CInstalledFile::IsNewer(const CPathName& existing) const
{
    CFileVersion oldVersion, newVersion;
    bool hasOld = oldVersion.Load(existing.Str());
    bool hasNew = newVersion.Load(m_tempPath.Str());
    if (hasOld && !hasNew)
        return false;
    if (hasNew && !hasOld)
        return true;
    if (hasOld && hasNew)
        return newVersion.IsNewerThan(oldVersion);
    return existing.GetModificationTime() < m_tempPath.GetModificationTime();
}

namespace {

// A distribution file's name is a path below the source folder.
bool isRelativePath(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    // The bound includes the size itself so that a trailing slash is noticed: "a/" gives the parts
    // "a" and "", and the empty one is refused.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

} // namespace

void CMultiVolumeFile::Install(IInstallProgress* progress)
{
    if (!isRelativePath(m_name))
        CFileException::Throw(fileBadPath, -1, m_name);
    m_progress = progress;
    struct Clear {
        CMultiVolumeFile* f;
        ~Clear()
        {
            f->m_progress = nullptr;
            if (f->IsOpen())
                try {
                    // A destructor that throws while an exception is under way would end the
                    // program, so errors of Close are dropped.
                    f->Close();
                } catch (...) {
                }
        }
    } clear{this};
    SetBlockSize(4096);
    if (!m_app->PromptForDisk(m_name, m_disk)) {
        m_app->m_cancelled = true;
        return;
    }
    std::string path = m_app->m_sourceDirectory.Str() + m_name;
    if (m_kind == 0) {
        if (m_destination == destNone) {
            if (progress != nullptr)
                progress->AddProgress(m_size);
            return;
        }
        OpenRead(path);
        struct stat st;
        if (fstat(Descriptor(), &st) != 0)
            CFileException::ThrowErrno(errno, path);
        CInstalledFile file(this);
        // A plain file gets a header made up from its own status, so that it takes the same path
        // as a stored archive member.
        file.m_header.name = CPathName(path).GetFileName();
        file.m_header.destination = static_cast<uint16_t>(m_destination);
        file.m_header.method = methodStored;
        file.m_header.parameter = 0;
        file.m_header.packedSize = m_size;
        file.m_header.checksum = 0;
        file.m_header.unpackedSize = static_cast<uint32_t>(st.st_size);
        file.m_header.modificationTime = static_cast<uint32_t>(st.st_mtime);
        file.m_header.attributes = AttributesOf(st);
        if (progress != nullptr)
            progress->SetMember(file.m_header);
        file.Install();
        if (progress != nullptr)
            progress->AddProgress(m_size);
        return;
    }
    OpenArchive(path);
    CInstalledFile file(this);
    file.m_nextMember = m_firstMember;
    while (NextMember(file, false)) {
        if (progress != nullptr)
            progress->PumpMessages();
        // A cancel set while the messages were handled stops the run before this member is
        // touched; members already installed stay.
        if (m_app->m_cancelled)
            break;
        if (progress != nullptr)
            progress->SetMember(file.m_header);
        file.Install();
        // A member that was not extracted is read over, so that a continued
        // one still takes the reader to its next volume.
        SkipMemberData(file);
        if (progress != nullptr)
            progress->AddProgress(file.m_header.unpackedSize);
    }
}
