/*
 * Parses profile text into a list of sections and their lines, answers lookups and changes on that
 * copy in memory, and writes it back as a whole. Nothing reaches the disk before Save, so a change
 * takes Load, Set and Save in that order, as WriteProfileString does. CProfileSection and
 * CProfileValue sit on top and keep their own copies of what they found; CProfileValue can also
 * use a file already loaded, which spares a read for each value.
 */
#include "IniFile.h"

#include "PathName.h"
#include "PlatFile.h"

#include <cstdlib>
#include <fstream>
#include <strings.h>

namespace {

// Applied by Get alone: Load, Set and Save keep a longer value whole, so reading it does not
// shorten it in the file.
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
    // The length 3 is given because the set itself holds a NUL, at which a plain literal would
    // end.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The n-th "|"-separated field; false when the value has fewer fields.
bool nthField(const std::string& value, int n, std::string* out)
{
    // For "a|b|c" and n = 1 the loop puts start at 2, the next bar is at 3, and the field is "b".
    // An empty field still counts as present, so field 0 exists even in an empty value.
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

void CIniFile::Load(const std::string& path)
{
    m_sections.clear();
    std::ifstream in(path, std::ios::binary);
    std::string raw;
    Section* current = nullptr;
    while (std::getline(in, raw)) {
        // The file is opened in binary and getline cuts at "\n" only, so the "\r" that Save writes
        // has to come off here.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        std::string line = trim(raw);
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            std::string name = trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // A header that repeats an earlier name continues that section, so section names stay
            // unique and the lookups may take any match.
            current = nullptr;
            for (Section& s : m_sections)
                if (same(s.name, name))
                    current = &s;
            if (current == nullptr) {
                m_sections.push_back(Section{name, {}});
                // Taken anew after push_back, which may move the sections and leave older pointers
                // into the vector dangling.
                current = &m_sections.back();
            }
            continue;
        }
        // The first "=" divides the line, so a value may hold more of them. Lines without one, or
        // ahead of the first header, are dropped and will not be in a later Save.
        size_t eq = line.find('=');
        if (current == nullptr || eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        bool replaced = false;
        for (Line& l : current->lines)
            if (same(l.key, key)) {
                // With a repeated key the last value wins but keeps the first one's place.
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

// The pointer leads into m_sections: it holds only until the next Load, or a Set that adds a
// section.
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
    // Each test matches something Load does: "]" would end a section name early, "=" would cut a
    // key short, a leading "[" or ";" would make the line a header or a comment, and outer blanks
    // would be trimmed off.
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
    // When the key is missing m_value stays as it was, so a value given to SetValue beforehand
    // serves as the default and can still make the result true.
    if (file.Get(m_section, m_key, &v))
        m_value = v;
    m_first = m_value;
    return !m_value.empty();
}

bool CProfileValue::Field(int n, std::string* text) const
{
    return nthField(m_value, n, text);
}

// False only when the field is missing, and then *number is untouched, so callers can preset a
// default. Text that is no number gives 0 and true.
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
