// The text forms of a flag word: the flag lists of IMAP and of the
// folder index.
#include "FlagWord.h"

#include "FolderMessage.h"
#include "ImapFile.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

namespace {

// One row ties a bit to its text. The order of the rows in formatOrder is the order of the output;
// parseNames is searched to its end, so its order does not matter.
struct FlagName {
    FlagWord bit;
    const char* text;
};

// The order in which flag lists are written.
const FlagName formatOrder[] = {
    {MSGFLAG_ANSWERED, "\\Answered"}, {MSGFLAG_FLAGGED, "\\Flagged"}, {MSGFLAG_DELETED, "\\Deleted"},
    {MSGFLAG_SEEN, "\\Seen"},         {MSGFLAG_DRAFT, "\\Draft"},     {MSGFLAG_RECENT, "\\Recent"},
    {MSGFLAG_EXPUNGED, "X-Expunged"}, {MSGFLAG_STAR, "\\*"},
};

// The words a flag list is read from ("\*" reads back as its own bit).
const FlagName parseNames[] = {
    {MSGFLAG_ANSWERED, "\\Answered"}, {MSGFLAG_FLAGGED, "\\Flagged"}, {MSGFLAG_DELETED, "\\Deleted"},
    {MSGFLAG_SEEN, "\\Seen"},         {MSGFLAG_DRAFT, "\\Draft"},     {MSGFLAG_RECENT, "\\Recent"},
    {MSGFLAG_STAR_READ, "\\*"},
};

bool isSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Parses a flag list (length bytes) into *word: 0, or 1003 for an unknown
// "\" word.
int parseFlags(const char* text, size_t length, FlagWord* word)
{
    size_t begin = 0;
    // One parenthesis is dropped at either end and each may be missing, as nextList hands over a
    // list without its ")": "(\Seen" and "(\Seen)" both leave "\Seen".
    if (length > 0 && text[0] == '(')
        begin = 1;
    size_t end = length;
    // The test on end comes first, since with length 0 there is no text[end - 1] to read.
    if (end > begin && text[end - 1] == ')')
        end--;
    FlagWord found = 0;
    size_t i = begin;
    while (i < end) {
        while (i < end && isSpace(static_cast<unsigned char>(text[i])))
            i++;
        size_t start = i;
        while (i < end && !isSpace(static_cast<unsigned char>(text[i])) && i - start < 255)
            i++;
        size_t n = i - start;
        // Reached when only blanks were left; w[0] would then lie past the list.
        if (n == 0)
            break;
        const char* w = text + start;
        if (w[0] == '\\') {
            FlagWord bit = 0;
            // The lengths must match as well, so "\See" is not taken for "\Seen"; case is ignored.
            for (const FlagName& f : parseNames)
                if (std::strlen(f.text) == n && strncasecmp(w, f.text, n) == 0)
                    bit = f.bit;
            // Returning here leaves *word as the caller had it, even when earlier words were
            // known.
            if (bit == 0)
                return FOLDER_REFUSED;
            found |= bit;
        } else if (n == 10 && strncasecmp(w, "X-Expunged", 10) == 0) {
            found |= MSGFLAG_EXPUNGED;
        }
    }
    *word = found;
    return FOLDER_OK;
}

} // namespace

int FlagWord_Parse(MessageFlags* flags, const char* text, int slot)
{
    FlagWord word = 0;
    int r = parseFlags(text, std::strlen(text), &word);
    if (r != FOLDER_OK)
        return r;
    (slot == 0 ? flags->word : flags->changedList) = word;
    return FOLDER_OK;
}

int FlagWord_ParseWord(const char* text, FlagWord* word)
{
    return parseFlags(text, std::strlen(text), word);
}

int FlagWord_FormatPair(const MessageFlags* flags, char* out, int* budget)
{
    int room = *budget;
    int first = room;
    if (FlagWord_Format(flags->word, out, &first, 0) != FOLDER_OK) {
        *budget = 0;
        return FOLDER_FAILED;
    }
    int used = static_cast<int>(std::strlen(out));
    // Six bytes cover the blank and leave at least five for the second list, above the four that
    // FlagWord_Format insists on.
    if (room - used < 6) {
        *budget = 0;
        return FOLDER_FAILED;
    }
    // The blank replaces the first list's NUL, so the two lists read as one string, such as
    // "(\Seen) ()".
    out[used++] = ' ';
    int second = room - used;
    if (FlagWord_Format(flags->changedList, out + used, &second, 0) != FOLDER_OK) {
        *budget = 0;
        return FOLDER_FAILED;
    }
    *budget = second;
    return FOLDER_OK;
}

int FlagWord_WritePair(const MessageFlags* flags, ImapFile* file)
{
    // A list with all eight names has 64 characters (55 of names, 7 blanks, 2 parentheses), so a
    // pair needs at most 130 bytes with its blank and NUL.
    char pair[2 * FLAGLIST_BUDGET];
    int budget = sizeof pair;
    if (FlagWord_FormatPair(flags, pair, &budget) != FOLDER_OK || ImapFile_Write(file, pair, std::strlen(pair)) < 0)
        return FOLDER_FAILED;
    return FOLDER_OK;
}

namespace {

// The flag list from the next "(" at or after *cursor up to ")", CR or the
// end: its bounds, and *cursor past it.  False when there is no "(".
bool nextList(const char** cursor, const char* end, const char** list, size_t* length)
{
    const char* p = *cursor;
    while (p < end && *p != '(')
        p++;
    if (p >= end)
        return false;
    const char* close = p;
    // The length counts the "(" but not the ")". In "(\Seen) ()" the first list has length 6 and
    // *cursor stops at the blank, index 7.
    while (close < end && *close != ')' && *close != '\r')
        close++;
    *list = p;
    *length = static_cast<size_t>(close - p);
    *cursor = close < end && *close == ')' ? close + 1 : close;
    return true;
}

} // namespace

int FlagWord_ReadPair(MessageFlags* flags, const char** cursor, const char* end)
{
    // Both lists are parsed into locals first, so flags gets both or neither; *cursor, however,
    // stays past a list that was found before a failure.
    FlagWord words[2] = {0, 0};
    for (FlagWord& w : words) {
        const char* list = nullptr;
        size_t length = 0;
        if (!nextList(cursor, end, &list, &length))
            return FOLDER_FAILED;
        int r = parseFlags(list, length, &w);
        if (r != FOLDER_OK)
            return r;
    }
    flags->word = words[0];
    flags->changedList = words[1];
    return FOLDER_OK;
}

// Each text is written with a blank after it, and the last blank becomes the ")"; with no bits to
// write the result is "()". For room 9, "\Seen" gives "(\Seen)", 7 characters, and *budget becomes
// 2.
int FlagWord_Format(FlagWord word, char* out, int* budget, FlagWord exclude)
{
    if (out == nullptr || budget == nullptr || *budget < 4) {
        if (budget != nullptr)
            *budget = 0;
        return FOLDER_REFUSED;
    }
    int room = *budget;
    int used = 0;
    int result = FOLDER_OK;
    out[used++] = '(';
    room--;
    FlagWord bits = word & ~exclude;
    bool any = false;
    for (const FlagName& f : formatOrder) {
        if (!(bits & f.bit))
            continue;
        int n = static_cast<int>(std::strlen(f.text));
        if (room - 2 <= n) { // the text, its blank, and room for ")" and the NUL
            result = FOLDER_FAILED;
            continue;
        }
        std::memcpy(out + used, f.text, n);
        used += n;
        out[used++] = ' ';
        room -= n + 1;
        any = true;
    }
    if (result != FOLDER_OK) {
        // One text that does not fit empties the whole output, so a caller does not get a
        // shortened list.
        out[0] = '\0';
        *budget = 0;
        return result;
    }
    if (any)
        used--;
    out[used++] = ')';
    out[used] = '\0';
    *budget = room;
    return FOLDER_OK;
}
