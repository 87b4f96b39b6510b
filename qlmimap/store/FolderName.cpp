/*
 * Cleans, checks, compares, matches and quotes folder names. Text from a client goes through
 * unquote and, where a whole name is wanted, normalize, which strips the ends and fixes the
 * spelling of INBOX; the in-place variants then swap the caller's string through replaceArg. Both
 * splitters hand their parts to store, which enforces the limits, and the parts are released with
 * FolderName_FreeParts. The functions keep no state between calls, so results travel only through
 * return values and out parameters.
 */
#include "FolderName.h"

#include "Str.h"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// The length is tested first, so "INBOXES" and "INBOX/a" are refused, and text that doesn't end at
// length can be passed.
bool isInbox(const char* a, size_t length)
{
    return length == 5 && strncasecmp(a, "INBOX", 5) == 0;
}

std::string unquote(const char* text)
{
    size_t length = std::strlen(text);
    if (text[0] != '"')
        return text;
    std::string out;
    // For a lone quote end is 1, so the loop doesn't run and the result is empty.
    size_t end = length >= 2 ? length - 1 : 1;
    for (size_t i = 1; i < end; i++) {
        if (text[i] == '\\') {
            // A backslash just before the end has no character left to make literal and is
            // dropped.
            if (i + 1 >= end)
                break;
            i++;
        }
        out += text[i];
    }
    return out;
}

std::string normalize(const char* text, bool strip, std::string* prefixOut, bool trimQuote)
{
    if (text == nullptr)
        return "";
    std::string s = unquote(text);
    if (strip) {
        // The run of "~" and "." is taken once and the run of "/" once after it. "~/mail/" puts
        // "~/" in the prefix and leaves "mail"; "~/./a" leaves "./a", whose first level
        // FolderName_Validate then refuses.
        size_t i = 0;
        while (i < s.size() && (s[i] == '~' || s[i] == '.'))
            i++;
        while (i < s.size() && s[i] == '/')
            i++;
        // Appended rather than assigned, so what the caller's string already holds stays in front.
        if (prefixOut != nullptr)
            prefixOut->append(s, 0, i);
        s.erase(0, i);
        while (!s.empty() && s.back() == '/')
            s.pop_back();
        // Only the first level counts as INBOX: "inbox/Work" becomes "INBOX/Work", while
        // "Work/inbox" is left alone. The replacement is as long as what it replaces, so the rest
        // doesn't move.
        size_t level = s.find('/');
        if (isInbox(s.c_str(), level == std::string::npos ? s.size() : level))
            s.replace(0, 5, "INBOX");
    }
    if (trimQuote && s.size() > 1 && s[0] != '"' && s.back() == '"')
        s.pop_back();
    return s;
}

void replaceArg(char** argument, const std::string& value)
{
    // The old string goes before the copy is made, so value must not depend on it; callers pass a
    // std::string of their own.
    Str_Free(argument);
    *argument = Str_Alloc(value.c_str());
}

void store(char** parts, int maxParts, int* count, int* overflow, const std::string& part)
{
    // When full, count stays at maxParts, so it still tells exactly how many strings the caller
    // must free.
    if (*count >= maxParts) {
        *overflow = 1;
        return;
    }
    parts[(*count)++] = Str_Alloc(part.substr(0, FOLDERNAME_PARTMAX).c_str());
}

bool sameLetter(char a, char b)
{
    // tolower is defined only for unsigned char values and EOF, so a negative char must be
    // converted first.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Whole-string wildcard match, row by row from the end of the pattern:
// next[j] tells whether pattern[i+1..] matches candidate[j..].
bool wildcard(const std::string& pattern, const std::string& candidate, int mode)
{
    size_t n = candidate.size();
    std::vector<char> next(n + 1, 0), row(n + 1, 0);
    next[n] = 1; // the empty pattern matches the empty rest
    for (size_t i = pattern.size(); i-- > 0;) {
        char p = pattern[i];
        // j runs downwards because the "*" and "%" cases read row[j + 1], which must already
        // belong to this row.
        for (size_t j = n + 1; j-- > 0;) {
            bool more = j < n;
            bool m;
            // The wildcard either takes nothing (next[j]) or takes one character and stays in
            // force (row[j + 1]). For "a%" on "a/b" in LIST mode, the "%" row is true at 3 and 2
            // but false at 1, where the "/" stands, so "a" finds no match after it.
            if (p == '*')
                m = next[j] || (more && row[j + 1]);
            else if (p == '%' && mode == FOLDERNAME_LIST)
                m = next[j] || (more && candidate[j] != '/' && row[j + 1]);
            else if ((p == '%' || p == '?') && mode == FOLDERNAME_FIND)
                m = more && next[j + 1];
            else
                m = more && sameLetter(p, candidate[j]) && next[j + 1];
            row[j] = m ? 1 : 0;
        }
        // The old row needs no clearing, since each of its cells is written again before it is
        // read.
        next.swap(row);
    }
    return next[0] != 0;
}

} // namespace

int FolderName_IsInbox(const char* name)
{
    return name != nullptr && isInbox(name, std::strlen(name)) ? 1 : 0;
}

int FolderName_Validate(const char* name, int* error)
{
    *error = 0;
    if (name == nullptr || name[0] == '\0') {
        *error = 7;
        return 0;
    }
    // INBOX returns before normalisation, so the checks below apply to other names only.
    if (FolderName_IsInbox(name))
        return 1;
    std::string s = normalize(name, true, nullptr, false);
    // The limit applies to the normalised text: 180 characters pass, 181 give 37.
    if (s.size() > FOLDERNAME_MAXLENGTH) {
        *error = 37;
        return 0;
    }
    // As unsigned char, bytes from 128 up count as above 126 and are refused.
    for (unsigned char c : s)
        if (c < 32 || c > 126) {
            *error = 7;
            return 0;
        }
    // Every level must name a directory of its own.
    if (s.empty()) {
        *error = 7;
        return 0;
    }
    // Walks the levels between slashes; "a//b" fails on its second, empty level.
    size_t start = 0;
    for (;;) {
        size_t end = s.find('/', start);
        std::string level = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (level.empty() || level == "." || level == "..") {
            *error = 7;
            return 0;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    char* parts[FOLDERNAME_MAXLEVELS];
    int count = 0, overflow = 0;
    // Only the overflow flag matters here, so the parts are freed at once, before the result is
    // looked at.
    FolderName_Split('/', name, FOLDERNAME_MAXLEVELS, parts, &count, &overflow);
    FolderName_FreeParts(parts, count);
    if (overflow) {
        *error = 36;
        return 0;
    }
    return 1;
}

char* FolderName_Normalize(const char* text, int strip, std::string* prefixOut, int trimQuote)
{
    return Str_Alloc(normalize(text, strip != 0, prefixOut, trimQuote != 0).c_str());
}

void FolderName_NormalizeArg(char** argument, std::string* prefixOut, int trimQuote)
{
    replaceArg(argument, normalize(*argument, true, prefixOut, trimQuote != 0));
}

void FolderName_NormalizeReference(char** argument, std::string* prefixOut)
{
    std::string raw = unquote(*argument);
    std::string reference = normalize(*argument, true, prefixOut, false);
    // A non-empty reference implies a non-empty raw, so back() is allowed. "tbox/" was stripped to
    // "tbox" and gets its slash back; "/" is all prefix and stays empty.
    if (!reference.empty() && raw.back() == '/')
        reference += '/';
    replaceArg(argument, reference);
}

void FolderName_UnquoteArg(char** argument)
{
    if (*argument != nullptr)
        replaceArg(argument, unquote(*argument));
}

void FolderName_UnquoteQuotedArg(char** argument)
{
    if (*argument != nullptr && (*argument)[0] == '"')
        replaceArg(argument, unquote(*argument));
}

void FolderName_Split(char separator, const char* text, int maxParts, char** parts, int* count, int* overflow)
{
    *count = 0;
    *overflow = 0;
    std::string part;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == separator) {
            store(parts, maxParts, count, overflow, part);
            part.clear();
        } else {
            part += *p;
        }
    }
    if (!part.empty())
        store(parts, maxParts, count, overflow, part);
}

void FolderName_SplitEscaped(const char* line, int maxParts, char** parts, int* count, int* overflow)
{
    *count = 0;
    *overflow = 0;
    std::string field;
    for (const char* p = line; *p != '\0'; p++) {
        if (*p == '\\') {
            // A backslash that ends the line is kept as itself.
            if (p[1] == '\0') {
                field += '\\';
                break;
            }
            // Steps over the backslash and takes what follows as text, so an escaped colon doesn't
            // end the field.
            field += *++p;
        } else if (*p == ':') {
            store(parts, maxParts, count, overflow, field);
            field.clear();
        } else {
            field += *p;
        }
    }
    // FolderName_JoinEscaped ends every field with ":", so for its lines nothing is left here, and
    // even a last empty field has already been stored.
    if (!field.empty())
        store(parts, maxParts, count, overflow, field);
}

void FolderName_JoinEscaped(const char* const* parts, int count, std::string* out)
{
    out->clear();
    for (int i = 0; i < count; i++) {
        for (const char* p = parts[i]; *p != '\0'; p++) {
            if (*p == ':' || *p == '\\')
                *out += '\\';
            *out += *p;
        }
        *out += ':';
    }
}

void FolderName_FreeParts(char** parts, int count)
{
    for (int i = 0; i < count; i++)
        Str_Free(&parts[i]);
}

int FolderName_Equal(const char* a, size_t lengthA, const char* b, size_t lengthB)
{
    if (isInbox(a, lengthA) && isInbox(b, lengthB))
        return 1;
    // The lengths are compared first, which keeps memcmp inside both texts.
    return lengthA == lengthB && std::memcmp(a, b, lengthA) == 0 ? 1 : 0;
}

int FolderName_IsSelfOrChild(const char* parent, size_t parentLength, const char* name, size_t nameLength,
                             size_t* offset, int* isSelf)
{
    if (FolderName_Equal(parent, parentLength, name, nameLength)) {
        *isSelf = 1;
        return 1;
    }
    *isSelf = 0;
    // The slash test keeps "tbox2" from being a child of "tbox". For "tbox" and "tbox/a" the
    // offset is 5; for the parent itself it isn't set.
    if (nameLength > parentLength && std::memcmp(name, parent, parentLength) == 0 && name[parentLength] == '/') {
        *offset = parentLength + 1;
        return 1;
    }
    return 0;
}

int FolderName_HasPrefix(const char* a, const char* b, int* same)
{
    size_t la = std::strlen(a), lb = std::strlen(b);
    *same = 0;
    if (la == lb && strcasecmp(a, b) == 0) {
        *same = 1;
        return 1;
    }
    // The longer length of b guarantees that b[la] is a real character; "/srv/ab" is not below
    // "/srv/a".
    return la < lb && strncasecmp(a, b, la) == 0 && (b[la] == '/' || b[la] == '\\') ? 1 : 0;
}

int FolderName_MatchPattern(const char* reference, const char* pattern, const char* name, const char* referencePrefix,
                            const char* patternPrefix, std::string* displayPrefixOut, int mode)
{
    *displayPrefixOut = referencePrefix;
    // Without a reference, patternPrefix is only shown and not matched; with one, it becomes part
    // of the pattern instead.
    if (reference[0] == '\0') {
        *displayPrefixOut += patternPrefix;
        return wildcard(pattern, name, mode) ? 1 : 0;
    }
    // RFC 3501 §6.3.8: the reference appended with the pattern is the
    // pattern; "tbox/" and "*" make "tbox/*", which "tbox" itself does
    // not match, and "tbox" and "*" make "tbox*".
    std::string joined = std::string(reference) + patternPrefix + pattern;
    return wildcard(joined, name, mode) ? 1 : 0;
}

size_t FolderName_Quote(const char* name, std::string* out, const char* prefix)
{
    std::string text = std::string(prefix != nullptr ? prefix : "") + name;
    bool atom = !text.empty(); // an empty text is no atom
    // Below 33 lie the controls and space; from 123 up come the braces, "|", "~", DEL and all
    // non-ASCII bytes. One such byte makes the whole text quoted.
    for (unsigned char c : text)
        if (c < 33 || c == '"' || c == '%' || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 123)
            atom = false;
    size_t before = out->size();
    if (atom) {
        *out += text;
    } else {
        *out += '"';
        for (char c : text) {
            if (c == '"' || c == '\\')
                *out += '\\';
            *out += c;
        }
        *out += '"';
    }
    return out->size() - before;
}
