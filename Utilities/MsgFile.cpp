#include "MsgFile.h"

#include "ErrMsg.h"
#include "Log.h"
#include "Rfc821.h"
#include "Str.h"
#include "Version.h"
#include "Vm.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

// ---------------------------------------------------------------------------
// Reading a message file.

namespace {

const char* fileNameOf(const MsgFileReader* r)
{
    return r->fileName != nullptr ? r->fileName : "";
}

// Reads the next piece.  1 a piece, 0 the end of the file, below 0 a read
// failure (posted).
int readPiece(MsgFileReader* r)
{
    if (r->atEnd)
        return 0;
    r->lineStart = r->lineOpen ? 0 : 1;
    int n = BufIo_ReadLine(r->file, r->piece, r->lineEnd);
    if (n < 0) {
        ErrMsg_PostMessage("Failed to read message file");
        ErrMsg_PostParameter("Filename", fileNameOf(r));
        r->length = 0;
        return -1;
    }
    // A result of 0 is the end only when nothing was read: the last line of
    // a file comes back as 0 with its text and line end.
    r->length = n > 0 ? n : static_cast<int>(std::strlen(r->piece));
    if (r->length == 0 && r->lineEnd[0] == '\0') {
        r->atEnd = 1; // lineOpen stays: whether the last line had a line end
        r->lineStart = 1;
        return 0;
    }
    r->lineOpen = r->lineEnd[0] == '\0' ? 1 : 0;
    return 1;
}

// Reads one whole line into r->line, joining its pieces.  1 a line, 0 the
// end of the file, below 0 a read failure.
int readWholeLine(MsgFileReader* r)
{
    r->lineLength = 0;
    r->wholeLineEnd[0] = '\0';
    if (r->line == nullptr) {
        r->lineSize = BUFIO_LINESIZE;
        r->line = static_cast<char*>(Vm_Alloc(static_cast<size_t>(r->lineSize)));
    }
    r->line[0] = '\0';
    r->command = RFC821_OTHER;
    int got = 0;
    for (;;) {
        int p = readPiece(r);
        if (p < 0)
            return p;
        if (p == 0)
            break;
        got = 1;
        if (r->lineLength + r->length + 1 > r->lineSize) {
            int size = r->lineSize * 2;
            while (r->lineLength + r->length + 1 > size)
                size *= 2;
            char* grown = static_cast<char*>(Vm_Alloc(static_cast<size_t>(size)));
            std::memcpy(grown, r->line, static_cast<size_t>(r->lineLength));
            Vm_Free(&r->line);
            r->line = grown;
            r->lineSize = size;
        }
        std::memcpy(r->line + r->lineLength, r->piece, static_cast<size_t>(r->length));
        r->lineLength += r->length;
        r->line[r->lineLength] = '\0';
        if (r->lineEnd[0] != '\0') {
            Str_Copy(r->wholeLineEnd, sizeof r->wholeLineEnd, r->lineEnd);
            break;
        }
    }
    r->command = Rfc821_CommandFromLine(r->line);
    return got;
}

// The text after a command's first characters, or from its first "<".
const char* argumentOf(const char* line, size_t skip, int fromAngle)
{
    if (line == nullptr)
        return "";
    if (fromAngle) {
        const char* angle = std::strchr(line, '<');
        if (angle != nullptr)
            return angle;
    }
    size_t length = std::strlen(line);
    return line + (length < skip ? length : skip);
}

} // namespace

void MsgFile_StartReader(MsgFileReader* reader, BufIo** file, const char* fileName)
{
    std::memset(reader, 0, sizeof *reader);
    reader->file = file;
    reader->fileName = fileName;
    reader->lineStart = 1;
}

void MsgFile_EndReader(MsgFileReader* reader)
{
    Vm_Free(&reader->line);
    reader->lineSize = 0;
    reader->lineLength = 0;
}

int MsgFile_ReadMail(MsgFileReader* reader)
{
    if (readWholeLine(reader) < 0)
        return -1;
    if (reader->command == RFC821_MAIL)
        return 1;
    ErrMsg_PostMessage("Bad message found in store");
    ErrMsg_PostParameter("Problem", "MAIL command not found");
    ErrMsg_PostParameter("Line read", reader->line);
    ErrMsg_PostParameter("Filename", fileNameOf(reader));
    return 0;
}

int MsgFile_ReadRecipient(MsgFileReader* reader)
{
    int r = readWholeLine(reader);
    if (r < 0)
        return r;
    return r == 1 && reader->command == RFC821_RCPT ? 1 : 0;
}

int MsgFile_CheckData(MsgFileReader* reader)
{
    if (!reader->atEnd && reader->command == RFC821_DATA)
        return 1;
    ErrMsg_PostMessage("Bad message found in store");
    ErrMsg_PostParameter("Problem", "DATA command not found");
    ErrMsg_PostParameter("Filename", fileNameOf(reader));
    return 0;
}

int MsgFile_ReadText(MsgFileReader* reader)
{
    if (reader->complete)
        return 0;
    int r = readPiece(reader);
    if (r < 1)
        return r;
    if (reader->lineStart && MsgFile_IsEndLine(reader->piece, reader->length)) {
        reader->complete = 1;
        return 0;
    }
    return 1;
}

const char* MsgFile_ClientText(const MsgFileReader* reader, int* length)
{
    if (reader->lineStart && reader->length > 0 && reader->piece[0] == '.') {
        *length = reader->length - 1;
        return reader->piece + 1;
    }
    *length = reader->length;
    return reader->piece;
}

int MsgFile_IsEndLine(const char* text, int length)
{
    return length == 1 && text[0] == '.' ? 1 : 0;
}

const char* MsgFile_ReturnPath(const char* mailLine, int fromAngle)
{
    return argumentOf(mailLine, 10, fromAngle);
}

const char* MsgFile_Recipient(const char* rcptLine, int fromAngle)
{
    return argumentOf(rcptLine, 8, fromAngle);
}

int MsgFile_MoveBadFile(MsgFileReader* reader, const char* reason)
{
    Log_PostError();
    return Rfc821_DiscardMessage(fileNameOf(reader), reason, reader->file);
}

// ---------------------------------------------------------------------------
// Received-ID.

namespace {

enum { ID_OUTSIDE = 0, ID_INFIELD = 1, ID_DONE = 2 };

// The identifier after a word "id" on this line, into output.
bool findIdOnLine(const char* text, int length, char* output)
{
    int i = 0;
    while (i < length) {
        while (i < length && Str_IsBlank(text[i]))
            i++;
        int word = i;
        while (i < length && !Str_IsBlank(text[i]))
            i++;
        if (i - word != 2 || strncasecmp(text + word, "id", 2) != 0 || i >= length)
            continue;
        while (i < length && Str_IsBlank(text[i]))
            i++;
        int start = i;
        while (i < length && text[i] != ';' && !Str_IsBlank(text[i]))
            i++;
        if (i > start) {
            int n = i - start;
            if (n > MSGFILE_IDSIZE - 1)
                n = MSGFILE_IDSIZE - 1;
            std::memcpy(output, text + start, static_cast<size_t>(n));
            output[n] = '\0';
            return true;
        }
    }
    return false;
}

} // namespace

void MsgFile_StartIdSearch(MsgFileIdSearch* search)
{
    search->state = ID_OUTSIDE;
    search->wholeText = 0;
    search->id[0] = '\0';
}

int MsgFile_SearchId(MsgFileIdSearch* search, const char* text, int length, int lineStart)
{
    if (search->state == ID_DONE)
        return search->id[0] != '\0' ? 1 : 0;
    if (!lineStart)
        return 0;
    if (length == 0) {
        // The empty line ends the header.
        search->state = search->wholeText ? ID_OUTSIDE : ID_DONE;
        return 0;
    }
    if (!Str_IsBlank(text[0]))
        search->state = MsgFile_IsReceivedLine(text, length) ? ID_INFIELD : ID_OUTSIDE;
    if (search->state != ID_INFIELD || !findIdOnLine(text, length, search->id))
        return 0;
    search->state = ID_DONE;
    return 1;
}

// ---------------------------------------------------------------------------
// Hop count.

int MsgFile_IsReceivedLine(const char* text, int length)
{
    return length >= 9 && strncasecmp(text, "Received:", 9) == 0 ? 1 : 0;
}

int MsgFile_HopLimit(const char* returnPath, int maximumHops)
{
    int limit = maximumHops;
    const char* p = returnPath != nullptr ? returnPath : "";
    while (*p == '<')
        p++;
    if (*p == '\0' || *p == '>' || std::strncmp(p, "@@", 2) == 0)
        limit = limit > INT_MAX / 2 ? INT_MAX : limit < INT_MIN / 2 ? INT_MIN : limit * 2;
    return limit;
}

// ---------------------------------------------------------------------------
// The "Received:" field.

namespace {

const char* const roleWords[] = {
    "listener", "redirector",     "list expander",     "report generator",     "administrator",
    "API",      "API redirector", "API list expander", "API report generator",
};

bool given(const char* text)
{
    return text != nullptr && text[0] != '\0';
}

// Appends text with CR and LF turned into blanks, so that no part can end
// the field's line.
void append(std::string* out, const char* text)
{
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; p++)
        out->push_back(*p == '\r' || *p == '\n' ? ' ' : *p);
}

bool isCopy(int role)
{
    return role == MSGFILE_REDIRECTOR || role == MSGFILE_LIST_EXPANDER || role == MSGFILE_API_REDIRECTOR ||
           role == MSGFILE_API_LIST_EXPANDER;
}

bool isApi(int role)
{
    return role == MSGFILE_API || role == MSGFILE_API_REDIRECTOR || role == MSGFILE_API_LIST_EXPANDER ||
           role == MSGFILE_API_REPORT_GENERATOR;
}

// What follows "Received: from ".
void appendFrom(std::string* s, const MsgFileReceived* f)
{
    if (f->role == MSGFILE_LISTENER) {
        if (given(f->peerName)) {
            append(s, f->peerName);
            *s += " ";
        }
        *s += "[";
        append(s, f->peerAddress);
        *s += "]";
        if (f->heloName != nullptr) {
            *s += "\r\n\t(HELO ";
            append(s, f->heloName);
            *s += ")";
        }
        return;
    }
    append(s, f->host);
    if (isApi(f->role)) {
        *s += " (";
        append(s, f->client);
        if (given(f->comment)) {
            *s += ")\r\n\t(*";
            append(s, f->comment);
        }
        *s += ")";
    }
}

} // namespace

const char* MsgFile_RoleWord(int role)
{
    if (role < MSGFILE_LISTENER || role > MSGFILE_API_REPORT_GENERATOR)
        return "";
    return roleWords[role];
}

int MsgFile_FormatReceived(MsgFileReceived* field, char** text)
{
    MsgFileReceived* f = field;
    if (f->host[0] == '\0')
        Str_Copy(f->host, sizeof f->host, Sock_HostName());
    if (f->id[0] == '\0')
        Uid_Generate(f->id);
    if (f->date[0] == '\0')
        TimeCnv_TimeTToRfc821Time(time(nullptr), f->date);

    std::string s = "Received: from ";
    appendFrom(&s, f);
    s += "\r\n\tby ";
    append(&s, f->host);
    s += " (";
    s += Version_Name();
    s += " ";
    s += MsgFile_RoleWord(f->role);
    if (f->role == MSGFILE_ADMINISTRATOR) {
        s += " ";
        append(&s, given(f->administrator) ? f->administrator : "Postmaster");
        s += "@";
        append(&s, f->host);
    }
    s += ")\r\n\tid ";
    append(&s, f->id);
    if (isCopy(f->role)) {
        for (int i = 0; i < f->recipientCount; i++) {
            s += "\r\n\tfor ";
            append(&s, f->recipients[i]);
        }
        if (given(f->returnPath)) {
            s += "\r\n\t(Return-Path: ";
            append(&s, f->returnPath);
            s += ")";
        }
    }
    s += ";\r\n\t";
    append(&s, f->date);
    s += "\r\n";

    *text = static_cast<char*>(Vm_Alloc(s.size() + 1));
    std::memcpy(*text, s.c_str(), s.size() + 1);
    return static_cast<int>(s.size());
}

int MsgFile_WriteReceived(BufIo** handle, MsgFileReceived* field)
{
    char* text = nullptr;
    int length = MsgFile_FormatReceived(field, &text);
    int r = BufIo_Write(handle, text, length);
    Vm_Free(&text);
    return r < 0 ? r : length;
}
