// The result table of the IMAP server: each result code's response kind,
// category word and text, and the tagged line made from them.
#include "ImapResult.h"

#include <cstring>

namespace {

// Indexes into the word list below, held in the category field of each result row. The two lists
// must stay in step: a word inserted in the middle would shift the meaning of every later index.
enum {
    LINK_FAILED = 0,
    ACCESS_FAILED = 1,
    RESOURCE = 2,
    CONGESTED = 3,
    NO_SUBSCRIPTION = 4,
    NO_RIGHT = 5,
    OUTSIDE_SCHEDULE = 6,
    INAPPROPRIATE = 7,
    NO_SUCH_OBJECT = 8,
    NO_MORE_OBJECTS = 9,
    WRONG_STATE = 10,
    TOO_LOW = 11,
    TOO_HIGH = 12,
};

// The position is the index: NO_SUCH_OBJECT is 8 and finds "-NoSuchObject".
const char* const categories[] = {
    "#ServerLinkFailed", "#ObjectAccessFailed",   "#ServerResourceUnavailable",
    "#ObjectCongested",  "-NoSubscription",       "-NoRight",
    "-OutsideSchedule",  "-InappropriateRequest", "-NoSuchObject",
    "-NoMoreObjects",    "-WrongObjectState",     "<TooLow",
    ">TooHigh",
};

// Codes 13 and 14 share this text and their category, so the client gets identical lines for them;
// code 24 differs from them only in its category word.
const char serverProblem[] = "Operation failed due to problem at server system";

// Rows are found by their code field, not by position, so their order is free, but a code must
// occur only once, as the first match wins. The row for IMAP_SERVER_FAILURE has to stay:
// Imap_FormatResult falls back on it without a null check.
const ImapResultEntry results[] = {
    {0, IMAP_KIND_BAD, INAPPROPRIATE, "Empty command line"},
    {1, IMAP_KIND_BAD, INAPPROPRIATE, "Command missing"},
    {2, IMAP_KIND_BAD, INAPPROPRIATE, "Command unrecognized"},
    {3, IMAP_KIND_BAD, INAPPROPRIATE, "Command not valid in this state"},
    {4, IMAP_KIND_NO, INAPPROPRIATE, "Command not supported"},
    {5, IMAP_KIND_BAD, INAPPROPRIATE, "Command is malformed"},
    {6, IMAP_KIND_BAD, INAPPROPRIATE, "Message set specifier not valid"},
    {7, IMAP_KIND_NO, INAPPROPRIATE, "folder name is not valid"},
    {8, IMAP_KIND_NO, NO_SUCH_OBJECT, "Folder does not exist"},
    {9, IMAP_KIND_NO, WRONG_STATE, "Folder already exists"},
    {10, IMAP_KIND_NO, INAPPROPRIATE, "Specified message(s) not found"},
    {11, IMAP_KIND_BAD, INAPPROPRIATE, "INBOX may not be deleted"},
    {12, IMAP_KIND_BAD, INAPPROPRIATE, "INBOX may not be created"},
    {13, IMAP_KIND_NO, RESOURCE, serverProblem},
    {14, IMAP_KIND_NO, RESOURCE, serverProblem},
    {15, IMAP_KIND_NO, NO_SUBSCRIPTION, "Login refused"},
    {16, IMAP_KIND_NO, RESOURCE, serverProblem},
    {17, IMAP_KIND_NO, RESOURCE, serverProblem},
    {18, IMAP_KIND_NO, RESOURCE, serverProblem},
    {19, IMAP_KIND_NO, RESOURCE, serverProblem},
    {20, IMAP_KIND_NO, WRONG_STATE, "Subscription list entry already exists"},
    {21, IMAP_KIND_NO, INAPPROPRIATE, "Subscription list entry does not exist"},
    {22, IMAP_KIND_BAD, INAPPROPRIATE, "Command parameters not valid"},
    {23, IMAP_KIND_BAD, INAPPROPRIATE, "Command syntax error"},
    {24, IMAP_KIND_NO, ACCESS_FAILED, serverProblem},
    {25, IMAP_KIND_NO, RESOURCE, serverProblem},
    {26, IMAP_KIND_NO, RESOURCE, serverProblem},
    {27, IMAP_KIND_NO, NO_SUCH_OBJECT, serverProblem},
    {28, IMAP_KIND_NO, RESOURCE, serverProblem},
    {29, IMAP_KIND_NO, ACCESS_FAILED, serverProblem},
    {30, IMAP_KIND_NO, RESOURCE, serverProblem},
    {31, IMAP_KIND_NO, NO_RIGHT, "Cannot modify read-only folder"},
    {32, IMAP_KIND_NO, INAPPROPRIATE, "Command syntax error"},
    {33, IMAP_KIND_BYE, LINK_FAILED, "Disconnect after 30 minutes idle, or channel read error"},
    {34, IMAP_KIND_NO, NO_SUCH_OBJECT, "Folder has been removed"},
    {35, IMAP_KIND_NO, INAPPROPRIATE, "Operation not supported"},
    {36, IMAP_KIND_NO, INAPPROPRIATE, "Too many levels of hierarchy in folder name"},
    {37, IMAP_KIND_NO, INAPPROPRIATE, "Folder name too long"},
    {38, IMAP_KIND_NO, RESOURCE, serverProblem},
    {39, IMAP_KIND_BYE, LINK_FAILED, "Account has been deleted"},
    {40, IMAP_KIND_BAD, INAPPROPRIATE, "No folder selected"},
    {41, IMAP_KIND_BAD, INAPPROPRIATE, "Command not allowed before LOGIN"},
    {42, IMAP_KIND_NO, INAPPROPRIATE, "This folder may not be deleted because it has one or more sub-folders"},
};

// Unused categories keep their indexes for the words above.
static_assert(CONGESTED == 3 && OUTSIDE_SCHEDULE == 6 && NO_MORE_OBJECTS == 9 && TOO_LOW == 11 && TOO_HIGH == 12);

} // namespace

// The pointer refers to the static table, so it stays valid and must not be freed.
const ImapResultEntry* ImapResult_Entry(unsigned code)
{
    for (const auto& row : results)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Has no fallback to code 13 as Imap_FormatResult does, so the caller must be ready for null.
const char* Imap_ResultText(unsigned code)
{
    const ImapResultEntry* row = ImapResult_Entry(code);
    return row != nullptr ? row->text : nullptr;
}

const char* ImapResult_CategoryWord(int category)
{
    // The cast keeps the comparison signed. With 13 words, index 12 gives ">TooHigh", while 13 and
    // -1 give the fallback word.
    if (category < 0 || category >= static_cast<int>(sizeof categories / sizeof categories[0]))
        return "?UnknownError";
    return categories[category];
}

void ImapResult_AppendLine(char* line, const char* text)
{
    size_t used = std::strlen(line);
    // With 1023 characters in use only the terminator fits. Returning here also keeps the unsigned
    // subtraction below from wrapping to a huge room.
    if (used >= IMAP_LINESIZE - 1)
        return;
    // One byte is kept for the terminator: after 1000 characters the room is 23, so a text of 30
    // is cut to 23 and the zero lands at index 1023.
    size_t room = IMAP_LINESIZE - 1 - used;
    size_t n = std::strlen(text);
    if (n > room)
        n = room;
    std::memcpy(line + used, text, n);
    line[used + n] = '\0';
}

// Appends behind what the caller already put in the line: "a1" with code 8 and no extra becomes
// "a1 NO -NoSuchObject Folder does not exist". No CRLF is added, and a very long extra crowds out
// the category and text.
void Imap_FormatResult(unsigned code, char* line, const char* extra)
{
    const ImapResultEntry* row = ImapResult_Entry(code);
    if (row == nullptr) // a failure without its own code still answers
        row = ImapResult_Entry(IMAP_SERVER_FAILURE);
    ImapResult_AppendLine(line, row->kind == IMAP_KIND_NO ? " NO" : row->kind == IMAP_KIND_BYE ? " BYE" : " BAD");
    if (extra != nullptr) {
        ImapResult_AppendLine(line, " ");
        ImapResult_AppendLine(line, extra);
    }
    ImapResult_AppendLine(line, " ");
    ImapResult_AppendLine(line, ImapResult_CategoryWord(row->category));
    ImapResult_AppendLine(line, " ");
    ImapResult_AppendLine(line, row->text);
}
