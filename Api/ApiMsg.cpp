/*
 * Creates, checks and frees the message handle and collects its log records, for both the read and
 * the write direction. Failures run through ApiMsg_Fail, which logs what was posted and calls
 * Qlm_AbortMessage, and that picks the direction's own abort. ApiMsg_New starts one log write per
 * handle; ApiMsg_Record and ApiMsg_Field add to it, ApiMsg_EndRecords sends it and frees the
 * handle, and ApiMsg_Free drops whatever was not sent. The rest converts between mailbox names and
 * directories.
 */
#include "ApiMsg.h"

#include "Mailbox.h"

#include <cstring>

namespace {

const char* const RECORD_LOG = "MessageOperations";

} // namespace

std::string ApiMsg_OneLine(const char* text)
{
    std::string s = text != nullptr ? text : "";
    for (char& c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

int ApiMsg_InternalError(ApiMessage** message, const char* call, const char* failureText)
{
    ErrMsg_PostMessage("Client internal error");
    ErrMsg_PostParameter("Quillon Mail API service", call);
    ErrMsg_PostParameter("Failure text", failureText);
    return ApiMsg_Fail(message);
}

// Logs the posted failure before aborting, so that a failing abort gets an entry of its own. In
// the read direction the abort frees the handle even when it returns -1, so callers return at once
// and use no pointer they kept to it.
int ApiMsg_Fail(ApiMessage** message)
{
    Log_PostError();
    ErrMsg_Clear();
    if (*message != nullptr && Qlm_AbortMessage(message) < 0) {
        Log_PostError();
        ErrMsg_Clear();
    }
    return -1;
}

int ApiMsg_Check(ApiMessage** message, const char* call, int direction, int phases, bool needRecipient)
{
    // ApiMsg_InternalError can't serve here: it ends in ApiMsg_Fail, which reads *message and so
    // needs a valid pointer to the variable.
    if (message == nullptr || *message == nullptr) {
        ErrMsg_PostMessage("Client internal error");
        ErrMsg_PostParameter("Quillon Mail API service", call);
        ErrMsg_PostParameter("Failure text", "No message handle");
        Log_PostError();
        ErrMsg_Clear();
        return -1;
    }
    ApiMessage* m = *message;
    // phases is a set of bits: recipients (0) and header (2) give 1 + 4 = 5, which admits just
    // those two phases.
    if (m->direction != direction || (APIMSG_IN(m->phase) & phases) == 0 || (needRecipient && !m->hasRecipient))
        return ApiMsg_InternalError(message, call, "Call out of sequence");
    return 0;
}

int ApiMsg_CheckArgument(ApiMessage** message, const char* call, const char* text)
{
    if (text != nullptr && std::strpbrk(text, "\r\n") != nullptr)
        return ApiMsg_InternalError(message, call, "Line end in argument");
    return 0;
}

void ApiMsg_Post(ApiMessage* message, const char* text)
{
    ErrMsg_PostMessage(text);
    if (message->file != nullptr)
        ErrMsg_PostParameter("Filename", Store_FilePath(&message->file));
}

void ApiMsg_Record(ApiMessage* message, const char* event)
{
    if (message->log == nullptr)
        return;
    // One log write holds several records. The step to the next one comes before the second and
    // later records, so the first call only sets logStarted.
    if (message->logStarted)
        Log_WriteNext(message->log);
    message->logStarted = true;
    Log_WriteField(message->log, "Event", event);
    Log_WriteField(message->log, "Received-ID", message->receivedId);
    Log_WriteField(message->log, "Mailbox", message->mailbox.c_str());
}

void ApiMsg_Field(ApiMessage* message, const char* name, const char* value)
{
    Log_WriteField(message->log, name, value);
}

int ApiMsg_WriteRecords(ApiMessage* message)
{
    if (message->log == nullptr)
        return 0;
    if (Log_EndWrite(&message->log) < 0) {
        ErrMsg_PostMessage("Can't write message operation records");
        return -1;
    }
    return 0;
}

void ApiMsg_EndRecords(ApiMessage** message, const char* event, const char* returnPathForeignAddress,
                       const char* foreignMessageId)
{
    ApiMessage* m = *message;
    ApiMsg_Record(m, event);
    if (returnPathForeignAddress != nullptr && returnPathForeignAddress[0] != '\0')
        ApiMsg_Field(m, "Return-Path foreign address", returnPathForeignAddress);
    if (foreignMessageId != nullptr && foreignMessageId[0] != '\0')
        ApiMsg_Field(m, "Foreign message-ID", foreignMessageId);
    // The message itself is settled by now, so lost records are logged and the caller still sees
    // success.
    if (ApiMsg_WriteRecords(m) < 0) {
        Log_PostError();
        ErrMsg_Clear();
    }
    ApiMsg_Free(message);
}

ApiMessage* ApiMsg_New(int direction, const char* typeName, const char* description, const char* directory,
                       const char* comment)
{
    auto* m = new ApiMessage;
    m->direction = direction;
    m->typeName = typeName != nullptr ? typeName : "";
    m->description = description != nullptr ? description : "";
    m->comment = comment != nullptr ? comment : "";
    m->directory = directory != nullptr ? directory : "";
    m->mailbox = ApiMsg_MailboxName(m->directory.c_str());
    // Records that can't reach the log are lost, not the message.
    if (Log_StartWrite(RECORD_LOG, &m->log) < 0) {
        Log_PostError();
        ErrMsg_Clear();
        m->log = nullptr;
    }
    return m;
}

void ApiMsg_Free(ApiMessage** message)
{
    ApiMessage* m = *message;
    if (m == nullptr)
        return;
    // The reader is part of the handle, so it has to end before the delete.
    if (m->readerStarted)
        MsgFile_EndReader(&m->reader);
    Log_AbortWrite(&m->log);
    delete m;
    *message = nullptr;
}

int ApiMsg_MailboxPath(const char* name, char* output)
{
    return Mailbox_NameDirectory(name != nullptr ? name : "", 0, output);
}

std::string ApiMsg_MailboxName(const char* directory)
{
    std::string prefix = std::string(Home()) + "/Mailboxes/";
    std::string path = directory != nullptr ? directory : "";
    // With an empty Home() the prefix would be just "/Mailboxes/" and could match a directory
    // outside the workspace, so that case is refused first.
    if (Home()[0] == '\0' || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return "";
    // The levels, outermost first, joined innermost first.
    std::string name;
    // For "<workspace>/Mailboxes/C/B/A" the name grows from "C" to "B@C" to "A@B@C".
    size_t start = prefix.size();
    for (;;) {
        size_t end = path.find_first_of("/\\", start);
        std::string level = path.substr(start, end == std::string::npos ? end : end - start);
        name = name.empty() ? level : level + "@" + name;
        if (end == std::string::npos)
            return name;
        start = end + 1;
    }
}

int ApiMsg_WorkspaceDirectory(const char* name, std::string* path)
{
    if (Home()[0] == '\0') {
        ErrMsg_PostMessage("Can't find workspace directory");
        return -1;
    }
    *path = std::string(Home()) + "/" + name;
    // Below 0 is a failure and 0 means missing; the directory is created only in the second case.
    int found = Store_FindDirectory(path->c_str());
    if (found < 0)
        return -1;
    if (found == 0 && Store_CreateDirectory(path->c_str()) < 0)
        return -1;
    return 0;
}

int Qlm_EndMessage(ApiMessage** message, const char* returnPathForeignAddress, const char* foreignMessageId)
{
    // Without a handle the check is called for its error post and its -1; the direction and the
    // empty phase set are not looked at.
    if (message == nullptr || *message == nullptr)
        return ApiMsg_Check(message, "Qlm_EndMessage", APIMSG_READ, 0, false);
    if ((*message)->direction == APIMSG_WRITE)
        return ApiWrite_End(message, returnPathForeignAddress, foreignMessageId);
    return ApiRead_End(message, returnPathForeignAddress, foreignMessageId);
}

int Qlm_AbortMessage(ApiMessage** message)
{
    if (message == nullptr || *message == nullptr)
        return -1;
    if ((*message)->direction == APIMSG_WRITE)
        return ApiWrite_Abort(message);
    return ApiRead_Abort(message);
}
