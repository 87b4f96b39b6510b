// The untagged FETCH responses of a parsed item list, and FETCH itself.
#include "Fetch.h"

#include "BodyStructure.h"
#include "Envelope.h"
#include "FolderMessage.h"
#include "FolderView.h"
#include "ImapFile.h"
#include "ImapFolder.h"
#include "Mbx.h"
#include "Response.h"
#include "TextBuffer.h"
#include "Updates.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

// Frees the record's old tree before parsing, so a second parse replaces it and does not leak it.
// The parser's own result is returned unchanged, while *code, when asked for, is reduced to 0 or
// FETCH_ERR_FILE.
int Message_ParseStructure(FolderMessage* message, const char* path, int headerOnly, int* code)
{
    HeaderValue_Delete(&message->parsed);
    int r = Message_ParseFile(path, message->size, headerOnly, &message->parsed);
    if (code != nullptr)
        *code = r == 0 ? 0 : FETCH_ERR_FILE;
    return r;
}

namespace {

void text(ResponseWriter* writer, const char* words)
{
    Response_Write(writer, words, std::strlen(words), 0);
}

bool isAtom(const char* name)
{
    // An empty name would vanish between the blanks of the list, so it counts as no atom and is
    // sent as a string.
    if (*name == '\0')
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++)
        if (*p <= ' ' || *p >= 127 || std::strchr("(){%*\"\\]", *p) != nullptr)
            return false;
    return true;
}

// "BODY[1.HEADER.FIELDS (FROM TO)]": the section as requested.
void writeSectionName(ResponseWriter* writer, const FetchItem* item)
{
    text(writer, "BODY[");
    for (const FetchSection* s = item->section; s != nullptr; s = s->next) {
        // The dot goes before every element but the first, so part 1, part 2 and MIME give
        // "1.2.MIME".
        if (s != item->section)
            text(writer, ".");
        if (!s->word) {
            Response_Printf(writer, 0, "%u", s->number);
            continue;
        }
        switch (s->kind) {
        case SECTION_HEADER:
            text(writer, "HEADER");
            break;
        case SECTION_HEADER_FIELDS:
            text(writer, "HEADER.FIELDS");
            break;
        case SECTION_HEADER_FIELDS_NOT:
            text(writer, "HEADER.FIELDS.NOT");
            break;
        case SECTION_MIME:
            text(writer, "MIME");
            break;
        case SECTION_TEXT:
            text(writer, "TEXT");
            break;
        default:
            break;
        }
        if (s->kind == SECTION_HEADER_FIELDS || s->kind == SECTION_HEADER_FIELDS_NOT) {
            text(writer, " (");
            for (const FetchFieldName* f = s->names; f != nullptr; f = f->next) {
                if (f != s->names)
                    text(writer, " ");
                // A name with blanks, quotes, brackets or bytes outside printable ASCII would
                // break the client's parse of the list, so it goes out through the string writer
                // instead.
                if (isAtom(f->name))
                    text(writer, f->name);
                else
                    Response_WriteString(writer, f->name, std::strlen(f->name), 0);
            }
            text(writer, ")");
        }
    }
    text(writer, "]");
}

std::string messagePath(const ImapFolder* folder, const FolderMessage* message)
{
    // No separator is put between the directory and the file name; the two parts must bring it
    // themselves.
    char name[MESSAGE_NAMESIZE];
    FolderMessage_FileName(message->uid, name);
    return std::string(folder->directory) + name;
}

// The state of one message's response.
struct MessageReply {
    // The first four fields are filled by position where the reply is made, so their order must
    // not change.
    ImapFolder* folder;
    FolderMessage* message;
    ResponseWriter* writer;
    bool mayMarkSeen;
    FolderView* view = nullptr;
    uint32_t sequence = 0;
    // Set by markSeen() and cleared when a FLAGS item is written; if still set at the end, end()
    // adds the flags itself.
    int flagsChanged = 0;
    bool uidWritten = false;
    std::vector<FolderMessage*>* seenMarked = nullptr;
    bool firstItem = true;
    const CachedMessage* cached = nullptr; // the message's cache record, when it parses

    // "* n FETCH (" with the first item, and the blank before every item
    // but the first, written with the item's name once nothing can fail
    // before its value: a response is never empty.
    void begin()
    {
        // Until the first item is written nothing of the response exists, so an item that fails
        // before calling this leaves no half-open line behind.
        if (firstItem)
            Response_Printf(writer, 0, "* %u FETCH (", sequence);
        else
            text(writer, " ");
        firstItem = false;
    }

    // The response's end: the UID of a UID command and flags an implicit
    // \Seen changed, when not written yet.
    void end(bool uidCommand)
    {
        if (uidCommand && !uidWritten) {
            begin();
            Response_Printf(writer, 0, "UID %u", message->uid);
        }
        if (flagsChanged) {
            begin();
            text(writer, "FLAGS ");
            writeFlags();
        }
        // firstItem still being set means the opening parenthesis was never written, so there is
        // nothing to close.
        if (!firstItem)
            text(writer, ")\r\n");
    }

    void markSeen()
    {
        // A message already seen is left alone, so several marking items in one list add it to
        // seenMarked just once.
        if (!mayMarkSeen || MessageFlags_Test(&message->flags, MSGFLAG_SEEN))
            return;
        // The snapshot must come before the flag is added, since it has to remember the word
        // without \Seen.
        MessageFlags_Snapshot(&message->flags);
        MessageFlags_Add(&message->flags, MSGFLAG_SEEN);
        flagsChanged = 1;
        // The caller must pass a list whenever the view is read-write and an item may mark
        // messages; the pointer is not checked.
        seenMarked->push_back(message);
    }

    void writeFlags()
    {
        char flags[FLAGLIST_BUDGET];
        int budget = sizeof flags;
        // What is sent is the flag word as FolderView_SessionFlags gives it for this view, not the
        // stored word directly.
        FlagWord_Format(FolderView_SessionFlags(view, message->uid, message->flags.word), flags, &budget, 0);
        text(writer, flags);
    }

    // The file's raw bytes [offset, offset + length) as a literal.  The
    // file is read before anything is written.
    int sendRaw(const char* name, long long offset, long long length, int* code)
    {
        SectionData data;
        if (FolderMessage_SendRange(message, folder->directory, &data, offset, length, code) != FOLDER_OK)
            return FOLDER_FAILED;
        begin();
        text(writer, name);
        // The count is taken from the data actually obtained, not from the length asked for, so
        // the literal's count and its bytes agree.
        Response_Printf(writer, 0, " {%lld}\r\n", data.length);
        data.write(writer);
        return FOLDER_OK;
    }

    // The part tree for the section reader: from the cache record when
    // there is one.
    void needTree()
    {
        // The tree is built at most once per message: later sections find message->parsed set, and
        // the caller frees it after the response.
        if (cached != nullptr && message->parsed == nullptr)
            message->parsed = Fetch_CachedTree(*cached);
    }

    // A section: its bytes, then the name, the count and the bytes.
    int sendSection(const FetchItem* item, const char* name, int* code)
    {
        // Building the tree is skipped when the record alone answers the section.
        if (!Fetch_RecordAnswers(item, cached))
            needTree();
        SectionData data;
        int r = Fetch_ReadSection(message, folder->directory, item, cached, &data, code);
        if (r != FOLDER_OK)
            return r;
        begin();
        if (name != nullptr) {
            text(writer, name);
        } else {
            // The name is the same for every message of the set, so it is built into a memory
            // buffer once and kept in the item. The partial origin is not part of it and is
            // written separately below.
            if (item->name.empty()) {
                ResponseWriter* w = nullptr;
                Response_OpenBuffer(&w);
                writeSectionName(w, item);
                item->name = Response_TakeBuffer(w);
                Response_Close(&w, nullptr, nullptr);
            }
            Response_Write(writer, item->name.data(), item->name.size(), 0);
        }
        // Only the origin is echoed, not the length: a request for 100 bytes from 0 is answered
        // with "<0>".
        if (item->partial)
            Response_Printf(writer, 0, "<%lld>", item->origin);
        Response_Printf(writer, 0, " {%lld}\r\n", data.length);
        data.write(writer);
        return FOLDER_OK;
    }

    int writeHeader(int* code)
    {
        TextBuffer* header = TextBuffer_Construct(HEADER_CHUNKSIZE);
        int error = 0;
        errno = 0;
        if (FolderMessage_ReadHeader(message, folder->directory, header, &error) != FOLDER_OK) {
            // errno is read before the error is reported, because reporting may change it. A
            // missing file gives FETCH_ERR_FILE, any other read failure FETCH_ERR_WRITE.
            int missing = errno == ENOENT;
            ImapFile_ReportError(IMAPFILE_OP_READ, IMAPFILE_MESSAGE_FILE, folder->directory, nullptr);
            TextBuffer_Delete(&header);
            *code = missing ? FETCH_ERR_FILE : FETCH_ERR_WRITE;
            return FOLDER_FAILED;
        }
        begin();
        Response_Printf(writer, 0, "RFC822.HEADER {%lld}\r\n", header->length);
        TextBuffer_Write(header, writer);
        TextBuffer_Delete(&header);
        return FOLDER_OK;
    }

    int writeItem(const FetchItem* item, int* code)
    {
        // These items read data that may fail, so they call begin() themselves once they have it.
        // All other kinds open the response or write their blank here.
        bool late = item->kind == FETCH_SECTION || item->kind == FETCH_RFC822 || item->kind == FETCH_RFC822_HEADER ||
                    item->kind == FETCH_RFC822_TEXT;
        if (!late)
            begin();
        switch (item->kind) {
        case FETCH_BODY:
        case FETCH_BODYSTRUCTURE: {
            text(writer, item->plainBody ? "BODY " : "BODYSTRUCTURE ");
            if (cached != nullptr) {
                std::string_view data = item->plainBody ? cached->body : cached->structure;
                Response_Write(writer, data.data(), data.size(), 0);
                // The record keeps the writer's result along with its text, so a structure that
                // failed when it was first written fails the same way from the cache.
                return item->plainBody ? cached->bodyResult : cached->structureResult;
            }
            // A message without a content part still needs a value after the item name, so NIL is
            // sent and the item succeeds.
            BodyPart* root = HeaderValue_ContentPart(message->parsed);
            if (root == nullptr) {
                text(writer, "NIL");
                return FOLDER_OK;
            }
            return BodyStructure_Write(root, writer, item->plainBody ? BODY_ITEM_PLAIN : BODY_ITEM_STRUCTURE);
        }
        case FETCH_SECTION: {
            int r;
            // The whole message is a plain byte range of the file and needs no part tree.
            if (item->section != nullptr && item->section->kind == SECTION_WHOLE) {
                long long size = message->size, length = size;
                std::string name = "BODY[]";
                long long offset = 0;
                if (item->partial) {
                    name += "<" + std::to_string(item->origin) + ">";
                    // The range is cut to the message. With size 1000, origin 900 and last 1099,
                    // offset is 900 and length 100, although 200 were asked for. With origin 1500,
                    // offset is 1000 and length 0, and the name still says "<1500>".
                    offset = item->origin < size ? item->origin : size;
                    length = size - offset;
                    if (length > item->last + 1 - item->origin)
                        length = item->last + 1 - item->origin;
                    if (length < 0)
                        length = 0;
                }
                r = sendRaw(name.c_str(), offset, length, code);
            } else {
                r = sendSection(item, nullptr, code);
            }
            // \Seen is set only once the data was obtained, so a failed read leaves the message
            // unseen.
            if (r == FOLDER_OK && !item->peek)
                markSeen();
            return r;
        }
        case FETCH_ENVELOPE: {
            text(writer, "ENVELOPE (");
            if (cached != nullptr) {
                Response_Write(writer, cached->envelope.data(), cached->envelope.size(), 0);
                text(writer, ")");
                return cached->envelopeResult;
            }
            // The closing parenthesis is written whatever the result, which keeps the response
            // balanced when the envelope fails.
            int r = Envelope_Write(writer, message->parsed);
            text(writer, ")");
            return r;
        }
        case FETCH_FLAGS:
            text(writer, "FLAGS ");
            writeFlags();
            // Stops end() from repeating the flags. If a later BODY[...] item then sets \Seen,
            // flagsChanged is set again and end() sends the new flags too.
            flagsChanged = 0;
            return FOLDER_OK;
        case FETCH_INTERNALDATE: {
            // Drops one trailing character that is not a digit, such as a line end, so that it
            // does not land inside the quotes.
            size_t n = std::strlen(message->date);
            if (n > 0 && !std::isdigit(static_cast<unsigned char>(message->date[n - 1])))
                n--;
            Response_Printf(writer, 0, "INTERNALDATE \"%.*s\"", static_cast<int>(n), message->date);
            return FOLDER_OK;
        }
        // Does not mark the message here: Fetch_WriteResponse has done that before the first item.
        case FETCH_RFC822:
            return sendRaw("RFC822", 0, message->size, code);
        case FETCH_RFC822_HEADER:
            return writeHeader(code);
        case FETCH_RFC822_SIZE:
            Response_Printf(writer, 0, "RFC822.SIZE %lld", message->size);
            return FOLDER_OK;
        case FETCH_RFC822_TEXT:
            return sendSection(item, "RFC822.TEXT", code);
        case FETCH_UID:
            Response_Printf(writer, 0, "UID %u", message->uid);
            uidWritten = true;
            return FOLDER_OK;
        default:
            return FOLDER_OK;
        }
    }
};

} // namespace

// Walks the set range by range and answers each message through the lambda below, which returns
// false to stop at a failure or a full chunk. All that must survive between chunks is in
// *progress: the position, whether anything was written, and the code of skipped messages.
int Fetch_WriteResponse(ImapFolder* folder, FolderView* view, const FetchItem* items, const SequenceRange* set,
                        int uidCommand, ResponseWriter* writer, int needsFile, int headerOnly, int* code,
                        std::vector<FolderMessage*>* seenMarked, FetchProgress* progress)
{
    // Without a caller's progress the budget stays 0, so the whole set is answered in one call.
    FetchProgress whole;
    if (progress == nullptr)
        progress = &whole;
    bool seenFirst = false;
    // RFC822 and RFC822.TEXT set \Seen before any item is written, so a FLAGS item shows it
    // wherever it stands in the list. BODY[...] sets it only after its own data.
    for (const FetchItem* i = items; i != nullptr; i = i->next)
        if ((i->kind == FETCH_RFC822 || i->kind == FETCH_RFC822_TEXT) && !i->peek)
            seenFirst = true;
    const bool readWrite = FolderView_IsReadWrite(view) != 0;
    int failure = FOLDER_OK, failureCode = 0;
    bool full = false; // the chunk is full
    // Backs the views of the current message's record, so it is declared outside the lambda and
    // reused from message to message.
    std::string holder;
    // Items that read the message file even with a cache record: a file
    // that went away skips the message as without the cache.
    bool readsFile = false, readsCachedFields = false;
    for (const FetchItem* i = items; i != nullptr; i = i->next)
        readsCachedFields = readsCachedFields || Fetch_IsCachedSection(i);
    for (const FetchItem* i = items; i != nullptr; i = i->next)
        if ((i->kind == FETCH_SECTION && !Fetch_IsCachedSection(i)) || i->kind == FETCH_RFC822 ||
            i->kind == FETCH_RFC822_HEADER || i->kind == FETCH_RFC822_TEXT)
            readsFile = true;
    auto answer = [&](FolderMessage* m) {
        CachedMessage record;
        // A record whose header did not parse counts as no record; the file is then parsed again
        // and its error reported in the usual way.
        bool cached = needsFile && Fetch_CachedMessage(folder, m, &holder, &record) && record.parsed;
        // A record without the field lines cannot answer a cached HEADER.FIELDS item, so the file
        // is parsed instead.
        if (cached && !record.hasFields && readsCachedFields)
            cached = false;
        if (cached && readsFile && ::access(messagePath(folder, m).c_str(), F_OK) != 0)
            cached = false;
        if (needsFile && !cached) {
            std::string path = messagePath(folder, m);
            // Cleared so that a parse failure that sets no errno is reported as EIO and not with a
            // stale value from an earlier call.
            errno = 0;
            if (Message_ParseStructure(m, path.c_str(), headerOnly, nullptr) != 0) {
                if (errno == 0)
                    errno = EIO;
                ImapFile_ReportError(IMAPFILE_OP_OPEN, IMAPFILE_MESSAGE_FILE, path.c_str(), nullptr);
                // The message is skipped and the walk goes on; the code is kept so that the
                // command still fails at its end.
                progress->skipCode = FETCH_ERR_FILE;
                HeaderValue_Delete(&m->parsed);
                return true;
            }
        }
        // A message without a sequence number in this view cannot be named in a response, so it is
        // passed over without an error code.
        uint32_t sequence = FlagRepository_SequenceOfUid(view->repository, m->uid);
        if (sequence == 0) {
            HeaderValue_Delete(&m->parsed);
            return true;
        }
        progress->wrote = true;
        MessageReply reply{folder, m, writer, readWrite};
        reply.view = view;
        reply.sequence = sequence;
        reply.seenMarked = seenMarked;
        reply.cached = cached ? &record : nullptr;
        if (seenFirst)
            reply.markSeen();
        for (const FetchItem* i = items; i != nullptr; i = i->next) {
            int itemCode = 0;
            int r = reply.writeItem(i, &itemCode);
            // The first failing item ends the list. Writers that give no code of their own, such
            // as those for the envelope and the structure, count as FETCH_ERR_WRITE.
            if (r != FOLDER_OK) {
                failure = r;
                failureCode = itemCode != 0 ? itemCode : FETCH_ERR_WRITE;
                break;
            }
        }
        // The response is closed even after a failed item, so the client gets a complete line;
        // only a broken channel makes that pointless.
        if (failureCode != FETCH_ERR_CHANNEL)
            reply.end(uidCommand != 0);
        HeaderValue_Delete(&m->parsed);
        // Write errors are collected in the writer and checked once per message. An item's earlier
        // failure keeps its own code.
        if (failure == FOLDER_OK && Response_Failed(writer)) {
            failure = FOLDER_FAILED;
            failureCode = FETCH_ERR_CHANNEL;
        }
        if (failure != FOLDER_OK)
            return false;
        int descriptors = 0;
        long long held = Response_SpoolSize(writer, &descriptors);
        // Tested after the message is written, so a chunk holds at least one message even when
        // that one exceeds the budget. A budget of 0 switches off the descriptor limit as well.
        if (progress->budget > 0 && (held >= progress->budget || descriptors >= FETCH_CHUNK_FILES)) {
            full = true;
            progress->fromUid = m->uid + 1;
            return false;
        }
        return true;
    };
    // Range by range from where the last chunk stopped.
    size_t count = 0;
    // Counts up to and including the range marked last; a null set counts as empty.
    for (const SequenceRange* r = set; set != nullptr; r++) {
        count++;
        if (r->lastRange)
            break;
    }
    for (; progress->range < count && failure == FOLDER_OK; progress->range++) {
        // Works on a copy marked as last, so the walk sees this one range and the caller's set
        // stays unchanged.
        SequenceRange one = set[progress->range];
        one.lastRange = 1;
        // A single number becomes a range of one, and a reversed range such as 20:10 is turned
        // round.
        uint32_t first = one.first, last = one.isRange ? one.second : one.first;
        if (first > last)
            std::swap(first, last);
        if (progress->fromUid > first)
            first = progress->fromUid;
        // The resume point applies only to the range where the last chunk stopped, so it is
        // dropped before the next one.
        progress->fromUid = 0;
        if (first > last || first == 0)
            continue;
        one.first = first;
        one.second = last;
        one.isRange = 1;
        ImapFolder_ForEachInSet(folder, &one, folder->nextUid, answer);
        if (full) {
            // If the chunk filled at UID 14 of 10:20, fromUid is 15 and the range stays current.
            // If it filled at 20, fromUid is 21, past the end, so the next chunk starts with the
            // next range. A 0 here means uid + 1 wrapped round.
            if (progress->fromUid == 0 || progress->fromUid > last) { // the range is done
                progress->fromUid = 0;
                progress->range++;
            }
            // Success with done still false means only that this chunk went well. When no range is
            // left, the code falls through to the final result instead.
            if (progress->range < count)
                return FOLDER_OK;
        }
    }
    // Also set on failure, so the caller does not ask for another chunk.
    progress->done = true;
    if (failure != FOLDER_OK) {
        *code = failureCode;
        return failure;
    }
    // Nothing was answered in any chunk: a file error explains it if there was one, otherwise no
    // message matched.
    if (!progress->wrote) {
        *code = progress->skipCode != 0 ? progress->skipCode : FOLDER_ERR_NOT_FOUND;
        return FOLDER_FAILED;
    }
    // Other messages were answered, but a skipped one still makes the whole FETCH fail.
    if (progress->skipCode != 0) {
        *code = progress->skipCode;
        return FOLDER_FAILED;
    }
    return FOLDER_OK;
}

int Fetch_Run(FolderView* view, const SequenceRange* set, const FetchRequest& request, ResponseWriter* writer,
              int* code)
{
    ResponseReport report(writer);
    // Lives outside the callback, because each piece continues where the one before it stopped.
    FetchProgress progress;
    return Mbx_Fetch(
        view, set, &report,
        [&](FolderFetchPiece* piece) {
            if (request.parsed != 0) {
                piece->code = FOLDER_ERR_SYNTAX;
                return static_cast<int>(FOLDER_FAILED);
            }
            // The limit is taken anew for each piece, as it can differ from one to the next.
            progress.budget = piece->limit;
            int r = Fetch_WriteResponse(piece->folder, piece->view, request.items.get(), piece->ranges, set->uidFlag,
                                        writer, request.needsFile, request.headerOnly, &piece->code, piece->seenMarked,
                                        &progress);
            piece->done = progress.done;
            return r;
        },
        code);
}

int Fetch_Run(FolderView* view, const SequenceRange* set, const char* itemsText, ResponseWriter* writer, int* code)
{
    // The temporary request lives until the call returns, so the items stay valid for all pieces.
    return Fetch_Run(view, set, Fetch_ParseRequest(itemsText), writer, code);
}
