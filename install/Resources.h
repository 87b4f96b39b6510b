// The installer's numbered texts.  They live in the resource file
// "cqnuires" beside the program: one text per line, "<number> <text>",
// with \n, \t and \\ escapes; blank lines and lines beginning with "#" are
// skipped.
#pragma once

#include <cstdarg>
#include <map>
#include <string>

class CResourceLibrary {
public:
    // Reads the file; false when it cannot be read (the texts stay as they were).
    bool Load(const std::string& path);
    bool IsLoaded() const { return m_loaded; }
    void Clear();
    // The text, or "" when the library has none of that number.
    std::string LoadString(int id) const;
    bool Has(int id) const { return m_texts.count(id) != 0; }
    void Set(int id, const std::string& text) { m_texts[id] = text; }

private:
    std::map<int, std::string> m_texts;
    bool m_loaded = false;
};

// The process's resource library (loaded by the application's start).
CResourceLibrary& AfxResources();

// printf-style formatting into a string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);
