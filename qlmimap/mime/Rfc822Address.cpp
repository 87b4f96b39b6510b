/*
 * Parses addresses by recursive descent over a shared text buffer, building linked records the
 * caller must delete. A scan without side effects first finds which of ':', '<' or '@' comes
 * first, and that choice selects the group, node-style, angle or plain parser. Each parser reads
 * tokens from the buffer's position and puts back a token that belongs to its caller, so the order
 * of reading and putting back is what joins them. A parser that fails deletes its partial record,
 * which also clears the pointer it hands out.
 */
#include "Rfc822Address.h"

#include "Alloc.h"
#include "TextBuffer.h"
#include "TextToken.h"

#include <cstring>
#include <new>

namespace {

// Appends addition to text (capacity bytes) whole, or fails with 1001.
int append(char* text, size_t capacity, const char* addition)
{
    size_t have = std::strlen(text), add = std::strlen(addition);
    // One byte is kept for the NUL: a 256-byte field holding 250 characters takes 5 more but
    // refuses 6, and is then left unchanged.
    if (have + add > capacity - 1)
        return TEXT_OVERFLOW;
    std::memcpy(text + have, addition, add + 1);
    return TEXT_OK;
}

// Takes the capacity from the array's type; addWord has only a pointer and must pass the size
// itself.
template <size_t N> int append(char (&text)[N], const char* addition)
{
    return append(text, N, addition);
}

// Removes one trailing blank.
void trimBlank(char* text)
{
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == ' ')
        text[n - 1] = '\0';
}

using Token = TextToken;

// Reads the next token of the field: false at the field's end (left unread)
// or when the read failed (*result says why).
bool nextToken(TextBuffer* buffer, Token* t, int* result)
{
    *result = t->read(buffer);
    return *result == TEXT_OK && !t->lineEnd();
}

// Appends a word of a phrase, and one blank when a blank followed it.
int addWord(char* phrase, size_t capacity, const char* word, int blankFollows)
{
    int r = append(phrase, capacity, word);
    return r == TEXT_OK && blankFollows ? append(phrase, capacity, " ") : r;
}

// What the classifying scan stopped at.
struct Scan {
    int stop;        // ':', '<' or '@'
    bool colonColon; // ':' followed by ':'
};

// Scans the characters of the value, outside quotes and comments, up to the
// first ':', '<' or '@'; the position is restored in every case.  1001 when
// the field ends first.
int classify(TextBuffer* buffer, Scan* scan)
{
    TextPosition mark;
    TextBuffer_Mark(buffer, &mark);
    bool quoted = false;
    int depth = 0;
    // Stays in force for both early exits below, the end of the field and a backslash with nothing
    // after it.
    int result = TEXT_OVERFLOW;
    for (;;) {
        int c = TextBuffer_Next(buffer);
        if (c == 0 || c == '\r')
            break;
        // The escaped character is skipped in every state, so an escaped quote does not end a
        // string and an escaped parenthesis does not change the depth.
        if (c == '\\') {
            int d = TextBuffer_Peek(buffer);
            if (d == 0 || d == '\r')
                break;
            TextBuffer_Next(buffer);
            continue;
        }
        // Testing quotes before comments, and comments before the opening characters, keeps a '('
        // inside a string and a '"' inside a comment without effect. In "a:b" (x@y) <j@h> with the
        // quotes written, the scan stops at '<'.
        if (quoted) {
            quoted = c != '"';
            continue;
        }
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
            // The first hit decides: "g: <a@b>;" stops at ':' and is a group, while "<@a:b@c>"
            // stops at '<', so its route colon is never taken for a group's.
            scan->stop = c;
            int next = TextBuffer_Peek(buffer);
            scan->colonColon = c == ':' && next == ':';
            result = TEXT_OK;
            break;
        }
    }
    TextBuffer_Restore(buffer, &mark);
    return result;
}

DomainName* newDomain(const char* text)
{
    DomainName* d = Alloc_Check(new (std::nothrow) DomainName{});
    // The result is not looked at, so only short fixed texts may be passed in; longer ones would
    // be dropped.
    append(d->text, text);
    return d;
}

AddrSpec* newAddrSpec()
{
    return Alloc_Check(new (std::nothrow) AddrSpec{});
}

MailboxAddress* newMailbox(int kind)
{
    // The braces zero the record, so its texts start empty and a half-built mailbox can be deleted
    // at any point.
    MailboxAddress* m = Alloc_Check(new (std::nothrow) MailboxAddress{});
    m->kind = kind;
    return m;
}

template <typename T> void appendToList(T** list, T* record)
{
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
        // The node name comes from the input and may be too long, so it is appended here, where
        // the result is checked.
        m->address->domain = newDomain("");
        r = append(m->address->domain->text, t->text);
    }
    for (int i = 0; i < 2 && r == TEXT_OK; i++)
        r = t->read(buffer);
    // Tokens are joined without blanks, unlike in Rfc822_ParseAddrSpec: "n::john smith" gives
    // domain "n" and local part "johnsmith".
    while (r == TEXT_OK) {
        r = t->read(buffer);
        if (r != TEXT_OK)
            break;
        if (t->lineEnd() || t->is(',')) {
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
    // For "Joe <@a,@b:joe@c>" the states run PHRASE, ADDRESS at '<', ROUTE_AT at '@', ROUTE_DOMAIN
    // after "a", ROUTE_COMMA at ',', ROUTE_AT and ROUTE_DOMAIN again for "@b", and ADDRESS at ':'.
    // The address is then parsed and '>' ends the loop.
    enum { PHRASE, ADDRESS, ROUTE_AT, ROUTE_DOMAIN, ROUTE_COMMA };
    Token* t = Alloc_Check(new (std::nothrow) Token);
    MailboxAddress* m = newMailbox(MAILBOX_ANGLE);
    int state = PHRASE;
    int r = TEXT_OK;
    while (r == TEXT_OK && nextToken(buffer, t, &r)) {
        const char* s = t->text;
        if (t->is('<')) {
            if (state != PHRASE || m->angle != nullptr) {
                r = TEXT_SYNTAX;
                break;
            }
            m->angle = Alloc_Check(new (std::nothrow) RouteAddr{});
            state = ADDRESS;
        } else if (t->is('>')) {
            // Both "<>" and an address are accepted here, but a route not closed by ':' is not.
            if (state != ADDRESS)
                r = TEXT_SYNTAX;
            break;
        } else if (t->is('@')) {
            if (state == ADDRESS && m->angle->address == nullptr)
                state = ROUTE_AT;
            else if (state == ROUTE_COMMA)
                state = ROUTE_AT;
            else
                r = TEXT_SYNTAX;
        } else if (t->is(':')) {
            if (state == ROUTE_DOMAIN)
                state = ADDRESS;
            else
                r = TEXT_SYNTAX;
        } else if (t->is(',') && state == ROUTE_DOMAIN) {
            state = ROUTE_COMMA;
        } else if (state == PHRASE) {
            r = addWord(m->phrase, sizeof m->phrase, s, buffer->blankEnd);
        } else if (state == ADDRESS && m->angle->address == nullptr) {
            // The token is already the first of the address, so it goes back for the parser called
            // next.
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
    // Points at the link to fill next, which keeps the members in written order without walking
    // the list.
    MailboxAddress** tail = &g->members;
    int state = PHRASE;
    int r = TEXT_OK;
    while (r == TEXT_OK && nextToken(buffer, t, &r)) {
        const char* s = t->text;
        if (t->is(',')) {
            state = COMMA;
        } else if (t->is(':')) {
            if (state == PHRASE)
                state = MEMBER;
            else
                r = TEXT_SYNTAX;
        } else if (t->is(';')) {
            // MEMBER is entered at ':' as well as after a member, so "g:;" passes, whereas
            // "g:a@b,;" is in COMMA and fails.
            if (state != MEMBER)
                r = TEXT_SYNTAX;
            break;
        } else if (state == PHRASE) {
            r = addWord(g->phrase, sizeof g->phrase, s, buffer->blankEnd);
        } else {
            t->putBack(buffer);
            MailboxAddress* member = nullptr;
            r = Rfc822_ParseMailbox(buffer, &member);
            TextPosition after;
            TextBuffer_Mark(buffer, &after);
            // In "g:>a@b;" the address parser puts the '>' back at once and succeeds with an empty
            // address, leaving the buffer where this token began.
            if (r == TEXT_OK && after.chunk == t->before.chunk && after.offset == t->before.offset) {
                // A member that takes nothing (a stray '>') would never end.
                MailboxAddress_Delete(&member);
                r = TEXT_SYNTAX;
            }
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

int Rfc822_ParseAddressEntry(TextBuffer* buffer, AddressEntry** entry)
{
    *entry = nullptr;
    Scan scan{};
    // An entry without ':', '<' or '@', such as a bare "joe", fails here with 1001 before anything
    // is allocated.
    int r = classify(buffer, &scan);
    if (r != TEXT_OK)
        return r;
    AddressEntry* e = Alloc_Check(new (std::nothrow) AddressEntry{});
    if (scan.stop != ':') {
        e->kind = ADDRESS_MAILBOX;
        r = Rfc822_ParseMailbox(buffer, &e->mailbox);
    } else if (scan.colonColon) {
        e->kind = ADDRESS_MAILBOX;
        r = parseNodeMailbox(buffer, &e->mailbox);
    } else {
        // A group, also an empty one ("undisclosed-recipients:;").
        e->kind = ADDRESS_GROUP;
        r = parseGroup(buffer, &e->group);
    }
    if (r != TEXT_OK)
        AddressEntry_Delete(&e);
    *entry = e;
    return r;
}

int Rfc822_ParseMailbox(TextBuffer* buffer, MailboxAddress** mailbox)
{
    *mailbox = nullptr;
    Scan scan{};
    // Classifies again even when called for an entry, since group members arrive here
    // unclassified; the earlier scan restored the position, so the result is the same.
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
    bool previousDot = true; // nothing before the first token
    int r = TEXT_OK;
    while (r == TEXT_OK && nextToken(buffer, t, &r)) {
        const char* s = t->text;
        if (t->is('>')) {
            // Left for parseAngleMailbox, which needs the '>' to finish.
            t->putBack(buffer);
            break;
        }
        if (t->is('@')) {
            r = Rfc822_ParseDomain(buffer, &a->domain);
            break;
        }
        bool dot = t->is('.');
        // A blank goes only between two tokens that are not dots: "john . smith" becomes
        // "john.smith", and "john smith" keeps one blank.
        if (!dot && !previousDot)
            r = append(a->localPart, " ");
        if (r == TEXT_OK)
            r = append(a->localPart, s);
        if (r != TEXT_OK)
            break;
        previousDot = dot;
    }
    // "<joe>" becomes joe at "missing", while an empty address keeps a null domain, which readers
    // must expect.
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
    bool afterWord = false;
    int r = TEXT_OK;
    while (r == TEXT_OK && nextToken(buffer, t, &r)) {
        const char* s = t->text;
        if (t->is('.')) {
            // A dot needs a word before it, so ".b" and "a..b" fail with 1003.
            r = afterWord ? append(d->text, s) : TEXT_SYNTAX;
            afterWord = false;
        } else if (afterWord) {
            // Two words in a row end the domain: in "a.b, c" the comma is put back for the caller,
            // which needs it as a separator.
            t->putBack(buffer);
            break;
        } else if (t->is('[')) {
            r = append(d->text, s);
            // A domain literal is read in three parts, the bracket, its content in '[' mode and
            // the closing bracket; a missing ']' gives 1003. It then counts as a word, so a dot
            // may follow.
            if (r == TEXT_OK)
                r = t->read(buffer, TEXTTOKEN_SIZE, '[');
            if (r == TEXT_OK)
                r = append(d->text, t->text);
            if (r == TEXT_OK) {
                int closing = t->read(buffer, 2);
                r = closing == TEXT_OK && t->is(']') ? append(d->text, "]") : TEXT_SYNTAX;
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

namespace {

// Deletes a list, releasing what each record owns before the record itself.
template <typename T, typename Release> void deleteList(T** list, Release release)
{
    T* record = *list;
    while (record != nullptr) {
        // The link must be saved before the record holding it is deleted.
        T* next = record->next;
        release(record);
        delete record;
        record = next;
    }
    *list = nullptr;
}

// For records that have no next link; a null record is accepted, which lets owners release fields
// that were never filled.
template <typename T, typename Release> void deleteOne(T** record, Release release)
{
    if (*record == nullptr)
        return;
    release(*record);
    delete *record;
    *record = nullptr;
}

} // namespace

void DomainName_Delete(DomainName** domain)
{
    deleteList(domain, [](DomainName*) {});
}

void AddrSpec_Delete(AddrSpec** address)
{
    deleteOne(address, [](AddrSpec* a) { DomainName_Delete(&a->domain); });
}

void RouteAddr_Delete(RouteAddr** route)
{
    deleteOne(route, [](RouteAddr* r) {
        DomainName_Delete(&r->route);
        AddrSpec_Delete(&r->address);
    });
}

void MailboxAddress_Delete(MailboxAddress** mailbox)
{
    deleteList(mailbox, [](MailboxAddress* m) {
        // No look at kind is needed: the pointer that does not apply is still null from creation,
        // and deleting it does nothing.
        AddrSpec_Delete(&m->address);
        RouteAddr_Delete(&m->angle);
    });
}

void AddressGroup_Delete(AddressGroup** group)
{
    deleteOne(group, [](AddressGroup* g) { MailboxAddress_Delete(&g->members); });
}

void AddressEntry_Delete(AddressEntry** entry)
{
    deleteList(entry, [](AddressEntry* e) {
        // As with mailboxes, at most one of the two pointers is set, and the other call has no
        // effect.
        MailboxAddress_Delete(&e->mailbox);
        AddressGroup_Delete(&e->group);
    });
}
