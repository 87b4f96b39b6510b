// The install profile and the install log: the profile's destinations,
// groups, targets and diskettes, and the log's line for each installed
// file.  Both are files of the form IniFile.h reads and writes.
#pragma once

#include "IniFile.h"
#include "PathName.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
