// The command handlers of the IMAP server.  Each takes the arguments the
// command reader left (quoted ones still quoted), works through the
// account, the selected view and the argument parsers, writes untagged
// data and completes the session's response line, which the session then
// sends.  Results: 1 success, 0 failure, for the operations log.
#pragma once

struct ImapSession;

int ImapCmd_Capability(ImapSession* s, int argc, char** argv);
int ImapCmd_Noop(ImapSession* s, int argc, char** argv);
int ImapCmd_Check(ImapSession* s, int argc, char** argv);
int ImapCmd_Logout(ImapSession* s, int argc, char** argv);
int ImapCmd_Login(ImapSession* s, int argc, char** argv);
int ImapCmd_Create(ImapSession* s, int argc, char** argv);
int ImapCmd_Delete(ImapSession* s, int argc, char** argv, int* messages);
int ImapCmd_Rename(ImapSession* s, int argc, char** argv);
int ImapCmd_Subscribe(ImapSession* s, int argc, char** argv);
int ImapCmd_Unsubscribe(ImapSession* s, int argc, char** argv);
int ImapCmd_List(ImapSession* s, int argc, char** argv);
int ImapCmd_Lsub(ImapSession* s, int argc, char** argv);
int ImapCmd_Find(ImapSession* s, int argc, char** argv);
int ImapCmd_Select(ImapSession* s, int argc, char** argv, int readWrite);
int ImapCmd_Status(ImapSession* s, int argc, char** argv);
int ImapCmd_Append(ImapSession* s, int argc, char** argv, const int* lengths, long long* size);
int ImapCmd_Copy(ImapSession* s, int argc, char** argv, int* count, long long* size);
int ImapCmd_Expunge(ImapSession* s, int argc, char** argv, int* count);
int ImapCmd_Close(ImapSession* s, int argc, char** argv, int* count);
int ImapCmd_Store(ImapSession* s, int argc, char** argv);
int ImapCmd_GetUids(ImapSession* s, int argc, char** argv);
int ImapCmd_Test(ImapSession* s, int argc, char** argv);
int ImapCmd_Fetch(ImapSession* s, int argc, char** argv, long* size);
int ImapCmd_Search(ImapSession* s, int argc, char** argv);
