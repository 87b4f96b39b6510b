// Per-thread error stack: named contexts and a stack of messages with named
// parameters.  A failing function posts a message and returns below 0; the
// caller that gives up writes the stack to the "Errors" log (Log_PostError)
// or prints it (ErrMsg_Print).
#pragma once

// Called as callback(argument, name, value) by ErrMsg_Write.
typedef int (*ErrMsgWriteFn)(void* argument, const char* name, const char* value);

void ErrMsg_Init();
void ErrMsg_InitThread();
void ErrMsg_ExitThread();
void ErrMsg_PostContext(const char* name, const char* value);
void ErrMsg_PostMessage(const char* text);
void ErrMsg_PostParameter(const char* name, const char* value);
void ErrMsg_CopyParameter(const char* name, const char* fromName);
void ErrMsg_Truncate();
void ErrMsg_Clear();
void ErrMsg_Write(ErrMsgWriteFn callback, void* argument);
void ErrMsg_Print();

// A failed system call (errno) or run-time call (errno, run-time text).
void SysErr(const char* service, const char* text);
void RtlErr(const char* service, const char* text);
// The same for a call on a file, with its path as parameter "Filename";
// both return -1.
int SysErrFile(const char* service, const char* text, const char* path);
int RtlErrFile(const char* service, const char* text, const char* path);

// For tests and diagnostics: the number of messages on the calling thread's
// stack, and the text of message i (0 = newest) or null.
int ErrMsg_Count();
const char* ErrMsg_Text(int i);
// The value of parameter name of message i, or null.
const char* ErrMsg_Parameter(int i, const char* name);
