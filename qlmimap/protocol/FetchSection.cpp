// BODY[section] data: the part a section names, the file positioned at it,
// and its bytes written (or counted) line by line within a partial range.
#include "Fetch.h"

#include "FolderMessage.h"
#include "ImapFile.h"
#include "MessageStream.h"
#include "Response.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

enum { LINE_ROOM = 1024 };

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
    const bool isMessage = part->mediaType == MEDIA_MESSAGE && part->embedded != nullptr;
    const bool intoMessage = numbered && isMessage &&
                             (word == SECTION_TEXT || (headerWord && word != SECTION_MIME));

    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(message->uid, name);
    std::string path = std::string(directory) + name;
    MessageStream stream;
    int error = 0;
    if (MessageStream_Open(&stream, path.c_str(), "rb", &error, message->size) < 0)
        return fileFailure(IMAPFILE_OP_OPEN, path.c_str(), code);
    long long offset = intoMessage ? part->bodyOffset : part->headerOffset;
    if (wholeText)
        offset = 0;
    if (MessageStream_Seek(&stream, offset, &error) < 0)
        return fileFailure(IMAPFILE_OP_READ, path.c_str(), code);

    SectionOutput out{writer, item};
    const FetchSection* selector = lastElement(section);
    char line[LINE_ROOM];
    long long consumed = 0;
    auto read = [&](int* n) {
        int continued = 0;
        *n = MessageStream_ReadLine(&stream, line, sizeof line, &continued, &error);
        return *n >= 0;
    };
    auto ended = [](const char* text, int n) { return n >= 1 && text[n - 1] == '\n'; };

    // Header phase.  A header ends at an empty line that starts a line (the
    // line end after a long line's last piece is not one), or at the end of
    // the file.
    bool lineStart = true, selected = false;
    for (;;) {
        int n;
        if (!read(&n))
            return fileFailure(IMAPFILE_OP_READ, path.c_str(), code);
        if (n == 0)
            break;
        if (intoMessage && !wholeText)
            consumed += n;
        bool blank = lineStart && n == 2 && line[0] == '\r';
        if (headerWord) {
            if (blank) {
                out.put(line, n);
            } else {
                if (lineStart && line[0] != ' ' && line[0] != '\t')
                    selected = word == SECTION_HEADER || word == SECTION_MIME ||
                               Fetch_IsFieldSelected(selector, line, n);
                if (selected)
                    out.put(line, n);
            }
        }
        if (blank)
            break;
        lineStart = ended(line, n);
    }
    // Body phase: the part's measured bytes (the whole text to the end of
    // the file).
    while (!headerWord && (wholeText || consumed < part->size)) {
        int n;
        if (!read(&n))
            return fileFailure(IMAPFILE_OP_READ, path.c_str(), code);
        if (n == 0)
            break;
        long long piece = n;
        if (!wholeText && piece > part->size - consumed)
            piece = part->size - consumed;
        consumed += piece;
        out.put(line, piece);
    }
    MessageStream_Close(&stream);
    *count = out.count;
    return FOLDER_OK;
}
