/*
 * Writes one log record per IMAP event and, when the session has a trace, echoes it there as one
 * line. A session event goes through record(), which opens the log write and the trace line with
 * ImapLog_Begin, adds the fields to the log only and the detail text to the trace only, and closes
 * both with ImapLog_End. The two outputs are independent: a log write that cannot be started
 * leaves the trace line whole, and a session without a trace still gets its log record. New mail
 * comes without a session, so ImapLog_NewMail makes the log calls itself and traces nothing.
 */
#include "ImapLog.h"

#include "Account.h"
#include "Log.h"
#include "Session.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

const char* const logName = "ImapOperations";

const char* accountName(ImapSession* session)
{
    return session->account != nullptr ? ImapAccount_Name(session->account) : nullptr;
}

void traceText(ImapSession* session, const std::string& text)
{
    if (session->trace != nullptr)
        ImapFile_Write(session->trace, text.data(), text.size());
}

// The value is an owned string, so the result of number() lives until the record() call that lists
// it has returned.
struct Field {
    const char* name;
    std::string value;
};

std::string number(long long value)
{
    return std::to_string(value);
}

// One record: the head, the fields, and the trace detail after the head.
void record(ImapSession* session, const char* event, std::initializer_list<Field> fields,
            const std::string& traceDetail = std::string())
{
    // Stays null when the log write could not be started; the fields are then skipped, while the
    // trace line is still completed.
    LogWrite* write = nullptr;
    ImapLog_Begin(&write, session, event);
    if (write != nullptr)
        for (const Field& f : fields)
            Log_WriteField(write, f.name, f.value.c_str());
    traceText(session, traceDetail);
    ImapLog_End(&write, session);
}

// The trace detail texts are printf forms of the values they show.
std::string traceDetailOf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string traceDetailOf(const char* format, ...)
{
    // A longer text is cut to IMAPFILE_PRINTFSIZE - 1 characters. That shortens the trace only, as
    // the log gets its values through the fields.
    char text[IMAPFILE_PRINTFSIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

// Leaves the trace line open for a detail text, so each call needs a matching ImapLog_End. A
// failed start is logged and gives a null *record, which callers must test before they add fields.
void ImapLog_Begin(LogWrite** record, ImapSession* session, const char* event)
{
    *record = nullptr;
    if (Log_StartWrite(logName, record) < 0) {
        *record = nullptr;
        Log_PostError();
    }
    const char* name = ImapSession_PeerName(session);
    const char* account = accountName(session);
    if (*record != nullptr) {
        Log_WriteField(*record, "Event", event);
        if (name[0] != '\0')
            Log_WriteField(*record, "Hostname", name);
        Log_WriteField(*record, "Host address", session->peerAddress);
        Log_WriteField(*record, "Connection-ID", session->connectionId);
        if (account != nullptr)
            Log_WriteField(*record, "Mailbox", account);
    }
    if (session->trace != nullptr) {
        ImapSession_TraceStamp(session);
        // The detail text brings its own leading blank. For account anna and 3 messages expunged
        // from INBOX the text becomes "**** ImapOperationsLog (user anna) Expunge IMAP folder
        // INBOX, msgs=3".
        if (account != nullptr)
            traceText(session, traceDetailOf("**** ImapOperationsLog (user %s) %s", account, event));
        else
            traceText(session, traceDetailOf("**** ImapOperationsLog %s", event));
    }
}

void ImapLog_End(LogWrite** record, ImapSession* session)
{
    if (*record != nullptr && Log_EndWrite(record) < 0)
        Log_PostError();
    *record = nullptr;
    if (session->trace != nullptr) {
        // Ends the line that ImapLog_Begin left open; the flush hands over the whole line at once.
        ImapFile_Write(session->trace, "\r\n", 2);
        ImapFile_Flush(session->trace);
    }
}

void ImapLog_Connection(ImapSession* session)
{
    record(session, "IMAP connection", {});
}

void ImapLog_ConnectionEnded(ImapSession* session)
{
    record(session, "IMAP connection ended", {});
}

void ImapLog_MailboxRemoved(ImapSession* session)
{
    record(session, "Mailbox removed", {});
}

// A client type error does not make the login a refusal: it adds one field to the log record, and
// the trace detail is the same either way.
void ImapLog_Login(ImapSession* session, const char* loginName, int clientTypeError)
{
    std::string detail = traceDetailOf(" login=%s account=%s", loginName, accountName(session));
    if (clientTypeError)
        record(session, "IMAP login", {{"Login name", loginName}, {"Client type error", "No new mail will be fetched"}},
               detail);
    else
        record(session, "IMAP login", {{"Login name", loginName}}, detail);
}

void ImapLog_LoginRefused(ImapSession* session, const char* loginName, const char* reason)
{
    // A missing login name becomes an empty text, because it is both formatted with %s and tested
    // by its first byte. An empty name drops the "Login name" field but still shows as "login=,"
    // in the trace. The reason must not be null, since it is turned into a string.
    const char* name = loginName != nullptr ? loginName : "";
    std::string detail = traceDetailOf(" login=%s, account={unknown}, reason=%s", name, reason);
    if (name[0] != '\0')
        record(session, "IMAP login refused", {{"Login name", name}, {"Reason", reason}}, detail);
    else
        record(session, "IMAP login refused", {{"Reason", reason}}, detail);
}

void ImapLog_Append(ImapSession* session, const char* folder, long long size)
{
    record(session, "Append message to IMAP folder", {{"IMAP folder name", folder}, {"Data size", number(size)}},
           traceDetailOf(" %s, size=%lld", folder, size));
}

void ImapLog_Expunge(ImapSession* session, const char* folder, int count)
{
    record(session, "Expunge IMAP folder",
           {{"IMAP folder name", folder}, {"Number of messages expunged", number(count)}},
           traceDetailOf(" %s, msgs=%d", folder, count));
}

void ImapLog_Copy(ImapSession* session, const char* source, const char* target, int count, long long size)
{
    record(session, "Copy messages",
           {{"Source IMAP folder name", source},
            {"Target IMAP folder name", target},
            {"Number of messages copied", number(count)},
            {"Total size of copied messages", number(size)}},
           traceDetailOf(" source=%s target=%s msgs=%d size=%lld", source, target, count, size));
}

void ImapLog_DeleteFolder(ImapSession* session, const char* folder, int count)
{
    record(session, "Delete IMAP folder and subordinates",
           {{"IMAP folder name", folder}, {"Number of messages in folder", number(count)}},
           traceDetailOf(" %s, msgs=%d", folder, count));
}

void ImapLog_Fetch(ImapSession* session, const char* folder, long size)
{
    record(session, "Fetch from IMAP folder", {{"IMAP folder name", folder}, {"Data size", number(size)}},
           traceDetailOf(" %s, size=%ld", folder, size));
}

// The head is shorter than that of ImapLog_Begin: without a session there is no host or connection
// to name. A failed start ends the call here, as there is no trace line left to write.
void ImapLog_NewMail(const char* accountName, int count, long long size)
{
    LogWrite* record = nullptr;
    if (Log_StartWrite(logName, &record) < 0) {
        Log_PostError();
        return;
    }
    Log_WriteField(record, "Event", "New mail");
    Log_WriteField(record, "Mailbox", accountName);
    Log_WriteField(record, "Number of fetched messages", number(count).c_str());
    Log_WriteField(record, "Total size of fetched messages", number(size).c_str());
    if (Log_EndWrite(&record) < 0)
        Log_PostError();
}
