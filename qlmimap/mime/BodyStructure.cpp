#include "BodyStructure.h"

#include "Alloc.h"
#include "MessageStream.h"
#include "TextBuffer.h"

#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

namespace {

// The boundaries that end a part's body: those of every multipart it lies
// in, the nearest first.
using Boundaries = std::vector<const char*>;

// Where a body stopped: at the end of the data, or before a delimiter line
// of one of its boundaries (index into the list).
struct Stop {
    int kind = MIME_NOT_DELIMITER;
    size_t index = 0;
};

// One pass over the message stream.  A line longer than the line buffer
// comes in pieces; only a piece that begins and completes a line can be a
// delimiter.  The walk counts the line ends it has consumed, so that a
// part's lines are the line ends between its start and its end.
struct Walk {
    MessageStream* stream = nullptr;
    long long lineEnds = 0;
    bool atLineStart = true; // the next piece begins a line
    bool lastEnded = true;   // the last piece consumed ended its line
    // The piece just read.
    char line[HEADER_LINESIZE];
    int length = 0;
    long long offset = 0;
    bool ended = false;

    // false at the end of the data, or after a failed read (*result 1001).
    bool read(int* result)
    {
        offset = MessageStream_Tell(stream);
        int continued = 0, error = 0;
        length = MessageStream_ReadLine(stream, line, HEADER_LINESIZE, &continued, &error);
        if (length < 0)
            *result = TEXT_OVERFLOW;
        if (length <= 0)
            return false;
        ended = length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
        return true;
    }

    void consume()
    {
        if (ended)
            lineEnds++;
        lastEnded = ended;
        atLineStart = ended;
    }

    // Leaves the piece just read for the next reader.
    int putBack()
    {
        int error = 0;
        return MessageStream_Seek(stream, offset, &error) < 0 ? TEXT_OVERFLOW : TEXT_OK;
    }

    // Whether the piece is a delimiter line of one of the boundaries.
    Stop delimiter(const Boundaries& boundaries) const
    {
        Stop stop;
        if (!atLineStart || length < 2 || line[0] != '-' || line[1] != '-' || !(ended || MessageStream_AtEnd(stream)))
            return stop;
        size_t n = static_cast<size_t>(ended ? length - 2 : length);
        for (size_t i = 0; i < boundaries.size(); i++) {
            int kind = Mime_Delimiter(line, n, boundaries[i]);
            if (kind != MIME_NOT_DELIMITER) {
                stop.kind = kind;
                stop.index = i;
                return stop;
            }
        }
        return stop;
    }

    // Consumes pieces up to a delimiter line of the boundaries (left
    // unread) or the end of the data.
    int scan(const Boundaries& boundaries, Stop* stop)
    {
        *stop = Stop{};
        int r = TEXT_OK;
        while (read(&r)) {
            Stop found = delimiter(boundaries);
            if (found.kind != MIME_NOT_DELIMITER) {
                *stop = found;
                return putBack();
            }
            consume();
        }
        return r;
    }

    // A header block from here; the walk then stands at the start of a line.
    int header(HeaderValue** chain)
    {
        int r = Message_ParseHeaderBlock(stream, chain, &lineEnds);
        atLineStart = true;
        lastEnded = true;
        return r;
    }
};

// Sets a part's size and lines: its body from start (with the line ends
// counted before it) to where the walk stands, without the line end that
// belongs to the delimiter that stopped it.
void finish(Walk* walk, BodyPart* part, long long start, long long startEnds, const Stop& stop)
{
    long long end = MessageStream_Tell(walk->stream);
    long long ends = walk->lineEnds;
    if (stop.kind != MIME_NOT_DELIMITER && end > start && walk->lastEnded) {
        end -= 2;
        ends--;
    }
    part->size = end - start;
    part->lines = ends - startEnds;
}

const char* boundaryOf(const BodyPart* part)
{
    const char* b = BodyParameter_Find(part->parameters, "boundary");
    return b != nullptr && b[0] != '\0' ? b : nullptr;
}

// The boundaries of every multipart a part lies in, the nearest first.
Boundaries enclosingBoundaries(const BodyPart* part)
{
    Boundaries list;
    for (const BodyPart* p = part->parent; p != nullptr; p = p->parent)
        if (p->mediaType == MEDIA_MULTIPART)
            if (const char* b = boundaryOf(p))
                list.push_back(b);
    return list;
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

int measure(Walk* walk, BodyPart* part, const Boundaries& context, int depth, Stop* stop);

int measureLeaf(Walk* walk, BodyPart* part, const Boundaries& context, Stop* stop)
{
    long long start = MessageStream_Tell(walk->stream), startEnds = walk->lineEnds;
    int r = walk->scan(context, stop);
    finish(walk, part, start, startEnds, *stop);
    return r;
}

// The content record's part, taken out of the chain, which is deleted.
BodyPart* takePart(HeaderValue** chain)
{
    HeaderValue* record = *chain;
    while (record->part == nullptr)
        record = record->next;
    BodyPart* part = record->part;
    record->part = nullptr;
    HeaderValue_Delete(chain);
    return part;
}

int measureMultipart(Walk* walk, BodyPart* part, const Boundaries& context, int depth, Stop* stop)
{
    const char* boundary = boundaryOf(part);
    if (boundary == nullptr)
        return TEXT_OVERFLOW;
    Boundaries inner;
    inner.reserve(context.size() + 1);
    inner.push_back(boundary);
    inner.insert(inner.end(), context.begin(), context.end());
    const bool digest = strcasecmp(part->subtype, "DIGEST") == 0;
    BodyPart** tail = &part->firstChild;
    while (*tail != nullptr)
        tail = &(*tail)->nextSibling;
    long long start = MessageStream_Tell(walk->stream), startEnds = walk->lineEnds;
    // The preamble.
    int r = walk->scan(inner, stop);
    // A delimiter of this multipart starts a body part or, closing, the
    // epilogue; one of the context ends the multipart.
    bool inContext = false;
    while (r == TEXT_OK && stop->kind != MIME_NOT_DELIMITER && stop->index == 0) {
        if (!walk->read(&r)) {
            *stop = Stop{};
            break;
        }
        walk->consume();
        if (stop->kind == MIME_CLOSE_DELIMITER) {
            r = walk->scan(context, stop);
            inContext = true;
            break;
        }
        HeaderValue* chain = nullptr;
        if ((r = walk->header(&chain)) != TEXT_OK)
            break;
        BodyPart* child = takePart(&chain);
        if (digest && !child->typed) {
            // RFC 2046 §5.1.5: the default type of a digest's parts.
            child->mediaType = MEDIA_MESSAGE;
            std::strcpy(child->subtype, "RFC822");
        }
        child->parent = part;
        *tail = child;
        tail = &child->nextSibling;
        r = measure(walk, child, inner, depth + 1, stop);
    }
    if (r == TEXT_OK && part->firstChild == nullptr)
        r = TEXT_OVERFLOW; // a multipart without a body part
    if (r != TEXT_OK)
        return r;
    if (!inContext && stop->kind != MIME_NOT_DELIMITER)
        stop->index--; // from inner's numbering to the context's
    finish(walk, part, start, startEnds, *stop);
    return TEXT_OK;
}

int measureMessage(Walk* walk, BodyPart* part, const Boundaries& context, int depth, Stop* stop)
{
    part->bodyOffset = MessageStream_Tell(walk->stream);
    long long startEnds = walk->lineEnds;
    HeaderValue* chain = nullptr;
    int r = walk->header(&chain);
    if (r != TEXT_OK)
        return r;
    BodyPart* root = HeaderValue_ContentPart(chain);
    root->parent = part;
    r = measure(walk, root, context, depth + 1, stop);
    if (r != TEXT_OK) {
        HeaderValue_Delete(&chain);
        return r;
    }
    HeaderValue_Delete(&part->embedded);
    part->embedded = chain;
    finish(walk, part, part->bodyOffset, startEnds, *stop);
    return TEXT_OK;
}

int measure(Walk* walk, BodyPart* part, const Boundaries& context, int depth, Stop* stop)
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
        return measureLeaf(walk, part, context, stop);
    if (part->mediaType == MEDIA_MULTIPART)
        return measureMultipart(walk, part, context, depth, stop);
    return measureMessage(walk, part, context, depth, stop);
}

int depthOf(const BodyPart* part)
{
    int depth = 0;
    for (const BodyPart* p = part != nullptr ? part->parent : nullptr; p != nullptr; p = p->parent)
        depth++;
    return depth;
}

// Measures a part from the stream's position in a walk of its own.
int measureFrom(MessageStream* stream, BodyPart* part)
{
    Walk* walk = Alloc_Check(new (std::nothrow) Walk);
    walk->stream = stream;
    Stop stop;
    int r = part != nullptr ? measure(walk, part, enclosingBoundaries(part), depthOf(part), &stop) : TEXT_SYNTAX;
    delete walk;
    return r;
}

} // namespace

int Mime_Delimiter(const char* line, size_t length, const char* boundary)
{
    size_t n = boundary != nullptr ? std::strlen(boundary) : 0;
    if (n == 0 || length < n + 2 || line[0] != '-' || line[1] != '-' || strncasecmp(line + 2, boundary, n) != 0)
        return MIME_NOT_DELIMITER;
    size_t at = n + 2;
    int kind = MIME_DELIMITER;
    if (length >= at + 2 && line[at] == '-' && line[at + 1] == '-') {
        kind = MIME_CLOSE_DELIMITER;
        at += 2;
    }
    for (; at < length; at++)
        if (line[at] != ' ' && line[at] != '\t')
            return MIME_NOT_DELIMITER;
    return kind;
}

int BodyPart_Measure(MessageStream* stream, BodyPart* part, long long* lines)
{
    int r = measureFrom(stream, part);
    if (r == TEXT_OK)
        *lines += part->lines;
    return r;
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
        if (measureFrom(stream, root) != TEXT_OK) {
            // Shown as one TEXT/PLAIN part over the whole body.
            makePlain(root);
            BodyPart_Delete(&root->nextSibling);
            if (MessageStream_Seek(stream, bodyStart, &error) == 0)
                measureFrom(stream, root);
        }
    }
    if (r != TEXT_OK)
        HeaderValue_Delete(chain);
    MessageStream_Close(stream);
    delete stream;
    return r;
}
