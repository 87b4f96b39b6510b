// Target directories: one directory under "Domains" of the workspace per
// destination host, domain or address literal, holding the message files
// waiting to be sent there.  The host h.d.t lies in Domains/t/d/h, the
// literal [a.b.c.d] in Domains/[a/b/c/d.  Each level is a clean name
// (Store_NameDirectory) resolved through the spelling already on disk
// ignoring case (Name_LevelDirectory).
#pragma once

// output (STORE_PATHSIZE).  1 when the directory exists (or was created),
// 0 when it is missing (create 0), -1 posted.  The empty name gives
// "Domains".  When "Domains" is missing and can't be created, the failure
// is logged and the process ends (exit status 1).
int Target_NameDirectory(const char* name, int create, char* output);

// The path of the target directory of name as Target_NameDirectory forms
// it, each level in its clean spelling, computed without looking at the
// disk: nothing is created or read, so it serves as the key of in-memory
// records (which compare paths ignoring case).  output (STORE_PATHSIZE).
// 1, or -1 posted (workspace unknown, path too long).
int Target_NamePath(const char* name, char* output);

// The two forms of target name below the directory domains: the parts of a
// literal in order, the labels of a host name last first.  output may be
// the domains buffer.  1, or -1 posted when the path would be too long.
int Target_AddressLiteralPath(const char* domains, const char* name, char* output);
int Target_DomainPath(const char* domains, const char* name, char* output);
