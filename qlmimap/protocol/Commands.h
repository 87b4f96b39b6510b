// The command handlers of the IMAP server.  Each takes the arguments the
// command reader left (quoted ones still quoted), works through the
// account, the selected view and the argument parsers, writes untagged
// data and completes the session's response line, which the session then
// sends.  Results: 1 success, 0 failure; with what a handler hands out in
// its report, they decide the operations log record (CommandTable.h).
#pragma once

struct ImapSession;

// What a handler hands out for the operations log.
struct ImapCmdReport {
    int count = 0;      // messages copied, expunged, or held by a deleted folder
    long long size = 0; // bytes appended, copied or fetched
};

int ImapCmd_Capability(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Noop(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Check(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Logout(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Login(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Create(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Delete(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Rename(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Subscribe(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Unsubscribe(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_List(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Lsub(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Find(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
// SELECT (readWrite 1) and EXAMINE (0).
int ImapCmd_Select(ImapSession* s, int argc, char** argv, int readWrite);
int ImapCmd_Status(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Append(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Copy(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Expunge(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Close(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Store(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_GetUids(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Test(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Fetch(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
int ImapCmd_Search(ImapSession* s, int argc, char** argv, ImapCmdReport* report);
