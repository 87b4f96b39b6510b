// RFC 822 addresses of the "From", "Sender", "To", "cc", "bcc" and
// "Reply-to" fields: mailboxes with or without a phrase before an angle
// address, groups, quoted strings and comments, dotted local parts and
// domains, domain literals, and node-style addresses (node::user).  Encoded
// words are kept as they stand.
//
// Every record owns what it points to and the records after it in its list:
// deleting the first record of a list deletes the whole list.  Lists are
// freed with loops, never by recursion.
//
// Results: 0 success; 1001 the value ends before it can be classified, a
// text would overflow its field, or a token is too long; 1003 the tokens do
// not follow the syntax.  On failure nothing is handed out.
#pragma once

struct TextBuffer;

enum {
    ADDRESS_TEXTSIZE = 256,   // local parts, domains, phrases
    ADDRESS_GROUPSIZE = 1024, // group phrases
    ADDRESS_TOKENSIZE = 1024,
};

struct DomainName {
    char text[ADDRESS_TEXTSIZE];
    DomainName* next;
};

struct AddrSpec {
    char localPart[ADDRESS_TEXTSIZE];
    DomainName* domain; // at most one record from the parser
};

struct RouteAddr {
    DomainName* route; // source route, in the order written
    AddrSpec* address; // none when the brackets are empty
};

enum { MAILBOX_PLAIN = 0, MAILBOX_ANGLE = 1 };

struct MailboxAddress {
    int kind;
    AddrSpec* address;             // MAILBOX_PLAIN
    char phrase[ADDRESS_TEXTSIZE]; // MAILBOX_ANGLE
    RouteAddr* angle;              // MAILBOX_ANGLE
    MailboxAddress* next;
};

struct AddressGroup {
    char phrase[ADDRESS_GROUPSIZE];
    MailboxAddress* members;
};

enum { ADDRESS_MAILBOX = 0, ADDRESS_GROUP = 1 };

struct AddressEntry {
    int kind;
    MailboxAddress* mailbox; // ADDRESS_MAILBOX
    AddressGroup* group;     // ADDRESS_GROUP
    AddressEntry* next;
};

// One element of a "To"-style list, from the buffer's position.
int Rfc822_ParseAddressEntry(TextBuffer* buffer, AddressEntry** entry);
// One mailbox ("From", "Sender", group members).
int Rfc822_ParseMailbox(TextBuffer* buffer, MailboxAddress** mailbox);
int Rfc822_ParseAddrSpec(TextBuffer* buffer, AddrSpec** address);
int Rfc822_ParseDomain(TextBuffer* buffer, DomainName** domain);

// Each deletes the record, the list after it and everything they own, and
// clears the caller's pointer.
void DomainName_Delete(DomainName** domain);
void AddrSpec_Delete(AddrSpec** address);
void RouteAddr_Delete(RouteAddr** route);
void MailboxAddress_Delete(MailboxAddress** mailbox);
void AddressGroup_Delete(AddressGroup** group);
void AddressEntry_Delete(AddressEntry** entry);
