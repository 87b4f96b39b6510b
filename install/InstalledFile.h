// A file out of the distribution on its way into place: extracted beside
// its target under a temporary name, compared with a file of the same name
// that may be there, put in place by one rename or dropped, recorded in the
// install log, counted as shared in the system folder, and tied to its
// program item.
#pragma once

#include "Archive.h"
#include "PathName.h"

class CInstalledFile : public CMemberFile {
public:
    explicit CInstalledFile(CMultiVolumeFile* source) : m_file(source) {}

    void Install();
    // The file that the new one would replace; false when there is none.
    bool FindExisting(CPathName* existing) const;
    // Whether the extracted file should replace the existing one.
    bool IsNewer(const CPathName& existing) const;
    // Called when an older existing file cannot be replaced; the new file
    // stays under its temporary name.
    virtual void OnCannotReplace(const CPathName& existing) { (void)existing; }

    CPathName m_targetPath;
    CPathName m_tempPath;
    CMultiVolumeFile* m_file;
    bool m_installed = false;
    bool m_replaced = false;

private:
    void CreateTemporary(const std::string& folder);
    void PutInPlace();
};

// Whether a file may be replaced or deleted by the installer: it has write
// permission.
bool IsReadOnlyFile(const CPathName& path);
