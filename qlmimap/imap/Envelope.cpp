// ENVELOPE and BODY/BODYSTRUCTURE writers.
#include "Envelope.h"

#include "Response.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>

namespace {

// Carries syntax such as parentheses, spaces and NIL, while values taken from the message go
// through quoted.
void word(ResponseWriter* writer, const char* text)
{
    Response_Write(writer, text, std::strlen(text), 0);
}

void quoted(ResponseWriter* writer, const char* text)
{
    Response_WriteString(writer, text, std::strlen(text), 0);
}

// A string, or NIL for none.
void stringOrNil(ResponseWriter* writer, const char* text)
{
    if (text == nullptr)
        word(writer, "NIL");
    else
        quoted(writer, text);
}

void writeAddrSpec(ResponseWriter* writer, const AddrSpec* address)
{
    if (address == nullptr) {
        // Empty angle brackets: no mailbox name, and an empty host (a NIL
        // host would read as a group marker).
        word(writer, "NIL \"\"");
        return;
    }
    quoted(writer, address->localPart);
    word(writer, " ");
    // The host must not be NIL here either, so an address without a domain gets a placeholder
    // text.
    quoted(writer, address->domain != nullptr ? address->domain->text : "missing");
}

// Writes one address as four fields: name, route, mailbox and host. A plain local part joe at
// domain example gives (NIL NIL "joe" "example").
void writeMailbox(ResponseWriter* writer, const MailboxAddress* mailbox)
{
    word(writer, "(");
    if (mailbox->kind == MAILBOX_PLAIN) {
        word(writer, "NIL NIL ");
        writeAddrSpec(writer, mailbox->address);
    } else {
        stringOrNil(writer, mailbox->phrase[0] != '\0' ? mailbox->phrase : nullptr);
        word(writer, " ");
        const RouteAddr* angle = mailbox->angle;
        if (angle == nullptr || angle->route == nullptr) {
            word(writer, "NIL");
        } else {
            std::string route;
            // Joins the source route into one string: domains a and b become "@a,@b".
            for (const DomainName* d = angle->route; d != nullptr; d = d->next) {
                if (!route.empty())
                    route += ',';
                route += '@';
                route += d->text;
            }
            quoted(writer, route.c_str());
        }
        word(writer, " ");
        writeAddrSpec(writer, angle != nullptr ? angle->address : nullptr);
    }
    word(writer, ")");
}

// No separator goes between addresses, as IMAP runs them together inside the list's parentheses;
// an empty list writes nothing.
void writeMailboxes(ResponseWriter* writer, const MailboxAddress* list)
{
    for (const MailboxAddress* m = list; m != nullptr; m = m->next)
        writeMailbox(writer, m);
}

// Flattens groups into the same list: an entry with only the mailbox field set opens the group,
// its members follow, and an all-NIL entry closes it. Clients know these markers by their NIL
// host, which is why ordinary addresses need a host that isn't NIL.
void writeEntries(ResponseWriter* writer, const AddressEntry* list)
{
    for (const AddressEntry* e = list; e != nullptr; e = e->next) {
        if (e->kind == ADDRESS_MAILBOX) {
            if (e->mailbox != nullptr)
                writeMailboxes(writer, e->mailbox);
            continue;
        }
        if (e->group == nullptr)
            continue;
        word(writer, "(NIL NIL ");
        quoted(writer, e->group->phrase);
        word(writer, " NIL)");
        writeMailboxes(writer, e->group->members);
        word(writer, "(NIL NIL NIL NIL)");
    }
}

// One value's addresses, whichever list the field kind fills.
void writeValueAddresses(ResponseWriter* writer, const HeaderValue* value)
{
    writeMailboxes(writer, value->mailboxes);
    writeEntries(writer, value->addresses);
}

// The first value of kind and every later one merged into one list.
void writeMerged(ResponseWriter* writer, HeaderValue* chain, int kind, const char* absent)
{
    // The first match opens the parenthesis, so a chain without this kind writes only the absent
    // text, and two To values end up inside one pair of parentheses.
    bool any = false;
    for (HeaderValue* v = chain; v != nullptr; v = v->next) {
        if (v->kind != kind)
            continue;
        if (!any)
            word(writer, "(");
        any = true;
        writeValueAddresses(writer, v);
    }
    if (any)
        word(writer, ")");
    else
        word(writer, absent);
}

void writeList(ResponseWriter* writer, const HeaderValue* value)
{
    word(writer, "(");
    writeValueAddresses(writer, value);
    word(writer, ")");
}

const char* mediaWord(int type)
{
    switch (type) {
    case MEDIA_APPLICATION:
        return "APPLICATION";
    case MEDIA_AUDIO:
        return "AUDIO";
    case MEDIA_IMAGE:
        return "IMAGE";
    case MEDIA_MESSAGE:
        return "MESSAGE";
    case MEDIA_MULTIPART:
        return "MULTIPART";
    case MEDIA_VIDEO:
        return "VIDEO";
    default:
        return "TEXT";
    }
}

// The results carry their own quotes and a closing space, so they go out through word and the size
// can follow directly.
const char* encodingWord(int encoding)
{
    switch (encoding) {
    case ENCODING_BASE64:
        return "\"BASE64\" ";
    case ENCODING_QUOTED_PRINTABLE:
        return "\"QUOTED-PRINTABLE\" ";
    case ENCODING_8BIT:
        return "\"8BIT\" ";
    case ENCODING_BINARY:
        return "\"BINARY\" ";
    case ENCODING_OTHER:
        return "\"X-UNKNOWN\" ";
    default:
        return "\"7BIT\" ";
    }
}

// "(" name value ... ")" of the parameters that pass, or NIL; false when
// none passed.
void writeParameters(ResponseWriter* writer, const BodyParameter* list, bool skipBoundary)
{
    bool any = false;
    for (const BodyParameter* p = list; p != nullptr; p = p->next) {
        const char* name = p->name != nullptr ? p->name : "";
        // The skip comes before the separator is written, so dropping the first parameter still
        // leaves the "(" for the next one.
        if (skipBoundary && strcasecmp(name, "boundary") == 0)
            continue;
        word(writer, any ? " " : "(");
        any = true;
        quoted(writer, name);
        word(writer, " ");
        quoted(writer, p->value != nullptr ? p->value : "");
    }
    // A single charset parameter gives ("charset" "utf-8"); a list whose entries were all skipped
    // gives NIL, not empty parentheses.
    word(writer, any ? ")" : "NIL");
}

// The disposition and the languages, when the part has either.
void writeDisposition(ResponseWriter* writer, const BodyPart* part)
{
    // The two fields are optional and come last, so they can be left out together; when only one
    // is present, NIL holds the other's place.
    if (part->disposition == DISPOSITION_NONE && part->languages == nullptr)
        return;
    if (part->disposition == DISPOSITION_NONE) {
        word(writer, " NIL ");
    } else {
        // An attachment with filename a.txt and no languages gives ("ATTACHMENT" ("filename"
        // "a.txt")) NIL.
        word(writer, " (");
        quoted(writer, part->disposition == DISPOSITION_INLINE ? "INLINE" : "ATTACHMENT");
        word(writer, " ");
        writeParameters(writer, part->dispositionParameters, false);
        word(writer, ") ");
    }
    if (part->languages == nullptr) {
        word(writer, "NIL");
        return;
    }
    word(writer, "(");
    for (const BodyParameter* l = part->languages; l != nullptr; l = l->next) {
        if (l != part->languages)
            word(writer, " ");
        quoted(writer, l->value != nullptr ? l->value : "");
    }
    word(writer, ")");
}

// Writes a single part's fields in the fixed order that clients read by position;
// BodyStructure_Write puts the parentheses around them. For BODY, a 7-bit plain text of 120 bytes
// and 4 lines without parameters, id or description gives "TEXT" "PLAIN" NIL NIL NIL "7BIT" 120 4.
int writeLeaf(BodyPart* part, ResponseWriter* writer, int itemKind)
{
    bool extended = itemKind == BODY_ITEM_STRUCTURE;
    quoted(writer, mediaWord(part->mediaType));
    word(writer, " ");
    quoted(writer, part->subtype);
    word(writer, " ");
    writeParameters(writer, part->parameters, false);
    word(writer, " ");
    stringOrNil(writer, part->id);
    word(writer, " ");
    stringOrNil(writer, part->description);
    word(writer, " ");
    word(writer, encodingWord(part->encoding));
    Response_Printf(writer, 0, "%lld", part->size);
    bool embedded = part->mediaType == MEDIA_MESSAGE && strcasecmp(part->subtype, "RFC822") == 0;
    if (embedded) {
        // An embedded message has its envelope, its body and then its line count after the size.
        // Both the envelope and the body come from the embedded header chain, and itemKind is
        // passed on, so nested parts get the extended fields exactly when the outer part does.
        word(writer, " (");
        int r = Envelope_Write(writer, part->embedded);
        if (r != 0)
            return r;
        word(writer, ") ");
        BodyPart* root = HeaderValue_ContentPart(part->embedded);
        if (root != nullptr) {
            r = BodyStructure_Write(root, writer, itemKind);
            if (r != 0)
                return r;
        } else {
            // Never measured: an empty TEXT/PLAIN body keeps the form valid.
            word(writer, "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0)");
        }
    }
    if (part->mediaType == MEDIA_TEXT || embedded)
        Response_Printf(writer, 0, " %lld", part->lines);
    if (extended) {
        word(writer, " ");
        stringOrNil(writer, part->md5);
        writeDisposition(writer, part);
    }
    return 0;
}

int writeMultipart(BodyPart* part, ResponseWriter* writer, int itemKind)
{
    // One call with the first child writes all the children, because BodyStructure_Write follows
    // nextSibling. They stand without separators before the subtype, as in ("TEXT" ...)("IMAGE"
    // ...) "MIXED".
    int r = BodyStructure_Write(part->firstChild, writer, itemKind);
    if (r != 0)
        return r;
    word(writer, " ");
    quoted(writer, part->subtype);
    if (itemKind == BODY_ITEM_STRUCTURE) {
        word(writer, " ");
        // The boundary is left out here, so a multipart with no other parameter gives NIL.
        writeParameters(writer, part->parameters, true);
        writeDisposition(writer, part);
    }
    return 0;
}

} // namespace

// Writes the ten envelope fields in their fixed order but not the parentheses around them, which
// writeLeaf adds for an embedded message. When a header occurs more than once, To, Cc and Bcc
// merge all their values, while the other fields use the last one in the chain.
int Envelope_Write(ResponseWriter* writer, HeaderValue* chain)
{
    HeaderValue* last[HEADER_CONTENT + 1] = {};
    // The range test keeps a kind outside the table from writing past it; such values are ignored.
    for (HeaderValue* v = chain; v != nullptr; v = v->next)
        if (v->kind >= 0 && v->kind <= HEADER_CONTENT)
            last[v->kind] = v;
    auto text = [&](int kind) { stringOrNil(writer, last[kind] != nullptr ? last[kind]->text : nullptr); };
    text(HEADER_DATE);
    word(writer, " ");
    text(HEADER_SUBJECT);
    word(writer, " ");
    if (last[HEADER_FROM] != nullptr)
        writeList(writer, last[HEADER_FROM]);
    else
        word(writer, "NIL");
    // IMAP has the server fill in a missing Sender or Reply-To from the From list, so NIL appears
    // here only when From is missing too.
    for (int kind : {HEADER_SENDER, HEADER_REPLY_TO}) {
        word(writer, " ");
        HeaderValue* v = last[kind] != nullptr ? last[kind] : last[HEADER_FROM];
        if (v != nullptr)
            writeList(writer, v);
        else
            word(writer, "NIL");
    }
    word(writer, " ");
    writeMerged(writer, chain, HEADER_TO, "NIL");
    word(writer, " ");
    writeMerged(writer, chain, HEADER_CC, "NIL");
    word(writer, " ");
    writeMerged(writer, chain, HEADER_BCC, "NIL");
    word(writer, " ");
    text(HEADER_IN_REPLY_TO);
    word(writer, " ");
    text(HEADER_MESSAGE_ID);
    return 0;
}

// Calls itself through writeMultipart and writeLeaf, so the call depth grows with the nesting of
// parts. A nonzero result ends the walk at once and is passed up, without taking back what was
// already written.
int BodyStructure_Write(BodyPart* part, ResponseWriter* writer, int itemKind)
{
    for (BodyPart* p = part; p != nullptr; p = p->nextSibling) {
        word(writer, "(");
        // A multipart without children goes to writeLeaf, as writeMultipart would have no bodies
        // to put before the subtype.
        int r = p->mediaType == MEDIA_MULTIPART && p->firstChild != nullptr ? writeMultipart(p, writer, itemKind)
                                                                            : writeLeaf(p, writer, itemKind);
        if (r != 0)
            return r;
        word(writer, ")");
    }
    return 0;
}
