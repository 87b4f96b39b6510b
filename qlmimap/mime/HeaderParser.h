// RFC 822 / MIME header blocks: the message's own header, the MIME header of
// a body part or the header of an embedded message, read from a message
// stream into a text buffer and parsed into a chain of header values.  The
// fields ENVELOPE needs and the MIME fields that describe the part are kept;
// every other field is skipped.  Field names match in any case.
//
// Results of the parser family (header, structure and address parsers): 0
// success; 1001 the input ended too early, a text would overflow its field,
// a read failed or a file could not be opened; 1003 the input does not follow
// the syntax.  A code means failure exactly when it is odd.
//
// Chains, lists and part trees are freed with loops and an explicit work
// list, never by recursion, whatever their length or depth.
#pragma once

#include "Rfc822Address.h"

#include <ctime>

struct MessageStream;
struct TextBuffer;

enum HeaderKind {
    HEADER_BCC = 0,
    HEADER_CC = 1,
    HEADER_DATE = 2,
    HEADER_FROM = 3,
    HEADER_IN_REPLY_TO = 4,
    HEADER_MESSAGE_ID = 5,
    HEADER_REPLY_TO = 6,
    HEADER_SENDER = 7,
    HEADER_SUBJECT = 8,
    HEADER_TO = 9,
    HEADER_CONTENT = 11, // the content record
};

enum MediaType {
    MEDIA_APPLICATION = 0,
    MEDIA_AUDIO = 1,
    MEDIA_IMAGE = 2,
    MEDIA_MESSAGE = 3,
    MEDIA_MULTIPART = 4,
    MEDIA_TEXT = 5,
    MEDIA_VIDEO = 6,
};

enum TransferEncoding {
    ENCODING_BASE64 = 0,
    ENCODING_QUOTED_PRINTABLE = 1,
    ENCODING_8BIT = 2,
    ENCODING_7BIT = 3,
    ENCODING_BINARY = 4,
    ENCODING_OTHER = 5, // a value beginning with the letter E
};

enum Disposition { DISPOSITION_NONE = 0, DISPOSITION_INLINE = 1, DISPOSITION_ATTACHMENT = 2 };

enum {
    HEADER_TEXTSIZE = 1024,
    BODYPART_SUBTYPESIZE = 256,
    HEADER_CHUNKSIZE = 16384,
    HEADER_LINESIZE = 1024,
};

struct BodyParameter {
    char* name;
    char* value;
    BodyParameter* next;
};

struct HeaderValue;

struct BodyPart {
    int mediaType;
    int typed;                          // a Content-Type field was given
    char subtype[BODYPART_SUBTYPESIZE]; // upper case
    char* description;
    char* id;
    char* md5;
    int encoding;
    int disposition;
    BodyParameter* parameters; // of Content-Type, in the order read
    BodyParameter* dispositionParameters;
    BodyParameter* languages; // each tag is a value, the name is empty
    long long size;           // bytes of the body
    long long lines;          // lines of the body
    long long headerOffset;   // where the part's header block starts
    long long contentOffset;  // where its body starts, after the header block
    long long bodyOffset;     // MESSAGE parts: where the embedded message starts
    HeaderValue* embedded;    // MESSAGE parts: the embedded message's header
    BodyPart* firstChild;
    BodyPart* parent;
    BodyPart* nextSibling;
};

struct HeaderValue {
    int kind;
    HeaderValue* next;
    char text[HEADER_TEXTSIZE]; // Subject, Message-ID, In-reply-to; the rebuilt Date text
    // Date: seconds, minutes, hours, day of month, month 0..11, years since
    // 1900, weekday (0 Sunday); a part not given is -1, the weekday 0.
    struct tm date;
    int zone;                  // minutes east of UTC; 0 when none or named
    AddressEntry* addresses;   // To, cc, bcc, Reply-to
    MailboxAddress* mailboxes; // From, Sender
    BodyPart* part;            // the content record
};

HeaderValue* HeaderValue_Construct(int kind);
// Deletes the value, its lists, its part and every value after it.
void HeaderValue_Delete(HeaderValue** value);

// A default part: TEXT/PLAIN, 7BIT, no disposition.
BodyPart* BodyPart_Construct(long long headerOffset);
// Deletes the part, its strings and lists, its embedded header, its children
// and every sibling after it.
void BodyPart_Delete(BodyPart** part);

BodyParameter* BodyParameter_Construct();
void BodyParameter_SetName(BodyParameter* parameter, const char* name);
void BodyParameter_SetValue(BodyParameter* parameter, const char* value);
// Appends at the end of the list.
void BodyParameter_Append(BodyParameter** list, BodyParameter* parameter);
// Deletes the parameter and the rest of its list.
void BodyParameter_Delete(BodyParameter** parameter);
// The value of the first parameter named name (any case), or null.
const char* BodyParameter_Find(const BodyParameter* list, const char* name);

// Reads and parses one header block from the stream's position, leaving the
// stream at the first body line and adding the lines read to *lines.  A
// header that cannot be parsed further ends where it stops, keeping what was
// read; the chain always holds one content record.
int Message_ParseHeaderBlock(MessageStream* stream, HeaderValue** chain, long long* lines);

// Parses the date text at the buffer's position into the value's text,
// date and zone.
int Rfc822_ParseDate(TextBuffer* buffer, HeaderValue* value);

// Parses a Content-Type value into the part in the slot, creating a default
// part when the slot is empty (and deleting it again on failure).
int BodyPart_ParseContentType(BodyPart** slot, TextBuffer* buffer);

// The content record's part of a chain, or null.
BodyPart* HeaderValue_ContentPart(HeaderValue* chain);
