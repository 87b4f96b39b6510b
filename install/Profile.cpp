/*
 * Loads the destinations, groups, targets and diskettes of an install profile into memory, and
 * writes the first three to the install log as fields joined with "|", in the order Load reads
 * them. Destinations form a tree: Load, SetPath and SetNameAndParent describe it, then Resolve
 * turns parent numbers and names into full folders, which GetPath hands out. Each Write method
 * loads the log before changing it and saves it whole.
 */
#include "Profile.h"

#include "Exceptions.h"
#include "Resources.h"

#include <algorithm>
#include <cstdlib>

std::string LowerCase(std::string s)
{
    // The unsigned char parameter matters: tolower is undefined for a negative char, which a byte
    // of UTF-8 text can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Destinations.

CDestinationMap::CDestinationMap()
{
    Entry(destWindows).path = CPathName(folderWindows);
    Entry(destSystem).path = CPathName(folderSystem);
    // The run's private folder is made when it is first asked for.
    Entry(destTemporary);
}

// Const because lookups call it; m_map is mutable for this. A temporary entry that the profile
// gave a name, parent or path of its own is left alone.
void CDestinationMap::FillTemporary() const
{
    auto it = m_map.find(destTemporary);
    if (it != m_map.end() && it->second.path.IsEmpty() && it->second.parent == -1 && it->second.name.empty())
        it->second.path = CPathName(folderTemporary);
}

// Finds or adds the entry. The reference stays good while others are added, since map nodes do not
// move.
CDestination& CDestinationMap::Entry(int number)
{
    int16_t n = static_cast<int16_t>(number);
    auto it = m_map.find(n);
    if (it == m_map.end()) {
        CDestination d;
        d.number = n;
        it = m_map.emplace(n, d).first;
    }
    return it->second;
}

namespace {

std::string asFolder(const std::string& path)
{
    // An empty path stays empty rather than becoming "/", because empty means unresolved.
    return path.empty() || path.back() == '/' ? path : path + "/";
}

// A destination name is one folder below its parent.
bool isFolderName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

void CDestinationMap::Load(const std::string& profilePath)
{
    CIniFile f;
    f.Load(profilePath);
    std::vector<std::string> keys = f.Keys("destinations");
    if (keys.empty())
        throw CInstallProfileException(0);
    for (const std::string& key : keys) {
        CProfileValue v("destinations", key, profilePath);
        v.Read(f);
        // Negative keys work too, so a profile line for -2 changes the built-in entry in place.
        CDestination& d = Entry(static_cast<int16_t>(std::strtol(key.c_str(), nullptr, 10)));
        std::string text;
        if (v.Field(0, &text))
            d.name = text;
        d.parent = -1;
        if (v.Field(1, &text)) {
            // The end pointer tells a field without digits, which leaves the destination at the
            // top, from a real parent 0.
            char* end = nullptr;
            long p = std::strtol(text.c_str(), &end, 10);
            if (end != text.c_str())
                d.parent = static_cast<int16_t>(p);
        }
        if (v.Field(2, &text) && !text.empty())
            d.path = CPathName(asFolder(text));
    }
}

// Repeats passes over the map until a pass leaves nothing open. With 0 "bin" under 1, 1 "app"
// under 2, and 2 at "/opt/", pass one skips 0 and makes "/opt/app/", and pass two makes
// "/opt/app/bin/". As many passes as entries are enough for the longest chain; a cycle, an unknown
// parent or a name that is no single folder uses them up and throws.
void CDestinationMap::Resolve(bool force)
{
    // The private folder is made here only if some destination lies below it.
    for (const auto& [n, d] : m_map)
        if (d.parent == destTemporary)
            FillTemporary();
    // All derived paths are cleared before any is rebuilt, so no child is joined to an outdated
    // parent path. Top-level paths are the starting points and stay.
    if (force)
        for (auto& [n, d] : m_map)
            if (d.parent != -1)
                d.path = CPathName();
    size_t passes = m_map.size();
    for (size_t pass = 0; pass < passes; pass++) {
        bool all = true;
        for (auto& [n, d] : m_map) {
            // Without force a path that is already set, such as one from the profile, wins over
            // name and parent.
            if (d.parent == -1 || (!force && !d.path.IsEmpty()))
                continue;
            if (!d.path.IsEmpty())
                continue; // made earlier in this resolution
            auto parent = m_map.find(d.parent);
            if (parent == m_map.end() || parent->second.path.IsEmpty() || !isFolderName(d.name)) {
                all = false;
                continue;
            }
            d.path = CPathName(asFolder(parent->second.path.Str()) + d.name + "/");
        }
        if (all)
            return;
    }
    if (!m_map.empty())
        throw CInstallProfileException(1);
}

// Folders already derived from this one keep their old path until Resolve(true).
void CDestinationMap::SetPath(int number, const std::string& path)
{
    Entry(number).path = CPathName(asFolder(path));
}

// An unknown number gives an empty path. Asking for destTemporary can create the folder, through
// Find.
CPathName CDestinationMap::GetPath(int number) const
{
    const CDestination* d = Find(number);
    return d != nullptr ? d->path : CPathName();
}

std::string CDestinationMap::GetName(int number) const
{
    const CDestination* d = Find(number);
    return d != nullptr ? d->name : std::string();
}

void CDestinationMap::SetNameAndParent(int number, const std::string& name, int parent)
{
    CDestination& d = Entry(number);
    d.name = name;
    d.parent = static_cast<int16_t>(parent);
}

const CDestination* CDestinationMap::Find(int number) const
{
    if (number == destTemporary)
        FillTemporary();
    auto it = m_map.find(static_cast<int16_t>(number));
    return it == m_map.end() ? nullptr : &it->second;
}

bool CDestinationMap::Write(const std::string& logPath) const
{
    CIniFile f;
    f.Load(logPath);
    bool ok = true;
    // Negative numbers are the built-in folders and stay out of the log. Set stands before "&& ok"
    // so that one failure does not stop the remaining lines from being set.
    for (const auto& [n, d] : m_map)
        if (n >= 0)
            ok = f.Set("destinations", std::to_string(n),
                       FormatText("%s|%d|%s", d.name.c_str(), d.parent, d.path.c_str())) &&
                 ok;
    return f.Save(logPath) && ok;
}

// Groups.

void CGroupMap::Load(const std::string& profilePath)
{
    CIniFile f;
    f.Load(profilePath);
    for (const std::string& key : f.Keys("groups")) {
        CProfileValue v("groups", key, profilePath);
        v.Read(f);
        // A group already known is updated in place, keeping its position. The pointer is used
        // within this round only, as a later push_back may move the groups.
        CGroup* g = Find(key);
        if (g == nullptr) {
            m_groups.push_back(CGroup{});
            g = &m_groups.back();
            g->name = key;
        }
        v.Field(0, &g->description);
        v.Field(1, &g->text);
        for (int i = 0; i < 3; i++)
            v.FieldFlag(2 + i, &g->type[i]);
    }
}

CGroup* CGroupMap::Find(const std::string& name)
{
    for (CGroup& g : m_groups)
        if (g.name == name)
            return &g;
    return nullptr;
}

void CGroupMap::Select(int installType)
{
    // Replaces any earlier selection. The range check keeps the index inside type: install type 2
    // reads type[1], and 5 selects nothing.
    for (CGroup& g : m_groups)
        g.selected = installType == 4 || (installType >= 1 && installType <= 3 && g.type[installType - 1]);
}

bool CGroupMap::Write(const std::string& logPath) const
{
    CIniFile f;
    f.Load(logPath);
    bool ok = true;
    for (const CGroup& g : m_groups)
        ok = f.Set("groups", g.name,
                   FormatText("%s|%s|%d|%d|%d", g.description.c_str(), g.text.c_str(), g.type[0] ? 1 : 0,
                              g.type[1] ? 1 : 0, g.type[2] ? 1 : 0)) &&
             ok;
    return f.Save(logPath) && ok;
}

// Targets.

void CTargetMap::Load(const std::string& profilePath)
{
    CIniFile f;
    f.Load(profilePath);
    for (const std::string& key : f.Keys("targets")) {
        CProfileValue v("targets", key, profilePath);
        v.Read(f);
        // Keys that differ only in case share one entry; name keeps the spelling read last.
        CTarget& t = m_map[LowerCase(key)];
        t.name = key;
        bool flag = false;
        v.FieldShort(0, &t.icon);
        v.FieldShort(1, &t.hotkey);
        if (v.FieldFlag(2, &flag))
            t.minimized = flag;
        v.Field(3, &t.title);
        v.Field(4, &t.arguments);
        v.Field(5, &t.iconFile);
        v.Field(6, &t.path);
    }
}

CTarget* CTargetMap::Find(const std::string& name)
{
    auto it = m_map.find(LowerCase(name));
    return it == m_map.end() ? nullptr : &it->second;
}

bool CTargetMap::Write(const std::string& logPath) const
{
    CIniFile f;
    f.Load(logPath);
    bool ok = true;
    // Targets without a path are left out, as CreateProgramItems leaves them out.
    for (const auto& [k, t] : m_map)
        if (!t.path.empty())
            ok = f.Set("targets", t.name,
                       FormatText("%d|%d|%d|%s|%s|%s|%s", t.icon, t.hotkey, t.minimized ? 1 : 0, t.title.c_str(),
                                  t.arguments.c_str(), t.iconFile.c_str(), t.path.c_str())) &&
                 ok;
    return f.Save(logPath) && ok;
}

// Diskettes.

void CDisketteList::Load(const std::string& profilePath)
{
    CIniFile f;
    f.Load(profilePath);
    for (const std::string& key : f.Keys("diskettes")) {
        long n = std::strtol(key.c_str(), nullptr, 10);
        // The upper limit also bounds memory, since Set grows the list to the number plus one.
        if (n < 0 || n > 0x7FFF)
            continue;
        CProfileValue v("diskettes", key, profilePath);
        v.Read(f);
        CDiskette d;
        v.Field(0, &d.label);
        v.Field(1, &d.text);
        Set(static_cast<int>(n), d);
    }
}

const CDiskette* CDisketteList::Get(int number) const
{
    // The size test must come before m_present is indexed. The pointer returned may dangle once
    // Set grows the list.
    if (number < 0 || static_cast<size_t>(number) >= m_items.size() || !m_present[number])
        return nullptr;
    return &m_items[number];
}

void CDisketteList::Set(int number, const CDiskette& d)
{
    if (number < 0)
        return;
    // Both vectors grow together so that one size check covers both. Setting 3 in an empty list
    // makes four elements, of which 0 to 2 stay marked absent.
    if (static_cast<size_t>(number) >= m_items.size()) {
        m_items.resize(number + 1);
        m_present.resize(number + 1, false);
    }
    m_items[number] = d;
    m_present[number] = true;
}

bool WriteInstallLogLine(const std::string& logPath, const std::string& group, const std::string& fileName,
                         int destination, bool installed, bool replaced)
{
    // Destination 3, installed and not replaced, gives "3|1|0" under the file's name in the
    // group's section.
    return WriteProfileString(logPath, group, fileName,
                              FormatText("%d|%d|%d", destination, installed ? 1 : 0, replaced ? 1 : 0));
}
