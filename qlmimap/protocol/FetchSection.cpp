// BODY[section] data: the part a section names, the bytes of the file that
// the part's measured offsets and size give it, written (or counted) within
// a partial range.  The section reader finds no boundary of its own: what
// BODYSTRUCTURE says of a part is what BODY[n] sends.
#include "Fetch.h"

#include "FolderMessage.h"
#include "ImapFile.h"
#include "Response.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace {

// The section's bytes, numbered from 0 in the order written: only those
// inside the partial range are written and counted.
struct SectionOutput {
    ResponseWriter* writer;
    const FetchItem* item;
    long long position = 0;   // bytes of the section so far
    long long count = 0;      // bytes inside the range

    void put(const char* bytes, long long length)
    {
        long long from = 0, to = length;   // [from, to) of this piece
        if (item->partial) {
            if (item->origin > position)
                from = item->origin - position;
            if (item->last + 1 - position < to)
                to = item->last + 1 - position;
        }
        position += length;
        if (from >= to)
            return;
        count += to - from;
        if (writer != nullptr)
            Response_Write(writer, bytes + from, static_cast<size_t>(to - from),
                           static_cast<long>(to - from));
    }
};

int fileFailure(int operation, const char* path, int* code)
{
    int missing = errno == ENOENT;
    ImapFile_ReportError(operation, IMAPFILE_MESSAGE_FILE, path, nullptr);
    *code = missing ? FETCH_ERR_FILE : FETCH_ERR_WRITE;
    return FOLDER_FAILED;
}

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
            part = inner->mediaType == MEDIA_MULTIPART && inner->firstChild != nullptr
                       ? inner->firstChild
                       : inner;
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

namespace {

// The bytes [from, to) of a message file, in pieces of at most 16 KiB,
// handed to take(bytes, length); false after a failed read (reported, *code
// set) or a file that ends before to.
template <typename Take>
bool readRange(const std::string& path, long long from, long long to, int* code, Take take)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fileFailure(IMAPFILE_OP_OPEN, path.c_str(), code);
        return false;
    }
    std::vector<char> chunk(16384);
    bool ok = true;
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<long long>(to - from, static_cast<long long>(chunk.size())));
        ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;    // shorter than its record
            fileFailure(IMAPFILE_OP_READ, path.c_str(), code);
            ok = false;
            break;
        }
        take(chunk.data(), static_cast<long long>(n));
        from += n;
    }
    ::close(fd);
    return ok;
}

} // namespace

int Fetch_WriteSection(FolderMessage* message, const char* directory, ResponseWriter* writer,
                       const FetchItem* item, long long* count, int* code)
{
    *count = 0;
    BodyPart* root = HeaderValue_ContentPart(message->parsed);
    if (root == nullptr)
        return FOLDER_OK;
    const FetchSection* section = item->section;
    BodyPart* part = findPart(root, section);
    if (part == nullptr) {
        *code = FOLDER_ERR_PARAMETERS;
        return FOLDER_FAILED;
    }
    const int word = lastWord(section);
    // HEADER, HEADER.FIELDS, HEADER.FIELDS.NOT and TEXT without part
    // numbers are the message's own header and body, whatever its type
    // (RFC 3501 §6.4.5); only after a part number do they read the message
    // a MESSAGE part holds.
    const bool numbered = section != nullptr && section->word == 0;
    // The text of the message itself is every byte after its header: a
    // client that joins BODY[HEADER] and BODY[TEXT] gets the message back.
    const bool wholeText = item->kind == FETCH_RFC822_TEXT ||
                           (!numbered && word == SECTION_TEXT && section->next == nullptr);
    const bool headerWord = word >= SECTION_HEADER && word <= SECTION_MIME;
    BodyPart* inner = part->mediaType == MEDIA_MESSAGE ? HeaderValue_ContentPart(part->embedded) : nullptr;
    const bool intoMessage = numbered && inner != nullptr &&
                             (word == SECTION_TEXT || (headerWord && word != SECTION_MIME));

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

    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(message->uid, name);
    std::string path = std::string(directory) + name;
    SectionOutput out{writer, item};
    bool ok;
    if (!headerWord || word == SECTION_HEADER || word == SECTION_MIME) {
        ok = readRange(path, from, to, code, [&](const char* bytes, long long n) { out.put(bytes, n); });
    } else {
        // HEADER.FIELDS and HEADER.FIELDS.NOT: a field's first line decides
        // for the field's continuation lines; the empty line is written.
        std::string header;
        ok = readRange(path, from, to, code,
                       [&](const char* bytes, long long n) { header.append(bytes, static_cast<size_t>(n)); });
        const FetchSection* selector = lastElement(section);
        bool selected = false;
        for (size_t at = 0; ok && at < header.size();) {
            size_t end = header.find('\n', at);
            end = end == std::string::npos ? header.size() : end + 1;
            const char* line = header.data() + at;
            int n = static_cast<int>(end - at);
            bool blank = (n == 2 && line[0] == '\r') || (n == 1 && line[0] == '\n');
            if (!blank && line[0] != ' ' && line[0] != '\t')
                selected = Fetch_IsFieldSelected(selector, line, n) != 0;
            if (blank || selected)
                out.put(line, n);
            at = end;
        }
    }
    if (!ok)
        return FOLDER_FAILED;
    *count = out.count;
    return FOLDER_OK;
}
