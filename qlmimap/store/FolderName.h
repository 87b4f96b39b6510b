// Folder names: checking, normalising, splitting, comparing, matching and
// quoting.  The hierarchy delimiter is "/".  INBOX is recognised in any
// case and is always valid; other names compare case-sensitively, while
// LIST, LSUB and FIND patterns match ignoring case.
#pragma once

#include <cstddef>
#include <string>

enum {
    FOLDERNAME_MAXLENGTH = 180, // characters after normalisation
    FOLDERNAME_MAXLEVELS = 50,
    FOLDERNAME_PARTMAX = 1023, // characters of one part of a split
};

enum { FOLDERNAME_LIST = 0, FOLDERNAME_FIND = 1 }; // matching modes

int FolderName_IsInbox(const char* name);
// 1 valid; 0 with the result code in *error: 7 not valid (empty, a control
// or non-ASCII character, an empty, "." or ".." level), 36 too many levels,
// 37 too long.
int FolderName_Validate(const char* name, int* error);

// A new string (Str_Alloc): the text unquoted ("\" makes the next
// character literal) and, with strip, without leading "~" and "." and then
// "/" characters (appended to *prefixOut when given) and trailing "/"; a
// first level equal to INBOX ignoring case is written "INBOX".  With
// trimQuote a closing double quote without an opening one is dropped.
char* FolderName_Normalize(const char* text, int strip, std::string* prefixOut, int trimQuote);
// In place, with strip; the old string is freed.
void FolderName_NormalizeArg(char** argument, std::string* prefixOut, int trimQuote);
// A LIST or LSUB reference in place: as FolderName_NormalizeArg, but one
// that ends with "/" keeps one, since "tbox/" (the level below tbox) and
// "tbox" (names that begin so) are different references.
void FolderName_NormalizeReference(char** argument, std::string* prefixOut);
// In place, only unquoting: any argument that is not null; only one that
// begins with a double quote.
void FolderName_UnquoteArg(char** argument);
void FolderName_UnquoteQuotedArg(char** argument);

// Splits at every separator (two in a row give an empty part; text after
// the last one is a part only when not empty).  Each part is a new string
// of at most FOLDERNAME_PARTMAX characters; parts beyond maxParts are not
// stored and set *overflow.
void FolderName_Split(char separator, const char* text, int maxParts, char** parts, int* count, int* overflow);
// The ":"-field form of the server's list files: each field with "\"
// before every ":" and "\" in it, followed by ":".
void FolderName_SplitEscaped(const char* line, int maxParts, char** parts, int* count, int* overflow);
void FolderName_JoinEscaped(const char* const* parts, int count, std::string* out);
void FolderName_FreeParts(char** parts, int count);

int FolderName_Equal(const char* a, size_t lengthA, const char* b, size_t lengthB);
// 1 when name is parent itself (*isSelf 1) or below it (*isSelf 0, *offset
// the start of the rest).
int FolderName_IsSelfOrChild(const char* parent, size_t parentLength, const char* name, size_t nameLength,
                             size_t* offset, int* isSelf);
// Directory paths, ignoring case: 1 when a equals b (*same 1) or b lies
// below a ("/" or "\" after it).
int FolderName_HasPrefix(const char* a, const char* b, int* same);

// 1 when name matches the pattern ("*" any run, "%" a run without "/" in
// LIST and one character in FIND, "?" one character in FIND), which a
// non-empty reference precedes: the pattern is then reference +
// patternPrefix + pattern, so "tbox/" and "%" match the names one level
// below tbox.  *displayPrefixOut receives what the response writes before
// the name.  Time is proportional to pattern length times name length.
int FolderName_MatchPattern(const char* reference, const char* pattern, const char* name, const char* referencePrefix,
                            const char* patternPrefix, std::string* displayPrefixOut, int mode);

// Appends prefix + name as an atom, or quoted with "\" before every double
// quote and "\"; returns the number of bytes appended.
size_t FolderName_Quote(const char* name, std::string* out, const char* prefix);
