// The install profile and the install log: files of "[section]" headers
// and "key=value" lines, in which a value is a list of "|"-separated
// fields.  Section and key names compare ignoring case; values are read
// with the blanks around them removed and at most 255 characters.
#pragma once

#include "PathName.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CIniFile {
public:
    struct Line {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Line> lines;
    };

    // A missing or unreadable file reads as empty.
    void Load(const std::string& path);
    // Written whole through a temporary file and a rename; false on failure.
    bool Save(const std::string& path) const;

    const Section* Find(const std::string& section) const;
    std::vector<std::string> Keys(const std::string& section) const;
    bool Get(const std::string& section, const std::string& key, std::string* value) const;
    // Replaces the key's value in place or adds the line at the section's
    // end (the section at the file's end).  False for names and values that
    // would not read back (line ends, "=" or a leading "[" in a key).
    bool Set(const std::string& section, const std::string& key, const std::string& value);

private:
    std::vector<Section> m_sections;
};

// One change of a profile file, read and written back at once.
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);

// The keys of one section, in the file's order; empty when it is missing.
class CProfileSection {
public:
    CProfileSection(const std::string& section, const std::string& path);
    const std::vector<std::string>& Keys() const { return m_keys; }
    bool IsEmpty() const { return m_keys.empty(); }

private:
    std::vector<std::string> m_keys;
};

// One value and its fields.
class CProfileValue {
public:
    CProfileValue(const std::string& section, const std::string& key, const std::string& path)
        : m_section(section), m_key(key), m_path(path)
    {}
    // Reads the value (the current one as default); true when not empty.
    bool Read();
    bool Read(const CIniFile& file);
    const std::string& Value() const { return m_value; }
    void SetValue(const std::string& value) { m_value = value; }

    bool Field(int n, std::string* text) const;
    bool FieldShort(int n, int16_t* number) const;
    bool FieldLong(int n, int32_t* number) const;
    bool FieldFlag(int n, bool* flag) const;

private:
    std::string m_section, m_key, m_path, m_value, m_first;
};

enum {
    destWindows = -2,
    destSystem = -3,
    destTemporary = -4,
    destNone = -1,
};

struct CDestination {
    int16_t number = 0;
    std::string name;
    int16_t parent = -1;
    CPathName path; // a folder, ending in "/", or empty until resolved
};

class CDestinationMap {
public:
    // With the built-in -2 (Windows), -3 (system) and -4 (temporary) folders.
    CDestinationMap();
    // Throws CInstallProfileException 0 when the section is missing or empty.
    void Load(const std::string& profilePath);
    // Throws CInstallProfileException 1 when not every path can be made.
    void Resolve(bool force);
    void SetPath(int number, const std::string& path);
    CPathName GetPath(int number) const;
    std::string GetName(int number) const;
    void SetNameAndParent(int number, const std::string& name, int parent);
    const CDestination* Find(int number) const;
    size_t Size() const { return m_map.size(); }
    bool Write(const std::string& logPath) const;

private:
    CDestination& Entry(int number);
    void FillTemporary() const;
    mutable std::map<int16_t, CDestination> m_map;
};

struct CGroup {
    std::string name;
    std::string description;
    std::string text;
    bool type[3] = {false, false, false};
    bool selected = false;
};

class CGroupMap {
public:
    void Load(const std::string& profilePath);
    CGroup* Find(const std::string& name);
    std::vector<CGroup>& Groups() { return m_groups; }
    const std::vector<CGroup>& Groups() const { return m_groups; }
    // 0 none, 1 to 3 the groups of that install type, 4 all.
    void Select(int installType);
    bool Write(const std::string& logPath) const;

private:
    std::vector<CGroup> m_groups; // in the profile's order
};

struct CTarget {
    std::string name;
    int16_t icon = 0;
    int16_t hotkey = 0;
    bool minimized = false;
    std::string title;
    std::string arguments;
    std::string iconFile;
    std::string path;
};

class CTargetMap {
public:
    void Load(const std::string& profilePath);
    // The target of a file name, ignoring case; null when none.
    CTarget* Find(const std::string& name);
    std::map<std::string, CTarget>& Targets() { return m_map; }
    bool Write(const std::string& logPath) const;

private:
    std::map<std::string, CTarget> m_map; // by lower-cased name
};

struct CDiskette {
    std::string label;
    std::string text;
};

class CDisketteList {
public:
    void Load(const std::string& profilePath);
    // Null when the list has no element of that number.
    const CDiskette* Get(int number) const;
    void Set(int number, const CDiskette& d);

private:
    std::vector<CDiskette> m_items;
    std::vector<bool> m_present;
};

// One line of the install log for an installed file.
bool WriteInstallLogLine(const std::string& logPath, const std::string& group, const std::string& fileName,
                         int destination, bool installed, bool replaced);

std::string LowerCase(std::string s);
