// Files of "[section]" headers and "key=value" lines (the install profile
// and the install log), in which a value is a list of "|"-separated
// fields.  Section and key names compare ignoring case; values are read
// with the blanks around them removed and at most 255 characters.
#pragma once

#include <cstdint>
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
