// The message handle of the client API, shared by the read and the write
// direction: the sequence check, the failure posts, the "MessageOperations"
// records and the mailbox naming.
#pragma once

#include "qlmapi.h"
#include "qlmutil.h"

#include <string>

enum { APIMSG_READ = 0, APIMSG_WRITE = 1 };

enum {
    APIMSG_RECIPIENTS = 0, // envelope recipients
    APIMSG_EXPANDING = 1,  // an expansion of the current recipient is open
    APIMSG_HEADER = 2,
    APIMSG_CONTENT = 3,
    APIMSG_DONE = 4,
};

// Phase sets of the sequence check.
#define APIMSG_IN(phase) (1 << (phase))

struct ApiMessage {
    int direction = APIMSG_READ;
    int phase = APIMSG_RECIPIENTS;
    std::string typeName, description, comment;
    std::string directory; // the mailbox directory
    std::string mailbox;   // its name, for the records
    std::string fileName;  // read: the message file's name
    BufIo* file = nullptr; // read: the message file; write: the new file
    MsgFileReader reader{};
    bool readerStarted = false;
    bool pending = false; // read: reader.piece begins the next line, not yet handed out
    std::string sender;
    char receivedId[QLM_IDSIZE] = "";
    std::string recipient; // the current recipient
    bool hasRecipient = false;
    // Read: the outputs of the dispositions.
    BufIo* report = nullptr;
    char reportId[UID_BUFSIZE] = "";
    BufIo* retry = nullptr;
    BufIo* outputs[QLM_MAXOUTPUTS] = {};
    char outputIds[QLM_MAXOUTPUTS][UID_BUFSIZE] = {};
    int outputCount = 0;
    bool expansionNewPath = false; // the open expansion uses a new return path
    bool outputLineOpen = false;   // the last text copied to the outputs did not end its line
    int accepted = 0;
    // The records, written when the message ends.
    LogWrite* log = nullptr;
    bool logStarted = false; // a record has been begun
};

// Posts "Client internal error" with the call's name and the failure text,
// writes it to the "Errors" log, aborts the message; -1.
int ApiMsg_InternalError(ApiMessage** message, const char* call, const char* failureText);
// The sequence check: the handle is set, of that direction, in one of the
// phases and (needRecipient) with a current recipient.  0, or the result
// of ApiMsg_InternalError.
int ApiMsg_Check(ApiMessage** message, const char* call, int direction, int phases, bool needRecipient);
// Arguments that become whole lines of a message file must hold no line
// end: 0, or ApiMsg_InternalError with "Line end in argument".
int ApiMsg_CheckArgument(ApiMessage** message, const char* call, const char* text);
// The text with CR and LF turned into blanks.
std::string ApiMsg_OneLine(const char* text);
// A failure already posted: written to the "Errors" log, the message
// aborted; -1.
int ApiMsg_Fail(ApiMessage** message);
// Posts text with "Filename" = the message's file.
void ApiMsg_Post(ApiMessage* message, const char* text);

// Begins the next "MessageOperations" record with its "Event" and the
// "Received-ID" and "Mailbox" fields; add fields with ApiMsg_Field.
void ApiMsg_Record(ApiMessage* message, const char* event);
void ApiMsg_Field(ApiMessage* message, const char* name, const char* value);
// Ends the records: written (0) or, when dropped, -1 posted.
int ApiMsg_WriteRecords(ApiMessage* message);
// The last record of a message that ended well, with the foreign return
// path and message identifier when given; the records written (a failure is
// logged) and the handle freed.
void ApiMsg_EndRecords(ApiMessage** message, const char* event, const char* returnPathForeignAddress,
                       const char* foreignMessageId);
// A new handle (with its log write started) for the mailbox directory.
ApiMessage* ApiMsg_New(int direction, const char* typeName, const char* description, const char* directory,
                       const char* comment);
// Frees the handle and what it still holds (files closed as they are,
// records dropped) and clears the variable.
void ApiMsg_Free(ApiMessage** message);

// The directory of a mailbox name (A@B@C is Mailboxes/C/B/A): 1, or -1
// posted.
int ApiMsg_MailboxPath(const char* name, char* output);
// The mailbox name of a directory: the levels below "<workspace>/Mailboxes/"
// joined innermost first with "@"; "" for any other directory.
std::string ApiMsg_MailboxName(const char* directory);
// The workspace's directory of that name ("Router", "Mailboxes/DeadLetters"),
// created when missing: 0, or -1 posted.
int ApiMsg_WorkspaceDirectory(const char* name, std::string* path);

// Writes one line of a new message: a continuation line begins with a TAB,
// any other line that begins with "." gets one more "."; then CR LF.
// 0, or -1.
int ApiMsg_WriteLine(ApiMessage* message, const char* text, int length, int continuation);

// Read and write directions' ends.
int ApiRead_End(ApiMessage** message, const char* returnPathForeignAddress, const char* foreignMessageId);
int ApiRead_Abort(ApiMessage** message);
int ApiWrite_End(ApiMessage** message, const char* returnPathForeignAddress, const char* foreignMessageId);
int ApiWrite_Abort(ApiMessage** message);
