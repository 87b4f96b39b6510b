// The results of the IMAP server.  Every refusal is a result code (0 to
// IMAP_RESULT_MAX); the table maps it to the response kind (NO, BAD, BYE),
// a category word and a text.
#pragma once

enum {
    IMAP_RESULT_MAX = 42,
    IMAP_LINESIZE = 1024, // the session's response line
};

// Result codes that the server's own code names.
enum ImapResult {
    IMAP_EMPTY_LINE = 0,
    IMAP_COMMAND_MISSING = 1,
    IMAP_COMMAND_UNRECOGNIZED = 2,
    IMAP_BAD_STATE = 3,
    IMAP_NOT_SUPPORTED = 4,
    IMAP_MALFORMED = 5,
    IMAP_BAD_SET = 6,
    IMAP_BAD_FOLDER_NAME = 7,
    IMAP_NO_FOLDER = 8,
    IMAP_FOLDER_EXISTS = 9,
    IMAP_NO_MESSAGES = 10,
    IMAP_SERVER_FAILURE = 13,
    IMAP_LOGIN_REFUSED = 15,
    IMAP_TOO_MANY_LEVELS = 36,
    IMAP_NAME_TOO_LONG = 37,
    IMAP_CHANNEL_LOST = 33,
    IMAP_ACCOUNT_DELETED = 39,
    IMAP_NOT_SELECTED = 40,
    IMAP_NOT_LOGGED_IN = 41,
};

// Response kinds of the table.
enum { IMAP_KIND_NO = 0, IMAP_KIND_BAD = 1, IMAP_KIND_BYE = 2 };

struct ImapResultEntry {
    unsigned code;
    int kind;
    int category;
    const char* text;
};

// Appends " NO|BAD|BYE[ extra] <category> <text>" to line (a buffer of
// IMAP_LINESIZE holding a C string), cut to fit.  A code outside the table
// answers as code 13: a bare tag is no response.
void Imap_FormatResult(unsigned code, char* line, const char* extra);
// The row's text, or null for a code outside the table.
const char* Imap_ResultText(unsigned code);
// The row of a code, or null.
const ImapResultEntry* ImapResult_Entry(unsigned code);
// The category word of an index ("?UnknownError" for others).
const char* ImapResult_CategoryWord(int category);
// Appends text to line (IMAP_LINESIZE), cutting what does not fit.
void ImapResult_AppendLine(char* line, const char* text);
