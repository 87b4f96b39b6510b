// Mailbox directories.  A mailbox name is the mailbox's own name, then for
// each superior, outermost last, "@" and the superior's name: A@B@C is the
// directory Mailboxes/C/B/A of the workspace.  Each level is a clean name
// (Store_NameDirectory) resolved through the spelling already on disk
// ignoring case (Name_LevelDirectory); nothing is created.
#pragma once

// output (STORE_PATHSIZE): "Mailboxes" for the empty name; with superiorOnly
// the directory of the superior part only (A@B gives Mailboxes/B).
// 1, or -1 posted (workspace unknown, path too long).
int Mailbox_NameDirectory(const char* name, int superiorOnly, char* output);

// The directory of the superior part of a name (B@C gives Mailboxes/C/B,
// "" gives Mailboxes).  1 or -1 posted.
int Mailbox_NameSuperiorDirectory(const char* superior, char* output);
