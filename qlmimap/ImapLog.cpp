/*
 * Writes one record to the operations log for each IMAP event and mirrors it as one line in the
 * session's trace file, when there is one. The session functions share a frame: ImapLog_Begin
 * opens the record with the common fields and starts the trace line, the event's function adds its
 * own details to both, and ImapLog_End closes both. The two outputs are independent: when the log
 * can't be opened the record stays null and its fields are skipped, while the trace goes on. New
 * mail is logged without a session, so it bypasses the frame and leaves no trace line.
 */
#include "ImapLog.h"

#include "Account.h"
#include "Log.h"
#include "Session.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

const char* const logName = "ImapOperations";

// Null while the session has no account; callers use that to leave the mailbox out.
const char* accountName(ImapSession* session)
{
    return session->account != nullptr ? ImapAccount_Name(session->account) : nullptr;
}

// Does nothing without a trace file, so callers need not check. Their detail text is formatted all
// the same, so its arguments must be valid even when tracing is off.
void traceText(ImapSession* session, const std::string& text)
{
    if (session->trace != nullptr)
        ImapFile_Write(session->trace, text.data(), text.size());
}

void field(LogWrite* record, const char* name, long long value)
{
    // Log fields are text. The longest 64-bit value, with its sign, takes 20 characters, so 32
    // bytes are enough.
    char text[32];
    std::snprintf(text, sizeof text, "%lld", value);
    Log_WriteField(record, name, text);
}

// Records whose head is all they carry.
void plain(ImapSession* session, const char* event)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, event);
    ImapLog_End(&record, session);
}

// The trace detail texts are printf forms of the values they show.
std::string detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string detail(const char* format, ...)
{
    char text[IMAPFILE_PRINTFSIZE];
    va_list args;
    va_start(args, format);
    // Text longer than the buffer is cut, not refused, so a very long folder name can lose the
    // values printed after it in the trace; the log record takes its fields separately.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

// Every call needs a matching ImapLog_End with the same record pointer. On return the record may
// be null, which callers must check before adding fields.
void ImapLog_Begin(LogWrite** record, ImapSession* session, const char* event)
{
    *record = nullptr;
    if (Log_StartWrite(logName, record) < 0) {
        *record = nullptr;
        // A log failure is posted but not returned, so logging never makes the IMAP operation
        // itself fail.
        Log_PostError();
    }
    const char* name = ImapSession_PeerName(session);
    const char* account = accountName(session);
    if (*record != nullptr) {
        Log_WriteField(*record, "Event", event);
        // Hostname is left out when the peer's name is empty; the address and connection ID are
        // written regardless.
        if (name[0] != '\0')
            Log_WriteField(*record, "Hostname", name);
        Log_WriteField(*record, "Host address", session->peerAddress);
        Log_WriteField(*record, "Connection-ID", session->connectionId);
        if (account != nullptr)
            Log_WriteField(*record, "Mailbox", account);
    }
    if (session->trace != nullptr) {
        // The stamp has to come before the text. The line is left open here so that the event's
        // function can append, for example, " INBOX, msgs=3"; ImapLog_End adds the line end.
        ImapSession_TraceStamp(session);
        if (account != nullptr)
            traceText(session, detail("**** ImapOperationsLog (user %s) %s", account, event));
        else
            traceText(session, detail("**** ImapOperationsLog %s", event));
    }
}

void ImapLog_End(LogWrite** record, ImapSession* session)
{
    // A null record was never opened and must not be ended. The pointer is cleared in either case,
    // so it can't be used after the end.
    if (*record != nullptr && Log_EndWrite(record) < 0)
        Log_PostError();
    *record = nullptr;
    if (session->trace != nullptr) {
        ImapFile_Write(session->trace, "\r\n", 2);
        // Flushing after each line hands finished lines on from the file's buffer at once.
        ImapFile_Flush(session->trace);
    }
}

void ImapLog_Connection(ImapSession* session)
{
    plain(session, "IMAP connection");
}

void ImapLog_ConnectionEnded(ImapSession* session)
{
    plain(session, "IMAP connection ended");
}

void ImapLog_MailboxRemoved(ImapSession* session)
{
    plain(session, "Mailbox removed");
}

// The session must already have its account: the trace text passes the account name straight to
// %s. A nonzero clientTypeError adds a field saying that no new mail will be fetched.
void ImapLog_Login(ImapSession* session, const char* loginName, int clientTypeError)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, "IMAP login");
    if (record != nullptr) {
        Log_WriteField(record, "Login name", loginName);
        if (clientTypeError)
            Log_WriteField(record, "Client type error", "No new mail will be fetched");
    }
    traceText(session, detail(" login=%s account=%s", loginName, accountName(session)));
    ImapLog_End(&record, session);
}

// loginName may be null or empty: the record then has no such field and the trace shows an empty
// name. The reason is required. The account in the trace is fixed text, not looked up.
void ImapLog_LoginRefused(ImapSession* session, const char* loginName, const char* reason)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, "IMAP login refused");
    if (record != nullptr) {
        if (loginName != nullptr && loginName[0] != '\0')
            Log_WriteField(record, "Login name", loginName);
        Log_WriteField(record, "Reason", reason);
    }
    traceText(session, detail(" login=%s, account={unknown}, reason=%s",
                              loginName != nullptr ? loginName : "", reason));
    ImapLog_End(&record, session);
}

void ImapLog_Append(ImapSession* session, const char* folder, long long size)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, "Append message to IMAP folder");
    if (record != nullptr) {
        Log_WriteField(record, "IMAP folder name", folder);
        field(record, "Data size", size);
    }
    traceText(session, detail(" %s, size=%lld", folder, size));
    ImapLog_End(&record, session);
}

void ImapLog_Expunge(ImapSession* session, const char* folder, int count)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, "Expunge IMAP folder");
    if (record != nullptr) {
        Log_WriteField(record, "IMAP folder name", folder);
        field(record, "Number of messages expunged", count);
    }
    traceText(session, detail(" %s, msgs=%d", folder, count));
    ImapLog_End(&record, session);
}

void ImapLog_Copy(ImapSession* session, const char* source, const char* target, int count,
                  long long size)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, "Copy messages");
    if (record != nullptr) {
        Log_WriteField(record, "Source IMAP folder name", source);
        Log_WriteField(record, "Target IMAP folder name", target);
        field(record, "Number of messages copied", count);
        field(record, "Total size of copied messages", size);
    }
    traceText(session, detail(" source=%s target=%s msgs=%d size=%lld", source, target, count, size));
    ImapLog_End(&record, session);
}

void ImapLog_DeleteFolder(ImapSession* session, const char* folder, int count)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, "Delete IMAP folder and subordinates");
    if (record != nullptr) {
        Log_WriteField(record, "IMAP folder name", folder);
        field(record, "Number of messages in folder", count);
    }
    traceText(session, detail(" %s, msgs=%d", folder, count));
    ImapLog_End(&record, session);
}

void ImapLog_Fetch(ImapSession* session, const char* folder, long size)
{
    LogWrite* record = nullptr;
    ImapLog_Begin(&record, session, "Fetch from IMAP folder");
    if (record != nullptr) {
        Log_WriteField(record, "IMAP folder name", folder);
        field(record, "Data size", size);
    }
    traceText(session, detail(" %s, size=%ld", folder, size));
    ImapLog_End(&record, session);
}

// Has an account name but no session, so the record carries no host or connection fields. The
// parameter hides the accountName function above.
void ImapLog_NewMail(const char* accountName, int count, long long size)
{
    LogWrite* record = nullptr;
    if (Log_StartWrite(logName, &record) < 0) {
        Log_PostError();
        // Leaving here is what lets the writes below use the record without a null check.
        return;
    }
    Log_WriteField(record, "Event", "New mail");
    Log_WriteField(record, "Mailbox", accountName);
    field(record, "Number of fetched messages", count);
    field(record, "Total size of fetched messages", size);
    if (Log_EndWrite(&record) < 0)
        Log_PostError();
}
