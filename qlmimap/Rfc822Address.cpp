/*
 * Parses mail address fields from a TextBuffer into a tree of entries, mailboxes, groups, routes
 * and domains. A look-ahead scan first decides which form follows without consuming anything; the
 * parser for that form then reads token by token and puts back a token that belongs to its caller.
 * Parsers return a TEXT_ code; on failure they release what they have built and hand back null, so
 * a caller owns a result only after TEXT_OK. The tree is released with the matching Delete
 * functions, which also clear the caller's pointer.
 */
#include "Rfc822Address.h"

#include "Alloc.h"
#include "TextBuffer.h"

#include <cstring>
#include <new>

namespace {

// Appends addition to text (capacity bytes) whole, or fails with 1001.
int append(char* text, size_t capacity, const char* addition)
{
    size_t have = std::strlen(text), add = std::strlen(addition);
    // One byte is kept for the NUL: with capacity 8 and 5 characters present, 2 more fit and 3
    // fail. On failure the text stays as it was.
    if (have + add > capacity - 1)
        return TEXT_OVERFLOW;
    std::memcpy(text + have, addition, add + 1);
    return TEXT_OK;
}

// Takes the capacity from the array's type, so it works on array members but not on a char
// pointer.
template <size_t N> int append(char (&text)[N], const char* addition)
{
    return append(text, N, addition);
}

// Removes one trailing blank.
void trimBlank(char* text)
{
    // One blank is enough, because the phrase loops add at most one after each token.
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == ' ')
        text[n - 1] = '\0';
}

bool isLineEnd(const char* token)
{
    return std::strcmp(token, "\r\n") == 0;
}

// True only when the whole token is that one character.
bool is(const char* token, char c)
{
    return token[0] == c && token[1] == '\0';
}

// A token and the position before it, so that it can be put back.
struct Token {
    char text[ADDRESS_TOKENSIZE];
    TextPosition before;

    // Marks the position before each read, so only the latest token can be put back.
    int read(TextBuffer* buffer, int size = ADDRESS_TOKENSIZE, int mode = 0)
    {
        TextBuffer_Mark(buffer, &before);
        return TextBuffer_ReadToken(buffer, text, size, mode);
    }
    void putBack(TextBuffer* buffer) { TextBuffer_Restore(buffer, &before); }
};

// What the classifying scan stopped at.
struct Scan {
    int stop;              // ':', '<' or '@'
    bool colonColon;       // ':' followed by ':'
    bool colonSemicolon;   // ':' followed by ';'
};

// Scans the characters of the value, outside quotes and comments, up to the
// first ':', '<' or '@'; the position is restored in every case.  1001 when
// the field ends first.
int classify(TextBuffer* buffer, Scan* scan)
{
    // The look-ahead crosses commas, so it may stop at a character of a later address in the same
    // field. For "Smith: J" <j@x> with the quotes present, the quoted colon is skipped and the
    // stop is '<'.
    TextPosition mark;
    TextBuffer_Mark(buffer, &mark);
    bool quoted = false;
    int depth = 0;
    // Stays at this value unless a stop character is found, so every other way out of the loop
    // reports that the field ended.
    int result = TEXT_OVERFLOW;
    for (;;) {
        int c = TextBuffer_Next(buffer);
        if (c == 0 || c == '\r')
            break;
        // Tested before quotes and comments, so an escaped quote or parenthesis changes neither
        // state. The escaped character is consumed, unless the field ends there.
        if (c == '\\') {
            int d = TextBuffer_Peek(buffer);
            if (d == 0 || d == '\r')
                break;
            TextBuffer_Next(buffer);
            continue;
        }
        if (quoted) {
            quoted = c != '"';
            continue;
        }
        // Comments nest, so the depth is counted: "(a (b) c)" ends only at the second closing
        // parenthesis.
        if (depth > 0) {
            if (c == '(')
                depth++;
            else if (c == ')')
                depth--;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            depth = 1;
        } else if (c == ':' || c == '<' || c == '@') {
            scan->stop = c;
            // Only peeks: one character more is enough to tell "node::user" and "name:;" from a
            // group with members.
            int next = TextBuffer_Peek(buffer);
            scan->colonColon = c == ':' && next == ':';
            scan->colonSemicolon = c == ':' && next == ';';
            result = TEXT_OK;
            break;
        }
    }
    TextBuffer_Restore(buffer, &mark);
    return result;
}

DomainName* newDomain(const char* text)
{
    // The nothrow form gives null on failure, which Alloc_Check needs in order to act. The braces
    // zero the record, so its text starts empty, as append requires, and its link is null.
    DomainName* d = Alloc_Check(new (std::nothrow) DomainName{});
    append(d->text, text);
    return d;
}

AddrSpec* newAddrSpec()
{
    return Alloc_Check(new (std::nothrow) AddrSpec{});
}

MailboxAddress* newMailbox(int kind)
{
    MailboxAddress* m = Alloc_Check(new (std::nothrow) MailboxAddress{});
    m->kind = kind;
    return m;
}

template <typename T> void appendToList(T** list, T* record)
{
    // Walks the links themselves rather than the records, so an empty list needs no special case
    // and the order of arrival is kept.
    while (*list != nullptr)
        list = &(*list)->next;
    *list = record;
}

// A node-style address: the node name, two colons (not checked) and the
// user name, whose tokens are joined up to ',' or the end of the field.
int parseNodeMailbox(TextBuffer* buffer, MailboxAddress** out)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    MailboxAddress* m = newMailbox(MAILBOX_PLAIN);
    m->address = newAddrSpec();
    int r = t->read(buffer);
    if (r == TEXT_OK) {
        m->address->domain = newDomain("");
        r = append(m->address->domain->text, t->text);
    }
    // Drops two tokens unseen. For "node::user" they are the colons. For "list:;", which is also
    // sent here, they are ':' and ';', leaving the domain "list" and the user name "missing".
    for (int i = 0; i < 2 && r == TEXT_OK; i++)
        r = t->read(buffer);
    while (r == TEXT_OK) {
        r = t->read(buffer);
        if (r != TEXT_OK)
            break;
        // Put back so that whoever reads the list of addresses sees the separator itself.
        if (isLineEnd(t->text) || is(t->text, ',')) {
            t->putBack(buffer);
            break;
        }
        r = append(m->address->localPart, t->text);
    }
    if (r == TEXT_OK && m->address->localPart[0] == '\0')
        append(m->address->localPart, "missing");
    delete t;
    if (r != TEXT_OK)
        MailboxAddress_Delete(&m);
    *out = m;
    return r;
}

// A mailbox with angle brackets: an optional phrase, then "<", an optional
// source route ("@a,@b:"), the address and ">".
int parseAngleMailbox(TextBuffer* buffer, MailboxAddress** out)
{
    // For "<@a,@b:u@c>" the states run ADDRESS, ROUTE_AT, ROUTE_DOMAIN, ROUTE_COMMA, ROUTE_AT,
    // ROUTE_DOMAIN and, after the colon, ADDRESS again; the route then holds a and b, in that
    // order.
    enum { PHRASE, ADDRESS, ROUTE_AT, ROUTE_DOMAIN, ROUTE_COMMA };
    Token* t = Alloc_Check(new (std::nothrow) Token);
    MailboxAddress* m = newMailbox(MAILBOX_ANGLE);
    int state = PHRASE;
    int r = TEXT_OK;
    while (r == TEXT_OK) {
        r = t->read(buffer);
        if (r != TEXT_OK)
            break;
        const char* s = t->text;
        if (isLineEnd(s)) {
            t->putBack(buffer);
            break;
        }
        if (is(s, '<')) {
            if (state != PHRASE || m->angle != nullptr) {
                r = TEXT_SYNTAX;
                break;
            }
            m->angle = Alloc_Check(new (std::nothrow) RouteAddr{});
            state = ADDRESS;
        } else if (is(s, '>')) {
            // Accepted only where an address may stand or has been read. "<>" therefore passes
            // with a null address, while "<@a>" is a syntax error.
            if (state != ADDRESS)
                r = TEXT_SYNTAX;
            break;
        } else if (is(s, '@')) {
            // A route can begin only before the address is parsed; after a comma in the route, '@'
            // is the one token accepted.
            if (state == ADDRESS && m->angle->address == nullptr)
                state = ROUTE_AT;
            else if (state == ROUTE_COMMA)
                state = ROUTE_AT;
            else
                r = TEXT_SYNTAX;
        } else if (is(s, ':')) {
            if (state == ROUTE_DOMAIN)
                state = ADDRESS;
            else
                r = TEXT_SYNTAX;
        } else if (is(s, ',') && state == ROUTE_DOMAIN) {
            state = ROUTE_COMMA;
        } else if (state == PHRASE) {
            r = append(m->phrase, s);
            if (r == TEXT_OK && buffer->blankEnd)
                r = append(m->phrase, " ");
        } else if (state == ADDRESS && m->angle->address == nullptr) {
            // The address parser reads its own first token, so this one goes back. It stops before
            // '>', which the next round of this loop handles.
            t->putBack(buffer);
            r = Rfc822_ParseAddrSpec(buffer, &m->angle->address);
        } else if (state == ROUTE_AT) {
            t->putBack(buffer);
            DomainName* d = nullptr;
            r = Rfc822_ParseDomain(buffer, &d);
            if (r == TEXT_OK)
                appendToList(&m->angle->route, d);
            state = ROUTE_DOMAIN;
        } else {
            r = TEXT_SYNTAX;
        }
    }
    trimBlank(m->phrase);
    delete t;
    if (r != TEXT_OK)
        MailboxAddress_Delete(&m);
    *out = m;
    return r;
}

// A group: its phrase, ':', the members separated by ',' and ';'.
int parseGroup(TextBuffer* buffer, AddressGroup** out)
{
    enum { PHRASE, MEMBER, COMMA };
    Token* t = Alloc_Check(new (std::nothrow) Token);
    AddressGroup* g = Alloc_Check(new (std::nothrow) AddressGroup{});
    // Points at the link where the next member goes, so members are added in order without walking
    // the list.
    MailboxAddress** tail = &g->members;
    int state = PHRASE;
    int r = TEXT_OK;
    while (r == TEXT_OK) {
        r = t->read(buffer);
        if (r != TEXT_OK)
            break;
        const char* s = t->text;
        if (isLineEnd(s)) {
            t->putBack(buffer);
            break;
        }
        if (is(s, ',')) {
            state = COMMA;
        } else if (is(s, ':')) {
            if (state == PHRASE)
                state = MEMBER;
            else
                r = TEXT_SYNTAX;
        } else if (is(s, ';')) {
            // Allowed right after ':' or a member, not after a comma: "g:a@b,;" is a syntax error.
            // "g: ;" gives a group without members.
            if (state != MEMBER)
                r = TEXT_SYNTAX;
            break;
        } else if (state == PHRASE) {
            r = append(g->phrase, s);
            if (r == TEXT_OK && buffer->blankEnd)
                r = append(g->phrase, " ");
        } else {
            t->putBack(buffer);
            MailboxAddress* member = nullptr;
            // The member is classified afresh from its own start, so the rest of the field must
            // hold a ':', '<' or '@'; otherwise the whole group fails with TEXT_OVERFLOW.
            r = Rfc822_ParseMailbox(buffer, &member);
            if (r == TEXT_OK) {
                *tail = member;
                tail = &member->next;
            }
            state = MEMBER;
        }
    }
    trimBlank(g->phrase);
    delete t;
    if (r != TEXT_OK)
        AddressGroup_Delete(&g);
    *out = g;
    return r;
}

} // namespace

// Reads one entry and leaves a following comma or line end in the buffer. Without any stop
// character in the field it fails, with the position unchanged and the entry null.
int Rfc822_ParseAddressEntry(TextBuffer* buffer, AddressEntry** entry)
{
    *entry = nullptr;
    Scan scan{};
    int r = classify(buffer, &scan);
    if (r != TEXT_OK)
        return r;
    AddressEntry* e = Alloc_Check(new (std::nothrow) AddressEntry{});
    if (scan.stop != ':') {
        e->kind = ADDRESS_MAILBOX;
        r = Rfc822_ParseMailbox(buffer, &e->mailbox);
    } else if (scan.colonColon || scan.colonSemicolon) {
        e->kind = ADDRESS_MAILBOX;
        r = parseNodeMailbox(buffer, &e->mailbox);
    } else {
        e->kind = ADDRESS_GROUP;
        r = parseGroup(buffer, &e->group);
    }
    if (r != TEXT_OK)
        AddressEntry_Delete(&e);
    *entry = e;
    return r;
}

// Scans again on its own, because group members come here directly. A '<' takes precedence over a
// plain address only when it is the first stop character found.
int Rfc822_ParseMailbox(TextBuffer* buffer, MailboxAddress** mailbox)
{
    *mailbox = nullptr;
    Scan scan{};
    int r = classify(buffer, &scan);
    if (r != TEXT_OK)
        return r;
    if (scan.stop == '<')
        return parseAngleMailbox(buffer, mailbox);
    if (scan.colonColon)
        return parseNodeMailbox(buffer, mailbox);
    MailboxAddress* m = newMailbox(MAILBOX_PLAIN);
    r = Rfc822_ParseAddrSpec(buffer, &m->address);
    if (r != TEXT_OK)
        MailboxAddress_Delete(&m);
    *mailbox = m;
    return r;
}

int Rfc822_ParseAddrSpec(TextBuffer* buffer, AddrSpec** address)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    AddrSpec* a = newAddrSpec();
    // Starting as true keeps a blank from being put before the first token.
    bool previousDot = true;    // nothing before the first token
    int r = TEXT_OK;
    for (;;) {
        r = t->read(buffer);
        if (r != TEXT_OK)
            break;
        const char* s = t->text;
        if (isLineEnd(s) || is(s, '>')) {
            t->putBack(buffer);
            break;
        }
        if (is(s, '@')) {
            // The domain ends the address, so whatever follows it is left for the caller. On
            // failure the domain is null, and the cleanup below copes with that.
            r = Rfc822_ParseDomain(buffer, &a->domain);
            break;
        }
        bool dot = is(s, '.');
        // Words are separated by one blank, but not around dots: "john . doe" becomes "john.doe",
        // while "John Doe" keeps its blank.
        if (!dot && !previousDot)
            r = append(a->localPart, " ");
        if (r == TEXT_OK)
            r = append(a->localPart, s);
        if (r != TEXT_OK)
            break;
        previousDot = dot;
    }
    // A local part without '@' gets a placeholder domain. When both are absent the domain stays
    // null.
    if (r == TEXT_OK && a->localPart[0] != '\0' && a->domain == nullptr)
        a->domain = newDomain("missing");
    delete t;
    if (r != TEXT_OK)
        AddrSpec_Delete(&a);
    *address = a;
    return r;
}

int Rfc822_ParseDomain(TextBuffer* buffer, DomainName** domain)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    DomainName* d = newDomain("");
    // Words and dots must alternate. In "a.b c" the word c follows a word, so it is put back and
    // the domain is "a.b"; '>' or ',' after a word ends it in the same way.
    bool afterWord = false;
    int r = TEXT_OK;
    for (;;) {
        r = t->read(buffer);
        if (r != TEXT_OK)
            break;
        const char* s = t->text;
        if (isLineEnd(s)) {
            t->putBack(buffer);
            break;
        }
        if (is(s, '.')) {
            // Refuses a leading dot and two dots in a row.
            r = afterWord ? append(d->text, s) : TEXT_SYNTAX;
            afterWord = false;
        } else if (afterWord) {
            t->putBack(buffer);
            break;
        } else if (is(s, '[')) {
            r = append(d->text, s);
            // The '[' mode is for the text inside the brackets. The next read has room for one
            // character and its NUL, and must give ']'; if that read fails, its code is replaced
            // by TEXT_SYNTAX.
            if (r == TEXT_OK)
                r = t->read(buffer, ADDRESS_TOKENSIZE, '[');
            if (r == TEXT_OK)
                r = append(d->text, t->text);
            if (r == TEXT_OK) {
                int closing = t->read(buffer, 2);
                r = closing == TEXT_OK && is(t->text, ']') ? append(d->text, "]") : TEXT_SYNTAX;
            }
            afterWord = true;
        } else {
            r = append(d->text, s);
            afterWord = true;
        }
        if (r != TEXT_OK)
            break;
    }
    delete t;
    if (r != TEXT_OK)
        DomainName_Delete(&d);
    *domain = d;
    return r;
}

// Releases the whole list, not just its first record, and accepts an empty one. The link is read
// before its record is deleted.
void DomainName_Delete(DomainName** domain)
{
    DomainName* d = *domain;
    while (d != nullptr) {
        DomainName* next = d->next;
        delete d;
        d = next;
    }
    *domain = nullptr;
}

void AddrSpec_Delete(AddrSpec** address)
{
    if (*address == nullptr)
        return;
    DomainName_Delete(&(*address)->domain);
    delete *address;
    *address = nullptr;
}

void RouteAddr_Delete(RouteAddr** route)
{
    if (*route == nullptr)
        return;
    DomainName_Delete(&(*route)->route);
    AddrSpec_Delete(&(*route)->address);
    delete *route;
    *route = nullptr;
}

// Follows next as well, so a group's members go in one call. A single member must be unlinked
// first, or those after it are released too.
void MailboxAddress_Delete(MailboxAddress** mailbox)
{
    MailboxAddress* m = *mailbox;
    while (m != nullptr) {
        MailboxAddress* next = m->next;
        AddrSpec_Delete(&m->address);
        RouteAddr_Delete(&m->angle);
        delete m;
        m = next;
    }
    *mailbox = nullptr;
}

void AddressGroup_Delete(AddressGroup** group)
{
    if (*group == nullptr)
        return;
    MailboxAddress_Delete(&(*group)->members);
    delete *group;
    *group = nullptr;
}

// An entry has either a mailbox or a group; the other pointer is null, which both Delete functions
// accept, so the kind need not be checked.
void AddressEntry_Delete(AddressEntry** entry)
{
    AddressEntry* e = *entry;
    while (e != nullptr) {
        AddressEntry* next = e->next;
        MailboxAddress_Delete(&e->mailbox);
        AddressGroup_Delete(&e->group);
        delete e;
        e = next;
    }
    *entry = nullptr;
}
