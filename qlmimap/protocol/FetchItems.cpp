// FETCH item lists: the parse of the text a client sends ("FLAGS",
// "(UID BODY.PEEK[1.MIME])", the macros) into the typed list that the
// responses are written from, and what the list asks of the message file.
#include "Fetch.h"

#include "TextBuffer.h"
#include "TextToken.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

enum { ITEM_CHUNK = 1024 };

// Compares the whole token without regard to case. A token that was not read properly matches no
// word.
bool isWord(const TextToken& token, const char* word)
{
    return token.result == TEXT_OK && strcasecmp(token.text, word) == 0;
}

// Owns the items while the parse is under way, so that every early return frees them.
// Fetch_ParseItems takes the list away by clearing first.
struct ItemList {
    FetchItem* first = nullptr;
    FetchItem* last = nullptr;
    ~ItemList() { FetchItem_Delete(&first); }

    // Items go on the end, which keeps them in the order the client asked for.
    FetchItem* add(int kind)
    {
        FetchItem* item = new FetchItem;
        item->kind = kind;
        if (last == nullptr)
            first = item;
        else
            last->next = item;
        last = item;
        return item;
    }
};

// The element is linked before it is filled in, so a section that turns out malformed is freed
// with its item.
FetchSection* appendSection(FetchItem* item)
{
    FetchSection* element = new FetchSection;
    FetchSection** slot = &item->section;
    while (*slot != nullptr)
        slot = &(*slot)->next;
    *slot = element;
    return element;
}

// A decimal number of at most nine digits.
bool readNumber(TextBuffer* buffer, long long* value)
{
    TextToken token;
    token.read(buffer, FETCH_TOKENSIZE);
    // Nine digits at most keep the later sum small: origin and length together give a last byte no
    // higher than 1999999997.
    if (token.result != TEXT_OK || token.text[0] == '\0' || std::strlen(token.text) > 9)
        return false;
    // Every character must be a digit, so a sign is refused before atoll could accept it.
    for (const char* p = token.text; *p != '\0'; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
    *value = std::atoll(token.text);
    return true;
}

} // namespace

// Frees the whole list with the field names of each element, and clears the caller's pointer
// first. An empty list is fine.
void FetchSection_Delete(FetchSection** section)
{
    FetchSection* s = *section;
    *section = nullptr;
    while (s != nullptr) {
        FetchSection* next = s->next;
        for (FetchFieldName* f = s->names; f != nullptr;) {
            FetchFieldName* n = f->next;
            delete f;
            f = n;
        }
        delete s;
        s = next;
    }
}

// Frees the item and all that follow it, each with its sections.
void FetchItem_Delete(FetchItem** item)
{
    FetchItem* i = *item;
    *item = nullptr;
    while (i != nullptr) {
        FetchItem* next = i->next;
        FetchSection_Delete(&i->section);
        delete i;
        i = next;
    }
}

// The rest of a HEADER section word: ".FIELDS", ".FIELDS.NOT" and the
// parenthesised field names.
int Fetch_ParseFieldNames(TextBuffer* buffer, FetchSection* element)
{
    // The element starts as a plain HEADER and is narrowed as words arrive: for HEADER.FIELDS.NOT
    // (Date) the kind goes from HEADER to HEADER_FIELDS to HEADER_FIELDS_NOT, and then Date is
    // added to the names.
    element->word = 1;
    element->kind = SECTION_HEADER;
    bool inside = false;
    for (;;) {
        TextToken token;
        token.read(buffer, FETCH_TOKENSIZE, '(');
        if (token.result != TEXT_OK || token.lineEnd())
            return TEXT_OVERFLOW;
        // Between the parentheses every token is a field name, except the marks that cannot be
        // part of one.
        if (inside) {
            if (token.is(')')) {
                inside = false;
            } else if (token.is(']') || token.is('.') || token.is('(')) {
                return TEXT_OVERFLOW;
            } else {
                FetchFieldName* name = new FetchFieldName;
                std::strcpy(name->name, token.text);
                if (element->lastName == nullptr)
                    element->names = name;
                else
                    element->lastName->next = name;
                element->lastName = name;
            }
            continue;
        }
        if (token.is('.'))
            continue;
        if (token.is(']')) {
            // The bracket is left for Fetch_ParseSection, which reads it to see that the section
            // is closed.
            token.putBack(buffer);
            return TEXT_OK;
        }
        // Each word is accepted only in its turn, and the checks on names refuse a second list or
        // a word after the list.
        if (isWord(token, "FIELDS") && element->kind == SECTION_HEADER && element->names == nullptr)
            element->kind = SECTION_HEADER_FIELDS;
        else if (isWord(token, "NOT") && element->kind == SECTION_HEADER_FIELDS)
            element->kind = SECTION_HEADER_FIELDS_NOT;
        else if (token.is('(') && element->kind != SECTION_HEADER && element->names == nullptr)
            inside = true;
        else
            return TEXT_OVERFLOW;
    }
}

// The text after the word BODY: ".PEEK", the section and the partial range,
// or nothing (the structure item BODY).
int Fetch_ParseSection(TextBuffer* buffer, FetchItem* item)
{
    TextToken token;
    token.read(buffer, FETCH_TOKENSIZE);
    if (token.is('.')) {
        token.read(buffer, FETCH_TOKENSIZE);
        if (!isWord(token, "PEEK"))
            return TEXT_OVERFLOW;
        item->peek = 1;
        token.read(buffer, FETCH_TOKENSIZE);
        if (!token.is('['))
            return TEXT_OVERFLOW;
    } else if (!token.is('[')) {
        // What was read belongs to the next item: in "BODY FLAGS" it is the word FLAGS.
        token.putBack(buffer);
        item->kind = FETCH_BODY;
        item->plainBody = 1;
        return TEXT_OK;
    }
    item->kind = FETCH_SECTION;
    // Each turn reads one element and the mark after it. "1.2.HEADER]" gives three elements: the
    // numbers 1 and 2, then a word. Only on the first turn may the bracket close at once, as in
    // BODY[], so "1.]" is refused.
    for (bool first = true;; first = false) {
        token.read(buffer, FETCH_TOKENSIZE);
        if (token.result != TEXT_OK || token.lineEnd())
            return TEXT_OVERFLOW;
        if (first && token.is(']')) {
            FetchSection* whole = appendSection(item);
            whole->word = 1;
            whole->kind = SECTION_WHOLE;
            break;
        }
        FetchSection* element = appendSection(item);
        if (std::isdigit(static_cast<unsigned char>(token.text[0]))) {
            char* end = nullptr;
            unsigned long value = std::strtoul(token.text, &end, 10);
            // Refuses digits followed by other characters, and values too large for the 32-bit
            // part number.
            if (*end != '\0' || value > 0xFFFFFFFFul)
                return TEXT_OVERFLOW;
            element->number = static_cast<uint32_t>(value);
        } else if (isWord(token, "HEADER")) {
            int r = Fetch_ParseFieldNames(buffer, element);
            if (r != TEXT_OK)
                return r;
        } else if (isWord(token, "TEXT")) {
            // Only word is set, and the kind stays as a new FetchSection has it.
            element->word = 1;
        } else if (isWord(token, "MIME")) {
            element->word = 1;
            element->kind = SECTION_MIME;
        } else {
            return TEXT_OVERFLOW;
        }
        token.read(buffer, FETCH_TOKENSIZE);
        if (token.is(']'))
            break;
        // Only part numbers are followed by more of the section.
        if (!token.is('.') || element->word)
            return TEXT_OVERFLOW;
    }
    token.read(buffer, FETCH_TOKENSIZE);
    // Without a partial range the token is the start of the next item, or the end of the list.
    if (!token.is('<')) {
        token.putBack(buffer);
        return TEXT_OK;
    }
    long long origin = 0, length = 0;
    if (!readNumber(buffer, &origin))
        return TEXT_OVERFLOW;
    token.read(buffer, FETCH_TOKENSIZE);
    if (!token.is('.') || !readNumber(buffer, &length))
        return TEXT_OVERFLOW;
    token.read(buffer, FETCH_TOKENSIZE);
    if (!token.is('>'))
        return TEXT_OVERFLOW;
    item->partial = 1;
    item->origin = origin;
    // The last byte is inclusive: <10.5> covers bytes 10 to 14. A length of 0 puts last one below
    // origin, which the section reader takes as an empty range.
    item->last = origin + length - 1;
    return TEXT_OK;
}

// Sets the flags and hands over the list only on success. After a failure items is null and both
// flags are as the caller left them.
int Fetch_ParseItems(const char* text, FetchItem** items, int* needsFile, int* headerOnly)
{
    *items = nullptr;
    std::string list = text != nullptr ? text : "";
    size_t start = list.find_first_not_of(" \t");
    list.erase(0, start == std::string::npos ? list.size() : start);
    if (!list.empty() && list[0] == '(') {
        // The closing parenthesis must be the very last character. "()" passes here and is refused
        // at the end as an empty list.
        if (list.back() != ')')
            return TEXT_OVERFLOW;
        list = list.substr(1, list.size() - 2);
    }
    TextBuffer* buffer = TextBuffer_Construct(ITEM_CHUNK);
    TextBuffer_Append(buffer, list.data(), list.size());
    ItemList out;
    // Each flag moves one way only, file from 0 to 1 and header from 1 to 0, so a later item
    // cannot undo what an earlier one needs.
    int file = 0, header = 1, r = TEXT_OK;
    for (;;) {
        TextToken token;
        token.read(buffer, FETCH_TOKENSIZE);
        if (token.lineEnd())
            break;
        if (token.result != TEXT_OK) {
            r = token.result == TEXT_SYNTAX ? TEXT_SYNTAX : TEXT_OVERFLOW;
            break;
        }
        auto add = [&](int kind) { return out.add(kind); };
        // The macros are spelled out as ordinary items. FAST gives flags, date and size, ALL puts
        // the envelope before them, and FULL also adds the plain body structure after them.
        bool full = isWord(token, "FULL");
        if (isWord(token, "ALL") || isWord(token, "FAST") || full) {
            bool envelope = !isWord(token, "FAST");
            if (envelope) {
                add(FETCH_ENVELOPE);
                file = 1;
            }
            add(FETCH_FLAGS);
            add(FETCH_INTERNALDATE);
            add(FETCH_RFC822_SIZE);
            if (full) {
                add(FETCH_BODYSTRUCTURE)->plainBody = 1;
                header = 0;
            }
        } else if (isWord(token, "ENVELOPE")) {
            add(FETCH_ENVELOPE);
            // The envelope is made from header fields, so the file is needed but header stays as
            // it is.
            file = 1;
        } else if (isWord(token, "FLAGS")) {
            add(FETCH_FLAGS);
        } else if (isWord(token, "INTERNALDATE")) {
            add(FETCH_INTERNALDATE);
        } else if (isWord(token, "BODYSTRUCTURE")) {
            add(FETCH_BODYSTRUCTURE);
            file = 1;
            header = 0;
        } else if (isWord(token, "UID")) {
            add(FETCH_UID);
        } else if (isWord(token, "RFC822")) {
            TextToken next;
            next.read(buffer, FETCH_TOKENSIZE);
            if (!next.is('.')) {
                next.putBack(buffer);
                add(FETCH_RFC822);
                file = 1;
                continue;
            }
            next.read(buffer, FETCH_TOKENSIZE);
            if (isWord(next, "HEADER")) {
                add(FETCH_RFC822_HEADER);
                file = 1;
            } else if (isWord(next, "SIZE")) {
                // The size is no reason to open the file, so neither flag changes.
                add(FETCH_RFC822_SIZE);
            } else if (isWord(next, "PEEK")) {
                add(FETCH_RFC822)->peek = 1;
                file = 1;
                header = 0;
            } else if (isWord(next, "TEXT")) {
                FetchItem* item = add(FETCH_RFC822_TEXT);
                // RFC822.TEXT gets a section element like that of BODY[TEXT], so the section
                // reader handles both.
                FetchSection* element = appendSection(item);
                element->word = 1;
                file = 1;
                header = 0;
                next.read(buffer, FETCH_TOKENSIZE);
                if (next.is('.')) {
                    next.read(buffer, FETCH_TOKENSIZE);
                    if (!isWord(next, "PEEK")) {
                        r = TEXT_OVERFLOW;
                        break;
                    }
                    item->peek = 1;
                } else {
                    next.putBack(buffer);
                }
            } else {
                r = TEXT_SYNTAX;
                break;
            }
        } else if (isWord(token, "BODY")) {
            // The kind is provisional: Fetch_ParseSection changes it to FETCH_BODY when no section
            // follows.
            FetchItem* item = add(FETCH_SECTION);
            r = Fetch_ParseSection(buffer, item);
            if (r != TEXT_OK)
                break;
            file = 1;
            const FetchSection* s = item->section;
            // A first element with word 0 is a part number, and parts cannot be found from the
            // message header alone. BODY[HEADER] leaves the flag as it is.
            if (item->kind == FETCH_BODY || (s != nullptr && (s->word == 0 || s->kind == SECTION_TEXT)))
                header = 0;
        } else {
            // An unknown item is a syntax error, while a malformed section or field list comes
            // back as TEXT_OVERFLOW.
            r = TEXT_SYNTAX;
            break;
        }
    }
    TextBuffer_Delete(&buffer);
    if (r == TEXT_OK && out.first == nullptr)
        r = TEXT_SYNTAX;
    if (r != TEXT_OK)
        return r;
    *items = out.first;
    // The list now belongs to the caller, and the destructor of out must find nothing to free.
    out.first = nullptr;
    *needsFile = file;
    *headerOnly = header;
    return TEXT_OK;
}

// Puts the result of the parse in an object that owns the items. On failure parsed holds the code
// and the list is empty.
FetchRequest Fetch_ParseRequest(const char* text)
{
    FetchRequest request;
    FetchItem* items = nullptr;
    request.parsed = Fetch_ParseItems(text, &items, &request.needsFile, &request.headerOnly);
    request.items.reset(items);
    return request;
}
