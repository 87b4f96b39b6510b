// Writing a new message into "Router": the envelope, the client's
// "Received:" field, folded header fields and split content lines with the
// SMTP transparency.
#include "ApiMsg.h"
#include "Str.h"

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const WRITE_FAILURE = "Failed to write message";

enum {
    FOLD_LIMIT = 80,    // a field longer than this is folded
    FOLD_WIDTH = 72,    // into lines of at most this many characters
    FOLD_NAME_MAX = 70, // a longer name leaves no room beside it
    SPLIT_LIMIT = 80,   // a longer content line is split
    // Up to this length, two lines of 72, a line is split at the first blank from its middle on,
    // which gives two lines of similar length.
    SPLIT_MIDDLE_MAX = 144,
    SPLIT_HARD = 72,
};

// Posts the write error on the message, then lets ApiMsg_Fail end it. A failed call frees the
// handle and clears the caller's variable, so callers return this result at once and don't touch
// their ApiMessage pointer again.
int writeFailed(ApiMessage** message)
{
    ApiMsg_Post(*message, WRITE_FAILURE);
    return ApiMsg_Fail(message);
}

// "DATA" and the client's "Received:" field, once, before the first field
// or content line.
int startData(ApiMessage* m)
{
    MsgFileReceived field{};
    field.role = MSGFILE_API;
    field.client = m->description.c_str();
    field.comment = m->comment.c_str();
    Str_Copy(field.id, sizeof field.id, m->receivedId);
    if (BufIo_WriteText(&m->file, "DATA\r\n") < 0 || MsgFile_WriteReceived(&m->file, &field) < 0)
        return -1;
    return 0;
}

// The position of the last character of set at or before from (and not
// before 0) in text, or -1.
int lastOf(const std::string& text, int from, const char* set)
{
    // An empty text makes from -1, so the loop is skipped and the result is -1.
    if (from >= static_cast<int>(text.size()))
        from = static_cast<int>(text.size()) - 1;
    for (int i = from; i >= 0; i--)
        if (std::strchr(set, text[static_cast<size_t>(i)]) != nullptr)
            return i;
    return -1;
}

// Splits a content line at CR, LF, CR LF and LF CR; one line end at its
// very end is dropped first.
std::vector<std::string> contentLines(const char* line)
{
    std::string s = line != nullptr ? line : "";
    // The pairs are tested before the single characters so that CR LF goes as one line end. Just
    // one is dropped: "a\n\n" still gives "a" and an empty line.
    if (s.size() >= 2 && ((s.compare(s.size() - 2, 2, "\r\n") == 0) || s.compare(s.size() - 2, 2, "\n\r") == 0))
        s.resize(s.size() - 2);
    else if (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c != '\r' && c != '\n') {
            current += c;
            continue;
        }
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        // Two different characters form one line end, two equal ones are two: "a\r\nb" gives two
        // lines, "a\n\nb" three.
        if ((next == '\r' || next == '\n') && next != c)
            i++;
        lines.push_back(current);
        current.clear();
    }
    // Runs for an empty text as well, so an empty or null argument still writes one empty line.
    lines.push_back(current);
    return lines;
}

} // namespace

// Writes one finished line with its CR LF. A continuation starts with a tab, so it can't begin
// with a dot and needs no stuffing. Another line that begins with a dot gets a second one: ".x"
// goes out as "..x".
int ApiMsg_WriteLine(ApiMessage* message, const char* text, int length, int continuation)
{
    BufIo** file = &message->file;
    if (continuation) {
        if (BufIo_Write(file, "\t", 1) < 0)
            return -1;
    } else if (length > 0 && text[0] == '.' && BufIo_Write(file, ".", 1) < 0) {
        return -1;
    }
    if (length > 0 && BufIo_Write(file, text, length) < 0)
        return -1;
    return BufIo_Write(file, "\r\n", 2) < 0 ? -1 : 0;
}

int Qlm_PutMessage(const char* typeName, const char* description, const char* directory, const char* comment,
                   const char* sender, ApiMessage** message, char* receivedId)
{
    *message = nullptr;
    std::string router;
    // Looked up before there is a handle, so this failure is logged here and leaves the caller's
    // variable null.
    if (ApiMsg_WorkspaceDirectory("Router", &router) < 0) {
        Log_PostError();
        ErrMsg_Clear();
        return -1;
    }
    // The caller's variable must hold the handle from here on, because the failure paths below
    // free it through that variable.
    ApiMessage* m = ApiMsg_New(APIMSG_WRITE, typeName, description, directory, comment);
    *message = m;
    if (ApiMsg_CheckArgument(message, "Qlm_PutMessage", sender) < 0)
        return -1;
    Uid_Generate(m->receivedId);
    if (receivedId != nullptr)
        Str_Copy(receivedId, QLM_IDSIZE, m->receivedId);
    m->sender = sender != nullptr ? sender : "";
    if (Store_CreateFile(router.c_str(), "821", &m->file) < 0)
        return ApiMsg_Fail(message);
    std::string mail = "MAIL FROM:" + m->sender + "\r\n";
    if (BufIo_WriteText(&m->file, mail.c_str()) < 0)
        return writeFailed(message);
    return 0;
}

// Recipients are accepted only until the first header field or content line, which writes "DATA"
// and moves the phase on.
int Qlm_PutRecipient(ApiMessage** message, const char* recipient, const char* foreignAddress)
{
    const char* call = "Qlm_PutRecipient";
    if (ApiMsg_Check(message, call, APIMSG_WRITE, APIMSG_IN(APIMSG_RECIPIENTS), false) < 0 ||
        ApiMsg_CheckArgument(message, call, recipient) < 0)
        return -1;
    ApiMessage* m = *message;
    std::string line = std::string("RCPT TO:") + (recipient != nullptr ? recipient : "") + "\r\n";
    if (BufIo_WriteText(&m->file, line.c_str()) < 0)
        return writeFailed(message);
    ApiMsg_Record(m, "Recipient submitted by client");
    ApiMsg_Field(m, "Recipient", recipient != nullptr ? recipient : "");
    if (foreignAddress != nullptr && foreignAddress[0] != '\0')
        ApiMsg_Field(m, "Recipient's foreign address", foreignAddress);
    return 0;
}

// Writes the field through writeLine, which puts the name before the first piece and marks each
// later one as a continuation. The first field also starts the data part; later ones find the
// phase at APIMSG_HEADER and skip that.
int Qlm_PutHeaderField(ApiMessage** message, const char* name, const char* value)
{
    const char* call = "Qlm_PutHeaderField";
    const int phases = APIMSG_IN(APIMSG_RECIPIENTS) | APIMSG_IN(APIMSG_HEADER);
    if (ApiMsg_Check(message, call, APIMSG_WRITE, phases, false) < 0 || ApiMsg_CheckArgument(message, call, name) < 0 ||
        ApiMsg_CheckArgument(message, call, value) < 0)
        return -1;
    ApiMessage* m = *message;
    if (m->phase == APIMSG_RECIPIENTS && startData(m) < 0)
        return writeFailed(message);
    m->phase = APIMSG_HEADER;

    std::string first = std::string(name != nullptr ? name : "") + ": ";
    std::string rest = value != nullptr ? value : "";
    int width = static_cast<int>(first.size());
    bool continuation = false;
    auto writeLine = [&](const std::string& text) {
        std::string line = continuation ? text : first + text;
        int r = ApiMsg_WriteLine(m, line.data(), static_cast<int>(line.size()), continuation);
        continuation = true;
        width = 0;
        return r;
    };
    // A name that leaves no room for folding beside it stands alone on the
    // field's first line.
    if (width >= FOLD_NAME_MAX + 2) {
        if (writeLine("") < 0)
            return writeFailed(message);
        if (rest.empty())
            return 0;
    }
    // For "Subject" the width is 9, so a value of 71 characters stays on one line and one of 72 is
    // folded.
    if (width + static_cast<int>(rest.size()) > FOLD_LIMIT) {
        while (width + static_cast<int>(rest.size()) > FOLD_WIDTH) {
            // Index of the last character that still fits: 72 - 1 - 9 = 62 for "Subject", thus a
            // first piece of at most 63.
            int from = FOLD_WIDTH - 1 - width;
            int p = lastOf(rest, from, " \t");
            if (p < 0)
                p = lastOf(rest, from, ",");
            // The blank or comma stays at the end of the piece, so folding drops nothing from the
            // value. Without either, the piece is cut where the line is full.
            int n = p >= 0 ? p + 1 : FOLD_WIDTH - width;
            if (n < 1)
                n = 1;
            if (writeLine(rest.substr(0, static_cast<size_t>(n))) < 0)
                return writeFailed(message);
            rest.erase(0, static_cast<size_t>(n));
        }
    }
    if (writeLine(rest) < 0)
        return writeFailed(message);
    return 0;
}

int Qlm_PutContentLine(ApiMessage** message, const char* line)
{
    const int phases = APIMSG_IN(APIMSG_RECIPIENTS) | APIMSG_IN(APIMSG_HEADER) | APIMSG_IN(APIMSG_CONTENT);
    if (ApiMsg_Check(message, "Qlm_PutContentLine", APIMSG_WRITE, phases, false) < 0)
        return -1;
    ApiMessage* m = *message;
    if (m->phase == APIMSG_RECIPIENTS && startData(m) < 0)
        return writeFailed(message);
    if (m->phase == APIMSG_HEADER && BufIo_Write(&m->file, "\r\n", 2) < 0)
        return writeFailed(message);
    // From here on the phase checks of Qlm_PutRecipient and Qlm_PutHeaderField refuse the message.
    m->phase = APIMSG_CONTENT;

    // Each line of the text is written on its own, dot-stuffed, so that no
    // line end inside it can end the message early.
    for (const std::string& whole : contentLines(line)) {
        std::string rest = whole;
        // Writes the first n characters as a line and removes them from rest. A piece that begins
        // with a dot only because of the split is stuffed too.
        auto put = [&](size_t n) {
            int r = ApiMsg_WriteLine(m, rest.data(), static_cast<int>(n), 0);
            rest.erase(0, n);
            return r;
        };
        if (rest.size() > SPLIT_LIMIT) {
            if (rest.size() <= SPLIT_MIDDLE_MAX) {
                // For 100 characters the search runs from index 50 to 79; a blank at 55 gives
                // pieces of 56 and 44.
                for (size_t i = rest.size() / 2; i < SPLIT_LIMIT && i < rest.size(); i++) {
                    if (Str_IsBlank(rest[i])) {
                        if (put(i + 1) < 0)
                            return writeFailed(message);
                        break;
                    }
                }
            }
            while (rest.size() > SPLIT_LIMIT) {
                int p = lastOf(rest, SPLIT_LIMIT - 1, " \t");
                // The piece ends with the last blank among the first 80 characters. Without
                // blanks, 200 characters go out as 72, 72 and 56.
                if (put(p >= 0 ? static_cast<size_t>(p) + 1 : static_cast<size_t>(SPLIT_HARD)) < 0)
                    return writeFailed(message);
            }
        }
        if (put(rest.size()) < 0)
            return writeFailed(message);
    }
    return 0;
}

int ApiWrite_End(ApiMessage** message, const char* returnPathForeignAddress, const char* foreignMessageId)
{
    ApiMessage* m = *message;
    // Taken while the file is still open, because the clean-up after a failed close needs the
    // path.
    std::string temporary = Store_FilePath(&m->file);
    // Written directly: ApiMsg_WriteLine would double the dot, and the message would have no end.
    if (BufIo_WriteText(&m->file, ".\r\n") < 0) {
        ApiMsg_Post(m, WRITE_FAILURE);
        return ApiMsg_Fail(message);
    }
    if (Store_CloseFile(&m->file) < 0) {
        // An incomplete file keeps its temporary name: it goes too.
        if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
            SysErr("remove", "Can't delete file");
        return ApiMsg_Fail(message);
    }
    ApiMsg_EndRecords(message, "Message submitted by client", returnPathForeignAddress, foreignMessageId);
    return 0;
}

// The handle is freed even when the file can't be deleted; the result reports that failure.
int ApiWrite_Abort(ApiMessage** message)
{
    int result = Store_DeleteFile(&(*message)->file) < 0 ? -1 : 0;
    ApiMsg_Free(message);
    return result;
}
