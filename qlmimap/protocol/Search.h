// SEARCH run: the matcher that evaluates a criteria tree (SearchKey.h) on
// a message, and the run that writes the "* SEARCH" line of the messages
// of a view that match.
#pragma once

#include "SearchKey.h"

#include <cstdint>
#include <string>

struct FolderMessage;
struct FolderView;
struct HeaderValue;
struct ImapFolder;
struct ResponseWriter;

// Under the folder's lock: evaluates the tree on every message of the view
// and writes "* SEARCH" with the matching numbers (UIDs in UID mode),
// each after a blank, then CRLF.  0, or 1001 with *code.
int Search_Run(FolderView* view, ImapFolder* folder, SearchKey* tree, ResponseWriter* writer, int uidMode, int* code);
// 1 when the message (with the view's flag word) matches the list.
int Search_Match(ImapFolder* folder, SearchKey* list, FolderMessage* message, uint32_t flags);
// The addresses of the header's values of a kind (From, To, Cc, Bcc) as the
// address searches see them: ", " before each mailbox, groups as
// ", phrase:" ... ";".
std::string Search_AddressText(HeaderValue* chain, int kind);
// SEARCH and UID SEARCH (uidMode) in the view with the criteria tokens (the
// charset left out): under the folder's lock the tokens are parsed once
// and the "* SEARCH" line made, and sent after the lock.  0, or -1 with the
// IMAP result number in *code.
int Search_Folder(FolderView* view, int argc, char** argv, int uidMode, ResponseWriter* writer, int* code);
