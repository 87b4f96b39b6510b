// BODY[section] data: the part a section names, the bytes of the file that
// the part's measured offsets and size give it, written (or counted) within
// a partial range.  The section reader finds no boundary of its own: what
// BODYSTRUCTURE says of a part is what BODY[n] sends.
#include "Fetch.h"

#include "FolderMessage.h"
#include "Response.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// The part a section's numbers name, or null.
BodyPart* findPart(BodyPart* root, const FetchSection* section)
{
    BodyPart* part = root;
    if (root->mediaType == MEDIA_MULTIPART && section != nullptr && section->word == 0)
        part = root->firstChild;
    for (const FetchSection* s = section; s != nullptr && s->word == 0; s = s->next) {
        for (uint32_t n = 1; n < s->number && part != nullptr; n++)
            part = part->nextSibling;
        if (part == nullptr)
            return nullptr;
        if (s->next == nullptr || s->next->word != 0)
            break;
        if (part->firstChild != nullptr) {
            part = part->firstChild;
        } else if (BodyPart* inner = HeaderValue_ContentPart(part->embedded)) {
            part = inner->mediaType == MEDIA_MULTIPART && inner->firstChild != nullptr ? inner->firstChild : inner;
        } else {
            return nullptr;
        }
    }
    return part;
}

// The section word the list ends with, or 0 when it ends with a number.
int lastWord(const FetchSection* section)
{
    const FetchSection* last = section;
    while (last != nullptr && last->next != nullptr)
        last = last->next;
    return last != nullptr && last->word ? last->kind : 0;
}

const FetchSection* lastElement(const FetchSection* section)
{
    while (section != nullptr && section->next != nullptr)
        section = section->next;
    return section;
}

} // namespace

int Fetch_IsFieldListed(const FetchSection* section, const char* name, int length)
{
    for (const FetchFieldName* f = section->names; f != nullptr; f = f->next)
        if (static_cast<int>(std::strlen(f->name)) == length && strncasecmp(f->name, name, length) == 0)
            return 1;
    return 0;
}

int Fetch_IsFieldSelected(const FetchSection* section, const char* line, int length)
{
    const void* colon = std::memchr(line, ':', static_cast<size_t>(length));
    if (colon == nullptr)
        return 0;
    int listed = Fetch_IsFieldListed(section, line, static_cast<int>(static_cast<const char*>(colon) - line));
    return section->kind == SECTION_HEADER_FIELDS_NOT ? !listed : listed;
}

void Fetch_FilterHeader(const char* header, size_t size, const FetchSection* selector, std::string* out)
{
    bool selected = false;
    for (size_t at = 0; at < size;) {
        const void* lf = std::memchr(header + at, '\n', size - at);
        size_t end = lf == nullptr ? size : static_cast<size_t>(static_cast<const char*>(lf) - header) + 1;
        const char* line = header + at;
        int n = static_cast<int>(end - at);
        bool blank = (n == 2 && line[0] == '\r') || (n == 1 && line[0] == '\n');
        if (!blank && line[0] != ' ' && line[0] != '\t')
            selected = Fetch_IsFieldSelected(selector, line, n) != 0;
        if (blank || selected)
            out->append(line, static_cast<size_t>(n));
        at = end;
    }
}

int Fetch_IsCachedSection(const FetchItem* item)
{
    if (item->cachedSection >= 0)
        return item->cachedSection;
    // HEADER.FIELDS of the message's own header, of fields the cache keeps.
    const FetchSection* s = item->section;
    item->cachedSection = 0;
    if (item->kind != FETCH_SECTION || s == nullptr || s->next != nullptr || s->word == 0 ||
        s->kind != SECTION_HEADER_FIELDS)
        return 0;
    for (const FetchFieldName* f = s->names; f != nullptr; f = f->next)
        if (!Fetch_IsCachedField(f->name))
            return 0;
    item->cachedSection = 1;
    return 1;
}

int Fetch_RecordAnswers(const FetchItem* item, const CachedMessage* record)
{
    if (record == nullptr || !record->parsed || !record->hasFields)
        return 0;
    if (Fetch_IsCachedSection(item))
        return 1;
    const FetchSection* s = item->section;
    return record->wholeHeader && item->kind == FETCH_SECTION && s != nullptr && s->next == nullptr && s->word != 0 &&
           (s->kind == SECTION_HEADER || s->kind == SECTION_HEADER_FIELDS_NOT);
}

SectionData::~SectionData()
{
    if (fd >= 0)
        ::close(fd);
}

void SectionData::Write(const char* data, size_t size)
{
    bytes.append(data, size);
    length = static_cast<long long>(bytes.size());
}

bool SectionData::TakeRange(int file, long long from, long long size)
{
    if (fd >= 0 || !bytes.empty())
        return false;
    fd = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false; // no descriptor to keep: the bytes are copied
    offset = from;
    length = size;
    return true;
}

void SectionData::write(ResponseWriter* writer) const
{
    if (fd >= 0)
        Response_WriteFile(writer, fd, offset, length, static_cast<long>(length));
    else
        Response_Write(writer, bytes.data(), bytes.size(), static_cast<long>(bytes.size()));
}

int Fetch_ReadSection(FolderMessage* message, const char* directory, const FetchItem* item, const CachedMessage* cached,
                      SectionData* data, int* code)
{
    data->length = 0;
    const FetchSection* section = item->section;
    const int word = lastWord(section);
    const FetchSection* selector = lastElement(section);
    auto clip = [&](std::string* bytes) {
        // The partial range over the section's bytes.
        if (item->partial) {
            long long from = item->origin < static_cast<long long>(bytes->size())
                                 ? item->origin
                                 : static_cast<long long>(bytes->size());
            long long to = item->last + 1 < static_cast<long long>(bytes->size())
                               ? item->last + 1
                               : static_cast<long long>(bytes->size());
            *bytes =
                to > from ? bytes->substr(static_cast<size_t>(from), static_cast<size_t>(to - from)) : std::string();
        }
        data->length = static_cast<long long>(bytes->size());
    };
    if (Fetch_RecordAnswers(item, cached)) {
        if (selector->kind == SECTION_HEADER)
            data->bytes.assign(cached->fields.data(), cached->fields.size());
        else
            Fetch_FilterHeader(cached->fields.data(), cached->fields.size(), selector, &data->bytes);
        clip(&data->bytes);
        return FOLDER_OK;
    }
    const bool numbered = section != nullptr && section->word == 0;
    BodyPart* root = HeaderValue_ContentPart(message->parsed);
    if (root == nullptr)
        return FOLDER_OK;
    BodyPart* part = findPart(root, section);
    if (part == nullptr) {
        *code = FOLDER_ERR_PARAMETERS;
        return FOLDER_FAILED;
    }
    // HEADER, HEADER.FIELDS, HEADER.FIELDS.NOT and TEXT without part
    // numbers are the message's own header and body, whatever its type
    // (RFC 3501 §6.4.5); only after a part number do they read the message
    // a MESSAGE part holds.
    // The text of the message itself is every byte after its header: a
    // client that joins BODY[HEADER] and BODY[TEXT] gets the message back.
    const bool wholeText =
        item->kind == FETCH_RFC822_TEXT || (!numbered && word == SECTION_TEXT && section->next == nullptr);
    const bool headerWord = word >= SECTION_HEADER && word <= SECTION_MIME;
    BodyPart* inner = part->mediaType == MEDIA_MESSAGE ? HeaderValue_ContentPart(part->embedded) : nullptr;
    const bool intoMessage =
        numbered && inner != nullptr && (word == SECTION_TEXT || (headerWord && word != SECTION_MIME));

    // The section's bytes in the file, as the structure measured them: a
    // header block ends where its part's body begins, a body holds the
    // part's size.
    long long from = 0, to = 0;
    if (wholeText) {
        from = root->contentOffset;
        to = message->size;
    } else if (headerWord) {
        const BodyPart* owner = intoMessage ? inner : part;
        from = owner->headerOffset;
        to = owner->contentOffset;
    } else if (intoMessage) {
        from = inner->contentOffset;
        to = part->bodyOffset + part->size;
    } else {
        from = part->contentOffset;
        to = part->contentOffset + part->size;
    }
    if (to > message->size)
        to = message->size;
    if (from > to)
        from = to;

    if (headerWord && word != SECTION_HEADER && word != SECTION_MIME) {
        // HEADER.FIELDS and HEADER.FIELDS.NOT.
        MessageBytes header;
        if (FolderMessage_SendRange(message, directory, &header, from, to - from, code) != FOLDER_OK)
            return FOLDER_FAILED;
        Fetch_FilterHeader(header.text.data(), header.text.size(), selector, &data->bytes);
        clip(&data->bytes);
        return FOLDER_OK;
    }
    if (item->partial) {
        long long start = from + item->origin, stop = from + item->last + 1;
        from = start < to ? start : to;
        to = stop < to ? (stop > from ? stop : from) : to;
    }
    return FolderMessage_SendRange(message, directory, data, from, to - from, code);
}

int Fetch_WriteSection(FolderMessage* message, const char* directory, ResponseWriter* writer, const FetchItem* item,
                       long long* count, int* code)
{
    *count = 0;
    SectionData data;
    int r = Fetch_ReadSection(message, directory, item, nullptr, &data, code);
    if (r != FOLDER_OK)
        return r;
    *count = data.length;
    if (writer != nullptr)
        data.write(writer);
    return FOLDER_OK;
}
