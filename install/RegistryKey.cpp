/*
 * Wraps the Reg_ functions in objects that keep the result code of their last operation. An open
 * key is just a remembered path, so nothing is held between calls, and only HKEY_LOCAL_MACHINE is
 * accepted as root. The value classes cache one value: it is read in the constructor if asked,
 * changed in memory by Set, and written by the destructor.
 */
#include "RegistryKey.h"

#include "Registry.h"

#include <cerrno>

namespace {

// Maps errno to the registry codes callers compare with. Unlisted errors pass through as their
// number, and an errno of 0 still gives an error code, as this is called only after a failure.
long resultOf(int err)
{
    switch (err) {
    case ENOENT:
        return REG_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ENOTEMPTY:
        return REG_ACCESS_DENIED;
    case EINVAL:
        return REG_INVALID_PARAMETER;
    default:
        return err != 0 ? err : REG_INVALID_PARAMETER;
    }
}

} // namespace

bool CRegistryKey::Fail(long result)
{
    m_result = result;
    return false;
}

bool CRegistryKey::Open(HKEY root, const std::string& subkey, uint32_t)
{
    // Closing first means a failed Open leaves no key open, not the previous one.
    Close();
    if (root != HKEY_LOCAL_MACHINE)
        return Fail(REG_INVALID_HANDLE);
    int r = Reg_KeyExists(subkey.c_str());
    if (r < 0)
        return Fail(resultOf(errno));
    if (r == 0)
        return Fail(REG_FILE_NOT_FOUND);
    m_path = subkey;
    m_open = true;
    m_result = REG_OK;
    return true;
}

bool CRegistryKey::Create(HKEY root, const std::string& subkey, const char*, uint32_t)
{
    Close();
    if (root != HKEY_LOCAL_MACHINE)
        return Fail(REG_INVALID_HANDLE);
    if (Reg_CreateKey(subkey.c_str()) != 0)
        return Fail(resultOf(errno));
    m_path = subkey;
    m_open = true;
    m_result = REG_OK;
    return true;
}

bool CRegistryKey::DeleteKey(HKEY root, const std::string& subkey)
{
    if (root != HKEY_LOCAL_MACHINE)
        return Fail(REG_INVALID_HANDLE);
    int r = Reg_KeyExists(subkey.c_str());
    if (r == 0)
        return Fail(REG_FILE_NOT_FOUND);
    // A failed existence check skips the delete, so errno still belongs to the call that failed.
    if (r < 0 || Reg_DeleteLeafKey(subkey.c_str()) != 0)
        return Fail(resultOf(errno));
    m_result = REG_OK;
    return true;
}

bool CRegistryKey::DeleteValue(const std::string& name)
{
    if (!m_open)
        return Fail(REG_INVALID_HANDLE);
    if (Reg_DeleteValue(m_path.c_str(), name.c_str()) != 0)
        return Fail(resultOf(errno));
    m_result = REG_OK;
    return true;
}

// Leaves m_result alone, so the last error can still be read after closing.
bool CRegistryKey::Close()
{
    m_open = false;
    m_path.clear();
    return true;
}

// Reads into a local first: the caller's text changes only on success, which lets CRegistryString
// pass its default in.
bool CRegistryKey::QueryString(const std::string& name, std::string* text)
{
    if (!m_open)
        return Fail(REG_INVALID_HANDLE);
    std::string v;
    int r = Reg_GetString(m_path.c_str(), name.c_str(), &v);
    if (r < 0)
        return Fail(resultOf(errno));
    // No string of that name: a second look as a number tells a value of the wrong type from a
    // missing one.
    if (r == 0) {
        uint32_t d;
        return Fail(Reg_GetDword(m_path.c_str(), name.c_str(), &d) == 1 ? REG_INVALID_DATATYPE : REG_FILE_NOT_FOUND);
    }
    *text = v;
    m_result = REG_OK;
    return true;
}

bool CRegistryKey::SetString(const std::string& name, const std::string& text)
{
    if (!m_open)
        return Fail(REG_INVALID_HANDLE);
    if (Reg_SetString(m_path.c_str(), name.c_str(), text.c_str()) != 0)
        return Fail(resultOf(errno));
    m_result = REG_OK;
    return true;
}

bool CRegistryKey::QueryDword(const std::string& name, uint32_t* number)
{
    if (!m_open)
        return Fail(REG_INVALID_HANDLE);
    uint32_t d = 0;
    int r = Reg_GetDword(m_path.c_str(), name.c_str(), &d);
    if (r < 0)
        return Fail(resultOf(errno));
    // The mirror of QueryString: a value that exists as a string is reported as the wrong type.
    if (r == 0) {
        std::string s;
        return Fail(Reg_GetString(m_path.c_str(), name.c_str(), &s) == 1 ? REG_INVALID_DATATYPE : REG_FILE_NOT_FOUND);
    }
    *number = d;
    m_result = REG_OK;
    return true;
}

bool CRegistryKey::SetDword(const std::string& name, uint32_t number)
{
    if (!m_open)
        return Fail(REG_INVALID_HANDLE);
    if (Reg_SetDword(m_path.c_str(), name.c_str(), number) != 0)
        return Fail(resultOf(errno));
    m_result = REG_OK;
    return true;
}

CRegistryString::CRegistryString(HKEY root, const std::string& subkey, const std::string& name,
                                 const std::string& defaultText, bool read, bool writeOnDestroy)
    : m_root(root), m_subkey(subkey), m_name(name), m_value(defaultText), m_writeOnDestroy(writeOnDestroy)
{
    // A missing value keeps the default.
    if (read && Open(root, subkey))
        QueryString(name, &m_value);
}

CRegistryString::~CRegistryString()
{
    // Nothing is written unless Set was called. A key opened for reading is reused, otherwise it
    // is created now; a failure here goes unreported.
    if (m_dirty && m_writeOnDestroy && (IsOpen() || Create(m_root, m_subkey)))
        SetString(m_name, m_value);
    Close();
}

void CRegistryString::Set(const std::string& text)
{
    m_value = text;
    m_dirty = true;
}

CRegistryDword::CRegistryDword(HKEY root, const std::string& subkey, const std::string& name, uint32_t defaultValue,
                               bool read, bool writeOnDestroy)
    : m_root(root), m_subkey(subkey), m_name(name), m_value(defaultValue), m_writeOnDestroy(writeOnDestroy)
{
    // A key that cannot be opened also leaves the default in place.
    if (read && Open(root, subkey) && !QueryDword(name, &m_value))
        m_value = defaultValue;
}

CRegistryDword::~CRegistryDword()
{
    if (m_dirty && m_writeOnDestroy && (IsOpen() || Create(m_root, m_subkey)))
        SetDword(m_name, m_value);
    Close();
}

void CRegistryDword::Set(uint32_t value)
{
    m_value = value;
    m_dirty = true;
}

// The value is named by the file's path, and a missing one counts as 0. Writing by the base is
// turned off because its destructor runs after this class's and would store a changed count of 0
// again, just after it was deleted.
CSharedDllCount::CSharedDllCount(const std::string& filePath)
    : CRegistryDword(HKEY_LOCAL_MACHINE, SHARED_DLLS_KEY, filePath, 0, true, false)
{}

CSharedDllCount::~CSharedDllCount()
{
    // The key may not have existed when the count was read, so it is created here if needed.
    if (!IsOpen() && !Create(m_root, m_subkey))
        return;
    // Written whether or not Set was called. A count set from 2 to 1 is stored as 1; set to 0, the
    // value is removed rather than kept as zero.
    if (m_value != 0)
        SetDword(m_name, m_value);
    else
        DeleteValue(m_name);
}
