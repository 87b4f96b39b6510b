// Message files: the reader rules that every reader of a message file
// follows, the message's Received-ID, the hop count, and the "Received:"
// field that every writer of a new message puts on top of it.
//
// A message file is "MAIL FROM:" line, "RCPT TO:" lines, "DATA", the
// message with SMTP transparency (a line start "." doubled), and "." alone.
#pragma once

#include "BufIo.h"
#include "Settings.h"
#include "Sock.h"
#include "TimeCnv.h"
#include "Uid.h"

// ---------------------------------------------------------------------------
// Reading a message file.
//
// The reader hands out the file in pieces as BufIo_ReadLine gives them: a
// line longer than BUFIO_LINEMAX characters comes in several pieces, and
// only the first piece of a line is a line start.  Envelope lines are
// joined into one whole line.
struct MsgFileReader {
    BufIo** file;         // the open message file
    const char* fileName; // for the messages posted
    // The piece read last (MsgFile_ReadText).
    char piece[BUFIO_LINESIZE];
    int length;
    char lineEnd[BUFIO_ENDSIZE]; // "" when the line goes on in the next piece
    int lineStart;               // 1 when the piece begins a line
    int lineOpen;                // 1 when the piece did not end its line; at the
                                 // end of the file, when the last line had no end
    // The envelope line read last (MsgFile_ReadMail, MsgFile_ReadRecipient).
    char* line; // whole line, without its line end
    int lineLength;
    char wholeLineEnd[BUFIO_ENDSIZE];
    int command;  // Rfc821_CommandFromLine of line
    int atEnd;    // 1 once the end of the file was read
    int complete; // 1 once the line "." ended the message
    int lineSize; // allocated size of line
};

// Starts a reader at the current position of file (normally its start).
void MsgFile_StartReader(MsgFileReader* reader, BufIo** file, const char* fileName);
// Frees what the reader holds (not the file).
void MsgFile_EndReader(MsgFileReader* reader);

// Reads the first line.  1 when it is a MAIL command; 0 when it is not (the
// file is bad: "Bad message found in store" is posted with "Problem" =
// "MAIL command not found", "Line read" and "Filename"); below 0 on a read
// failure ("Failed to read message file" posted).
int MsgFile_ReadMail(MsgFileReader* reader);
// Reads the next envelope line.  1 for a RCPT line; 0 for the line that
// ends the RCPT lines (reader->line and reader->command; reader->atEnd with
// an empty line at the end of the file); below 0 on a read failure.
int MsgFile_ReadRecipient(MsgFileReader* reader);
// 1 when the line that ended the RCPT lines is DATA; otherwise 0 with "Bad
// message found in store" posted ("Problem" = "DATA command not found").
int MsgFile_CheckData(MsgFileReader* reader);

// Reads the next piece of the message.  1 a piece (reader->piece, length,
// lineEnd, lineStart); 0 the end of the message: reader->complete is 1 when
// the line "." alone ended it and 0 when the file ended first (the file is
// incomplete); below 0 on a read failure ("Failed to read message file").
int MsgFile_ReadText(MsgFileReader* reader);
// The piece as a client sees it, with the transparency undone: a line start
// "." is dropped.  Returns the text and stores its length.
const char* MsgFile_ClientText(const MsgFileReader* reader, int* length);
// 1 when text (length characters) at a line start is "." alone.
int MsgFile_IsEndLine(const char* text, int length);

// The return path of a MAIL line and the recipient of a RCPT line: the
// text after "MAIL FROM:" (10 characters) or "RCPT TO:" (8), or with
// fromAngle set the text from the first "<" when there is one.
const char* MsgFile_ReturnPath(const char* mailLine, int fromAngle);
const char* MsgFile_Recipient(const char* rcptLine, int fromAngle);

// Moves a bad message file to "Mailboxes/DeadLetters": writes the error
// stack to the "Errors" log, then Rfc821_DiscardMessage with reason.  0
// moved (the caller deletes the file), -1 not moved (the caller keeps it).
int MsgFile_MoveBadFile(MsgFileReader* reader, const char* reason);

// ---------------------------------------------------------------------------
// The message's Received-ID: the identifier of the first "Received:" field
// of the header that carries one.  Feed every piece of the header in order
// (text, length, whether it is a line start) until it gives 1; it stops at
// the empty line that ends the header, unless wholeText is set after the
// start.  Pieces that are no line start play
// no part.
enum { MSGFILE_IDSIZE = BUFIO_LINESIZE };

struct MsgFileIdSearch {
    int state;               // internal
    int wholeText;           // 1: the search goes on past the end of the header
    char id[MSGFILE_IDSIZE]; // the identifier found, "" until then
};

void MsgFile_StartIdSearch(MsgFileIdSearch* search);
// 1 once the identifier is found (search->id), 0 otherwise.
int MsgFile_SearchId(MsgFileIdSearch* search, const char* text, int length, int lineStart);

// ---------------------------------------------------------------------------
// Hop count: the number of "Received:" fields of the header.

enum { MSGFILE_DEFAULTHOPS = SETTINGS_ROUTERMAXIMUMHOPS };

// 1 when a header line (at a line start) begins a "Received:" field.
int MsgFile_IsReceivedLine(const char* text, int length);
// The most "Received:" fields a message may carry: maximumHops (the
// setting "RouterMaximumHops", default 32), doubled when the return path is
// empty ("<>") or begins with "@@".
int MsgFile_HopLimit(const char* returnPath, int maximumHops);

// ---------------------------------------------------------------------------
// The "Received:" field.

enum MsgFileRole {
    MSGFILE_LISTENER,             // SMTP receiver
    MSGFILE_REDIRECTOR,           // router, redirection copy
    MSGFILE_LIST_EXPANDER,        // router, list expansion copy
    MSGFILE_REPORT_GENERATOR,     // router, non-delivery report
    MSGFILE_ADMINISTRATOR,        // re-processing on an administrator's request
    MSGFILE_API,                  // client API, new message
    MSGFILE_API_REDIRECTOR,       // client API, redirection copy
    MSGFILE_API_LIST_EXPANDER,    // client API, list expansion copy
    MSGFILE_API_REPORT_GENERATOR, // client API, report
};

// The text of a role ("listener", "list expander", "API", ...).
const char* MsgFile_RoleWord(int role);

// What one field says.  Zero it, set the role and the parts that the role
// uses; a null or empty optional part is left out.  Text of the parts is
// written on one line: CR and LF in it become blanks.
struct MsgFileReceived {
    int role;
    // MSGFILE_LISTENER:
    const char* peerName; // optional
    const char* peerAddress;
    const char* heloName; // null: no "(HELO ...)" line; "" gives "(HELO )"
    // MSGFILE_ADMINISTRATOR: "Postmaster" when null or empty.
    const char* administrator;
    // The API roles:
    const char* client;  // client description
    const char* comment; // optional
    // The redirection and expansion copies:
    const char* const* recipients; // one "for" line each
    int recipientCount;
    const char* returnPath; // optional: the old return path
    // H, ID and DATE of the field.  Each one that is empty is filled in by
    // MsgFile_FormatReceived: the local host's name (Sock_HostName), a new
    // identifier (Uid_Generate) and the date text of now.  Set them to give
    // fixed values; read id afterwards for the new Received-ID.
    char host[SOCK_NAMESIZE];
    char id[UID_BUFSIZE];
    char date[TIMECNV_BUFSIZE];
};

// The whole field, every line ended with CR LF, into *text (allocated; free
// it with Vm_Free).  Returns its length.
int MsgFile_FormatReceived(MsgFileReceived* field, char** text);
// Writes the field to handle: its length, or below 0 when the write failed.
int MsgFile_WriteReceived(BufIo** handle, MsgFileReceived* field);
