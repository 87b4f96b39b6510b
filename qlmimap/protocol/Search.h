// SEARCH criteria: the parser that turns the criteria text into a tree of
// SearchKey nodes, the matcher, and the run that writes the "* SEARCH" line.
//
// A list of criteria is a conjunction; NOT and the UN- keys negate one
// criterion; OR joins two; parentheses group a list.  Nesting of lists, NOT
// and OR is limited to SEARCH_MAXDEPTH levels so that hostile input cannot
// exhaust the session thread's stack.
#pragma once
struct HeaderValue;
#include <string>

#include "Args.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

struct FolderMessage;
struct FolderView;
struct ImapFolder;
struct ResponseWriter;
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

// A parsed date of a criterion or a message: fields not given are -1.
struct SearchDate {
    struct tm fields;
    int zone; // minutes east of UTC
    int hasZone;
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
// Under the folder's lock: evaluates the tree on every message of the view
// and writes "* SEARCH" with the matching numbers (UIDs in UID mode),
// each after a blank, then CRLF.  0, or 1001 with *code.
int Search_Run(FolderView* view, ImapFolder* folder, SearchKey* tree, ResponseWriter* writer, int uidMode, int* code);
// 1 when the message (with the view's flag word) matches the list.
int Search_Match(ImapFolder* folder, SearchKey* list, FolderMessage* message, uint32_t flags);
// The addresses of the header's values of a kind (From, To, Cc, Bcc) as the
// address searches see them: ", " before each mailbox, groups as
// ", phrase:" ... ";".
std::string Search_AddressText(HeaderValue* chain, int kind);
void SearchKey_Delete(SearchKey** list);
// A parsed criteria tree that owns its keys.
struct SearchKeysDelete {
    void operator()(SearchKey* keys) const { SearchKey_Delete(&keys); }
};
using SearchKeyList = std::unique_ptr<SearchKey, SearchKeysDelete>;
// SEARCH and UID SEARCH (uidMode) in the view with the criteria tokens (the
// charset left out): under the folder's lock the tokens are parsed once
// and the "* SEARCH" line made, and sent after the lock.  0, or -1 with the
// IMAP result number in *code.
int Search_Folder(FolderView* view, int argc, char** argv, int uidMode, ResponseWriter* writer, int* code);
// Parses an RFC 822 or INTERNALDATE text: 1, or 0 when it is no date.
int SearchDate_Parse(const char* text, SearchDate* date);
// Compares a message date with a criterion date over the fields the
// criterion gives: -1 earlier, 0 same, 1 later.
int SearchDate_Compare(const SearchDate* message, const SearchDate* criterion);
