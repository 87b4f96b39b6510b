// The installer's numbered texts.  They live in the resource file
// "cqnuires" beside the program: one text per line, "<number> <text>",
// with \n, \t and \\ escapes; blank lines and lines beginning with "#" are
// skipped.
#pragma once

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

// A dialog template: its caption and controls in the template's order.  In
// the resource file: "dialog <id> <caption>", then a line
// "control <dialog id> <control id> <kind> <label>" per control, the kind
// one of static, edit, password, text, button, check, radio, combo.
struct ControlTemplate {
    int id = 0;
    std::string kind;
    std::string label;
};
struct DialogTemplate {
    int id = 0;
    std::string caption;
    std::vector<ControlTemplate> controls;
};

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
    // The template, or null when the library has none of that number.
    const DialogTemplate* FindTemplate(int id) const;

private:
    std::map<int, std::string> m_texts;
    std::map<int, DialogTemplate> m_templates;
    bool m_loaded = false;
};

// The process's resource library (loaded by the application's start).
CResourceLibrary& AfxResources();

// printf-style formatting into a string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args);
