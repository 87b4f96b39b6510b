#include "BodyStructure.h"

#include "Alloc.h"
#include "MessageStream.h"
#include "TextBuffer.h"

#include <cstring>
#include <new>
#include <strings.h>

namespace {

enum { NOT_DELIMITER, DELIMITER, CLOSING_DELIMITER };

// Reads a part's lines.  A line longer than the line buffer comes in
// pieces; only a piece that begins a line can be a delimiter, and a line
// counts once, at its end.
struct LineReader {
    char line[HEADER_LINESIZE];
    int length = 0;
    long long offset = 0;       // where the piece began
    bool lineStart = true;      // the piece begins a line
    bool ended = false;         // the piece ends its line
    bool nextStartsLine = true;

    // Reads the next piece: false at the end of the data, or after a failed
    // read with *result 1001.
    bool next(MessageStream* stream, int* result)
    {
        offset = MessageStream_Tell(stream);
        int continued = 0, error = 0;
        length = MessageStream_ReadLine(stream, line, HEADER_LINESIZE, &continued, &error);
        if (length < 0)
            *result = TEXT_OVERFLOW;
        if (length <= 0)
            return false;
        lineStart = nextStartsLine;
        ended = length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
        nextStartsLine = ended;
        return true;
    }

    // The piece completes a line: it ends with its line end, or the data
    // ends after it.
    bool completesLine(const MessageStream* stream) const
    {
        return ended || MessageStream_AtEnd(stream);
    }

    // Whether the piece is "--boundary" or "--boundary--" on a line of its
    // own, the boundary compared in any case.
    int delimiter(const char* boundary) const
    {
        if (boundary == nullptr || !lineStart || length < 2 || line[0] != '-' || line[1] != '-')
            return NOT_DELIMITER;
        size_t n = static_cast<size_t>(length);
        if (ended)
            n -= 2;
        size_t want = std::strlen(boundary);
        if (n - 2 == want && strncasecmp(line + 2, boundary, want) == 0)
            return DELIMITER;
        if (n >= 4 && line[n - 1] == '-' && line[n - 2] == '-' && n - 4 == want &&
            strncasecmp(line + 2, boundary, want) == 0)
            return CLOSING_DELIMITER;
        return NOT_DELIMITER;
    }
};

const char* boundaryOf(const BodyPart* part)
{
    return BodyParameter_Find(part->parameters, "boundary");
}

// The boundary that ends a leaf: that of the nearest ancestor with one.
const char* enclosingBoundary(const BodyPart* part)
{
    for (const BodyPart* p = part->parent; p != nullptr; p = p->parent)
        if (const char* b = boundaryOf(p))
            return b;
    return nullptr;
}

// Turns a part into TEXT/PLAIN without children, embedded message or
// Content-Type parameters.
void makePlain(BodyPart* part)
{
    part->mediaType = MEDIA_TEXT;
    std::strcpy(part->subtype, "PLAIN");
    BodyParameter_Delete(&part->parameters);
    HeaderValue_Delete(&part->embedded);
    BodyPart_Delete(&part->firstChild);
}

int measure(MessageStream* stream, BodyPart* part, long long* lines, int depth);

int measureLeaf(MessageStream* stream, BodyPart* part, long long* lines)
{
    const char* boundary = enclosingBoundary(part);
    LineReader* reader = Alloc_Check(new (std::nothrow) LineReader);
    int r = TEXT_OK;
    part->size = 0;
    while (reader->next(stream, &r)) {
        if (reader->delimiter(boundary) != NOT_DELIMITER) {
            // The delimiter is left for the enclosing multipart.
            int error = 0;
            if (MessageStream_Seek(stream, reader->offset, &error) < 0)
                r = TEXT_OVERFLOW;
            break;
        }
        // A last line without a line end counts too.
        part->size += reader->length;
        if (reader->completesLine(stream))
            (*lines)++;
        if (MessageStream_AtEnd(stream))
            break;
    }
    delete reader;
    return r;
}

int measureMultipart(MessageStream* stream, BodyPart* part, long long* lines, int depth)
{
    const char* boundary = boundaryOf(part);
    if (boundary == nullptr)
        return TEXT_OVERFLOW;
    LineReader* reader = Alloc_Check(new (std::nothrow) LineReader);
    BodyPart** tail = &part->firstChild;
    while (*tail != nullptr)
        tail = &(*tail)->nextSibling;
    long long start = -1, end = -1;
    int r = TEXT_OK;
    while (reader->next(stream, &r)) {
        if (reader->completesLine(stream))
            (*lines)++;
        int kind = reader->delimiter(boundary);
        if (kind == CLOSING_DELIMITER)
            break;
        if (kind == NOT_DELIMITER) {
            if (MessageStream_AtEnd(stream))
                break;
            continue;
        }
        // A body part: its header, then its content.
        long long here = MessageStream_Tell(stream);
        if (start < 0)
            start = here;
        HeaderValue* chain = nullptr;
        r = Message_ParseHeaderBlock(stream, &chain, lines);
        if (r != TEXT_OK)
            break;
        HeaderValue* record = chain;
        while (record->part == nullptr)
            record = record->next;
        BodyPart* child = record->part;
        record->part = nullptr;
        HeaderValue_Delete(&chain);
        child->parent = part;
        *tail = child;
        tail = &child->nextSibling;
        r = measure(stream, child, &child->lines, depth + 1);
        if (r != TEXT_OK)
            break;
        *lines += child->lines;
        end = MessageStream_Tell(stream);
    }
    delete reader;
    if (r == TEXT_OK && part->firstChild == nullptr)
        r = TEXT_OVERFLOW;    // a multipart without a body part
    part->size = r == TEXT_OK ? end - start : 0;
    return r;
}

int measureMessage(MessageStream* stream, BodyPart* part, long long* lines, int depth)
{
    part->bodyOffset = MessageStream_Tell(stream);
    HeaderValue* chain = nullptr;
    long long headerLines = 0;
    int r = Message_ParseHeaderBlock(stream, &chain, &headerLines);
    if (r != TEXT_OK)
        return r;
    *lines += headerLines;
    BodyPart* root = HeaderValue_ContentPart(chain);
    root->parent = part;
    r = measure(stream, root, &root->lines, depth + 1);
    if (r != TEXT_OK) {
        HeaderValue_Delete(&chain);
        return r;
    }
    *lines += root->lines;
    HeaderValue_Delete(&part->embedded);
    part->embedded = chain;
    part->size = MessageStream_Tell(stream) - part->bodyOffset;
    return TEXT_OK;
}

int measure(MessageStream* stream, BodyPart* part, long long* lines, int depth)
{
    if (part == nullptr)
        return TEXT_SYNTAX;
    bool container = part->mediaType == MEDIA_MULTIPART || part->mediaType == MEDIA_MESSAGE;
    if (container && depth >= MIME_NESTING_LIMIT) {
        // Too deep: the rest is the content of a leaf.
        makePlain(part);
        container = false;
    }
    if (!container)
        return measureLeaf(stream, part, lines);
    if (part->mediaType == MEDIA_MULTIPART)
        return measureMultipart(stream, part, lines, depth);
    return measureMessage(stream, part, lines, depth);
}

} // namespace

int BodyPart_Measure(MessageStream* stream, BodyPart* part, long long* lines)
{
    int depth = 0;
    for (const BodyPart* p = part != nullptr ? part->parent : nullptr; p != nullptr; p = p->parent)
        depth++;
    return measure(stream, part, lines, depth);
}

int Message_ParseFile(const char* path, long long limit, int headerOnly, HeaderValue** chain)
{
    *chain = nullptr;
    MessageStream* stream = Alloc_Check(new (std::nothrow) MessageStream);
    int error = 0;
    if (MessageStream_Open(stream, path, "r", &error, limit) < 0) {
        delete stream;
        return TEXT_SYNTAX;
    }
    long long headerLines = 0;
    int r = Message_ParseHeaderBlock(stream, chain, &headerLines);
    BodyPart* root = r == TEXT_OK ? HeaderValue_ContentPart(*chain) : nullptr;
    if (root != nullptr && (!headerOnly || root->mediaType == MEDIA_MESSAGE)) {
        long long bodyStart = MessageStream_Tell(stream);
        if (BodyPart_Measure(stream, root, &root->lines) != TEXT_OK) {
            // Shown as one TEXT/PLAIN part over the whole body.
            makePlain(root);
            BodyPart_Delete(&root->nextSibling);
            root->lines = 0;
            if (MessageStream_Seek(stream, bodyStart, &error) == 0)
                measureLeaf(stream, root, &root->lines);
        }
    }
    if (r != TEXT_OK)
        HeaderValue_Delete(chain);
    MessageStream_Close(stream);
    delete stream;
    return r;
}
