// Small functions of the web libraries: name/value lists, query strings,
// URL encoding and decoding, HTML escaping, keyword look-up and a growable
// string buffer.  Texts these functions return are owned by the caller and
// freed with Str_Free.
#pragma once

// One name/value pair of a list; both texts are owned by the node.
struct HttpVarNode {
    HttpVarNode* next;
    HttpVarNode* prev;
    char* name;
    char* value;
};

// Pairs in insertion order; names compare ignoring case.  The list owns its
// pairs: they are freed with it (or earlier by HttpVar_FreeAll), so that no
// path that gives a list up has to free it.
struct HttpVarList {
    HttpVarNode* first = nullptr;
    HttpVarNode* last = nullptr;

    HttpVarList() = default;
    ~HttpVarList();
    HttpVarList(const HttpVarList&) = delete;
    HttpVarList& operator=(const HttpVarList&) = delete;
};

// Replaces the value of the node of that name or appends a node; a null
// value is stored as "".
void HttpVar_Set(HttpVarList* list, const char* name, const char* value);
// Joins value to an existing node's value with a newline, or appends a node.
// A null value does nothing.
void HttpVar_Append(HttpVarList* list, const char* name, const char* value);
// The value of that name, or null.
const char* HttpVar_Find(const HttpVarList* list, const char* name);
// Every name followed by a newline, in list order.
char* HttpVar_Names(const HttpVarList* list);
// name=value pairs joined by "&", the values URL-encoded.
char* HttpVar_Encode(const HttpVarList* list);
void HttpVar_FreeAll(HttpVarList* list);
// Sets the pairs of a query string.  -1 (with the list emptied) for a null
// text or list, a piece without "=", an empty name or a value that does
// not decode; 0 otherwise.
int HttpVar_ParseQuery(const char* text, HttpVarList* list);

// List primitives.
typedef bool (*HttpVarTest)(const HttpVarNode* node, const void* argument);
void HttpList_Append(HttpVarList* list, HttpVarNode* node);
void HttpList_Unlink(HttpVarList* list, HttpVarNode* node);
HttpVarNode* HttpList_Find(const HttpVarList* list, HttpVarTest test, const void* argument);

// Letters, digits, "-", "_", ".", "*" stay; a blank becomes "+"; every
// other byte "%XX".  Null gives null.
char* Http_UrlEncode(const char* text);
// "+" becomes a blank, "%XX" the byte; any other "%" and "%00" fail (null).
char* Http_UrlDecode(const char* text, int length);
// The value of a hexadecimal digit (0-9, A-F, a-f), -1 for anything else.
int Http_HexValue(int c);
// Double quote, "&", "<" and ">" become their entities.
char* Http_HtmlEscape(const char* text);

// A keyword table, sorted by word ignoring case, ended by a zero entry.
struct HttpKeyword {
    const char* word;
    int length;
    int code;
};
// The code of the word (ignoring case), 0 when not in the table.
int Http_LookupKeyword(const char* word, const HttpKeyword* table);

// A growable NUL-terminated text of at most 16384 bytes.
struct HttpBuffer {
    char* text;
    int capacity;
    int length;
};
void HttpBuf_Create(HttpBuffer** buffer);
void HttpBuf_Destroy(HttpBuffer** buffer);
// A text that does not fit even after growing beyond 8192 is dropped whole.
void HttpBuf_AppendString(HttpBuffer* buffer, const char* text);
// Characters beyond a length of 8191 are dropped.
void HttpBuf_AppendChar(HttpBuffer* buffer, char c);
// Hands out the text (null when nothing was added) and empties the buffer.
char* HttpBuf_Detach(HttpBuffer* buffer);
