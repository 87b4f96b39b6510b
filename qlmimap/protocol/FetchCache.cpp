// The message cache's records: what FETCH and SEARCH take from a message
// file, made from the file by the same parsers and writers that answer
// without the cache, so that an answer from the record is the answer from
// the file.
#include "Fetch.h"

#include "BodyStructure.h"
#include "Envelope.h"
#include "FolderMessage.h"
#include "ImapFolder.h"
#include "MessageCache.h"
#include "Response.h"
#include "Search.h"
#include "TextSearch.h"

#include "BufIo.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Fetch_IsCachedField and the builder share this list. If a name is added, records made earlier do
// not hold that field, though the list would say they do.
const char* const CACHED_FIELDS[] = {
    "From",     "To",     "Cc",         "Bcc",         "Subject",    "Date",
    "Reply-To", "Sender", "Message-ID", "In-Reply-To", "References", "Content-Type",
};
const size_t CACHED_COUNT = sizeof CACHED_FIELDS / sizeof CACHED_FIELDS[0];

// Bits of the record's first number. They are stored in the cache, so a changed value would
// misread the records already there.
enum { RECORD_PARSED = 1, RECORD_HAS_ROOT = 2, RECORD_SEARCH = 4, RECORD_FIELDS = 8, RECORD_WHOLE_HEADER = 16 };
// Header blocks longer than this are searched and sent from the file.
enum { CACHED_HEADER_MAX = 256 * 1024 };
enum { LINK_CHILD = 1, LINK_EMBEDDED = 2, LINK_SIBLING = 4 };
enum { TREE_DEPTH = 4 * MIME_NESTING_LIMIT };

// Runs a response writer against a buffer instead of a client and returns its text. The writer's
// code goes to result separately, and the text is returned whatever that code is.
std::string render(int (*write)(ResponseWriter*, void*), void* what, int* result)
{
    ResponseWriter* w = nullptr;
    Response_OpenBuffer(&w);
    *result = write(w, what);
    std::string out = Response_TakeBuffer(w);
    Response_Close(&w, nullptr, nullptr);
    return out;
}

// The part and its siblings, depth first.
void writeTree(CacheWriter* w, const BodyPart* part, int depth)
{
    // Siblings are walked by the loop and only children and embedded messages recurse, so depth
    // counts nesting, not the number of parts.
    for (; part != nullptr; part = part->nextSibling) {
        const BodyPart* inner = HeaderValue_ContentPart(part->embedded);
        // At the depth limit the child and embedded bits stay clear, so readTree does not look for
        // parts that were never written.
        bool descend = depth < TREE_DEPTH;
        int links = (descend && part->firstChild != nullptr ? LINK_CHILD : 0) |
                    (descend && inner != nullptr ? LINK_EMBEDDED : 0) |
                    (part->nextSibling != nullptr ? LINK_SIBLING : 0);
        // Each part takes 34 bytes, two of one byte and four of eight, followed by its
        // descendants. readTree must read the same widths in the same order.
        w->number(static_cast<uint64_t>(part->mediaType), 1);
        w->number(static_cast<uint64_t>(links), 1);
        w->number(static_cast<uint64_t>(part->headerOffset), 8);
        w->number(static_cast<uint64_t>(part->contentOffset), 8);
        w->number(static_cast<uint64_t>(part->bodyOffset), 8);
        w->number(static_cast<uint64_t>(part->size), 8);
        if (links & LINK_CHILD)
            writeTree(w, part->firstChild, depth + 1);
        if (links & LINK_EMBEDDED)
            writeTree(w, inner, depth + 1);
    }
}

// Rebuilds one chain of siblings from what writeTree wrote and returns its first part. The slot
// pointer always names the place where the next sibling is to be hung.
BodyPart* readTree(CacheReader* r, BodyPart* parent, int depth)
{
    BodyPart* first = nullptr;
    BodyPart** slot = &first;
    for (;;) {
        int mediaType = static_cast<int>(r->number(1));
        int links = static_cast<int>(r->number(1));
        BodyPart* part = BodyPart_Construct(static_cast<long long>(r->number(8)));
        part->mediaType = mediaType;
        part->contentOffset = static_cast<long long>(r->number(8));
        part->bodyOffset = static_cast<long long>(r->number(8));
        part->size = static_cast<long long>(r->number(8));
        part->parent = parent;
        *slot = part;
        slot = &part->nextSibling;
        // The part is already linked when reading stops, so a short record still yields a
        // connected tree that its owner can free.
        if (!r->ok || depth > TREE_DEPTH)
            break;
        if (links & LINK_CHILD)
            part->firstChild = readTree(r, part, depth + 1);
        if (links & LINK_EMBEDDED) {
            // Only the structure of an embedded message is in the record, so its part is hung in a
            // new content value made to hold it.
            part->embedded = HeaderValue_Construct(HEADER_CONTENT);
            part->embedded->part = readTree(r, part, depth + 1);
        }
        if (!(links & LINK_SIBLING) || !r->ok)
            break;
    }
    return first;
}

// Builds a HEADER.FIELDS selector over all the cached names. The names live in a static array
// filled on the first call, so the selector must never go to FetchSection_Delete, which would
// delete them.
FetchSection cachedSelector()
{
    static FetchFieldName names[CACHED_COUNT];
    FetchSection s;
    s.word = 1;
    s.kind = SECTION_HEADER_FIELDS;
    if (names[0].name[0] == '\0')
        for (size_t i = 0; i < CACHED_COUNT; i++) {
            std::strcpy(names[i].name, CACHED_FIELDS[i]);
            names[i].next = i + 1 < CACHED_COUNT ? &names[i + 1] : nullptr;
        }
    s.names = &names[0];
    s.lastName = &names[CACHED_COUNT - 1];
    return s;
}

} // namespace

int Fetch_IsCachedField(const char* name)
{
    for (const char* f : CACHED_FIELDS)
        if (strcasecmp(f, name) == 0)
            return 1;
    return 0;
}

// Returns false only when the file cannot be read. A message that does not parse still gets a
// record, so the failure is remembered too. The payload is replaced only on success.
bool Fetch_BuildCacheRecord(const char* path, long long size, std::string* payload)
{
    std::string bytes;
    if (!File_ReadMessage(path, true, &bytes, CACHED_HEADER_MAX))
        return false;
    CacheWriter w;
    std::string search;
    // The header search's walk ends inside what was read, or the file was
    // read whole.
    bool searchable = Text_HeaderLength(bytes.data(), bytes.size()) + BUFIO_ENDSIZE < bytes.size() ||
                      bytes.size() < CACHED_HEADER_MAX;
    if (searchable)
        Text_HeaderSearchLines(bytes.data(), bytes.size(), CACHED_FIELDS, CACHED_COUNT, &search);
    // The flag tells a header with no search lines from one that was not searched, as both leave
    // the text empty.
    int flags = searchable ? RECORD_SEARCH : 0;
    HeaderValue* chain = nullptr;
    // Such a record ends after the flags and the search text. Without RECORD_PARSED the reader
    // looks for nothing more.
    if (Message_ParseFile(path, size, 0, &chain) != 0) {
        HeaderValue_Delete(&chain);
        w.number(static_cast<uint64_t>(flags), 4);
        w.text(search);
        payload->swap(w.bytes);
        return true;
    }
    BodyPart* root = HeaderValue_ContentPart(chain);
    std::string fields;
    if (root != nullptr) {
        long long from = root->headerOffset, to = root->contentOffset;
        // Both ends are brought inside the file so that the length is never negative: a header
        // measured as 0 to 500 in a file of 400 bytes becomes 0 to 400.
        if (to > size)
            to = size;
        if (from > to)
            from = to;
        // A header that runs past the bytes read gets no fields and no RECORD_FIELDS, and
        // Fetch_RecordAnswers then declines the record.
        if (to <= static_cast<long long>(bytes.size())) {
            FetchSection selector = cachedSelector();
            Fetch_FilterHeader(bytes.data() + from, static_cast<size_t>(to - from), &selector, &fields);
            flags |= RECORD_FIELDS;
            // A header of cached fields alone is kept whole.
            if (fields.size() == static_cast<size_t>(to - from) &&
                fields.compare(0, fields.size(), bytes, static_cast<size_t>(from), fields.size()) == 0)
                flags |= RECORD_WHOLE_HEADER;
        }
    }
    int envelopeResult = 0, structureResult = 0, bodyResult = 0;
    std::string envelope =
        render([](ResponseWriter* o, void* c) { return Envelope_Write(o, static_cast<HeaderValue*>(c)); }, chain,
               &envelopeResult);
    // A message without a content part keeps NIL for both structures, with a result of 0.
    std::string structure = "NIL", body = "NIL";
    if (root != nullptr) {
        structure =
            render([](ResponseWriter* o,
                      void* p) { return BodyStructure_Write(static_cast<BodyPart*>(p), o, BODY_ITEM_STRUCTURE); },
                   root, &structureResult);
        body = render([](ResponseWriter* o,
                         void* p) { return BodyStructure_Write(static_cast<BodyPart*>(p), o, BODY_ITEM_PLAIN); },
                      root, &bodyResult);
    }
    w.number(static_cast<uint64_t>(flags | RECORD_PARSED | (root != nullptr ? RECORD_HAS_ROOT : 0)), 4);
    w.text(search);
    // The cast keeps a negative result within four bytes: -1 is stored as 4294967295, and the
    // reader's cast to int makes it -1 again.
    w.number(static_cast<uint32_t>(envelopeResult), 4);
    w.text(envelope);
    w.number(static_cast<uint32_t>(structureResult), 4);
    w.text(structure);
    w.number(static_cast<uint32_t>(bodyResult), 4);
    w.text(body);
    w.text(fields);
    // The reader fills its addresses array in this order, one text per kind.
    for (int kind : {HEADER_FROM, HEADER_TO, HEADER_CC, HEADER_BCC})
        w.text(Search_AddressText(chain, kind));
    // The tree comes last and has no length of its own: the reader takes whatever is left as the
    // tree.
    if (root != nullptr)
        writeTree(&w, root, 0);
    HeaderValue_Delete(&chain);
    payload->swap(w.bytes);
    return true;
}

// The views in out point into data, which must therefore outlive it. Nothing is copied.
bool Fetch_ReadCacheRecord(const char* data, size_t length, CachedMessage* out)
{
    CacheReader r{data, data + length};
    auto view = [&](std::pair<const char*, size_t> t) { return std::string_view(t.first, t.second); };
    *out = CachedMessage{};
    int flags = static_cast<int>(r.number(4));
    out->search = view(r.text());
    out->parsed = (flags & RECORD_PARSED) != 0;
    out->hasSearch = (flags & RECORD_SEARCH) != 0;
    out->hasFields = (flags & RECORD_FIELDS) != 0;
    out->wholeHeader = (flags & RECORD_WHOLE_HEADER) != 0;
    if (out->parsed) {
        out->hasRoot = (flags & RECORD_HAS_ROOT) != 0;
        out->envelopeResult = static_cast<int>(r.number(4));
        out->envelope = view(r.text());
        out->structureResult = static_cast<int>(r.number(4));
        out->structure = view(r.text());
        out->bodyResult = static_cast<int>(r.number(4));
        out->body = view(r.text());
        out->fields = view(r.text());
        for (std::string_view& a : out->addresses)
            a = view(r.text());
        // The tree is left undecoded here. Fetch_CachedTree builds the parts only when a caller
        // wants them.
        out->tree = std::string_view(r.at, static_cast<size_t>(r.end - r.at));
    }
    // The reads above are not checked one by one. When this is false, out may be partly filled and
    // must not be used.
    return r.ok;
}

// Returns a new chain that the caller owns. It holds the part structure alone, and no part at all
// when the record has no root.
HeaderValue* Fetch_CachedTree(const CachedMessage& record)
{
    HeaderValue* chain = HeaderValue_Construct(HEADER_CONTENT);
    if (record.hasRoot) {
        CacheReader r{record.tree.data(), record.tree.data() + record.tree.size()};
        chain->part = readTree(&r, nullptr, 0);
    }
    return chain;
}

// Finds the record or makes it. After a hit the views in out point into the payload the cache
// gave, after a miss into holder, so holder must live as long as out.
bool Fetch_CachedMessage(ImapFolder* folder, const FolderMessage* message, std::string* holder, CachedMessage* out)
{
    if (folder->retired || folder->cache.failed)
        return false; // no cache: the file is read
    std::pair<const char*, size_t> payload;
    // Size and date are given along with the UID. A record that is found but cannot be read is
    // built again below.
    if (MessageCache_Find(&folder->cache, message->uid, message->size, message->date, &payload) &&
        Fetch_ReadCacheRecord(payload.first, payload.second, out))
        return true;
    if (folder->cache.failed)
        return false;
    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(message->uid, name);
    std::string path = std::string(folder->directory) + name;
    if (!Fetch_BuildCacheRecord(path.c_str(), message->size, holder))
        return false;
    // The outcome of the store is not asked for, since the answer is read from holder in any case.
    MessageCache_Put(&folder->cache, message->uid, message->size, message->date, *holder);
    return Fetch_ReadCacheRecord(holder->data(), holder->size(), out);
}

void Fetch_InstallCacheMaker()
{
    ImapFolder_SetCacheMaker(Fetch_BuildCacheRecord);
}
