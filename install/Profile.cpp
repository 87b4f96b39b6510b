#include "Profile.h"

#include "Exceptions.h"
#include "PlatFile.h"
#include "Resources.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <strings.h>

namespace {

const size_t kMaxValue = 255;

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool same(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool hasLineEnd(const std::string& s)
{
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The n-th "|"-separated field; false when the value has fewer fields.
bool nthField(const std::string& value, int n, std::string* out)
{
    size_t start = 0;
    for (int i = 0; i < n; i++) {
        size_t bar = value.find('|', start);
        if (bar == std::string::npos)
            return false;
        start = bar + 1;
    }
    size_t end = value.find('|', start);
    *out = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

} // namespace

std::string LowerCase(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void CIniFile::Load(const std::string& path)
{
    m_sections.clear();
    std::ifstream in(path, std::ios::binary);
    std::string raw;
    Section* current = nullptr;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            std::string name = trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            current = nullptr;
            for (Section& s : m_sections)
                if (same(s.name, name))
                    current = &s;
            if (current == nullptr) {
                m_sections.push_back(Section{name, {}});
                current = &m_sections.back();
            }
            continue;
        }
        size_t eq = line.find('=');
        if (current == nullptr || eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        bool replaced = false;
        for (Line& l : current->lines)
            if (same(l.key, key)) {
                l.value = value;
                replaced = true;
            }
        if (!replaced)
            current->lines.push_back(Line{key, value});
    }
}

bool CIniFile::Save(const std::string& path) const
{
    std::string data;
    for (const Section& s : m_sections) {
        data += "[" + s.name + "]\r\n";
        for (const Line& l : s.lines)
            data += l.key + "=" + l.value + "\r\n";
    }
    CPathName file(path);
    std::string dir = file.GetDir();
    return PlatFile_WriteWhole(dir.empty() ? "." : dir, file.GetFileName().c_str(), data, 0644) == 0;
}

const CIniFile::Section* CIniFile::Find(const std::string& section) const
{
    for (const Section& s : m_sections)
        if (same(s.name, section))
            return &s;
    return nullptr;
}

std::vector<std::string> CIniFile::Keys(const std::string& section) const
{
    std::vector<std::string> keys;
    if (const Section* s = Find(section))
        for (const Line& l : s->lines)
            keys.push_back(l.key);
    return keys;
}

bool CIniFile::Get(const std::string& section, const std::string& key, std::string* value) const
{
    if (const Section* s = Find(section))
        for (const Line& l : s->lines)
            if (same(l.key, key)) {
                *value = l.value.substr(0, kMaxValue);
                return true;
            }
    return false;
}

bool CIniFile::Set(const std::string& section, const std::string& key, const std::string& value)
{
    if (section.empty() || key.empty() || hasLineEnd(section) || hasLineEnd(key) || hasLineEnd(value) ||
        section.find(']') != std::string::npos || key.find('=') != std::string::npos || key[0] == '[' ||
        key[0] == ';' || trim(key) != key || trim(section) != section)
        return false;
    Section* target = nullptr;
    for (Section& s : m_sections)
        if (same(s.name, section))
            target = &s;
    if (target == nullptr) {
        m_sections.push_back(Section{section, {}});
        target = &m_sections.back();
    }
    for (Line& l : target->lines)
        if (same(l.key, key)) {
            l.value = value;
            return true;
        }
    target->lines.push_back(Line{key, value});
    return true;
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value)
{
    CIniFile f;
    f.Load(path);
    return f.Set(section, key, value) && f.Save(path);
}

CProfileSection::CProfileSection(const std::string& section, const std::string& path)
{
    CIniFile f;
    f.Load(path);
    m_keys = f.Keys(section);
}

bool CProfileValue::Read()
{
    CIniFile f;
    f.Load(m_path);
    return Read(f);
}

bool CProfileValue::Read(const CIniFile& file)
{
    std::string v;
    if (file.Get(m_section, m_key, &v))
        m_value = v;
    m_first = m_value;
    return !m_value.empty();
}

bool CProfileValue::Field(int n, std::string* text) const
{
    return nthField(m_value, n, text);
}

bool CProfileValue::FieldLong(int n, int32_t* number) const
{
    std::string f;
    if (!nthField(m_value, n, &f))
        return false;
    *number = static_cast<int32_t>(std::strtol(f.c_str(), nullptr, 10));
    return true;
}

bool CProfileValue::FieldShort(int n, int16_t* number) const
{
    int32_t v;
    if (!FieldLong(n, &v))
        return false;
    *number = static_cast<int16_t>(v);
    return true;
}

bool CProfileValue::FieldFlag(int n, bool* flag) const
{
    int32_t v;
    if (!FieldLong(n, &v))
        return false;
    *flag = v != 0;
    return true;
}

// Destinations.

CDestinationMap::CDestinationMap()
{
    Entry(destWindows).path = CPathName(folderWindows);
    Entry(destSystem).path = CPathName(folderSystem);
    // The run's private folder is made when it is first asked for.
    Entry(destTemporary);
}

void CDestinationMap::FillTemporary() const
{
    auto it = m_map.find(destTemporary);
    if (it != m_map.end() && it->second.path.IsEmpty() && it->second.parent == -1 && it->second.name.empty())
        it->second.path = CPathName(folderTemporary);
}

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
        CDestination& d = Entry(static_cast<int16_t>(std::strtol(key.c_str(), nullptr, 10)));
        std::string text;
        if (v.Field(0, &text))
            d.name = text;
        d.parent = -1;
        if (v.Field(1, &text)) {
            char* end = nullptr;
            long p = std::strtol(text.c_str(), &end, 10);
            if (end != text.c_str())
                d.parent = static_cast<int16_t>(p);
        }
        if (v.Field(2, &text) && !text.empty())
            d.path = CPathName(asFolder(text));
    }
}

void CDestinationMap::Resolve(bool force)
{
    for (const auto& [n, d] : m_map)
        if (d.parent == destTemporary)
            FillTemporary();
    if (force)
        for (auto& [n, d] : m_map)
            if (d.parent != -1)
                d.path = CPathName();
    size_t passes = m_map.size();
    for (size_t pass = 0; pass < passes; pass++) {
        bool all = true;
        for (auto& [n, d] : m_map) {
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

void CDestinationMap::SetPath(int number, const std::string& path)
{
    Entry(number).path = CPathName(asFolder(path));
}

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
    if (number < 0 || static_cast<size_t>(number) >= m_items.size() || !m_present[number])
        return nullptr;
    return &m_items[number];
}

void CDisketteList::Set(int number, const CDiskette& d)
{
    if (number < 0)
        return;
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
    return WriteProfileString(logPath, group, fileName,
                              FormatText("%d|%d|%d", destination, installed ? 1 : 0, replaced ? 1 : 0));
}
