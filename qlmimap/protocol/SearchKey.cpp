// The SEARCH criteria parser: the criteria text to a tree of SearchKey
// nodes, and the freeing of a tree.
#include "SearchKey.h"

#include "Alloc.h"
#include "Args.h"
#include "FolderView.h"
#include "Response.h"
#include "TextBuffer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace {

enum { ARG_NONE, ARG_STRING, ARG_DATE, ARG_HEADER, ARG_NUMBER, ARG_OR, ARG_SET };

// One search word. UN- words share the code of their positive word and differ only in negation, so
// the matcher needs no codes of their own for them.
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

// Compares without regard to case, so "seen" finds SEEN; null for a word that is no key.
const KeyEntry* findKey(const char* word)
{
    for (const KeyEntry& k : KEYS)
        if (strcasecmp(k.word, word) == 0)
            return &k;
    return nullptr;
}

// The copy belongs to the node it is stored in and is freed with delete[] in SearchKey_Delete. The
// cast to unsigned char matters because toupper is undefined for negative values, which 8-bit text
// gives where char is signed.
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
    // The flag is set before the text is read, so that callers can tell a quoted "NOT", "(" or
    // empty string from the bare one.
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
            // Checked before the character is added: a token of exactly 1024 characters passes,
            // the 1025th fails. An escape counts as one character.
            if (token->size() >= SEARCH_TOKENMAX)
                return TEXT_OVERFLOW;
            token->push_back(static_cast<char>(c));
        }
    }
    // A quote inside an atom is an ordinary character here; only a leading one starts a quoted
    // string.
    while ((c = TextBuffer_Peek(buffer)) != 0 && c != ' ' && c != '(' && c != ')' && c != '\r' && c != '\n') {
        if (token->size() >= SEARCH_TOKENMAX)
            return TEXT_OVERFLOW;
        token->push_back(static_cast<char>(TextBuffer_Next(buffer)));
    }
    return TEXT_OK;
}

// Skips blanks for good but leaves the ")" itself unread, because the level that opened the
// parenthesis has to consume it.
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
    // Quoted text is exempt, so an empty string or a "(" can be searched for when it is written in
    // quotes.
    if (!quoted && (token->empty() || *token == "(" || *token == ")"))
        return TEXT_OVERFLOW;
    return TEXT_OK;
}

// Declared ahead because OR makes the parser recursive: parseArguments calls parseOne, which comes
// back here through Search_ParseKeys.
int parseOne(FolderView* view, TextBuffer* buffer, SearchKey** out, int depth, int* code);

// Reads what the key word requires into the node. After a failure the parts already stored stay in
// the node, which the caller has linked into its list and frees with it.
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
        // The date is parsed once here, so matching needs no parsing per message. A bad date
        // replaces the result number preset by Search_Parse, which sets it apart from other syntax
        // errors.
        if (entry->argument == ARG_DATE && !SearchDate_Parse(key->string, &key->date)) {
            *code = IMAP_MALFORMED;
            return TEXT_OVERFLOW;
        }
        return TEXT_OK;
    case ARG_HEADER:
        if ((r = readArgument(buffer, &text)) != TEXT_OK)
            return r;
        // The header name comes first, then the text to look for; both are needed.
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
        // In single mode the parser returns success with no key at the end of the text or before a
        // ")", so a bare "OR" is caught here and "OR SEEN" by the same test on the second operand.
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

// Single mode reads one criterion with any NOT before it, which may itself be a parenthesized list
// or another OR.
int parseOne(FolderView* view, TextBuffer* buffer, SearchKey** out, int depth, int* code)
{
    return Search_ParseKeys(view, buffer, out, 0, depth, code);
}

} // namespace

// Both kinds of set end up as UID ranges, so one key code serves them. On failure the ranges stay
// empty and the count 0.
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
    // The parser gets a bare pointer and no size, so the array has its full length of
    // SEQUENCE_MAXRANGES from the start.
    std::vector<SequenceRange> parsed(SEQUENCE_MAXRANGES);
    r = SequenceSet_Parse(limit, uidFlag, text.c_str(), parsed.data());
    if (r < 0)
        return TEXT_OVERFLOW;
    if (r == 0)
        return TEXT_OK; // "*" in an empty folder: no message
    // Sequence numbers mean something only in this view, so they are turned into UIDs now.
    if (!uidFlag) {
        FolderView_ResolveSet(view, parsed.data(), ranges);
    } else {
        // Makes every entry an ascending range: 7 becomes 7:7 and 9:4 becomes 4:9. With 20 as the
        // highest UID, 25:* becomes 20:25 and so still holds the last message. The array is longer
        // than the set, so the loop has to stop at the entry marked lastRange.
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

// Appends each criterion to a linked list and calls itself for parentheses and, through
// parseArguments, for OR. On failure everything built so far is freed and *list is null; success
// with a null *list means that no criterion was found, which the callers judge.
int Search_ParseKeys(FolderView* view, TextBuffer* buffer, SearchKey** list, int listMode, int depth, int* code)
{
    *list = nullptr;
    // Depth starts at 0, so level 64 is still accepted and level 65 refused. This bounds the
    // recursion here and in SearchKey_Delete.
    if (depth > SEARCH_MAXDEPTH)
        return TEXT_OVERFLOW;
    // Points at the link the next node goes into. A node is linked before its arguments are
    // parsed, so deleting *list also frees a half-filled one.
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
                // The token may still hold the "NOT" just read; emptied, it takes the same path as
                // the end of the text.
                token.clear();
                break;
            }
            // Remembers where the token starts, since a set is recognized by its first character
            // and then read again as a whole.
            TextBuffer_Mark(buffer, &before);
            r = readToken(buffer, &token, &quoted);
            if (r != TEXT_OK || quoted || strcasecmp(token.c_str(), "NOT") != 0)
                break;
            // NOTs cancel in pairs: "NOT NOT SEEN" is SEEN. They are counted in this loop and use
            // up no depth.
            negation ^= 1;
        }
        if (r != TEXT_OK) {
            SearchKey_Delete(list);
            return r;
        }
        // An empty quoted string is not the end; it goes on and is refused as an unknown key. A
        // NOT with nothing after it, as in "SEEN NOT", is an error and also discards the criteria
        // before it.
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
            // The inner call stops in front of its ")", which is read afterwards; for "(SEEN" the
            // text ends there instead and the empty token is refused.
            r = Search_ParseKeys(view, buffer, &key->sub, 1, depth + 1, code);
            if (r == TEXT_OK && key->sub == nullptr)
                r = TEXT_OVERFLOW; // "()" holds no criterion
            if (r == TEXT_OK) {
                r = readToken(buffer, &token, &quoted);
                if (r == TEXT_OK && (quoted || token != ")"))
                    r = TEXT_OVERFLOW;
            }
        } else if (!quoted && (std::isdigit(static_cast<unsigned char>(token[0])) || token[0] == '*')) {
            // Shares the code of the UID key, because Search_ParseSet leaves UID ranges in both
            // cases.
            key->code = SKEY_UID;
            TextBuffer_Restore(buffer, &before);
            int count = 0;
            r = Search_ParseSet(view, buffer, &key->ranges, &count, 0);
        } else {
            // A quoted word is never a key name: SEEN written in quotes is refused.
            const KeyEntry* entry = quoted ? nullptr : findKey(token.c_str());
            if (entry == nullptr) {
                r = TEXT_OVERFLOW;
            } else {
                key->code = entry->code;
                // Combines a written NOT with that of the word: "NOT UNSEEN" gives 1 ^ 1 = 0,
                // plain SEEN.
                key->negation ^= entry->negation;
                r = parseArguments(view, buffer, entry, key, depth, code);
            }
        }
        // Frees the failing node too. Nested calls have already cleared their own lists, so
        // nothing is freed twice.
        if (r != TEXT_OK) {
            SearchKey_Delete(list);
            return r;
        }
        if (!listMode)
            return TEXT_OK;
    }
}

// *code starts as the general parameter error, may be replaced by the one for a bad date, and
// becomes 0 only on success.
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
    // The outermost list also stops at a ")" or a line end, so anything still unread means the
    // criteria were not used up.
    if (r == TEXT_OK && TextBuffer_Peek(buffer) != 0) {
        // A ")" without its "(".
        SearchKey_Delete(tree);
        r = TEXT_OVERFLOW;
    }
    // Criteria of blanks alone parse without error but give no key; a search needs at least one.
    if (r == TEXT_OK && *tree == nullptr)
        r = TEXT_OVERFLOW;
    TextBuffer_Delete(&buffer);
    if (r == TEXT_OK)
        *code = 0;
    return r;
}

// Walks the list in a loop and recurses only into sublists and OR operands, so a long list costs
// no stack. The caller's pointer is cleared first, which makes a second call do nothing.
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
