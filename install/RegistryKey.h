// Registry access for the install actions: one key class and two value
// classes that write themselves back when they are destroyed, over the
// registry stand-in (keys under HKEY_LOCAL_MACHINE only).
#pragma once

#include <cstdint>
#include <string>

using HKEY = uintptr_t;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Results of the last call, as the platform numbered them.
enum {
    REG_OK = 0,
    REG_FILE_NOT_FOUND = 2,
    REG_ACCESS_DENIED = 5,
    REG_INVALID_HANDLE = 6,
    REG_INVALID_PARAMETER = 87,
    REG_INVALID_DATATYPE = 1804,
};

class CRegistryKey {
public:
    CRegistryKey() = default;
    virtual ~CRegistryKey() { Close(); }
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    bool Open(HKEY root, const std::string& subkey, uint32_t access = KEY_ALL_ACCESS);
    bool Create(HKEY root, const std::string& subkey, const char* keyClass = nullptr, uint32_t access = KEY_ALL_ACCESS);
    // Removes a key that has no sub-keys.
    bool DeleteKey(HKEY root, const std::string& subkey);
    bool DeleteValue(const std::string& name);
    bool Close();
    bool IsOpen() const { return m_open; }

    bool QueryString(const std::string& name, std::string* text);
    bool SetString(const std::string& name, const std::string& text);
    bool QueryDword(const std::string& name, uint32_t* number);
    bool SetDword(const std::string& name, uint32_t number);

    long LastResult() const { return m_result; }

protected:
    bool Fail(long result);
    std::string m_path;
    bool m_open = false;
    long m_result = REG_OK;
};

class CRegistryString : public CRegistryKey {
public:
    CRegistryString(HKEY root, const std::string& subkey, const std::string& name, const std::string& defaultText,
                    bool read, bool writeOnDestroy);
    ~CRegistryString() override;
    void Set(const std::string& text);
    const std::string& Get() const { return m_value; }

private:
    HKEY m_root;
    std::string m_subkey, m_name, m_value;
    bool m_dirty = false;
    bool m_writeOnDestroy;
};

class CRegistryDword : public CRegistryKey {
public:
    CRegistryDword(HKEY root, const std::string& subkey, const std::string& name, uint32_t defaultValue, bool read,
                   bool writeOnDestroy);
    ~CRegistryDword() override;
    void Set(uint32_t value);
    uint32_t Get() const { return m_value; }

protected:
    HKEY m_root;
    std::string m_subkey, m_name;
    uint32_t m_value;
    bool m_dirty = false;
    bool m_writeOnDestroy;
};

#define SHARED_DLLS_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs"

// The count of users of a shared file: the value named by its full path
// under SHARED_DLLS_KEY (missing or not a number: 0).  Destruction writes
// it back, or deletes the value when it is 0.
class CSharedDllCount : public CRegistryDword {
public:
    explicit CSharedDllCount(const std::string& filePath);
    ~CSharedDllCount() override;
    void Increment() { Set(Get() + 1); }
};
