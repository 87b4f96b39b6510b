/*
 * Turns the text arguments of IMAP commands into plain records and rejects malformed text. Sets go
 * through a character state machine, flag and STATUS lists are cut into words and matched against
 * small tables without regard to case, and a date-time is compared with a character template.
 * StoreItem_Parse builds on FlagList_Parse and FlagList_Bits. These parsers write their record
 * only once the whole text has passed, whereas SequenceSet_Parse fills the caller's array as it
 * goes, so its entries count only when it returns 1.
 */
#include "Args.h"

#include "Alloc.h"
#include "Str.h"
#include "Vm.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The caller makes sure that a slot is free. lastRange stays 0 until the whole set is read, when
// the final entry gets its 1.
void addRange(SequenceRange* ranges, int* n, int uidFlag, uint32_t first, uint32_t second, bool isRange)
{
    SequenceRange& r = ranges[(*n)++];
    r.lastRange = 0;
    r.inUids = uidFlag;
    r.uidFlag = uidFlag;
    r.isRange = isRange ? 1 : 0;
    r.first = first;
    r.second = isRange ? second : 0;
}

// RFC 3501 atom: ATOM-CHARs, any CHAR but atom-specials.
bool isAtom(const std::string& word)
{
    if (word.empty())
        return false;
    // The first test also removes NUL, which strchr would find as the end of its list; unsigned
    // char makes bytes from 128 up fail the second.
    for (unsigned char c : word)
        if (c <= ' ' || c >= 127 || std::strchr("(){%*\"\\]", c) != nullptr)
            return false;
    return true;
}

} // namespace

// With limit 9, "2:4,*" stores the range 2 to 4, then the single number 9 with lastRange 1. The
// ends of a range stay in the order given, so "*:5" stores first 9 and second 5, and users of the
// ranges must accept that.
int SequenceSet_Parse(uint32_t limit, int uidFlag, const char* text, SequenceRange* ranges)
{
    enum { ELEMENT, NUMBER, STAR } state = ELEMENT;
    int n = 0;
    bool open = false; // a number (or "*") and ":" were read
    uint32_t first = 0;
    uint64_t number = 0;
    for (const char* p = text;; p++) {
        // One pass of the loop adds at most one entry, so this test at the top keeps each write
        // inside the array.
        if (n >= SEQUENCE_MAXRANGES)
            return -1;
        char c = *p;
        switch (state) {
        case ELEMENT:
            if (isDigit(c)) {
                number = static_cast<uint64_t>(c - '0');
                state = NUMBER;
            } else if (c == '*') {
                if (limit == 0)
                    return 0;
                if (open)
                    addRange(ranges, &n, uidFlag, first, limit, true);
                else
                    addRange(ranges, &n, uidFlag, limit, 0, false);
                open = false;
                state = STAR;
            } else {
                // The end of the text lands here too, so "1,", "1:" and an empty set fail.
                return -1;
            }
            break;
        case NUMBER:
            if (isDigit(c)) {
                number = number * 10 + static_cast<uint64_t>(c - '0');
                // Testing after each digit keeps the 64-bit number below 43 billion, so it can't
                // wrap before the test sees it.
                if (number > UINT32_MAX)
                    return -1;
            } else if (c == ':' || c == ',' || c == '\0') {
                if (number == 0)
                    return -1;
                if (c == ':') {
                    if (open)
                        return -1;
                    first = static_cast<uint32_t>(number);
                    open = true;
                } else if (open) {
                    addRange(ranges, &n, uidFlag, first, static_cast<uint32_t>(number), true);
                    open = false;
                } else {
                    addRange(ranges, &n, uidFlag, static_cast<uint32_t>(number), 0, false);
                }
                state = ELEMENT;
                if (c == '\0')
                    goto end;
            } else {
                return -1;
            }
            break;
        case STAR:
            if (c == ':') {
                // "*:" makes the element just added the start of a range.
                const SequenceRange& last = ranges[n - 1];
                if (last.isRange)
                    return -1;
                // Takes back the single entry stored for "*"; its slot is filled again when the
                // second end arrives.
                n--;
                first = limit;
                open = true;
                state = ELEMENT;
            } else if (c == ',') {
                state = ELEMENT;
            } else if (c == '\0') {
                goto end;
            } else {
                return -1;
            }
            break;
        }
    }
end:
    if (open || n == 0)
        return -1;
    ranges[n - 1].lastRange = 1;
    return 1;
}

// For "(\Seen work)" the parentheses are cut off, \Seen sets seen, and work passes isAtom and
// leaves no trace in the result.
int FlagList_Parse(const char* text, FlagList* out, int allowRecent)
{
    if (text == nullptr)
        return -1;
    FlagList list{};
    KeyedList_Init(&list.keywords[0], 0, 0);
    KeyedList_Init(&list.keywords[1], 0, 0);
    std::string body = text;
    if (!body.empty() && body[0] == '(') {
        // A lone "(" must fail here, or size() - 2 would wrap around.
        if (body.size() < 2 || body.back() != ')')
            return -1;
        body = body.substr(1, body.size() - 2);
    }
    static const struct {
        const char* name;
        int FlagList::*field;
    } names[] = {
        {"Answered", &FlagList::answered}, {"Flagged", &FlagList::flagged}, {"Deleted", &FlagList::deleted},
        {"Seen", &FlagList::seen},         {"Draft", &FlagList::draft},
    };
    size_t pos = 0;
    while (pos < body.size()) {
        if (body[pos] == ' ') {
            pos++;
            continue;
        }
        size_t end = body.find(' ', pos);
        if (end == std::string::npos)
            end = body.size();
        std::string flag = body.substr(pos, end - pos);
        pos = end;
        if (flag[0] != '\\') {
            if (!isAtom(flag))
                return -1;
            continue; // a keyword
        }
        if (flag.size() < 2)
            return -1;
        const char* word = flag.c_str() + 1;
        bool known = false;
        for (const auto& f : names)
            if (strcasecmp(word, f.name) == 0) {
                list.*(f.field) = 1;
                known = true;
            }
        // \Recent passes only when the caller allows it, and even then sets no field.
        if (!known && !(allowRecent && strcasecmp(word, "Recent") == 0))
            return -1;
    }
    *out = list;
    // The copied heads must point at their own storage.
    KeyedList_Init(&out->keywords[0], 0, 0);
    KeyedList_Init(&out->keywords[1], 0, 0);
    return 0;
}

int FlagList_Bits(const FlagList* list)
{
    return (list->answered ? FLAG_ANSWERED : 0) | (list->flagged ? FLAG_FLAGGED : 0) |
           (list->deleted ? FLAG_DELETED : 0) | (list->seen ? FLAG_SEEN : 0) | (list->draft ? FLAG_DRAFT : 0);
}

// "+flags.silent" gives STORE_ADD with silent 1: after the sign and five letters, ".silent" is
// left. The whole rest must match, so "FLAGS.SILENTLY" fails.
int StoreItem_Parse(const char* item, const char* flagList, StoreItem* out)
{
    if (item == nullptr)
        return -1;
    const char* p = item;
    int mode = STORE_REPLACE;
    if (*p == '+') {
        mode = STORE_ADD;
        p++;
    } else if (*p == '-') {
        mode = STORE_REMOVE;
        p++;
    }
    if (strncasecmp(p, "FLAGS", 5) != 0)
        return -1;
    p += 5;
    int silent = 0;
    if (*p == '.') {
        if (strcasecmp(p + 1, "SILENT") != 0)
            return -1;
        silent = 1;
    } else if (*p != '\0') {
        return -1;
    }
    FlagList list;
    if (FlagList_Parse(flagList, &list, 0) < 0)
        return -1;
    out->lastItem = 1;
    out->mode = mode;
    out->silent = silent;
    out->flags = FlagList_Bits(&list);
    return 0;
}

int StatusItems_Parse(const char* text, int* bits)
{
    if (text == nullptr || text[0] != '(')
        return -1;
    static const struct {
        const char* word;
        int bit;
    } words[] = {
        {"RECENT", STATUS_RECENT},     {"UNSEEN", STATUS_UNSEEN},           {"UIDNEXT", STATUS_UIDNEXT},
        {"MESSAGES", STATUS_MESSAGES}, {"UIDVALIDITY", STATUS_UIDVALIDITY},
    };
    int result = 0;
    const char* p = text + 1;
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break; // no ")": the words read so far
        if (*p == ')') {
            if (p[1] != '\0')
                return -1;
            break;
        }
        size_t length = std::strcspn(p, " )");
        bool known = false;
        // Comparing lengths as well keeps a shorter word such as UID from matching the start of
        // UIDNEXT.
        for (const auto& w : words)
            if (std::strlen(w.word) == length && strncasecmp(p, w.word, length) == 0) {
                // "(MESSAGES UNSEEN)" gives 1 | 16 = 17; a repeated word changes nothing, and "()"
                // gives 0.
                result |= w.bit;
                known = true;
            }
        if (!known)
            return -1;
        p += length;
    }
    *bits = result;
    return 0;
}

int Imap_CheckDateTime(const char* text)
{
    if (text == nullptr)
        return 0;
    std::string s = text;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    // The exact length lets the loop and the month test index s without further bounds checks.
    if (s.size() != 26)
        return 0;
    // Positions: a template of what each character must be.
    static const char shape[] = "#d-mmm-dddd dd:dd:dd sdddd";
    for (size_t i = 0; i < 26; i++) {
        char c = s[i];
        switch (shape[i]) {
        case '#':
            if (c != ' ' && !isDigit(c))
                return 0;
            break;
        case 'd':
            if (!isDigit(c))
                return 0;
            break;
        case 's':
            if (c != '+' && c != '-')
                return 0;
            break;
        // Any character passes here; the month table below decides on these three.
        case 'm':
            break;
        default:
            if (c != shape[i])
                return 0;
        }
    }
    // The text is stored and sent back as it came: the month must be one.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const char* m : months)
        if (strncasecmp(s.c_str() + 3, m, 3) == 0)
            return 1;
    return 0;
}
