// Reading the messages of a client type's mailboxes, and the dispositions
// of their recipients: accepted, rejected with a report, redirected,
// expanded into members, or left for a later try.
#include "ApiMsg.h"
#include "Spool.h"
#include "Str.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

const char* const REPORT_FAILURE = "Failed to write reject message";
const char* const RETRY_FAILURE = "Failed to write retry message";
const char* const COPY_FAILURE = "Failed to write redirection message";
const char* const EXPANSION_FAILURE = "Failed to write expansion message";
const char* const READ_FAILURE = "Failed to read message";

// The argument of a MAIL or RCPT line as the API hands it out: from the
// first "<" on, else with leading blanks skipped; trailing blanks, CR and
// LF removed.
std::string argumentText(const char* text)
{
    if (std::strchr(text, '<') == nullptr)
        while (Str_IsBlank(*text))
            text++;
    std::string s = text;
    while (!s.empty() && (Str_IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

// The sender without its opening "<" and closing ">" characters.
std::string bareSender(const std::string& sender)
{
    // For "<a@b>" start is 1 and end is 3, which gives "a@b". For "<>" start is 1 and end is 0, so
    // the end < start test gives the empty string that openReport looks for.
    size_t start = sender.find_first_not_of('<');
    if (start == std::string::npos)
        return "";
    size_t end = sender.find_last_not_of('>');
    return end == std::string::npos || end < start ? "" : sender.substr(start, end - start + 1);
}

void copyOut(char* output, size_t size, const std::string& text)
{
    // Outputs the caller left out are skipped, which lets retryRemaining and ApiRead_End run the
    // public calls with null buffers.
    if (output != nullptr)
        Str_Copy(output, size, text.c_str());
}

int writeText(BufIo** file, const std::string& text)
{
    return BufIo_Write(file, text.data(), static_cast<int>(text.size())) < 0 ? -1 : 0;
}

// Writes text to one output; a failure is posted with its message.
int writeOutput(ApiMessage* m, BufIo** file, const char* failure, const char* text, int length, const char* lineEnd)
{
    // An output that was not opened counts as written, so copyToOutputs can pass report and retry
    // without asking whether this message has them.
    if (*file == nullptr)
        return 0;
    if ((length > 0 && BufIo_Write(file, text, length) < 0) ||
        (lineEnd != nullptr && lineEnd[0] != '\0' && BufIo_WriteText(file, lineEnd) < 0)) {
        ApiMsg_Post(m, failure);
        return -1;
    }
    return 0;
}

// The text and its line end to the report, the retry file and every
// redirection and expansion file.
int copyToOutputs(ApiMessage* m, const char* text, int length, const char* lineEnd)
{
    if (writeOutput(m, &m->report, REPORT_FAILURE, text, length, lineEnd) < 0 ||
        writeOutput(m, &m->retry, RETRY_FAILURE, text, length, lineEnd) < 0)
        return -1;
    for (int i = 0; i < m->outputCount; i++)
        if (writeOutput(m, &m->outputs[i], COPY_FAILURE, text, length, lineEnd) < 0)
            return -1;
    // finishOutputs needs this to put the closing "." on a line of its own.
    m->outputLineOpen = lineEnd == nullptr || lineEnd[0] == '\0';
    return 0;
}

// The piece read last, copied as it stands in the file.
int copyPiece(ApiMessage* m, const char* lineEnd)
{
    return copyToOutputs(m, m->reader.piece, m->reader.length, lineEnd);
}

// The next piece: 1, 0 at the end of the message ("." or the end of the
// file), or -1 posted.
int readPiece(ApiMessage* m)
{
    int r = MsgFile_ReadText(&m->reader);
    if (r < 0)
        ApiMsg_Post(m, READ_FAILURE);
    return r;
}

// A new store file in "Router" for a redirection or an expansion.
int newCopy(ApiMessage* m, const char* failure)
{
    // Callers must have checked that outputCount is below QLM_MAXOUTPUTS. The count grows only
    // once the file exists, so a failed creation takes no slot. The identifier stays empty until
    // writeCopyData fills it in.
    std::string router;
    if (ApiMsg_WorkspaceDirectory("Router", &router) < 0 ||
        Store_CreateFile(router.c_str(), "821", &m->outputs[m->outputCount]) < 0) {
        ApiMsg_Post(m, failure);
        return -1;
    }
    m->outputIds[m->outputCount][0] = '\0';
    return m->outputCount++;
}

// A copy uses the new return path when one is given and the message has a
// sender to report to.
bool usesNewPath(const ApiMessage* m, const char* newReturnPath)
{
    // A message sent from "<>" keeps that path even when a new one is given; otherwise the copy of
    // a report could itself cause a report.
    return newReturnPath != nullptr && newReturnPath[0] != '\0' && !m->sender.empty() &&
           strcasecmp(m->sender.c_str(), "<>") != 0;
}

// "DATA" and the copy's "Received:" field for the current recipient.
int writeCopyData(ApiMessage* m, int index, int role, bool newPath)
{
    const char* recipients[] = {m->recipient.c_str()};
    MsgFileReceived field{};
    field.role = role;
    field.client = m->description.c_str();
    field.comment = m->comment.c_str();
    field.recipients = recipients;
    field.recipientCount = 1;
    // With a new path in the envelope the original sender no longer appears there, so the
    // "Received:" field carries it.
    field.returnPath = newPath ? m->sender.c_str() : nullptr;
    if (BufIo_WriteText(&m->outputs[index], "DATA\r\n") < 0 || MsgFile_WriteReceived(&m->outputs[index], &field) < 0)
        return -1;
    // MsgFile_WriteReceived has filled in field.id by now; the records quote it as "New
    // Received-ID".
    Str_Copy(m->outputIds[index], UID_BUFSIZE, field.id);
    return 0;
}

// Every remaining recipient is left for a later try, once the copies are
// used up.  0, or -1 (the message aborted).
int retryRemaining(ApiMessage** message)
{
    // Each round reads one recipient and settles it at once, so Qlm_GetRecipient finds none open
    // that it would accept. The loop ends when that call has passed the envelope and returns 0.
    // The phase must be APIMSG_RECIPIENTS on entry, because Qlm_RetryRecipient refuses the others.
    for (;;) {
        int r = Qlm_GetRecipient(message, nullptr);
        if (r <= 0)
            return r;
        if (Qlm_RetryRecipient(message) < 0)
            return -1;
    }
}

// Moves a bad message file to the dead-letter mailbox and deletes it; the
// handle is freed.  0 moved, -1 when it could not be moved (it stays).
int discardBad(ApiMessage** message, const char* reason)
{
    ApiMessage* m = *message;
    // The original is deleted only after a successful move, so a failed move leaves it in the
    // mailbox. The abort further down frees the handle: a caller must not use its own ApiMessage
    // pointer after this returns.
    int moved = MsgFile_MoveBadFile(&m->reader, reason);
    if (moved == 0 && Store_DeleteFile(&m->file) < 0)
        moved = -1;
    if (moved < 0)
        Log_PostError();
    ErrMsg_Clear();
    Qlm_AbortMessage(message);
    return moved;
}

// The envelope check of Qlm_GetMessage: 1 the file is good and rewound; 0
// it was bad and has been moved (the handle is freed); -1.
int checkEnvelope(ApiMessage** message)
{
    // Reads the file in two passes. The first goes through the envelope and on into the text until
    // a Received-ID turns up. Then the file is rewound, a new reader started and the MAIL line
    // read again, so that the next MsgFile_ReadRecipient gives the first recipient.
    ApiMessage* m = *message;
    int r = MsgFile_ReadMail(&m->reader);
    if (r == 0)
        return discardBad(message, "MAIL command not found") < 0 ? -1 : 0;
    // The r > 0 test carries a failed MAIL read past the loop to the r < 0 check below. The loop
    // itself leaves r at 0 after the last recipient.
    while (r > 0 && (r = MsgFile_ReadRecipient(&m->reader)) == 1) {
    }
    // The Received-ID: searched through the whole text, not only the header.
    MsgFileIdSearch search;
    MsgFile_StartIdSearch(&search);
    search.wholeText = 1;
    // If the file ended inside the envelope there is no text to search, and the identifier stays
    // empty.
    if (r == 0 && !m->reader.atEnd) {
        while (search.id[0] == '\0' && (r = MsgFile_ReadText(&m->reader)) == 1)
            MsgFile_SearchId(&search, m->reader.piece, m->reader.length, m->reader.lineStart);
    }
    if (r < 0) {
        ApiMsg_Post(m, READ_FAILURE);
        return discardBad(message, READ_FAILURE) < 0 ? -1 : 0;
    }
    if (BufIo_Rewind(&m->file) < 0) {
        ApiMsg_Post(m, "Failed to rewind message");
        return discardBad(message, "Failed to rewind message") < 0 ? -1 : 0;
    }
    Str_Copy(m->receivedId, QLM_IDSIZE, search.id);
    MsgFile_EndReader(&m->reader);
    MsgFile_StartReader(&m->reader, &m->file, m->fileName.c_str());
    // The same line was read without trouble in the first pass, so a failure here does not condemn
    // the message: the call fails and the file stays in the mailbox.
    if (MsgFile_ReadMail(&m->reader) != 1) {
        ApiMsg_Post(m, READ_FAILURE);
        return ApiMsg_Fail(message);
    }
    m->sender = argumentText(MsgFile_ReturnPath(m->reader.line, 1));
    return 1;
}

// The report's envelope, "Received:" field, header and opening text.
int openReport(ApiMessage* m)
{
    std::string directory;
    std::string bare = bareSender(m->sender);
    // The sender "<>" has nobody to report to, so its report goes straight into the dead-letter
    // mailbox. For other senders it goes to "Router".
    if (ApiMsg_WorkspaceDirectory(bare.empty() ? "Mailboxes/DeadLetters" : "Router", &directory) < 0 ||
        Store_CreateFile(directory.c_str(), "821", &m->report) < 0)
        return -1;
    MsgFileReceived field{};
    field.role = MSGFILE_API_REPORT_GENERATOR;
    field.client = m->description.c_str();
    field.comment = m->comment.c_str();
    char* received = nullptr;
    // This has to run before the text is built: it fills in the field's host, date and id. The
    // buffer it hands back is released with Vm_Free once its text has been appended.
    int length = MsgFile_FormatReceived(&field, &received);
    std::string host = field.host;
    // The report is itself sent from "<>", so that a report that can't be delivered does not lead
    // to another one.
    std::string text = "MAIL FROM:<>\r\nRCPT TO:" + m->sender + "\r\nDATA\r\n";
    text.append(received, static_cast<size_t>(length));
    Vm_Free(&received);
    text += std::string("Date: ") + field.date + "\r\n";
    text += "From: Postmaster@" + host + "\r\n";
    text += "To: " + m->sender + "\r\n";
    text += "Subject: Undeliverable mail\r\n\r\n";
    text += host + " (" + (m->comment.empty() ? m->mailbox : m->comment) + ")\r\n";
    text += "Unable to deliver mail to the following recipient(s):\r\n\r\n";
    Str_Copy(m->reportId, UID_BUFSIZE, field.id);
    return writeText(&m->report, text);
}

// Ends every output with "." (after a line end, when its last line had
// none).
int finishOutputs(ApiMessage* m)
{
    const char* end = m->outputLineOpen ? "\r\n.\r\n" : ".\r\n";
    return copyToOutputs(m, end, static_cast<int>(std::strlen(end)), nullptr);
}

// Publishes a file; one that can't be published leaves no ".tmp" behind.
int publish(BufIo** file)
{
    if (*file == nullptr)
        return 0;
    // The path is taken before the close, while the file can still be asked for it. ENOENT below
    // is no error, as the temporary file is then already gone.
    std::string temporary = Store_FilePath(file);
    if (Store_CloseFile(file) < 0) {
        if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
            SysErr("remove", "Can't delete file");
        return -1;
    }
    return 0;
}

} // namespace

// Returns 1 with a handle placed before the first recipient, 0 when there is no message to hand
// out (not opened, or bad and moved away), or -1; with 0 and -1 the handle is null. sender and
// receivedId may be null, otherwise they must hold QLM_BUFSIZE and QLM_IDSIZE bytes.
int Qlm_GetMessage(const char* typeName, const char* description, const char* directory, const char* comment,
                   const char* fileName, ApiMessage** message, char* sender, char* receivedId)
{
    *message = nullptr;
    BufIo* file = nullptr;
    int r = Store_OpenFile(directory, fileName, &file);
    if (r <= 0) {
        if (r < 0)
            Log_PostError();
        return r;
    }
    ApiMessage* m = ApiMsg_New(APIMSG_READ, typeName, description, directory, comment);
    m->file = file;
    m->fileName = fileName;
    MsgFile_StartReader(&m->reader, &m->file, m->fileName.c_str());
    m->readerStarted = true;
    *message = m;
    // checkEnvelope frees the handle unless it returns 1, so m may be used again only after that
    // result.
    r = checkEnvelope(message);
    if (r <= 0)
        return r;
    copyOut(sender, QLM_BUFSIZE, m->sender);
    copyOut(receivedId, QLM_IDSIZE, m->receivedId);
    return 1;
}

// First settles what the previous recipient left open: an unfinished expansion is completed, an
// undecided recipient accepted. Then reads the next one. Returns 1 with a recipient, or 0 when the
// envelope is done, and again 0 if called while the header is still being read.
int Qlm_GetRecipient(ApiMessage** message, char* recipient)
{
    const int phases =
        APIMSG_IN(APIMSG_RECIPIENTS) | APIMSG_IN(APIMSG_EXPANDING) | APIMSG_IN(APIMSG_HEADER) | APIMSG_IN(APIMSG_DONE);
    if (ApiMsg_Check(message, "Qlm_GetRecipient", APIMSG_READ, phases, false) < 0)
        return -1;
    ApiMessage* m = *message;
    copyOut(recipient, QLM_BUFSIZE, "");
    if (m->phase == APIMSG_HEADER || m->phase == APIMSG_DONE)
        return 0;
    if (m->phase == APIMSG_EXPANDING) {
        // The open expansion is the newest output, because Qlm_RedirectRecipient, the other user
        // of these slots, refuses this phase. Its "DATA" is written only now, since members could
        // be added until this call.
        int index = m->outputCount - 1;
        if (writeCopyData(m, index, MSGFILE_API_LIST_EXPANDER, m->expansionNewPath) < 0) {
            ApiMsg_Post(m, EXPANSION_FAILURE);
            return ApiMsg_Fail(message);
        }
        ApiMsg_Record(m, "Recipient expanded by client");
        ApiMsg_Field(m, "Recipient", m->recipient.c_str());
        ApiMsg_Field(m, "New Received-ID", m->outputIds[index]);
        // Both resets come before anything else: retryRemaining needs the phase back at
        // APIMSG_RECIPIENTS, and with hasRecipient still set the expanded recipient would be
        // accepted below as well.
        m->phase = APIMSG_RECIPIENTS;
        m->hasRecipient = false;
        if (m->outputCount == QLM_MAXOUTPUTS)
            return retryRemaining(message);
    }
    if (m->hasRecipient && Qlm_AcceptRecipient(message, nullptr) < 0)
        return -1;

    int r = MsgFile_ReadRecipient(&m->reader);
    if (r < 0) {
        ApiMsg_Post(m, READ_FAILURE);
        return ApiMsg_Fail(message);
    }
    if (r == 1) {
        m->recipient = argumentText(MsgFile_Recipient(m->reader.line, 1));
        if (m->recipient.size() > BUFIO_LINEMAX)
            m->recipient.resize(BUFIO_LINEMAX);
        m->hasRecipient = true;
        copyOut(recipient, QLM_BUFSIZE, m->recipient);
        return 1;
    }
    if (m->reader.atEnd) {
        m->phase = APIMSG_DONE;
        return 0;
    }
    // discardBad frees the handle, so everything needed from m is posted before it. The result is
    // -1 whether or not the file could be moved.
    if (m->reader.command != RFC821_DATA) {
        ErrMsg_PostMessage("Bad message found in store");
        ErrMsg_PostParameter("Problem", "DATA command not found");
        ErrMsg_PostParameter("Line read", m->reader.line);
        ErrMsg_PostParameter("Filename", m->fileName.c_str());
        discardBad(message, "DATA command not found");
        return -1;
    }
    // The first piece of text is read ahead to tell an empty message from one with a header. It
    // stays in the reader, marked as pending, for the call that hands it out.
    r = readPiece(m);
    if (r < 0)
        return ApiMsg_Fail(message);
    m->pending = r == 1;
    m->phase = r == 1 ? APIMSG_HEADER : APIMSG_DONE;
    // Recipients could be added to the retry file and the report until now, so only here does one
    // get its "DATA" and the other the line that introduces the message. Redirection and expansion
    // files already have their "DATA". The length 35 is 2 + 29 + 4 and must follow any change to
    // the text.
    if (writeOutput(m, &m->retry, RETRY_FAILURE, "DATA", 4, "\r\n") < 0 ||
        writeOutput(m, &m->report, REPORT_FAILURE, "\r\nThe rejected message follows:\r\n\r\n", 35, nullptr) < 0)
        return ApiMsg_Fail(message);
    return 0;
}

// Writes nothing to the outputs; the accepted count is what tells ApiRead_End that the message
// can't stay in the mailbox unchanged. With hasRecipient cleared, a second disposition of the same
// recipient is a "Call out of sequence", which aborts the message.
int Qlm_AcceptRecipient(ApiMessage** message, const char* foreignAddress)
{
    if (ApiMsg_Check(message, "Qlm_AcceptRecipient", APIMSG_READ, APIMSG_IN(APIMSG_RECIPIENTS), true) < 0)
        return -1;
    ApiMessage* m = *message;
    ApiMsg_Record(m, "Recipient accepted by client");
    ApiMsg_Field(m, "Recipient", m->recipient.c_str());
    if (foreignAddress != nullptr && foreignAddress[0] != '\0')
        ApiMsg_Field(m, "Recipient's foreign address", foreignAddress);
    m->accepted++;
    m->hasRecipient = false;
    return 0;
}

int Qlm_RejectRecipient(ApiMessage** message, const char* term, const char* reason)
{
    if (ApiMsg_Check(message, "Qlm_RejectRecipient", APIMSG_READ, APIMSG_IN(APIMSG_RECIPIENTS), true) < 0)
        return -1;
    ApiMessage* m = *message;
    // Term and reason are the caller's words: kept on their lines.
    std::string t = ApiMsg_OneLine(term), why = ApiMsg_OneLine(reason);
    // For "<joe@x>", "joe" and "No such user" the report gets the line "<joe@x>:" and then, each
    // after a TAB, "joe:" and "No such user". An empty or null part is left out together with the
    // colon before it.
    std::string line = m->recipient;
    if (!t.empty())
        line += ":\r\n\t" + t;
    if (!why.empty())
        line += ":\r\n\t" + why;
    line += "\r\n";
    // The first rejection opens the report. Later ones add their lines to it, and their records
    // carry the same reportId.
    if ((m->report == nullptr && openReport(m) < 0) || writeText(&m->report, line) < 0) {
        ApiMsg_Post(m, REPORT_FAILURE);
        return ApiMsg_Fail(message);
    }
    ApiMsg_Record(m, "Recipient non-delivered by client");
    ApiMsg_Field(m, "Recipient", m->recipient.c_str());
    if (!t.empty())
        ApiMsg_Field(m, "Offending address term", t.c_str());
    if (!why.empty())
        ApiMsg_Field(m, "Reason", why.c_str());
    ApiMsg_Field(m, "New Received-ID", m->reportId);
    m->hasRecipient = false;
    return 0;
}

// Each redirection gets a file of its own with a single recipient, so its envelope is complete at
// once and "DATA" can follow directly. Both arguments become envelope lines, which a line end
// inside them would split.
int Qlm_RedirectRecipient(ApiMessage** message, const char* newReturnPath, const char* newRecipient)
{
    const char* call = "Qlm_RedirectRecipient";
    if (ApiMsg_Check(message, call, APIMSG_READ, APIMSG_IN(APIMSG_RECIPIENTS), true) < 0 ||
        ApiMsg_CheckArgument(message, call, newReturnPath) < 0 || ApiMsg_CheckArgument(message, call, newRecipient) < 0)
        return -1;
    ApiMessage* m = *message;
    if (m->outputCount == QLM_MAXOUTPUTS)
        return Qlm_RetryRecipient(message);
    bool newPath = usesNewPath(m, newReturnPath);
    int index = newCopy(m, COPY_FAILURE);
    if (index < 0)
        return ApiMsg_Fail(message);
    std::string head = std::string("MAIL FROM:") + (newPath ? newReturnPath : m->sender.c_str()) +
                       "\r\nRCPT TO:" + (newRecipient != nullptr ? newRecipient : "") + "\r\n";
    if (writeText(&m->outputs[index], head) < 0 || writeCopyData(m, index, MSGFILE_API_REDIRECTOR, newPath) < 0) {
        ApiMsg_Post(m, COPY_FAILURE);
        return ApiMsg_Fail(message);
    }
    ApiMsg_Record(m, "Recipient redirected by client");
    ApiMsg_Field(m, "Recipient", m->recipient.c_str());
    ApiMsg_Field(m, "New Received-ID", m->outputIds[index]);
    m->hasRecipient = false;
    // The last slot is used, so no later recipient could be redirected or expanded. The rest of
    // the envelope goes to the retry file here, and the client's next Qlm_GetRecipient answers 0.
    if (m->outputCount == QLM_MAXOUTPUTS)
        return retryRemaining(message);
    return 0;
}

// Called once per member. The first call for a recipient opens the file and fixes its return path;
// later calls add only a "RCPT TO:" line, and their newReturnPath is checked for line ends but
// otherwise ignored. hasRecipient stays set until Qlm_GetRecipient completes the expansion.
int Qlm_ExpandRecipient(ApiMessage** message, const char* newReturnPath, const char* member)
{
    const char* call = "Qlm_ExpandRecipient";
    const int phases = APIMSG_IN(APIMSG_RECIPIENTS) | APIMSG_IN(APIMSG_EXPANDING);
    if (ApiMsg_Check(message, call, APIMSG_READ, phases, true) < 0 ||
        ApiMsg_CheckArgument(message, call, newReturnPath) < 0 || ApiMsg_CheckArgument(message, call, member) < 0)
        return -1;
    ApiMessage* m = *message;
    if (m->phase == APIMSG_RECIPIENTS) {
        if (m->outputCount == QLM_MAXOUTPUTS)
            return Qlm_RetryRecipient(message);
        m->expansionNewPath = usesNewPath(m, newReturnPath);
        int index = newCopy(m, EXPANSION_FAILURE);
        if (index < 0)
            return ApiMsg_Fail(message);
        std::string head =
            std::string("MAIL FROM:") + (m->expansionNewPath ? newReturnPath : m->sender.c_str()) + "\r\n";
        if (writeText(&m->outputs[index], head) < 0) {
            ApiMsg_Post(m, EXPANSION_FAILURE);
            return ApiMsg_Fail(message);
        }
        // From here on the other dispositions are out of sequence, as they require
        // APIMSG_RECIPIENTS.
        m->phase = APIMSG_EXPANDING;
    }
    std::string line = std::string("RCPT TO:") + (member != nullptr ? member : "") + "\r\n";
    if (writeText(&m->outputs[m->outputCount - 1], line) < 0) {
        ApiMsg_Post(m, EXPANSION_FAILURE);
        return ApiMsg_Fail(message);
    }
    return 0;
}

// Gathers the recipients in one new file in the mailbox's own directory, where it is a message of
// its own once published. No record is written and nothing is counted, so ApiRead_End can see that
// a message with nothing but retries is untouched.
int Qlm_RetryRecipient(ApiMessage** message)
{
    if (ApiMsg_Check(message, "Qlm_RetryRecipient", APIMSG_READ, APIMSG_IN(APIMSG_RECIPIENTS), true) < 0)
        return -1;
    ApiMessage* m = *message;
    // A retry that can't be written fails the whole message, which stays in
    // the mailbox: its recipient must not be taken as settled.
    if (m->retry == nullptr && (Store_CreateFile(m->directory.c_str(), "821", &m->retry) < 0 ||
                                writeText(&m->retry, "MAIL FROM:" + m->sender + "\r\n") < 0)) {
        ApiMsg_Post(m, RETRY_FAILURE);
        return ApiMsg_Fail(message);
    }
    if (writeText(&m->retry, "RCPT TO:" + m->recipient + "\r\n") < 0) {
        ApiMsg_Post(m, RETRY_FAILURE);
        return ApiMsg_Fail(message);
    }
    m->hasRecipient = false;
    return 0;
}

// Returns 1 with one field, its continuation lines joined, or 0 at the blank line after the header
// or at the end of the message. Whatever is read is also copied to the outputs, even when the
// client passes null buffers.
int Qlm_GetHeaderField(ApiMessage** message, int size, char* name, char* value)
{
    const int phases = APIMSG_IN(APIMSG_HEADER) | APIMSG_IN(APIMSG_DONE);
    if (ApiMsg_Check(message, "Qlm_GetHeaderField", APIMSG_READ, phases, false) < 0)
        return -1;
    ApiMessage* m = *message;
    copyOut(name, QLM_BUFSIZE, "");
    copyOut(value, size > 0 ? static_cast<size_t>(size) : 1, "");
    if (m->phase == APIMSG_DONE)
        return 0;

    std::string fieldName, fieldValue;
    bool first = true;
    for (;;) {
        // One line of the field, piece by piece, starting with the one held.
        std::string line;
        for (;;) {
            int length = 0;
            // The client's value is built from MsgFile_ClientText, while the outputs get the piece
            // itself from copyPiece.
            const char* text = MsgFile_ClientText(&m->reader, &length);
            line.append(text, static_cast<size_t>(length));
            bool ends = m->reader.lineEnd[0] != '\0';
            if (copyPiece(m, ends ? "\r\n" : nullptr) < 0)
                return ApiMsg_Fail(message);
            if (ends)
                break;
            // No line end means that the line goes on in the next piece. If the message stops
            // there, the text gathered so far counts as the line.
            int r = readPiece(m);
            if (r < 0)
                return ApiMsg_Fail(message);
            if (r == 0)
                break;
        }
        m->pending = false;
        // The blank line has already been copied to the outputs, and nothing is pending, so the
        // content begins with a fresh read.
        if (first && line.empty()) {
            m->phase = APIMSG_CONTENT;
            return 0;
        }
        if (first) {
            // "Subject:  Hi" gives the name "Subject" and the value "Hi". A line without a colon
            // becomes the name, with an empty value. In a line of blanks alone start moves to the
            // line's size, which keeps substr in range and gives an empty name.
            size_t start = line.find_first_not_of(" \t");
            start = start == std::string::npos ? line.size() : start;
            size_t colon = line.find(':', start);
            fieldName = line.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (colon != std::string::npos) {
                size_t v = line.find_first_not_of(" \t", colon + 1);
                fieldValue = v == std::string::npos ? "" : line.substr(v);
            }
            first = false;
        } else {
            // A continuation line loses its leading blanks and is joined with a single one: "a",
            // then a TAB and "b" on the next line, gives "a b".
            size_t v = line.find_first_not_of(" \t");
            fieldValue += " ";
            if (v != std::string::npos)
                fieldValue += line.substr(v);
        }
        // The start of the next line must be read to see whether it continues this field. If it
        // does not, it stays in the reader as pending, and the next call begins with it.
        int r = readPiece(m);
        if (r < 0)
            return ApiMsg_Fail(message);
        // The end of the message right after a field: the field still
        // comes out, and the next call answers 0.
        if (r == 0) {
            m->phase = APIMSG_DONE;
            break;
        }
        m->pending = true;
        if (!Str_IsBlank(m->reader.piece[0]) || m->reader.length == 0)
            break;
    }
    copyOut(name, QLM_BUFSIZE, fieldName);
    if (size > 0)
        copyOut(value, static_cast<size_t>(size), fieldValue);
    return 1;
}

// Returns 1 with a line or part of one, or 0 at the end of the message. Called during the header,
// it hands out the rest of the header as plain text, beginning with the pending piece;
// Qlm_GetHeaderField is then refused while content remains. line may be null, otherwise it must
// hold QLM_BUFSIZE bytes.
int Qlm_GetContentPiece(ApiMessage** message, char* line, int* lineEnds)
{
    const int phases = APIMSG_IN(APIMSG_HEADER) | APIMSG_IN(APIMSG_CONTENT) | APIMSG_IN(APIMSG_DONE);
    if (ApiMsg_Check(message, "Qlm_GetContentLine", APIMSG_READ, phases, false) < 0)
        return -1;
    ApiMessage* m = *message;
    copyOut(line, QLM_BUFSIZE, "");
    if (lineEnds != nullptr)
        *lineEnds = 1;
    if (m->phase == APIMSG_DONE)
        return 0;
    if (m->phase == APIMSG_HEADER && m->pending) {
        m->phase = APIMSG_CONTENT;
    } else {
        m->phase = APIMSG_CONTENT;
        int r = readPiece(m);
        if (r < 0)
            return ApiMsg_Fail(message);
        if (r == 0) {
            m->phase = APIMSG_DONE;
            return 0;
        }
    }
    m->pending = false;
    // The outputs receive the text only as it is read, which is why ApiRead_End has to read
    // whatever the client left.
    if (copyPiece(m, m->reader.lineEnd) < 0)
        return ApiMsg_Fail(message);
    int length = 0;
    const char* text = MsgFile_ClientText(&m->reader, &length);
    if (line != nullptr) {
        std::memcpy(line, text, static_cast<size_t>(length));
        line[length] = '\0';
    }
    // 0 tells the client that the next piece continues the same line.
    if (lineEnds != nullptr)
        *lineEnds = m->reader.lineEnd[0] != '\0' ? 1 : 0;
    return 1;
}

int Qlm_GetContentLine(ApiMessage** message, char* line)
{
    return Qlm_GetContentPiece(message, line, nullptr);
}

int ApiRead_End(ApiMessage** message, const char* returnPathForeignAddress, const char* foreignMessageId)
{
    // Whatever the client did not read is read now: recipients without a
    // disposition are accepted, an open expansion is completed.
    while (*message != nullptr && (*message)->phase != APIMSG_DONE) {
        // The public calls do the reading because they also copy the text to the outputs and move
        // the phase on, from recipients through header and content to done.
        int phase = (*message)->phase;
        int r = phase == APIMSG_HEADER    ? Qlm_GetHeaderField(message, 1, nullptr, nullptr)
                : phase == APIMSG_CONTENT ? Qlm_GetContentPiece(message, nullptr, nullptr)
                                          : Qlm_GetRecipient(message, nullptr);
        if (r < 0)
            return -1;
    }
    if (*message == nullptr)
        return -1;
    ApiMessage* m = *message;
    // The order protects the message: the outputs are completed and published first, then the
    // retry file, and the original is deleted last. A failure on the way leaves the original in
    // the mailbox.
    if (finishOutputs(m) < 0)
        return ApiMsg_Fail(message);
    bool failed = false;
    for (int i = 0; i < m->outputCount && !failed; i++)
        failed = publish(&m->outputs[i]) < 0;
    if (!failed)
        failed = publish(&m->report) < 0;
    if (failed) {
        ErrMsg_PostMessage("Failed to publish the outputs of message");
        ErrMsg_PostParameter("Filename", m->fileName.c_str());
        return ApiMsg_Fail(message);
    }
    // With two recipients both left for later, nothing was reported, copied or accepted, so the
    // retry file is dropped and the original kept. With one accepted and one left, the retry file,
    // naming just the second, replaces the original. A message without recipients has no retry
    // file and is deleted.
    bool untouched = m->reportId[0] == '\0' && m->outputCount == 0 && m->accepted == 0;
    if (untouched && m->retry != nullptr) {
        // Every recipient is to be tried again: the message stays as it is.
        if (Store_DeleteFile(&m->retry) < 0 || Store_CloseFile(&m->file) < 0)
            return ApiMsg_Fail(message);
    } else {
        if (publish(&m->retry) < 0) {
            ErrMsg_PostParameter("Filename", m->fileName.c_str());
            return ApiMsg_Fail(message);
        }
        if (Store_DeleteFile(&m->file) < 0)
            return ApiMsg_Fail(message);
    }
    ApiMsg_EndRecords(message, "Message accepted by client", returnPathForeignAddress, foreignMessageId);
    return 0;
}

// The message's own file is closed and not deleted, so it can be tried again, while the outputs
// are unfinished and go. The handle is freed whatever the result, and the records gathered so far
// are dropped with it.
int ApiRead_Abort(ApiMessage** message)
{
    ApiMessage* m = *message;
    int result = 0;
    for (int i = 0; i < m->outputCount; i++)
        if (Store_DeleteFile(&m->outputs[i]) < 0)
            result = -1;
    if (Store_DeleteFile(&m->report) < 0 || Store_DeleteFile(&m->retry) < 0 || Store_CloseFile(&m->file) < 0)
        result = -1;
    ApiMsg_Free(message);
    return result;
}
