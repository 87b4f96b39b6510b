// SEARCH criteria as a tree of SearchKey nodes: the parser that turns the
// criteria text into one, and the freeing of it.
//
// A list of criteria is a conjunction; NOT and the UN- keys negate one
// criterion; OR joins two; parentheses group a list.  Nesting of lists, NOT
// and OR is limited to SEARCH_MAXDEPTH levels so that hostile input cannot
// exhaust the session thread's stack.  Set keys are resolved against the
// view to UID ranges when the criteria are parsed.
#pragma once

#include "MessageSet.h"
#include "SearchDate.h"

#include <memory>
#include <vector>

struct FolderView;
struct TextBuffer;

enum {
    SEARCH_MAXDEPTH = 64,
    SEARCH_CHUNKSIZE = 16384,
    SEARCH_TOKENMAX = 1024,
};

// Key codes.
enum {
    SKEY_ALL = 1,
    SKEY_ANSWERED = 2,
    SKEY_BCC = 3,
    SKEY_BEFORE = 4,
    SKEY_BODY = 5,
    SKEY_CC = 6,
    SKEY_DELETED = 7,
    SKEY_FLAGGED = 8,
    SKEY_FROM = 9,
    SKEY_KEYWORD = 10,
    SKEY_NEW = 11,
    SKEY_OLD = 12,
    SKEY_ON = 13,
    SKEY_RECENT = 14,
    SKEY_SEEN = 15,
    SKEY_SINCE = 16,
    SKEY_SUBJECT = 17,
    SKEY_TEXT = 18,
    SKEY_TO = 19,
    SKEY_DRAFT = 25,
    SKEY_HEADER = 26,
    SKEY_LARGER = 27,
    SKEY_OR = 28,
    SKEY_SENTBEFORE = 29,
    SKEY_SENTON = 30,
    SKEY_SENTSINCE = 31,
    SKEY_SMALLER = 32,
    SKEY_UID = 33,
    SKEY_LIST = 35,
};

struct SearchKey {
    int negation = 0;
    int code = 0;
    int link = 0;
    char* string = nullptr;            // upper-cased first argument
    char* second = nullptr;            // upper-cased search text of HEADER
    unsigned long number = 0;          // LARGER and SMALLER
    std::vector<SequenceRange> ranges; // UID ranges of UID and set keys
    SearchDate date{};                 // date keys, parsed when the criteria are
    SearchKey* sub = nullptr;
    SearchKey* orFirst = nullptr;
    SearchKey* orSecond = nullptr;
    SearchKey* next = nullptr;
};

// Joins the tokens with single blanks and parses them as one list: 0 with
// the tree; 1001 or 1003 (*code 22) for criteria that do not parse, or
// 1001 with *code 5 for a criterion date that does not parse.
int Search_Parse(FolderView* view, int argc, char** argv, SearchKey** tree, int* code);
// List mode (1) reads criteria until the text ends or a ")" comes, which
// is left unread; single mode (0) reads one criterion.
int Search_ParseKeys(FolderView* view, TextBuffer* buffer, SearchKey** list, int listMode, int depth, int* code);
// The set of a UID key (uidFlag 1) or of a set criterion at the buffer's
// position, as UID ranges in *ranges (their number in *count).  "*" is the
// highest UID or sequence number in use, so UID n:* always holds the last
// message (RFC 3501 §6.4.8); in an empty folder it names none.  0, or 1001
// for a set that does not parse.
int Search_ParseSet(FolderView* view, TextBuffer* buffer, std::vector<SequenceRange>* ranges, int* count, int uidFlag);
void SearchKey_Delete(SearchKey** list);
// A parsed criteria tree that owns its keys.
struct SearchKeysDelete {
    void operator()(SearchKey* keys) const { SearchKey_Delete(&keys); }
};
using SearchKeyList = std::unique_ptr<SearchKey, SearchKeysDelete>;
