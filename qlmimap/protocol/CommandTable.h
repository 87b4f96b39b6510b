// The IMAP commands, one row each: the command word, its handler, the
// states it is allowed in, what the update pass of the selected folder may
// tell before it, whether the row is a command's UID form, and the
// operations log record its success writes.  The session runs every
// command it reads through ImapCommand_Run, which takes all of the
// command's rules from its row: a command's rules live nowhere else.
//
// Expunges: the update pass runs before the handler, so an EXPUNGE it
// tells renumbers the messages under a command the client has already
// sent.  The commands that name messages (FETCH, STORE, SEARCH and COPY)
// therefore hold expunges back, and so do their UID forms: a UID form is
// told exactly what its plain form is told.  For the UID forms this is the
// safe choice rather than a necessity (UIDs do not move): the client
// learns of the expunges at its next command that allows them, and a
// client that sends a command with sequence numbers right behind a UID
// command is never caught by a renumbering.  EXPUNGE and UID EXPUNGE, and
// the commands that name no message, are told of expunges.
#pragma once

#include "Commands.h"
#include "Session.h"

#include <span>

// The states a command is allowed in, as bits of ImapState.
enum ImapStates : unsigned {
    IMAP_IN_NOT_AUTHENTICATED = 1U << STATE_NOT_AUTHENTICATED,
    IMAP_IN_AUTHENTICATED = 1U << STATE_AUTHENTICATED,
    IMAP_IN_SELECTED = 1U << STATE_SELECTED,
    IMAP_IN_LOGGED_IN = IMAP_IN_AUTHENTICATED | IMAP_IN_SELECTED,
    IMAP_IN_ANY = IMAP_IN_NOT_AUTHENTICATED | IMAP_IN_LOGGED_IN,
};

// What the update pass before the handler tells (only while a folder is
// selected).
enum ImapUpdates {
    IMAP_UPDATES_NONE = 0, // no pass
    IMAP_UPDATES_NEW = 1,  // new messages and flag changes; expunges held back
    IMAP_UPDATES_ALL = 2,  // new messages, flag changes and expunges
};

using ImapCmdHandler = int (*)(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
// Writes the operations log record of a command that succeeded, from the
// arguments (as the handler left them) and the handler's report.
using ImapCmdLog = void (*)(ImapSession* s, int argc, char** argv, const ImapCmdReport& report);

struct ImapCommand {
    int code;               // the ImapCommandCode of the command word
    const char* name;       // "FETCH"; a UID form "UID FETCH"
    ImapCmdHandler handler; // none for UID, whose first argument names the UID form
    unsigned states;        // ImapStates
    ImapUpdates updates;
    int uidForm;    // 1: the handler runs in UID mode
    ImapCmdLog log; // none: the command writes no record
};

// Every row, the plain commands first, then the UID forms.
std::span<const ImapCommand> ImapCommand_Table();
// The row of a command code in its plain form (uidForm 0) or its UID form
// (1); none when there is no such row.
const ImapCommand* ImapCommand_Lookup(int code, int uidForm);
// The ImapCommandCode of a command word, ignoring case; CMD_UNKNOWN for a
// word that is no command (also "UID FETCH": a UID form is looked up by
// the code of its plain form).
int Imap_CommandFromKeyword(const char* word);
// The result code that refuses a command in a state it is not allowed in:
// 41 before LOGIN, 40 for a command that needs a folder selected, 3 for a
// command whose time has passed (LOGIN once logged in); 0 when allowed.
int ImapCommand_Refusal(const ImapCommand& command, int state);
// Runs one command read in the session's state: the state check, the
// update pass, the handler (in UID mode for a UID form), the log record and
// the tagged line.  code is a command's ImapCommandCode; UID runs the UID
// form its first argument names (code 5 when it names none).
void ImapCommand_Run(ImapSession* s, int code, int argc, char** argv);
