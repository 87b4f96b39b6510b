// Records of the "ImapOperations" log: what the IMAP users do.  Each
// record travels to the mail server, which owns the logs; with the session
// trace on, each is also echoed into the trace as one line.
#pragma once

struct ImapSession;
struct LogWrite;

// The head: "Event", "Hostname" (when the peer has a name), "Host address",
// "Connection-ID" and, once logged in, "Mailbox".
void ImapLog_Begin(LogWrite** record, ImapSession* session, const char* event);
void ImapLog_End(LogWrite** record, ImapSession* session);

void ImapLog_Connection(ImapSession* session);
void ImapLog_ConnectionEnded(ImapSession* session);
void ImapLog_MailboxRemoved(ImapSession* session);
void ImapLog_Login(ImapSession* session, const char* loginName, int clientTypeError);
void ImapLog_LoginRefused(ImapSession* session, const char* loginName, const char* reason);
void ImapLog_Append(ImapSession* session, const char* folder, long long size);
void ImapLog_Expunge(ImapSession* session, const char* folder, int count);
void ImapLog_Copy(ImapSession* session, const char* source, const char* target, int count, long long size);
void ImapLog_DeleteFolder(ImapSession* session, const char* folder, int count);
void ImapLog_Fetch(ImapSession* session, const char* folder, long size);
void ImapLog_NewMail(const char* accountName, int count, long long size);
