#include "HeaderParser.h"

#include "Alloc.h"
#include "MessageStream.h"
#include "Str.h"
#include "TextBuffer.h"
#include "TextToken.h"

#include <cctype>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

enum {
    NAME_SIZE = 128, // field names: at most 127 characters
    COLON_SIZE = 4,
    WORD_SIZE = 128,  // words of the MIME fields
    PIECE_SIZE = 128, // pieces of unstructured values
};

bool isLineEnd(const char* token)
{
    return std::strcmp(token, "\r\n") == 0;
}

bool is(const char* token, char c)
{
    return token[0] == c && token[1] == '\0';
}

using Token = TextToken;

// A parameter value: an RFC 822 word, with the dots that a MIME token may
// hold ("a.pdf", "1.0") read back into it.
int readParameterValue(TextBuffer* buffer, Token* value, int size)
{
    int r = value->read(buffer, size);
    if (r != TEXT_OK || value->lineEnd() || value->is(';') || buffer->blankEnd)
        return r;
    Token* next = Alloc_Check(new (std::nothrow) Token);
    for (;;) {
        next->read(buffer, size);
        if (next->result != TEXT_OK || next->lineEnd() || next->is(';')) {
            next->putBack(buffer);
            break;
        }
        bool dot = next->is('.');
        size_t have = std::strlen(value->text), add = std::strlen(next->text);
        bool lastDot = have > 0 && value->text[have - 1] == '.';
        if ((!dot && !lastDot) || have + add >= static_cast<size_t>(size)) {
            next->putBack(buffer);
            break;
        }
        std::memcpy(value->text + have, next->text, add + 1);
        if (buffer->blankEnd)
            break;
    }
    delete next;
    return TEXT_OK;
}

// The chain being built, with its end for appending.
struct Chain {
    HeaderValue* head = nullptr;
    HeaderValue** tail = &head;
    long long start = 0; // where the header block starts

    void append(HeaderValue* v)
    {
        *tail = v;
        tail = &v->next;
    }
    void prepend(HeaderValue* v)
    {
        v->next = head;
        head = v;
        if (tail == &head)
            tail = &v->next;
    }
    // The content record's part, created at the front when there is none.
    BodyPart* content(bool* created)
    {
        *created = false;
        if (head != nullptr && head->part != nullptr)
            return head->part;
        HeaderValue* v = HeaderValue_Construct(HEADER_CONTENT);
        v->part = BodyPart_Construct(start);
        prepend(v);
        *created = true;
        return v->part;
    }
    // Drops a content record that a failed field created.
    void dropContent()
    {
        HeaderValue* v = head;
        head = v->next;
        if (tail == &v->next)
            tail = &head;
        v->next = nullptr;
        HeaderValue_Delete(&v);
    }
};

char* copyText(const char* text)
{
    size_t n = std::strlen(text);
    char* copy = static_cast<char*>(Mem_Alloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

BodyParameter* newParameter(const char* name, const char* value)
{
    BodyParameter* p = BodyParameter_Construct();
    BodyParameter_SetName(p, name);
    BodyParameter_SetValue(p, value);
    return p;
}

// The end of a parameter list, for appending.
BodyParameter** endOf(BodyParameter** list)
{
    while (*list != nullptr)
        list = &(*list)->next;
    return list;
}

// Reading the block --------------------------------------------------------

// Reads the header block's lines into the buffer, unfolding continued
// fields, and leaves the stream at the first body line.  The header ends at
// the blank line (a line end at the start of a line), at the end of the
// data, after a failed read, or before a line that cannot be a header line
// (no ':' or beginning with "--", and no leading white space), which is read
// again as body.  A line longer than the line buffer comes in pieces that
// all belong to it.
void readBlock(MessageStream* stream, TextBuffer* buffer, long long* lines)
{
    char* line = Alloc_Check(new (std::nothrow) char[HEADER_LINESIZE]);
    bool lineStart = true;  // the last read ended its line
    bool colonSeen = false; // the field being read has had its ':'
    for (;;) {
        long long offset = MessageStream_Tell(stream);
        int continued = 0, error = 0;
        int n = MessageStream_ReadLine(stream, line, HEADER_LINESIZE, &continued, &error);
        if (n <= 0)
            break;
        bool piece = !lineStart;
        bool ended = n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n';
        lineStart = ended;
        if (!piece) {
            if (n < 3) {
                (*lines)++;
                break;
            }
            if (!colonSeen) {
                bool colon = std::memchr(line, ':', static_cast<size_t>(n)) != nullptr;
                bool boundary = line[0] == '-' && line[1] == '-';
                if ((!colon || boundary) && !Str_IsBlank(line[0])) {
                    MessageStream_Seek(stream, offset, &error);
                    break;
                }
                colonSeen = colon;
            }
        }
        (*lines)++;
        if (continued && ended)
            n -= 2;
        TextBuffer_Append(buffer, line, static_cast<size_t>(n));
        if (ended && !continued)
            colonSeen = false;
    }
    // The field that was cut by the end gets its line end; the empty line
    // ends the header in the buffer.
    if (!lineStart)
        TextBuffer_Append(buffer, "\r\n", 2);
    TextBuffer_Append(buffer, "\r\n", 2);
    delete[] line;
}

// Field values ---------------------------------------------------------------

// Mailboxes or address entries separated by ",": the ones before a failing
// one are kept; when the first fails the field fails.
template <typename T, int (*parse)(TextBuffer*, T**)> int parseList(TextBuffer* buffer, T** list)
{
    T** tail = list;
    Token* t = Alloc_Check(new (std::nothrow) Token);
    int kept = 0, r = TEXT_OK;
    for (;;) {
        T* item = nullptr;
        r = parse(buffer, &item);
        if (r != TEXT_OK)
            break;
        *tail = item;
        tail = &item->next;
        kept++;
        t->read(buffer);
        if (!t->is(',')) {
            t->putBack(buffer);
            break;
        }
    }
    delete t;
    return kept > 0 ? TEXT_OK : r;
}

// Subject, Message-ID and In-reply-to: pieces read in quoted mode up to the
// end of the field, joined; a value longer than the text fails.  Blanks
// between two pieces (after a closing quote, or where a long piece was cut)
// are kept as one blank.
int parseText(TextBuffer* buffer, char* text)
{
    size_t length = 0;
    char piece[PIECE_SIZE];
    for (;;) {
        TextPosition before;
        TextBuffer_Mark(buffer, &before);
        bool blank = length > 0 && Str_IsBlank(TextBuffer_Peek(buffer));
        int r = TextBuffer_ReadToken(buffer, piece, PIECE_SIZE, '"');
        if (r == TEXT_SYNTAX)
            return r;
        if (r == TEXT_OK && isLineEnd(piece)) {
            TextBuffer_Restore(buffer, &before);
            return TEXT_OK;
        }
        size_t n = std::strlen(piece);
        if (blank && n > 0 && text[length - 1] != ' ')
            text[length++] = ' ';
        if (length + n > HEADER_TEXTSIZE - 1)
            return TEXT_OVERFLOW;
        std::memcpy(text + length, piece, n + 1);
        length += n;
    }
}

int parseEncoding(TextBuffer* buffer, BodyPart* part)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    int r = t->read(buffer, WORD_SIZE);
    if (r == TEXT_OK && !t->lineEnd()) {
        int first = std::toupper(static_cast<unsigned char>(t->text[0]));
        int second = std::toupper(static_cast<unsigned char>(t->text[1]));
        if (first == '7')
            part->encoding = ENCODING_7BIT;
        else if (first == '8')
            part->encoding = ENCODING_8BIT;
        else if (first == 'B' && second == 'A')
            part->encoding = ENCODING_BASE64;
        else if (first == 'B' && second == 'I')
            part->encoding = ENCODING_BINARY;
        else if (first == 'E')
            part->encoding = ENCODING_OTHER;
        else if (first == 'Q')
            part->encoding = ENCODING_QUOTED_PRINTABLE;
    }
    delete t;
    return r;
}

int parseDisposition(TextBuffer* buffer, BodyPart* part)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    Token* value = Alloc_Check(new (std::nothrow) Token);
    int r = t->read(buffer, WORD_SIZE);
    if (r == TEXT_OK && !t->lineEnd()) {
        part->disposition = strcasecmp(t->text, "inline") == 0       ? DISPOSITION_INLINE
                            : strcasecmp(t->text, "attachment") == 0 ? DISPOSITION_ATTACHMENT
                                                                     : DISPOSITION_NONE;
        BodyParameter** tail = endOf(&part->dispositionParameters);
        for (;;) {
            if ((r = t->read(buffer, WORD_SIZE)) != TEXT_OK || t->lineEnd())
                break;
            if (!t->is(';')) {
                r = TEXT_SYNTAX;
                break;
            }
            // A parameter whose name or value is missing at the end of the
            // field is skipped.
            if ((r = t->read(buffer, WORD_SIZE)) != TEXT_OK || t->lineEnd())
                break;
            if ((r = value->read(buffer, WORD_SIZE)) != TEXT_OK)
                break;
            if (!value->is('=')) {
                r = TEXT_SYNTAX;
                break;
            }
            if ((r = readParameterValue(buffer, value, WORD_SIZE)) != TEXT_OK || value->lineEnd())
                break;
            *tail = newParameter(t->text, value->text);
            tail = &(*tail)->next;
            if (strcasecmp(t->text, "filename") == 0)
                *endOf(&part->parameters) = newParameter("name", value->text);
        }
    }
    delete value;
    delete t;
    return r;
}

// Content-description, Content-id, Content-MD5: one piece in quoted mode.
int parseContentText(TextBuffer* buffer, char** slot)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    int r = t->read(buffer, PIECE_SIZE, '"');
    if (r == TEXT_OK && !t->lineEnd() && t->text[0] != '\0') {
        Mem_Free(*slot);
        *slot = copyText(t->text);
    }
    delete t;
    return r;
}

int parseLanguages(TextBuffer* buffer, BodyPart* part)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    BodyParameter** tail = endOf(&part->languages);
    for (;;) {
        if (t->read(buffer, WORD_SIZE) != TEXT_OK || t->lineEnd())
            break;
        if (!std::isalnum(static_cast<unsigned char>(t->text[0]))) {
            t->putBack(buffer);
            break;
        }
        *tail = newParameter("", t->text);
        tail = &(*tail)->next;
        t->read(buffer, WORD_SIZE);
        if (!t->is(',')) {
            t->putBack(buffer);
            break;
        }
    }
    delete t;
    return TEXT_OK;
}

enum FieldKind {
    FIELD_DATE,
    FIELD_MAILBOXES,
    FIELD_ADDRESSES,
    FIELD_TEXT,
    FIELD_CONTENT_TYPE,
    FIELD_ENCODING,
    FIELD_DISPOSITION,
    FIELD_DESCRIPTION,
    FIELD_ID,
    FIELD_MD5,
    FIELD_LANGUAGE,
};

struct Field {
    const char* name;
    FieldKind field;
    int kind; // of the header value
};

const Field fields[] = {
    {"Date", FIELD_DATE, HEADER_DATE},
    {"From", FIELD_MAILBOXES, HEADER_FROM},
    {"Sender", FIELD_MAILBOXES, HEADER_SENDER},
    {"Reply-to", FIELD_ADDRESSES, HEADER_REPLY_TO},
    {"To", FIELD_ADDRESSES, HEADER_TO},
    {"cc", FIELD_ADDRESSES, HEADER_CC},
    {"bcc", FIELD_ADDRESSES, HEADER_BCC},
    {"Subject", FIELD_TEXT, HEADER_SUBJECT},
    {"In-reply-to", FIELD_TEXT, HEADER_IN_REPLY_TO},
    {"Message-ID", FIELD_TEXT, HEADER_MESSAGE_ID},
    {"Content-type", FIELD_CONTENT_TYPE, HEADER_CONTENT},
    {"Content-Transfer-Encoding", FIELD_ENCODING, HEADER_CONTENT},
    {"Content-Disposition", FIELD_DISPOSITION, HEADER_CONTENT},
    {"Content-description", FIELD_DESCRIPTION, HEADER_CONTENT},
    {"Content-id", FIELD_ID, HEADER_CONTENT},
    {"Content-MD5", FIELD_MD5, HEADER_CONTENT},
    {"Content-Language", FIELD_LANGUAGE, HEADER_CONTENT},
};

// Parses one field's value into the chain; a value that does not parse is
// dropped.
void parseField(TextBuffer* buffer, const char* name, Chain* chain)
{
    const Field* f = nullptr;
    for (const Field& candidate : fields)
        if (strcasecmp(name, candidate.name) == 0)
            f = &candidate;
    if (f == nullptr)
        return;

    if (f->kind != HEADER_CONTENT) {
        HeaderValue* v = HeaderValue_Construct(f->kind);
        int r = f->field == FIELD_DATE        ? Rfc822_ParseDate(buffer, v)
                : f->field == FIELD_MAILBOXES ? parseList<MailboxAddress, Rfc822_ParseMailbox>(buffer, &v->mailboxes)
                : f->field == FIELD_ADDRESSES ? parseList<AddressEntry, Rfc822_ParseAddressEntry>(buffer, &v->addresses)
                                              : parseText(buffer, v->text);
        if (r == TEXT_OK)
            chain->append(v);
        else
            HeaderValue_Delete(&v);
        return;
    }

    bool created = false;
    BodyPart* part = chain->content(&created);
    int r = TEXT_OK;
    switch (f->field) {
    case FIELD_CONTENT_TYPE:
        if (BodyPart_ParseContentType(&chain->head->part, buffer) != TEXT_OK) {
            BodyPart_Delete(&chain->head->part);
            chain->head->part = BodyPart_Construct(chain->start);
        }
        chain->head->part->typed = 1;
        break;
    case FIELD_ENCODING:
        r = parseEncoding(buffer, part);
        break;
    case FIELD_DISPOSITION:
        r = parseDisposition(buffer, part);
        break;
    case FIELD_DESCRIPTION:
        r = parseContentText(buffer, &part->description);
        break;
    case FIELD_ID:
        r = parseContentText(buffer, &part->id);
        break;
    case FIELD_MD5:
        r = parseContentText(buffer, &part->md5);
        break;
    default:
        r = parseLanguages(buffer, part);
        break;
    }
    if (r != TEXT_OK && created)
        chain->dropContent();
}

// Parses the fields of the buffer up to the empty line, or up to the first
// place where no field can be read (a name too long or not followed by ':').
HeaderValue* parseFields(TextBuffer* buffer, long long start)
{
    Chain chain;
    chain.start = start;
    char name[NAME_SIZE], colon[COLON_SIZE];
    for (;;) {
        TextPosition mark;
        TextBuffer_Mark(buffer, &mark);
        if (TextBuffer_ReadToken(buffer, name, NAME_SIZE, 0) != TEXT_OK || isLineEnd(name))
            break;
        if (TextBuffer_ReadToken(buffer, colon, COLON_SIZE, 0) != TEXT_OK || !is(colon, ':')) {
            TextBuffer_Restore(buffer, &mark);
            break;
        }
        parseField(buffer, name, &chain);
        TextBuffer_SkipField(buffer);
    }
    bool created = false;
    chain.content(&created);
    return chain.head;
}

const char* const mediaTypes[] = {"application", "audio", "image", "message", "multipart", "text", "video"};

int parseContentType(BodyPart* part, TextBuffer* buffer)
{
    Token* t = Alloc_Check(new (std::nothrow) Token);
    Token* value = Alloc_Check(new (std::nothrow) Token);
    int r = t->read(buffer);
    if (r == TEXT_OK) {
        int type = -1;
        for (int i = 0; i < 7; i++)
            if (strcasecmp(t->text, mediaTypes[i]) == 0)
                type = i;
        if (type >= 0)
            part->mediaType = type;
        else if (std::strncmp(t->text, "X-", 2) != 0 || t->lineEnd())
            r = TEXT_SYNTAX;
    }
    if (r == TEXT_OK && (r = t->read(buffer)) == TEXT_OK && !t->is('/'))
        r = TEXT_SYNTAX;
    if (r == TEXT_OK && (r = t->read(buffer, BODYPART_SUBTYPESIZE)) == TEXT_OK) {
        if (t->lineEnd()) {
            r = TEXT_SYNTAX;
        } else {
            for (char* c = t->text; *c != '\0'; c++)
                *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
            std::strcpy(part->subtype, t->text);
        }
    }
    BodyParameter** tail = endOf(&part->parameters);
    while (r == TEXT_OK) {
        if ((r = t->read(buffer)) != TEXT_OK)
            break;
        if (!t->is(';')) {
            t->putBack(buffer);
            break;
        }
        if ((r = t->read(buffer)) != TEXT_OK)
            break;
        if (t->lineEnd()) {
            r = TEXT_SYNTAX;
            break;
        }
        if ((r = value->read(buffer)) != TEXT_OK)
            break;
        if (!value->is('=')) {
            r = TEXT_SYNTAX;
            break;
        }
        if ((r = readParameterValue(buffer, value, TEXTTOKEN_SIZE)) != TEXT_OK)
            break;
        if (value->lineEnd()) {
            r = TEXT_SYNTAX;
            break;
        }
        *tail = newParameter(t->text, value->text);
        tail = &(*tail)->next;
    }
    delete value;
    delete t;
    return r;
}

} // namespace

int Message_ParseHeaderBlock(MessageStream* stream, HeaderValue** chain, long long* lines)
{
    long long start = MessageStream_Tell(stream);
    TextBuffer* buffer = TextBuffer_Construct(HEADER_CHUNKSIZE);
    readBlock(stream, buffer, lines);
    *chain = parseFields(buffer, start);
    HeaderValue_ContentPart(*chain)->contentOffset = MessageStream_Tell(stream);
    TextBuffer_Delete(&buffer);
    return TEXT_OK;
}

int BodyPart_ParseContentType(BodyPart** slot, TextBuffer* buffer)
{
    if (buffer == nullptr)
        return TEXT_SYNTAX;
    bool created = *slot == nullptr;
    if (created)
        *slot = BodyPart_Construct(0);
    int r = parseContentType(*slot, buffer);
    if (r != TEXT_OK && created)
        BodyPart_Delete(slot);
    return r;
}
