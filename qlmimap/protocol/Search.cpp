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

enum { ARG_NONE, ARG_STRING, ARG_DATE, ARG_HEADER, ARG_NUMBER, ARG_OR, ARG_SET };

struct KeyEntry {
    const char* word;
    int code;
    int negation;
    int argument;
};

const KeyEntry KEYS[] = {
    {"ALL", SKEY_ALL, 0, ARG_NONE},
    {"ANSWERED", SKEY_ANSWERED, 0, ARG_NONE},
    {"UNANSWERED", SKEY_ANSWERED, 1, ARG_NONE},
    {"BCC", SKEY_BCC, 0, ARG_STRING},
    {"BEFORE", SKEY_BEFORE, 0, ARG_DATE},
    {"BODY", SKEY_BODY, 0, ARG_STRING},
    {"CC", SKEY_CC, 0, ARG_STRING},
    {"DELETED", SKEY_DELETED, 0, ARG_NONE},
    {"UNDELETED", SKEY_DELETED, 1, ARG_NONE},
    {"FLAGGED", SKEY_FLAGGED, 0, ARG_NONE},
    {"UNFLAGGED", SKEY_FLAGGED, 1, ARG_NONE},
    {"FROM", SKEY_FROM, 0, ARG_STRING},
    {"KEYWORD", SKEY_KEYWORD, 0, ARG_STRING},
    {"UNKEYWORD", SKEY_KEYWORD, 1, ARG_STRING},
    {"NEW", SKEY_NEW, 0, ARG_NONE},
    {"OLD", SKEY_OLD, 0, ARG_NONE},
    {"ON", SKEY_ON, 0, ARG_DATE},
    {"RECENT", SKEY_RECENT, 0, ARG_NONE},
    {"SEEN", SKEY_SEEN, 0, ARG_NONE},
    {"UNSEEN", SKEY_SEEN, 1, ARG_NONE},
    {"SINCE", SKEY_SINCE, 0, ARG_DATE},
    {"SUBJECT", SKEY_SUBJECT, 0, ARG_STRING},
    {"TEXT", SKEY_TEXT, 0, ARG_STRING},
    {"TO", SKEY_TO, 0, ARG_STRING},
    {"DRAFT", SKEY_DRAFT, 0, ARG_NONE},
    {"UNDRAFT", SKEY_DRAFT, 1, ARG_NONE},
    {"HEADER", SKEY_HEADER, 0, ARG_HEADER},
    {"LARGER", SKEY_LARGER, 0, ARG_NUMBER},
    {"OR", SKEY_OR, 0, ARG_OR},
    {"SENTBEFORE", SKEY_SENTBEFORE, 0, ARG_DATE},
    {"SENTON", SKEY_SENTON, 0, ARG_DATE},
    {"SENTSINCE", SKEY_SENTSINCE, 0, ARG_DATE},
    {"SMALLER", SKEY_SMALLER, 0, ARG_NUMBER},
    {"UID", SKEY_UID, 0, ARG_SET},
};

const KeyEntry* findKey(const char* word)
{
    for (const KeyEntry& k : KEYS)
        if (strcasecmp(k.word, word) == 0)
            return &k;
    return nullptr;
}

char* copyUpper(const std::string& text)
{
    char* copy = Alloc_Check(new (std::nothrow) char[text.size() + 1]);
    for (size_t i = 0; i < text.size(); i++)
        copy[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    copy[text.size()] = '\0';
    return copy;
}

// One IMAP string or atom of the criteria: a quoted string (with "\"
// escapes), a "(" or ")" alone, or an atom up to a blank, "(" or ")".
// 0 with the token (empty at the end of the text); 1001 for a token longer
// than SEARCH_TOKENMAX; 1003 for an unterminated quoted string.
int readToken(TextBuffer* buffer, std::string* token, bool* quoted)
{
    token->clear();
    *quoted = false;
    while (TextBuffer_Peek(buffer) == ' ')
        TextBuffer_Next(buffer);
    int c = TextBuffer_Peek(buffer);
    if (c == 0 || c == '\r' || c == '\n')
        return TEXT_OK;
    if (c == '(' || c == ')') {
        token->push_back(static_cast<char>(TextBuffer_Next(buffer)));
        return TEXT_OK;
    }
    if (c == '"') {
        *quoted = true;
        TextBuffer_Next(buffer);
        for (;;) {
            c = TextBuffer_Next(buffer);
            if (c == 0)
                return TEXT_SYNTAX;
            if (c == '"')
                return TEXT_OK;
            if (c == '\\') {
                c = TextBuffer_Next(buffer);
                if (c == 0)
                    return TEXT_SYNTAX;
            }
            if (token->size() >= SEARCH_TOKENMAX)
                return TEXT_OVERFLOW;
            token->push_back(static_cast<char>(c));
        }
    }
    while ((c = TextBuffer_Peek(buffer)) != 0 && c != ' ' && c != '(' && c != ')' && c != '\r' && c != '\n') {
        if (token->size() >= SEARCH_TOKENMAX)
            return TEXT_OVERFLOW;
        token->push_back(static_cast<char>(TextBuffer_Next(buffer)));
    }
    return TEXT_OK;
}

bool closeFollows(TextBuffer* buffer)
{
    while (TextBuffer_Peek(buffer) == ' ')
        TextBuffer_Next(buffer);
    return TextBuffer_Peek(buffer) == ')';
}

// A string argument: anything but the end of the text or a parenthesis.
int readArgument(TextBuffer* buffer, std::string* token)
{
    bool quoted = false;
    int r = readToken(buffer, token, &quoted);
    if (r != TEXT_OK)
        return r;
    if (!quoted && (token->empty() || *token == "(" || *token == ")"))
        return TEXT_OVERFLOW;
    return TEXT_OK;
}

int parseOne(FolderView* view, TextBuffer* buffer, SearchKey** out, int depth, int* code);

int parseArguments(FolderView* view, TextBuffer* buffer, const KeyEntry* entry, SearchKey* key, int depth, int* code)
{
    std::string text;
    int r = TEXT_OK;
    switch (entry->argument) {
    case ARG_NONE:
        return TEXT_OK;
    case ARG_STRING:
    case ARG_DATE:
        if ((r = readArgument(buffer, &text)) != TEXT_OK)
            return r;
        key->string = copyUpper(text);
        if (entry->argument == ARG_DATE && !SearchDate_Parse(key->string, &key->date)) {
            *code = IMAP_MALFORMED;
            return TEXT_OVERFLOW;
        }
        return TEXT_OK;
    case ARG_HEADER:
        if ((r = readArgument(buffer, &text)) != TEXT_OK)
            return r;
        key->string = copyUpper(text);
        if ((r = readArgument(buffer, &text)) != TEXT_OK)
            return r;
        key->second = copyUpper(text);
        return TEXT_OK;
    case ARG_NUMBER:
        if ((r = readArgument(buffer, &text)) != TEXT_OK)
            return r;
        key->number = std::strtoul(text.c_str(), nullptr, 10);
        return TEXT_OK;
    case ARG_OR:
        if ((r = parseOne(view, buffer, &key->orFirst, depth + 1, code)) != TEXT_OK)
            return r;
        if (key->orFirst == nullptr)
            return TEXT_OVERFLOW;
        if ((r = parseOne(view, buffer, &key->orSecond, depth + 1, code)) != TEXT_OK)
            return r;
        return key->orSecond == nullptr ? TEXT_OVERFLOW : TEXT_OK;
    case ARG_SET: {
        int count = 0;
        return Search_ParseSet(view, buffer, &key->ranges, &count, 1);
    }
    }
    return TEXT_OVERFLOW;
}

int parseOne(FolderView* view, TextBuffer* buffer, SearchKey** out, int depth, int* code)
{
    return Search_ParseKeys(view, buffer, out, 0, depth, code);
}

// Dates -------------------------------------------------------------------

bool hasTrailingZone(const char* text)
{
    const char* last = std::strrchr(text, ' ');
    if (last == nullptr)
        return false;
    last++;
    return (last[0] == '+' || last[0] == '-') && std::strlen(last) == 5;
}

long long secondsOf(const struct tm& t)
{
    struct tm copy = t;
    return static_cast<long long>(timegm(&copy));
}

// Reads the header of a message file (up to the empty line that ends it)
// with continuation lines joined; at most 256 KiB are read.
std::string readHeader(const char* path)
{
    std::string header;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return header;
    char line[4096];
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
            if (end >= header.size() || (header[end] != ' ' && header[end] != '\t'))
                break;
        }
        std::string field = header.substr(at, end - at);
        at = end;
        if (field.size() < 5 || strncasecmp(field.c_str(), "DATE", 4) != 0)
            continue;
        size_t colon = 4;
        while (colon < field.size() && (field[colon] == ' ' || field[colon] == '\t'))
            colon++;
        if (colon >= field.size() || field[colon] != ':')
            continue;
        std::string value = field.substr(colon + 1);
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
    for (const MailboxAddress* m = list; m != nullptr; m = m->next) {
        *out += ", ";
        if (m->kind == MAILBOX_PLAIN) {
            addAddrSpec(out, m->address);
            continue;
        }
        if (m->phrase[0] != '\0')
            *out += std::string(m->phrase) + " ";
        *out += "<";
        addAddrSpec(out, m->angle != nullptr ? m->angle->address : nullptr);
        *out += ">";
    }
}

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
thread_local RecordOfMessage current;

const CachedMessage* recordOf(ImapFolder* folder, const FolderMessage* message)
{
    if (current.message != message || current.uid != message->uid) {
        current.message = message;
        current.uid = message->uid;
        current.found = Fetch_CachedMessage(folder, message, &current.holder, &current.record);
    }
    return current.found ? &current.record : nullptr;
}

// FROM, TO, CC and BCC: the text in the field as written, or in its parsed
// addresses, where comments and quoting no longer stand between the local
// part, "@" and the domain.
bool addressMatches(ImapFolder* folder, const char* path, const FolderMessage* message, int kind, const char* field,
                    const char* text)
{
    if (const CachedMessage* r = recordOf(folder, message)) {
        if (r->hasSearch ? Text_HeaderContains(r->search.data(), r->search.size(), field, text) == 1
                         : File_HeaderContainsText(path, field, text) == 1)
            return true;
        int slot = kind == HEADER_FROM ? CACHED_FROM
                   : kind == HEADER_TO ? CACHED_TO
                   : kind == HEADER_CC ? CACHED_CC
                                       : CACHED_BCC;
        return r->parsed && Imap_ContainsText(r->addresses[slot].data(), r->addresses[slot].size(), text) == 1;
    }
    if (File_HeaderContainsText(path, field, text) == 1)
        return true;
    HeaderValue* chain = nullptr;
    if (Message_ParseFile(path, message->size, 1, &chain) != TEXT_OK)
        return false;
    std::string addresses = addressText(chain, kind);
    HeaderValue_Delete(&chain);
    return Imap_ContainsText(addresses.data(), addresses.size(), text) == 1;
}

bool matchKey(ImapFolder* folder, SearchKey* key, FolderMessage* message, uint32_t flags)
{
    auto path = [&] {
        char name[MESSAGE_NAMESIZE];
        FolderMessage_FileName(message->uid, name);
        return std::string(folder->directory) + name;
    };
    auto header = [&](const char* field, const char* text) {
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
        return static_cast<unsigned long long>(message->size) > key->number;
    case SKEY_SMALLER:
        return static_cast<unsigned long long>(message->size) < key->number;
    case SKEY_BEFORE:
    case SKEY_ON:
    case SKEY_SINCE: {
        SearchDate date;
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
        for (const SequenceRange& r : key->ranges)
            if (r.first != 0 && message->uid >= r.first && message->uid <= r.second)
                return true;
        return false;
    case SKEY_OR:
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

int SearchDate_Parse(const char* text, SearchDate* date)
{
    TextBuffer* buffer = TextBuffer_Construct(SEARCH_CHUNKSIZE);
    TextBuffer_Append(buffer, text, std::strlen(text));
    HeaderValue* value = HeaderValue_Construct(HEADER_DATE);
    int r = Rfc822_ParseDate(buffer, value);
    bool ok = r == TEXT_OK && value->date.tm_mday > 0 && value->date.tm_mon >= 0 && value->date.tm_year >= 0;
    if (ok) {
        date->fields = value->date;
        date->zone = value->zone;
        date->hasZone = value->date.tm_hour >= 0 && hasTrailingZone(value->text);
    }
    HeaderValue_Delete(&value);
    TextBuffer_Delete(&buffer);
    return ok ? 1 : 0;
}

int SearchDate_Compare(const SearchDate* message, const SearchDate* criterion)
{
    struct tm a = message->fields, b = criterion->fields;
    int* fa[] = {&a.tm_sec, &a.tm_min, &a.tm_hour};
    int* fb[] = {&b.tm_sec, &b.tm_min, &b.tm_hour};
    for (int i = 0; i < 3; i++) {
        if (*fb[i] < 0)
            *fa[i] = *fb[i] = 0;
        else if (*fa[i] < 0)
            *fa[i] = 0;
    }
    long long x = secondsOf(a), y = secondsOf(b);
    if (criterion->hasZone) {
        x -= static_cast<long long>(message->zone) * 60;
        y -= static_cast<long long>(criterion->zone) * 60;
    }
    return x < y ? -1 : x > y ? 1 : 0;
}

int Search_ParseSet(FolderView* view, TextBuffer* buffer, std::vector<SequenceRange>* ranges, int* count, int uidFlag)
{
    ranges->clear();
    *count = 0;
    std::string text;
    int r = readArgument(buffer, &text);
    if (r != TEXT_OK)
        return r;
    // "*" is the highest UID or sequence number in use (RFC 3501 §9).
    FlagRepository* repository = view->repository;
    uint32_t limit = uidFlag ? FlagRepository_LastUid(repository) : FlagRepository_Count(repository);
    std::vector<SequenceRange> parsed(SEQUENCE_MAXRANGES);
    r = SequenceSet_Parse(limit, uidFlag, text.c_str(), parsed.data());
    if (r < 0)
        return TEXT_OVERFLOW;
    if (r == 0)
        return TEXT_OK; // "*" in an empty folder: no message
    if (!uidFlag) {
        FolderView_ResolveSet(view, parsed.data(), ranges);
    } else {
        for (const SequenceRange& p : parsed) {
            SequenceRange out = p;
            if (!out.isRange)
                out.second = out.first;
            if (out.first > out.second)
                std::swap(out.first, out.second);
            out.isRange = 1;
            out.inUids = 1;
            ranges->push_back(out);
            if (p.lastRange)
                break;
        }
    }
    *count = static_cast<int>(ranges->size());
    return TEXT_OK;
}

int Search_ParseKeys(FolderView* view, TextBuffer* buffer, SearchKey** list, int listMode, int depth, int* code)
{
    *list = nullptr;
    if (depth > SEARCH_MAXDEPTH)
        return TEXT_OVERFLOW;
    SearchKey** tail = list;
    std::string token;
    for (;;) {
        bool quoted = false;
        int negation = 0;
        int r = TEXT_OK;
        TextPosition before;
        for (;;) {
            // A ")" ends the list and is left for the list that holds it.
            if (closeFollows(buffer)) {
                token.clear();
                break;
            }
            TextBuffer_Mark(buffer, &before);
            r = readToken(buffer, &token, &quoted);
            if (r != TEXT_OK || quoted || strcasecmp(token.c_str(), "NOT") != 0)
                break;
            negation ^= 1;
        }
        if (r != TEXT_OK) {
            SearchKey_Delete(list);
            return r;
        }
        if (token.empty() && !quoted) {
            if (negation)
                SearchKey_Delete(list);
            return negation ? TEXT_OVERFLOW : TEXT_OK;
        }
        SearchKey* key = Alloc_Check(new (std::nothrow) SearchKey);
        key->negation = negation;
        *tail = key;
        tail = &key->next;
        if (!quoted && token == "(") {
            key->code = SKEY_LIST;
            r = Search_ParseKeys(view, buffer, &key->sub, 1, depth + 1, code);
            if (r == TEXT_OK && key->sub == nullptr)
                r = TEXT_OVERFLOW; // "()" holds no criterion
            if (r == TEXT_OK) {
                r = readToken(buffer, &token, &quoted);
                if (r == TEXT_OK && (quoted || token != ")"))
                    r = TEXT_OVERFLOW;
            }
        } else if (!quoted && (std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '*')) {
            key->code = SKEY_UID;
            TextBuffer_Restore(buffer, &before);
            int count = 0;
            r = Search_ParseSet(view, buffer, &key->ranges, &count, 0);
        } else {
            const KeyEntry* entry = quoted ? nullptr : findKey(token.c_str());
            if (entry == nullptr) {
                r = TEXT_OVERFLOW;
            } else {
                key->code = entry->code;
                key->negation ^= entry->negation;
                r = parseArguments(view, buffer, entry, key, depth, code);
            }
        }
        if (r != TEXT_OK) {
            SearchKey_Delete(list);
            return r;
        }
        if (!listMode)
            return TEXT_OK;
    }
}

int Search_Parse(FolderView* view, int argc, char** argv, SearchKey** tree, int* code)
{
    *tree = nullptr;
    *code = FOLDER_ERR_PARAMETERS;
    TextBuffer* buffer = TextBuffer_Construct(SEARCH_CHUNKSIZE);
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            TextBuffer_Append(buffer, " ", 1);
        TextBuffer_Append(buffer, argv[i], std::strlen(argv[i]));
    }
    int r = Search_ParseKeys(view, buffer, tree, 1, 0, code);
    if (r == TEXT_OK && TextBuffer_Peek(buffer) != 0) {
        // A ")" without its "(".
        SearchKey_Delete(tree);
        r = TEXT_OVERFLOW;
    }
    if (r == TEXT_OK && *tree == nullptr)
        r = TEXT_OVERFLOW;
    TextBuffer_Delete(&buffer);
    if (r == TEXT_OK)
        *code = 0;
    return r;
}

int Search_Match(ImapFolder* folder, SearchKey* list, FolderMessage* message, uint32_t flags)
{
    for (SearchKey* k = list; k != nullptr; k = k->next) {
        bool result = matchKey(folder, k, message, flags);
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
        if (MessageFlags_Test(&m->flags, MSGFLAG_EXPUNGED))
            return true;
        if (Search_Match(folder, tree, m, flags) == 1)
            Response_Printf(writer, 0, " %u", uidMode ? m->uid : sequence);
        return !Response_Failed(writer);
    });
    Response_WriteText(writer, "\r\n", 0);
    current = RecordOfMessage();
    File_ReleaseSearchBuffer();
    if (Response_Failed(writer)) {
        *code = IMAP_CHANNEL_LOST;
        return FOLDER_FAILED;
    }
    return FOLDER_OK;
}

void SearchKey_Delete(SearchKey** list)
{
    SearchKey* k = *list;
    *list = nullptr;
    while (k != nullptr) {
        SearchKey* next = k->next;
        delete[] k->string;
        delete[] k->second;
        SearchKey_Delete(&k->sub);
        SearchKey_Delete(&k->orFirst);
        SearchKey_Delete(&k->orSecond);
        delete k;
        k = next;
    }
}

int Search_Folder(FolderView* view, int argc, char** argv, int uidMode, ResponseWriter* writer, int* code)
{
    ResponseReport report(writer);
    return Mbx_Search(
        view, &report,
        [&](ImapFolder* folder, int* failure) {
            SearchKey* parsed = nullptr;
            if (Search_Parse(view, argc, argv, &parsed, failure) != TEXT_OK)
                return static_cast<int>(FOLDER_FAILED);
            SearchKeyList tree(parsed);
            return Search_Run(view, folder, tree.get(), writer, uidMode, failure);
        },
        code);
}
