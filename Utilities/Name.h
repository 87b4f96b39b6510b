// Names as the server keys and stores them: the 16-bit hash of a name
// ignoring case, and directories of the workspace named from outside input.
#pragma once

// 0 to 65535; letters a-z count as A-Z, so names that differ only in case
// hash alike.  Chooses the buckets of the volatile attributes and of the
// local delivery index.
int Name_Hash16(const char* text);

// output (STORE_PATHSIZE) = the workspace + "/" + name.  1, or -1 posted when
// the workspace is unknown or its path too long.
int Name_WorkspaceDirectory(const char* name, char* output);

// Adds name to parent as one directory level (Store_NameDirectory, so the
// level never leads outside parent) into output (STORE_PATHSIZE; it may be
// the parent's own buffer).  Names that the server compares ignoring case
// must reach one directory: when no entry of the clean spelling exists in
// parent but a directory whose name equals it ignoring case does, that
// directory's spelling is used (the first in byte order when there are
// several).  1, or -1 posted when the path would be too long.
int Name_LevelDirectory(const char* parent, const char* name, char* output);

// Adds name to parent as one directory level in its clean spelling
// (Store_NameDirectory), without looking at the disk.  output as above.  1,
// or -1 posted when the path would be too long.
int Name_CleanLevel(const char* parent, const char* name, char* output);
