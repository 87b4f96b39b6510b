#include "Rfc821.h"

#include "ErrMsg.h"
#include "Home.h"
#include "Log.h"
#include "MsgFile.h"
#include "Store.h"
#include "Str.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

struct CommandWord {
    const char* word;
    size_t length;
    int command;
};

const CommandWord commandWords[] = {
    {"HELO", 4, RFC821_HELO}, {"MAIL", 4, RFC821_MAIL}, {"RCPT", 4, RFC821_RCPT},   {"DATA", 4, RFC821_DATA},
    {"SEND", 4, RFC821_SEND}, {"SOML", 4, RFC821_SOML}, {"SAML", 4, RFC821_SAML},   {"RSET", 4, RFC821_RSET},
    {"VRFY", 4, RFC821_VRFY}, {"EXPN", 4, RFC821_EXPN}, {"HELP", 4, RFC821_HELP},   {"NOOP", 4, RFC821_NOOP},
    {"QUIT", 4, RFC821_QUIT}, {"TURN", 4, RFC821_TURN}, {"DEBUG", 5, RFC821_DEBUG}, {"WIZ", 3, RFC821_DEBUG},
};

void postFile(const char* text, const char* fileName)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Filename", fileName != nullptr ? fileName : "");
}

// The path of a directory of the workspace.  0, or -1 posted.
int workspacePath(const char* relative, std::string* path)
{
    const char* home = Home();
    if (home[0] == '\0') {
        ErrMsg_PostMessage("Workspace directory is not known");
        return -1;
    }
    *path = std::string(home) + "/" + relative;
    return 0;
}

int writeLine(BufIo** out, const char* text, int length)
{
    if (BufIo_Write(out, text, length) < 0)
        return -1;
    return BufIo_Write(out, "\r\n", 2) < 0 ? -1 : 0;
}

// Writes the copy of a message whose MAIL line the reader holds: envelope,
// "DATA", the administrator's "Received:" field and the message.  The old
// Received-ID goes to search, the new one to field.  0, or -1 posted.
int writeCopy(MsgFileReader* r, BufIo** copy, MsgFileReceived* field, MsgFileIdSearch* search)
{
    if (writeLine(copy, r->line, r->lineLength) < 0)
        return -1;
    int n;
    while ((n = MsgFile_ReadRecipient(r)) == 1)
        if (writeLine(copy, r->line, r->lineLength) < 0)
            return -1;
    if (n < 0)
        return -1;
    if (BufIo_Write(copy, "DATA\r\n", 6) < 0 || MsgFile_WriteReceived(copy, field) < 0)
        return -1;
    // A file without DATA: the line that ended the RCPT lines is the
    // message's first line.
    if (r->command != RFC821_DATA && !r->atEnd) {
        if (MsgFile_IsEndLine(r->line, r->lineLength)) {
            r->complete = 1;
        } else {
            MsgFile_SearchId(search, r->line, r->lineLength, 1);
            if (writeLine(copy, r->line, r->lineLength) < 0)
                return -1;
        }
    }
    while ((n = MsgFile_ReadText(r)) == 1) {
        MsgFile_SearchId(search, r->piece, r->length, r->lineStart);
        if (BufIo_Write(copy, r->piece, r->length) < 0)
            return -1;
        if (r->lineEnd[0] != '\0' && BufIo_Write(copy, "\r\n", 2) < 0)
            return -1;
    }
    if (n < 0)
        return -1;
    if (r->lineOpen && BufIo_Write(copy, "\r\n", 2) < 0)
        return -1; // the last line of the file had no line end
    return BufIo_Write(copy, ".\r\n", 3) < 0 ? -1 : 0;
}

int reprocess(MsgFileReader* r, const char* administrator)
{
    int m = MsgFile_ReadMail(r);
    if (m <= 0)
        return MsgFile_MoveBadFile(r, m < 0 ? "Failed to read message file" : "MAIL command not found");
    std::string router;
    BufIo* copy = nullptr;
    if (workspacePath("Router", &router) < 0 || Store_CreateFile(router.c_str(), "821", &copy) < 0)
        return -1;
    MsgFileReceived field{};
    field.role = MSGFILE_ADMINISTRATOR;
    field.administrator = administrator;
    MsgFileIdSearch search;
    MsgFile_StartIdSearch(&search);
    if (writeCopy(r, &copy, &field, &search) < 0) {
        Store_DeleteFile(&copy);
        return -1;
    }
    if (Store_CloseFile(&copy) < 0)
        return -1;

    LogWrite* log = nullptr;
    if (Log_StartWrite("MessageOperations", &log) == 0) {
        Log_WriteField(log, "Event", "Message sent for reprocessing");
        Log_WriteField(log, "Received-ID", search.id);
        Log_WriteField(log, "New Received-ID", field.id);
        Log_WriteField(log, "Administrator name",
                       administrator != nullptr && administrator[0] != '\0' ? administrator : "Postmaster");
        Log_EndWrite(&log);
    }
    return 0;
}

} // namespace

int Rfc821_CommandFromLine(const char* line)
{
    if (line == nullptr)
        return RFC821_OTHER;
    for (const CommandWord& c : commandWords)
        if (strncasecmp(line, c.word, c.length) == 0)
            return c.command;
    return RFC821_OTHER;
}

int Rfc821_ReprocessMessage(const char* fileName, const char* administrator, BufIo** message)
{
    if (BufIo_Rewind(message) < 0) {
        postFile("Failed to rewind message file", fileName);
        Log_PostError();
        return Rfc821_DiscardMessage(fileName, "Failed to read message file", message);
    }
    MsgFileReader reader;
    MsgFile_StartReader(&reader, message, fileName);
    int result = reprocess(&reader, administrator);
    MsgFile_EndReader(&reader);
    return result;
}

int Rfc821_DiscardMessage(const char* fileName, const char* reason, BufIo** message)
{
    std::string directory;
    BufIo* copy = nullptr;
    if (BufIo_Rewind(message) < 0 || workspacePath("Mailboxes/DeadLetters", &directory) < 0 ||
        Store_CreateFile(directory.c_str(), "821", &copy) < 0) {
        postFile("Can't move bad message to DeadLetters directory", fileName);
        return -1;
    }
    char block[8192];
    int n;
    while ((n = BufIo_Read(message, block, sizeof block)) != 0) {
        if (n < 0 || BufIo_Write(&copy, block, n) < 0) {
            // No partial copy stays behind: the caller keeps the file.
            postFile("Can't finish moving bad message to DeadLetters directory", fileName);
            Store_DeleteFile(&copy);
            return -1;
        }
    }
    std::string temporary = Store_FilePath(&copy);
    if (Store_CloseFile(&copy) < 0) {
        postFile("Can't close bad message in DeadLetters directory", fileName);
        if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
            SysErr("remove", "Can't delete file");
        return -1;
    }
    LogWrite* log = nullptr;
    if (Log_StartWrite("MessageOperations", &log) == 0) {
        Log_WriteField(log, "Event", "Bad message moved to DeadLetters directory");
        Log_WriteField(log, "Reason", reason);
        Log_EndWrite(&log);
    }
    return 0;
}
