/*
 * Holds named values in a doubly linked list, turns query text into such a list and back, and
 * converts text for URLs and HTML. It also looks words up in a keyword table and collects text in
 * a buffer of limited size. Names are compared without regard to case, and HttpVar_Set and
 * HttpVar_Append look a name up before adding it, so they keep one node per name. Functions that
 * return a char* hand over a new text, or the buffer's own, which the caller must free.
 */
#include "HttpUtil.h"

#include "Str.h"
#include "Vm.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

char* copyOut(const std::string& text)
{
    return Str_Alloc(text.c_str());
}

bool sameName(const HttpVarNode* node, const void* name)
{
    return strcasecmp(node->name, static_cast<const char*>(name)) == 0;
}

HttpVarNode* findNode(const HttpVarList* list, const char* name)
{
    return HttpList_Find(list, sameName, name);
}

// Does not look for the name itself; the callers have done so. The node owns its copies of both
// texts until HttpVar_FreeAll.
void appendNode(HttpVarList* list, const char* name, const char* value)
{
    auto* node = static_cast<HttpVarNode*>(Vm_Alloc(sizeof(HttpVarNode)));
    node->name = Str_Alloc(name);
    node->value = Str_Alloc(value);
    HttpList_Append(list, node);
}

bool keptInUrl(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*';
}

} // namespace

void HttpList_Append(HttpVarList* list, HttpVarNode* node)
{
    node->next = nullptr;
    node->prev = list->last;
    if (list->last != nullptr)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
}

// The node must be in this list, since a missing neighbour is taken to mean that it is the first
// or last. It is not freed, and its links are cleared, so a loop must read next beforehand.
void HttpList_Unlink(HttpVarList* list, HttpVarNode* node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    node->next = node->prev = nullptr;
}

HttpVarNode* HttpList_Find(const HttpVarList* list, HttpVarTest test, const void* argument)
{
    for (HttpVarNode* node = list->first; node != nullptr; node = node->next)
        if (test(node, argument))
            return node;
    return nullptr;
}

// A known name keeps its place in the list and its first spelling. The old value is freed before
// the new one is copied, so value must not point to it.
void HttpVar_Set(HttpVarList* list, const char* name, const char* value)
{
    HttpVarNode* node = findNode(list, name);
    if (node == nullptr) {
        appendNode(list, name, value);
        return;
    }
    Str_Free(&node->value);
    node->value = Str_Alloc(value);
}

// Values given under one name collect as lines: "a" and then "b" leave "a\nb". A null value
// changes nothing.
void HttpVar_Append(HttpVarList* list, const char* name, const char* value)
{
    if (value == nullptr)
        return;
    HttpVarNode* node = findNode(list, name);
    if (node == nullptr) {
        appendNode(list, name, value);
        return;
    }
    std::string joined = std::string(node->value) + "\n" + value;
    Str_Free(&node->value);
    node->value = copyOut(joined);
}

// The result is the node's own text: it must not be freed, and it is gone once the value is set,
// appended to or the list freed.
const char* HttpVar_Find(const HttpVarList* list, const char* name)
{
    HttpVarNode* node = findNode(list, name);
    return node != nullptr ? node->value : nullptr;
}

char* HttpVar_Names(const HttpVarList* list)
{
    std::string names;
    for (HttpVarNode* node = list->first; node != nullptr; node = node->next)
        names.append(node->name).append("\n");
    return copyOut(names);
}

// Only values are encoded; names go out as they stand, just as HttpVar_ParseQuery takes them in
// undecoded. With a holding "x y" and b holding "1&2" the result is "a=x+y&b=1%262".
char* HttpVar_Encode(const HttpVarList* list)
{
    std::string pairs;
    for (HttpVarNode* node = list->first; node != nullptr; node = node->next) {
        if (node != list->first)
            pairs += '&';
        char* value = Http_UrlEncode(node->value);
        pairs.append(node->name).append("=").append(value);
        Str_Free(&value);
    }
    return copyOut(pairs);
}

HttpVarList::~HttpVarList()
{
    HttpVar_FreeAll(this);
}

void HttpVar_FreeAll(HttpVarList* list)
{
    while (list->first != nullptr) {
        HttpVarNode* node = list->first;
        HttpList_Unlink(list, node);
        Str_Free(&node->name);
        Str_Free(&node->value);
        Vm_Free(&node);
    }
}

// Adds to what the list holds, a later value replacing an earlier one: "a=1&&b=2&a=3" gives a the
// value 3 and b the value 2. Any failure empties the whole list, including what it held before the
// call; an empty text succeeds and changes nothing.
int HttpVar_ParseQuery(const char* text, HttpVarList* list)
{
    if (list == nullptr)
        return -1;
    if (text == nullptr) {
        HttpVar_FreeAll(list);
        return -1;
    }
    const char* p = text;
    while (*p != '\0') {
        if (*p == '&') { // an empty pair
            p++;
            continue;
        }
        // The name runs to the next "=" anywhere in the rest, "&" included.
        const char* equals = std::strchr(p, '=');
        if (equals == nullptr || equals == p) {
            HttpVar_FreeAll(list);
            return -1;
        }
        const char* valueStart = equals + 1;
        // Only "&" ends a value, so "a=b=c" gives a the value "b=c".
        const char* valueEnd = std::strchr(valueStart, '&');
        if (valueEnd == nullptr)
            valueEnd = valueStart + std::strlen(valueStart);
        char* value = Http_UrlDecode(valueStart, static_cast<int>(valueEnd - valueStart));
        if (value == nullptr) {
            HttpVar_FreeAll(list);
            return -1;
        }
        std::string name(p, static_cast<size_t>(equals - p));
        HttpVar_Set(list, name.c_str(), value);
        Str_Free(&value);
        p = valueEnd;
    }
    return 0;
}

char* Http_UrlEncode(const char* text)
{
    if (text == nullptr)
        return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const char* p = text; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        // This count must sort characters as the writing loop below does, or the block would be
        // too small: "a b/" counts 1+1+1+3 = 6 for "a+b%2F".
        n += keptInUrl(c) || c == ' ' ? 1 : 3;
    }
    char* out = static_cast<char*>(Vm_Alloc(n + 1));
    char* q = out;
    for (const char* p = text; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (keptInUrl(c)) {
            *q++ = static_cast<char>(c);
        } else if (c == ' ') {
            *q++ = '+';
        } else {
            *q++ = '%';
            *q++ = hex[c >> 4];
            *q++ = hex[c & 15];
        }
    }
    *q = '\0';
    return out;
}

char* Http_UrlDecode(const char* text, int length)
{
    if (text == nullptr || length < 0)
        return nullptr;
    // Decoding never lengthens a text, so length and the closing NUL are enough. The input itself
    // needs no NUL.
    char* out = static_cast<char*>(Vm_Alloc(static_cast<size_t>(length) + 1));
    char* q = out;
    for (int i = 0; i < length; i++) {
        char c = text[i];
        if (c == '+') {
            *q++ = ' ';
        } else if (c == '%') {
            // A digit past the end counts as -1, so a cut-off "%4" fails the whole text instead of
            // being read beyond length. In "%2F" the digits are 2 and 15, giving 47, the "/".
            int high = i + 1 < length ? Http_HexValue(text[i + 1]) : -1;
            int low = i + 2 < length ? Http_HexValue(text[i + 2]) : -1;
            // A NUL would cut the value short without anyone noticing.
            if (high < 0 || low < 0 || (high == 0 && low == 0)) {
                Vm_Free(&out);
                return nullptr;
            }
            *q++ = static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            *q++ = c;
        }
    }
    *q = '\0';
    return out;
}

int Http_HexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Apostrophes stay as they are, so the result suits element text and attributes in double quotes.
// Escaping twice shows: "<" becomes "&lt;" and then "&amp;lt;".
char* Http_HtmlEscape(const char* text)
{
    if (text == nullptr)
        return nullptr;
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
        case '"':
            out += "&quot;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += *p;
            break;
        }
    }
    return copyOut(out);
}

int Http_LookupKeyword(const char* word, const HttpKeyword* table)
{
    if (word == nullptr || table == nullptr)
        return 0;
    int first = std::tolower(static_cast<unsigned char>(word[0]));
    for (const HttpKeyword* k = table; k->word != nullptr; k++) {
        int kFirst = std::tolower(static_cast<unsigned char>(k->word[0]));
        // The table must be sorted by first letter, case aside, and end with a null word; words
        // sharing a first letter may stand in any order. As 0 means not found, no entry should use
        // it as its code.
        if (kFirst > first)
            break;
        if (strcasecmp(k->word, word) == 0)
            return k->code;
    }
    return 0;
}

void HttpBuf_Create(HttpBuffer** buffer)
{
    *buffer = static_cast<HttpBuffer*>(Vm_Alloc(sizeof(HttpBuffer)));
}

void HttpBuf_Destroy(HttpBuffer** buffer)
{
    if (*buffer == nullptr)
        return;
    Str_Free(&(*buffer)->text);
    Vm_Free(buffer);
}

namespace {

void grow(HttpBuffer* buffer, int capacity)
{
    auto* text = static_cast<char*>(Vm_Alloc(static_cast<size_t>(capacity)));
    // The extra byte is the closing NUL, so the new capacity must be greater than length.
    if (buffer->text != nullptr)
        std::memcpy(text, buffer->text, static_cast<size_t>(buffer->length) + 1);
    Str_Free(&buffer->text);
    buffer->text = text;
    buffer->capacity = capacity;
}

} // namespace

void HttpBuf_AppendString(HttpBuffer* buffer, const char* text)
{
    if (text == nullptr)
        return;
    int n = static_cast<int>(std::strlen(text));
    int capacity = buffer->capacity > 0 ? buffer->capacity : 256;
    // Capacity doubles from 256: with 200 characters held and 60 to add, 260 reaches 255 and it
    // becomes 512. The last doubling is from 8192 to 16384; a text that still does not fit is
    // dropped whole, without a sign to the caller.
    while (buffer->length + n >= capacity - 1) {
        if (capacity > 8192)
            return;
        capacity *= 2;
    }
    if (capacity != buffer->capacity || buffer->text == nullptr)
        grow(buffer, capacity);
    // The text must not lie in this buffer, because grow has freed the old block by now.
    std::memcpy(buffer->text + buffer->length, text, static_cast<size_t>(n) + 1);
    buffer->length += n;
}

void HttpBuf_AppendChar(HttpBuffer* buffer, char c)
{
    if (buffer->length + 1 >= buffer->capacity) {
        int capacity = buffer->capacity > 0 ? buffer->capacity * 2 : 256;
        // Growth stops at 8192 here; a character that no longer fits is dropped silently.
        if (capacity > 8192)
            return;
        grow(buffer, capacity);
    }
    buffer->text[buffer->length++] = c;
    buffer->text[buffer->length] = '\0';
}

// The caller now owns the text, which is null when nothing was ever stored. The buffer is left
// empty, and the next append starts a new block.
char* HttpBuf_Detach(HttpBuffer* buffer)
{
    char* text = buffer->text;
    buffer->text = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
    return text;
}
