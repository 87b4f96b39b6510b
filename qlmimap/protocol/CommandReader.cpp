// The command reader of an IMAP session: a command line with its literals
// (spooled to a file when large) split into tokens, the tag and the
// command's code, with passwords masked in the trace.
#include "CommandReader.h"

#include "SessionInternal.h"

#include "Account.h"
#include "CommandTable.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Sock.h"
#include "Str.h"
#include "Vm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

using namespace imapsession;

namespace {

// Copies the bytes into the next free slot and keeps the length beside it, since a literal may
// hold zero bytes. There is no bound check here: callers must have tokenCount below
// IMAP_MAXTOKENS.
void addToken(ImapSession* s, const char* bytes, size_t n)
{
    char* copy = static_cast<char*>(Vm_Alloc(n + 1));
    std::memcpy(copy, bytes, n);
    s->tokens[s->tokenCount] = copy;
    s->tokenLengths[s->tokenCount] = static_cast<int>(n);
    s->tokenCount++;
}

// Splits a line into tokens after those the command has; at most
// IMAP_MAXTOKENS, the rest of the line is ignored.
void tokenise(ImapSession* s, const std::string& line)
{
    size_t i = 0, n = line.size();
    while (i < n && s->tokenCount < IMAP_MAXTOKENS) {
        while (i < n && line[i] == ' ')
            i++;
        if (i >= n)
            break;
        size_t start = i;
        // A parenthesized list is one token up to the bracket that closes it: "(a (b) c)" stays
        // whole. Without that bracket the token takes the rest of the line.
        if (line[i] == '(') {
            int depth = 0;
            for (; i < n; i++) {
                if (line[i] == '(')
                    depth++;
                else if (line[i] == ')' && --depth == 0) {
                    i++;
                    break;
                }
            }
            // Bytes stuck to the closing bracket stay in the token, up to the next space.
            while (i < n && line[i] != ' ')
                i++;
        } else if (line[i] == '"') {
            // The token keeps its quotes and backslashes. A backslash skips the byte after it, so
            // an escaped quote does not end the string; text right after the closing quote becomes
            // a token of its own.
            for (i++; i < n; i++) {
                if (line[i] == '\\' && i + 1 < n)
                    i++;
                else if (line[i] == '"') {
                    i++;
                    break;
                }
            }
        } else {
            // Spaces inside square brackets do not split, so "BODY[HEADER.FIELDS (DATE FROM)]" is
            // one token.
            int depth = 0;
            for (; i < n; i++) {
                if (line[i] == '[')
                    depth++;
                else if (line[i] == ']' && depth > 0)
                    depth--;
                else if (line[i] == ' ' && depth == 0)
                    break;
            }
        }
        addToken(s, line.data() + start, i - start);
    }
}

// Reads one line, its pieces joined: 1 read, 0 channel lost, -1 longer
// than IMAP_COMMANDMAX (drained).
int readLine(ImapSession* s, std::string* line)
{
    line->clear();
    bool tooLong = false;
    for (;;) {
        char piece[BUFIO_LINESIZE];
        char end[BUFIO_ENDSIZE];
        int n = BufIo_ReadLine(&s->client, piece, end);
        // Zero bytes with a line end is an empty line; zero bytes without one means the channel is
        // gone.
        if (n < 0 || (n == 0 && end[0] == '\0')) {
            s->channelError = 1;
            return 0;
        }
        if (!tooLong) {
            // The line is given up at this point, but the loop goes on reading to its end, so that
            // the next read starts at a fresh line and not in the middle of this one.
            if (line->size() + static_cast<size_t>(n) > IMAP_COMMANDMAX) {
                tooLong = true;
                line->clear();
            } else {
                line->append(piece, static_cast<size_t>(n));
            }
        }
        if (end[0] != '\0')
            return tooLong ? -1 : 1;
    }
}

// Writes a received line to the trace, hiding the secret of LOGIN and of
// TEST CLEAR.
void traceLine(ImapSession* s, const std::string& line, int maskFrom)
{
    if (s->trace == nullptr)
        return;
    ImapSession_TraceStamp(s);
    if (maskFrom >= 0 && static_cast<size_t>(maskFrom) < line.size()) {
        traceWrite(s, line.data(), static_cast<size_t>(maskFrom));
        traceWrite(s, "****", 4);
    } else {
        traceWrite(s, line.data(), line.size());
    }
    traceWrite(s, "\r\n", 2);
}

// Where a line's secret begins: after the command word of LOGIN plus the
// name, or of TEST CLEAR; -1 when it has none.  Continuation lines of such
// a command are hidden whole (0).
int secretStart(ImapSession* s, const std::string& line, int firstLine, int* masked)
{
    // Later lines of a command follow what its first line decided, through *masked.
    if (!firstLine)
        return *masked ? 0 : -1;
    *masked = 0;
    if (s->tokenCount < 2)
        return -1;
    // Needs the tokens of this line, so tokenise must have run before.
    int code = Imap_CommandFromKeyword(s->tokens[1]);
    int keep = 0;
    if (code == CMD_LOGIN)
        keep = 3;
    else if (code == CMD_TEST && s->tokenCount >= 3 && strcasecmp(s->tokens[2], "CLEAR") == 0)
        keep = 3;
    else
        return -1;
    *masked = 1;
    // The offset just past the kept tokens.
    size_t at = 0;
    // Each search starts after the token found before, so a tag that looks like the name does not
    // mislead it. For "a LOGIN bob pw" the offset goes 1, 7, 11 and the result is 12: the trace
    // shows "a LOGIN bob ****". A token that is not found hides the whole line.
    for (int t = 0; t < keep && t < s->tokenCount; t++) {
        at = line.find(s->tokens[t], at);
        if (at == std::string::npos)
            return 0;
        at += static_cast<size_t>(s->tokenLengths[t]);
    }
    return static_cast<int>(at < line.size() ? at + 1 : line.size());
}

// A literal count: 1 to 10 digits within 32 bits.  1 with *count, 0 not
// an announcement, -1 refused.
int literalCount(const char* token, int length, unsigned long long* count)
{
    // "{12}" has length 4 and 2 digits and gives 12. "{}" and "{12+}" have the shape but no plain
    // number and are refused, not taken as ordinary text.
    if (length < 2 || token[0] != '{' || token[length - 1] != '}')
        return 0;
    int digits = length - 2;
    if (digits < 1 || digits > 10)
        return -1;
    unsigned long long value = 0;
    for (int i = 1; i <= digits; i++) {
        if (token[i] < '0' || token[i] > '9')
            return -1;
        value = value * 10 + static_cast<unsigned>(token[i] - '0');
    }
    // Ten digits fit the 64-bit value, so the limit can be checked after the loop: 4294967295
    // passes, 4294967296 does not.
    if (value > 0xffffffffULL)
        return -1;
    *count = value;
    return 1;
}

// Reads a literal of count bytes into the spool file: 0, or -1.
int spoolLiteral(ImapSession* s, unsigned long long count, int masked)
{
    std::string directory = Path_FoldersDir(s->account->mailboxDirectory, 1);
    ImapFile* file = nullptr;
    // The file is made before the client is told to go on, so a failure here comes before the
    // literal has been asked for.
    ImapFile_Create(&file, directory.c_str(), s->spoolName, "tmp", 0, IMAPFILE_TMPFILE);
    if (file == nullptr)
        return -1;
    s->spoolPath = directory + s->spoolFileName;
    if (sendText(s, "+ Ready") < 0) {
        ImapFile_Close(&file);
        return -1;
    }
    unsigned long long left = count;
    char buffer[1024];
    while (left > 0) {
        // Never asks for more than is left of the literal: the bytes behind it belong to the rest
        // of the command line.
        int want = left < sizeof buffer ? static_cast<int>(left) : static_cast<int>(sizeof buffer);
        int n = BufIo_Read(&s->client, buffer, want);
        if (n <= 0) {
            s->channelError = 1;
            ImapFile_Close(&file);
            return -1;
        }
        ImapFile_Write(file, buffer, static_cast<size_t>(n));
        if (!masked)
            traceWrite(s, buffer, static_cast<size_t>(n));
        left -= static_cast<unsigned long long>(n);
    }
    // The literal counts as spooled only when the close returns 1; spooled and spooledSize stay 0
    // otherwise.
    if (ImapFile_Close(&file) != 1)
        return -1;
    s->spooled = 1;
    s->spooledSize = static_cast<long long>(count);
    return 0;
}

// Reads a literal into memory as the last token: 0, or -1.
int readLiteral(ImapSession* s, unsigned long long count, int masked)
{
    // Checked before "+ Ready" goes out. The limit also makes each read below fit the buffer and
    // its count fit an int.
    if (count > IMAP_LITERALMAX)
        return -1;
    if (sendText(s, "+ Ready") < 0)
        return -1;
    std::string bytes;
    // A count of 0 reads nothing and adds an empty token.
    while (bytes.size() < count) {
        char buffer[IMAP_LITERALMAX];
        int n = BufIo_Read(&s->client, buffer, static_cast<int>(count - bytes.size()));
        if (n <= 0) {
            s->channelError = 1;
            return -1;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    if (masked)
        traceWrite(s, "****", 4);
    else
        traceWrite(s, bytes.data(), bytes.size());
    addToken(s, bytes.data(), bytes.size());
    return 0;
}

// Puts the tag into s->line, or "*" for one longer than IMAP_TAGMAX. It reads tokens[0], so it
// must run before shiftTokens.
void setTag(ImapSession* s)
{
    if (s->tokenLengths[0] > IMAP_TAGMAX)
        Str_Copy(s->line, sizeof s->line, "*");
    else
        Str_Copy(s->line, sizeof s->line, s->tokens[0]);
}

// Drops the tag and the command word.
void shiftTokens(ImapSession* s, int* argc)
{
    // Needs at least two tokens. The others move down by two: "a FETCH 1 FLAGS" leaves "1" and
    // "FLAGS", with *argc 2.
    Str_Free(&s->tokens[0]);
    Str_Free(&s->tokens[1]);
    for (int i = 2; i < IMAP_MAXTOKENS; i++) {
        s->tokens[i - 2] = s->tokens[i];
        s->tokenLengths[i - 2] = s->tokenLengths[i];
    }
    // The top two slots would still hold pointers that have moved down; clearing them leaves each
    // token with one owner.
    s->tokens[IMAP_MAXTOKENS - 2] = s->tokens[IMAP_MAXTOKENS - 1] = nullptr;
    s->tokenCount -= 2;
    *argc = s->tokenCount;
}

} // namespace

// Loops over the lines of one command: a line that ends in a literal announcement is followed by
// the literal and then by the rest of the line, which may announce another. The tokens and the
// spool file stay with the session until the next call drops them. Tag and command word are
// removed only on the way out at the end; the early returns leave them in the tokens.
int ImapSession_ReadCommand(ImapAccount* account, ImapSession* s, int* argc, char** tokens, int* tokenCount)
{
    (void)tokens;
    freeTokens(s);
    s->line[0] = '\0';
    s->spooled = 0;
    s->spooledSize = 0;
    ImapSession_RemoveSpool(s);
    *argc = 0;
    // Sends the answers still buffered before waiting for input; otherwise the client could wait
    // for an answer while the server waits for a command.
    if (BufIo_Flush(&s->client) < 0) {
        s->channelError = 1;
        return CMD_LOST;
    }
    std::string line;
    bool first = true;
    int masked = 0;
    int code = CMD_EMPTY;
    for (;;) {
        int r = readLine(s, &line);
        if (r == 0)
            return CMD_LOST;
        if (r < 0) {
            traceLine(s, "(line too long)", -1);
            // The line is gone: only its tag, when it fits, is answered.
            if (first)
                Str_Copy(s->line, sizeof s->line, "*");
            else
                setTag(s);
            *tokenCount = s->tokenCount;
            return CMD_REFUSED;
        }
        // Remembered to tell whether this line added a token. After a literal the rest of the line
        // is often empty, and the last token is then the literal itself: its bytes may read "{5}"
        // without announcing anything.
        int before = s->tokenCount;
        tokenise(s, line);
        // The secret's place is found from the tokens, so the trace comes after the split, yet
        // before any return below.
        traceLine(s, line, secretStart(s, line, first, &masked));
        if (first && s->tokenCount >= 2) {
            code = Imap_CommandFromKeyword(s->tokens[1]);
            // An unknown word ends the command here, before "+ Ready" is sent for a literal it may
            // announce.
            if (code == CMD_UNKNOWN) {
                setTag(s);
                *tokenCount = s->tokenCount;
                return CMD_UNKNOWN;
            }
        }
        first = false;
        if (s->tokenLengths[0] > IMAP_TAGMAX && s->tokenCount > 0) {
            // Never echoed, and its literal is not read.
            Str_Copy(s->line, sizeof s->line, "*");
            *tokenCount = s->tokenCount;
            return CMD_REFUSED;
        }
        unsigned long long count = 0;
        int last = s->tokenCount - 1;
        int lit =
            s->tokenCount > before && last >= 0 ? literalCount(s->tokens[last], s->tokenLengths[last], &count) : 0;
        if (lit == 0)
            break;
        // With a count that cannot be used, the reader cannot tell where the next command would
        // begin.
        if (lit < 0)
            return CMD_LOST;
        // The announcement gives up its slot to the literal's bytes, so arguments keep their
        // positions.
        Str_Free(&s->tokens[last]);
        s->tokenLengths[last] = 0;
        s->tokenCount--;
        // The message of APPEND goes to a file. With the announcement dropped, "a APPEND INBOX
        // {310}" has 3 tokens, and flags and date make it 5. A folder name sent as a literal comes
        // at 2 tokens and is read into memory, as is a second literal after the spooled one.
        bool spool =
            code == CMD_APPEND && account != nullptr && !s->spooled && s->tokenCount >= 3 && s->tokenCount <= 5;
        if (spool) {
            if (spoolLiteral(s, count, masked) < 0)
                return CMD_LOST;
            // The spool file's name stands in the message's place among the arguments.
            addToken(s, s->spoolFileName, std::strlen(s->spoolFileName));
        } else if (s->tokenCount >= IMAP_MAXTOKENS || readLiteral(s, count, masked) < 0) {
            return CMD_LOST;
        }
    }
    *tokenCount = s->tokenCount;
    if (s->tokenCount == 0)
        return CMD_EMPTY;
    setTag(s);
    if (s->tokenCount == 1)
        return CMD_NO_COMMAND;
    shiftTokens(s, argc);
    *tokenCount = s->tokenCount;
    return code;
}
