/*
 * Turns the resource file into two maps, numbered texts and dialog templates, and answers lookups
 * from them. Load passes dialog and control lines to ParseTemplateLine, reads the rest as texts,
 * and replaces both maps together at the end of the file. AfxResources gives callers one shared
 * library. The formatting functions stand apart from it.
 */
#include "Resources.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A backslash takes the next character with it, so \\n in the file gives a backslash and an n, not
// a line break. An unknown escape yields its bare character, and a lone backslash at the end is
// kept.
std::string unescape(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// "dialog <id> <caption>" or "control <dialog> <id> <kind> <label>"; a
// control line before its dialog line, or a malformed one, is skipped.
void ParseTemplateLine(const std::string& line, std::map<int, DialogTemplate>* templates)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    int dialog = 0;
    if (!(in >> dialog))
        return;
    if (word == "dialog") {
        std::string caption;
        std::getline(in >> std::ws, caption);
        // A repeated dialog line replaces the caption but keeps the controls gathered so far.
        DialogTemplate& t = (*templates)[dialog];
        t.id = dialog;
        t.caption = unescape(caption);
        return;
    }
    ControlTemplate c;
    auto it = templates->find(dialog);
    if (it == templates->end() || !(in >> c.id >> c.kind))
        return;
    std::getline(in >> std::ws, c.label);
    c.label = unescape(c.label);
    it->second.controls.push_back(std::move(c));
}

} // namespace

bool CResourceLibrary::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::map<int, std::string> texts;
    std::map<int, DialogTemplate> templates;
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode can leave the carriage return of a CRLF line in place.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("dialog ", 0) == 0 || line.rfind("control ", 0) == 0) {
            ParseTemplateLine(line, &templates);
            continue;
        }
        char* end = nullptr;
        long id = std::strtol(line.c_str(), &end, 10);
        if (end == line.c_str())
            continue;
        std::string rest = end;
        // One space is the separator; further ones belong to the text. A number seen again
        // replaces the earlier text.
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        texts[static_cast<int>(id)] = unescape(rest);
    }
    m_texts = std::move(texts);
    m_templates = std::move(templates);
    m_loaded = true;
    return true;
}

const DialogTemplate* CResourceLibrary::FindTemplate(int id) const
{
    // The pointer leads into the map, so it is good until the next Load or Clear.
    auto it = m_templates.find(id);
    return it == m_templates.end() ? nullptr : &it->second;
}

void CResourceLibrary::Clear()
{
    m_texts.clear();
    m_templates.clear();
    m_loaded = false;
}

std::string CResourceLibrary::LoadString(int id) const
{
    auto it = m_texts.find(id);
    return it == m_texts.end() ? std::string() : it->second;
}

CResourceLibrary& AfxResources()
{
    static CResourceLibrary library;
    return library;
}

std::string FormatTextV(const char* format, va_list args)
{
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the real pass.
    // For "abc" n is 3 and the buffer 4, with room for the closing NUL.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string FormatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string s = FormatTextV(format, args);
    va_end(args);
    return s;
}
