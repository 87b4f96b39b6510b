// What an IMAP server that ended without its clean-up (killed) left in the
// accounts' "@folders" directories: the APPEND spool files of its sessions
// and the halves of interrupted file replacements.
#pragma once

// The file that tells whether an IMAP server works on the workspace: each
// one holds its byte-0 lock for as long as it lives.
#define IMAP_WORKSPACE_LOCK "imapserv.lck"

// At start, before the listener opens: takes the workspace's lock and,
// when no other IMAP server holds it, removes in every account's "@folders"
// tree the spool files "l<number>.tmp" and the halves "<name>.new" and
// "<name>.old" of replacements beside their real file "<name>.<extension>"
// (the swap was done, or never began).  A replacement whose real file is
// missing keeps both halves: the ".old" is then the folder store's only
// copy.  A file that anybody holds, or changed since the call began, stays.
// The number removed; failures go to "Errors".
int Imap_RemoveLeftovers();
