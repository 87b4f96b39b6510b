/*
 * Runs an IMAP SEARCH over a folder and writes the numbers of the matching messages as one
 * untagged line. Search_Folder parses the arguments into a tree of keys, and Search_Run tests it
 * with Search_Match against each entry of the view that is not expunged. matchKey decides a single
 * key, calling Search_Match again for OR and nested lists. Keys on flags, sizes and UIDs need no
 * file, while those on addresses and headers try the message's cache record first and open the
 * file only when that cannot answer. The record is kept in a thread-local slot that Search_Run
 * empties before and after its pass.
 */
#include "Search.h"

#include "Alloc.h"
#include "BodyStructure.h"
#include "Fetch.h"
#include "FolderView.h"
#include "HeaderParser.h"
#include "ImapFolder.h"
#include "Mbx.h"
#include "MessageStream.h"
#include "Response.h"
#include "SearchDate.h"
#include "TextBuffer.h"
#include "TextSearch.h"
#include "Updates.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace {

// Reads the header of a message file (up to the empty line that ends it)
// with continuation lines joined; at most 256 KiB are read.
std::string readHeader(const char* path)
{
    // Folded lines keep their line breaks here; sentDateMatches puts the field together. A file
    // that cannot be opened gives an empty header, in which no date is found.
    std::string header;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return header;
    char line[4096];
    // The limit is tested before each piece, so the text can end up to almost 4 KiB beyond it.
    while (header.size() < 262144 && std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '\r' || line[0] == '\n')
            break;
        header += line;
    }
    std::fclose(f);
    return header;
}

// 1 when some "Date" field of the header compares as wanted.
bool sentDateMatches(const char* path, const SearchKey* key)
{
    std::string header = readHeader(path);
    size_t at = 0;
    while (at < header.size()) {
        size_t end = at;
        // The field with its continuation lines.
        for (;;) {
            end = header.find('\n', end);
            if (end == std::string::npos) {
                end = header.size();
                break;
            }
            end++;
            // A line that starts with a blank or tab continues the field, so the search for its
            // end goes on; any other character starts the next field.
            if (end >= header.size() || (header[end] != ' ' && header[end] != '\t'))
                break;
        }
        std::string field = header.substr(at, end - at);
        at = end;
        // Only the first four letters are compared here. The colon test below rejects longer names
        // such as "Date-X", yet allows blanks between name and colon.
        if (field.size() < 5 || strncasecmp(field.c_str(), "DATE", 4) != 0)
            continue;
        size_t colon = 4;
        while (colon < field.size() && (field[colon] == ' ' || field[colon] == '\t'))
            colon++;
        if (colon >= field.size() || field[colon] != ':')
            continue;
        std::string value = field.substr(colon + 1);
        // A folded date becomes a single line of text for the parser.
        for (char& c : value)
            if (c == '\r' || c == '\n' || c == '\t')
                c = ' ';
        SearchDate date;
        if (!SearchDate_Parse(value.c_str(), &date))
            continue; // a date that does not parse matches no date key
        int order = SearchDate_Compare(&date, &key->date);
        if ((key->code == SKEY_SENTBEFORE && order < 0) || (key->code == SKEY_SENTON && order == 0) ||
            (key->code == SKEY_SENTSINCE && order >= 0))
            return true;
    }
    return false;
}

// Addresses as text: "phrase <local@domain>", or "local@domain" without a
// phrase, and a group's name with its members; comments and quoting are
// gone.
void addAddrSpec(std::string* out, const AddrSpec* a)
{
    if (a == nullptr)
        return;
    *out += a->localPart;
    if (a->domain != nullptr)
        *out += std::string("@") + a->domain->text;
}

void addMailboxes(std::string* out, const MailboxAddress* list)
{
    // Every entry is led by ", ", the first one too. That is harmless for a substring search and
    // saves tracking the position.
    for (const MailboxAddress* m = list; m != nullptr; m = m->next) {
        *out += ", ";
        if (m->kind == MAILBOX_PLAIN) {
            addAddrSpec(out, m->address);
            continue;
        }
        if (m->phrase[0] != '\0')
            *out += std::string(m->phrase) + " ";
        *out += "<";
        // An entry without an address still gives "<>", so its phrase can be found.
        addAddrSpec(out, m->angle != nullptr ? m->angle->address : nullptr);
        *out += ">";
    }
}

// Joins the addresses of all fields of the given kind, since a header may hold several. A group G
// with a member l@d reads ", G:, l@d;".
std::string addressText(HeaderValue* chain, int kind)
{
    std::string out;
    for (HeaderValue* v = chain; v != nullptr; v = v->next) {
        if (v->kind != kind)
            continue;
        addMailboxes(&out, v->mailboxes);
        for (const AddressEntry* e = v->addresses; e != nullptr; e = e->next) {
            if (e->kind == ADDRESS_MAILBOX) {
                addMailboxes(&out, e->mailbox);
            } else if (e->group != nullptr) {
                out += std::string(", ") + e->group->phrase + ":";
                addMailboxes(&out, e->group->members);
                out += ";";
            }
        }
    }
    return out;
}

// The cache record of the message being matched, looked up once for all
// its keys (reset by each search).
struct RecordOfMessage {
    const FolderMessage* message = nullptr;
    uint32_t uid = 0;
    bool found = false;
    std::string holder;
    CachedMessage record;
};
// Holds one message per thread. The folder is not part of what is compared, so a new search has to
// empty it first.
thread_local RecordOfMessage current;

const CachedMessage* recordOf(ImapFolder* folder, const FolderMessage* message)
{
    // Both the pointer and the UID must agree, because an address alone can come to stand for
    // another message. A lookup that found nothing is remembered as well and not repeated for the
    // next key.
    if (current.message != message || current.uid != message->uid) {
        current.message = message;
        current.uid = message->uid;
        current.found = Fetch_CachedMessage(folder, message, &current.holder, &current.record);
    }
    // Points into the slot, so it is good only until another message is looked up.
    return current.found ? &current.record : nullptr;
}

// FROM, TO, CC and BCC: the text in the field as written, or in its parsed
// addresses, where comments and quoting no longer stand between the local
// part, "@" and the domain.
bool addressMatches(ImapFolder* folder, const char* path, const FolderMessage* message, int kind, const char* field,
                    const char* text)
{
    if (const CachedMessage* r = recordOf(folder, message)) {
        // Without the cached search text the field is read from the file, though the record can
        // still supply the parsed addresses. Here and below any result but 1, errors included,
        // counts as no match.
        if (r->hasSearch ? Text_HeaderContains(r->search.data(), r->search.size(), field, text) == 1
                         : File_HeaderContainsText(path, field, text) == 1)
            return true;
        int slot = kind == HEADER_FROM ? CACHED_FROM
                   : kind == HEADER_TO ? CACHED_TO
                   : kind == HEADER_CC ? CACHED_CC
                                       : CACHED_BCC;
        // With a record at hand the file is not parsed a second time: if the record has no parsed
        // addresses, the key simply does not match.
        return r->parsed && Imap_ContainsText(r->addresses[slot].data(), r->addresses[slot].size(), text) == 1;
    }
    if (File_HeaderContainsText(path, field, text) == 1)
        return true;
    HeaderValue* chain = nullptr;
    if (Message_ParseFile(path, message->size, 1, &chain) != TEXT_OK)
        return false;
    // Copied into a string of its own, so the chain can be deleted before the comparison.
    std::string addresses = addressText(chain, kind);
    HeaderValue_Delete(&chain);
    return Imap_ContainsText(addresses.data(), addresses.size(), text) == 1;
}

bool matchKey(ImapFolder* folder, SearchKey* key, FolderMessage* message, uint32_t flags)
{
    // Both helpers are lambdas so that their work is done only for keys that need it; a flag key
    // never builds a file name.
    auto path = [&] {
        char name[MESSAGE_NAMESIZE];
        FolderMessage_FileName(message->uid, name);
        return std::string(folder->directory) + name;
    };
    auto header = [&](const char* field, const char* text) {
        // Only some fields are held in the cached text. For others, such as an arbitrary HEADER
        // key, its silence would prove nothing, so the file is asked.
        if (Fetch_IsCachedField(field)) {
            const CachedMessage* r = recordOf(folder, message);
            if (r != nullptr && r->hasSearch)
                return Text_HeaderContains(r->search.data(), r->search.size(), field, text) == 1;
        }
        return File_HeaderContainsText(path().c_str(), field, text) == 1;
    };
    switch (key->code) {
    case SKEY_ALL:
        return true;
    case SKEY_ANSWERED:
        return (flags & MSGFLAG_ANSWERED) != 0;
    case SKEY_DELETED:
        return (flags & MSGFLAG_DELETED) != 0;
    case SKEY_FLAGGED:
        return (flags & MSGFLAG_FLAGGED) != 0;
    case SKEY_SEEN:
        return (flags & MSGFLAG_SEEN) != 0;
    case SKEY_DRAFT:
        return (flags & MSGFLAG_DRAFT) != 0;
    case SKEY_RECENT:
        return (flags & MSGFLAG_RECENT) != 0;
    case SKEY_NEW:
        return (flags & MSGFLAG_RECENT) != 0 && (flags & MSGFLAG_SEEN) == 0;
    case SKEY_OLD:
        return (flags & MSGFLAG_RECENT) == 0;
    case SKEY_KEYWORD:
        // No message carries a keyword here, so KEYWORD never matches and its negation matches
        // every message.
        return false;
    case SKEY_BCC:
        return addressMatches(folder, path().c_str(), message, HEADER_BCC, "BCC", key->string);
    case SKEY_CC:
        return addressMatches(folder, path().c_str(), message, HEADER_CC, "CC", key->string);
    case SKEY_FROM:
        return addressMatches(folder, path().c_str(), message, HEADER_FROM, "FROM", key->string);
    case SKEY_SUBJECT:
        return header("SUBJECT", key->string);
    case SKEY_TO:
        return addressMatches(folder, path().c_str(), message, HEADER_TO, "TO", key->string);
    case SKEY_HEADER:
        return header(key->string, key->second);
    case SKEY_BODY:
        return File_BodyContainsText(path().c_str(), key->string) == 1;
    case SKEY_TEXT:
        return File_ContainsText(path().c_str(), key->string) == 1;
    case SKEY_LARGER:
        // Both limits are strict: a message of exactly 1000 bytes is neither larger nor smaller
        // than 1000.
        return static_cast<unsigned long long>(message->size) > key->number;
    case SKEY_SMALLER:
        return static_cast<unsigned long long>(message->size) < key->number;
    case SKEY_BEFORE:
    case SKEY_ON:
    case SKEY_SINCE: {
        SearchDate date;
        // Uses the date kept with the message, whereas the SENT keys read the "Date" field of its
        // header. An unreadable date matches none of the three keys.
        if (!SearchDate_Parse(message->date, &date))
            return false;
        int order = SearchDate_Compare(&date, &key->date);
        return key->code == SKEY_BEFORE ? order < 0 : key->code == SKEY_ON ? order == 0 : order >= 0;
    }
    case SKEY_SENTBEFORE:
    case SKEY_SENTON:
    case SKEY_SENTSINCE:
        return sentDateMatches(path().c_str(), key);
    case SKEY_UID:
        // A range that starts at 0 is skipped, as it names no message; both ends of the others are
        // included.
        for (const SequenceRange& r : key->ranges)
            if (r.first != 0 && message->uid >= r.first && message->uid <= r.second)
                return true;
        return false;
    case SKEY_OR:
        // Each side is a list of its own, and the second is tested only when the first fails.
        return Search_Match(folder, key->orFirst, message, flags) == 1 ||
               Search_Match(folder, key->orSecond, message, flags) == 1;
    case SKEY_LIST:
        return Search_Match(folder, key->sub, message, flags) == 1;
    }
    return false;
}

} // namespace

std::string Search_AddressText(HeaderValue* chain, int kind)
{
    return addressText(chain, kind);
}

// All keys of the list must hold, and the first that does not ends the test. An empty list matches
// every message.
int Search_Match(ImapFolder* folder, SearchKey* list, FolderMessage* message, uint32_t flags)
{
    for (SearchKey* k = list; k != nullptr; k = k->next) {
        bool result = matchKey(folder, k, message, flags);
        // Applied here and not in matchKey, so a key that failed for lack of a file or a readable
        // date turns into a match when negated.
        if (k->negation)
            result = !result;
        if (!result)
            return 0;
    }
    return 1;
}

int Search_Run(FolderView* view, ImapFolder* folder, SearchKey* tree, ResponseWriter* writer, int uidMode, int* code)
{
    // RFC 3501 §7.2.5: "* SEARCH" and a blank before each number.
    Response_WriteText(writer, "* SEARCH", 0);
    current = RecordOfMessage();
    FolderView_ForEachEntry(view, [&](FolderMessage* m, uint32_t sequence, FlagWord flags) {
        // Expunged messages are passed over but the walk goes on; returning false, as after a lost
        // client, ends it.
        if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED))
            return true;
        // Matches with sequence numbers 2 and 5 and UIDs 17 and 40 give "* SEARCH 2 5", or "*
        // SEARCH 17 40" in UID mode. Without a match the line is just "* SEARCH".
        if (Search_Match(folder, tree, m, flags) == 1)
            Response_Printf(writer, 0, " %u", uidMode ? m->uid : sequence);
        return !Response_Failed(writer);
    });
    Response_WriteText(writer, "\r\n", 0);
    // Frees the last message's cached text, which would otherwise stay with the thread until its
    // next search.
    current = RecordOfMessage();
    File_ReleaseSearchBuffer();
    // Asked once for the whole response, since a failed writer ignores the later writes.
    if (Response_Failed(writer)) {
        *code = IMAP_CHANNEL_LOST;
        return FOLDER_FAILED;
    }
    return FOLDER_OK;
}

int Search_Folder(FolderView* view, int argc, char** argv, int uidMode, ResponseWriter* writer, int* code)
{
    ResponseReport report(writer);
    return Mbx_Search(
        view, &report,
        [&](ImapFolder* folder, int* failure) {
            SearchKey* parsed = nullptr;
            // Parsing comes before any output, so arguments that are not valid leave no
            // half-written "* SEARCH" line behind.
            if (Search_Parse(view, argc, argv, &parsed, failure) != TEXT_OK)
                return static_cast<int>(FOLDER_FAILED);
            // Owns the parsed keys from here on and releases them on return, also when the search
            // fails.
            SearchKeyList tree(parsed);
            return Search_Run(view, folder, tree.get(), writer, uidMode, failure);
        },
        code);
}
