// Event logs: records of "name: value" lines ended by a line ".".  The
// mail server owns the log files (mode 1); every other program sends its
// records to it over the administration protocol (mode 0).
//
// Limits of a record:
// - A field line (name, ": ", value, CR LF) is at most LOG_FIELDMAX bytes;
//   Log_WriteField cuts the text before the CR LF so that the line fits.
//   CR and LF inside a name or value become blanks, so a value can never
//   start a new field or end the record.
// - A record (all its lines, "Date" and "Event-ID" included, plus the
//   closing "." CR LF) is at most LOG_RECORDMAX bytes.  A line added by
//   Log_WriteField or Log_Write that would take the record beyond that is
//   dropped, and so is every later line of the same record; the next
//   record (Log_WriteNext) starts afresh.
#pragma once

#include "BufIo.h"
#include "Guard.h"

#include <ctime>

struct LogWrite;

enum {
    LOG_FIELDMAX = 4100,
    LOG_RECORDMAX = 65536,
};

int Log_Init(int mode);
int Log_StartWrite(const char* logName, LogWrite** write);
void Log_WriteField(LogWrite* write, const char* name, const char* value);
void Log_Write(LogWrite* write, const char* text, int length);
void Log_WriteNext(LogWrite* write);
// 0 committed, -1 dropped.  When the new file that is due after the commit
// cannot be started, the commit still succeeds (its records are in the
// current file and reach live readers); that failure is written to
// standard error (ErrMsg_Print) and the next commit tries again.
int Log_EndWrite(LogWrite** write);
void Log_AbortWrite(LogWrite** write);
// A write that is dropped at the end of the scope unless ended.
using LogWriteHandle = ScopedHandle<LogWrite, Log_AbortWrite>;
int Log_Open(const char* logName, int age, int timeout, BufIo** reader);
int Log_Close(BufIo** reader);
// Writes the thread's error stack to "Errors"; prints it to standard error
// when that is not possible (no workspace, a failed write, or a call made
// while the log module itself is reporting).
void Log_PostError();

// 1 when name is one of the logs of the system ("Errors", "Security",
// "MessageOperations", "SmtpOperations", "Pop3Operations",
// "AdministrationOperations", "ImapOperations"; ignoring case), else 0.
// The only names that writers and readers from outside the mail server may
// use.
int Log_IsKnownName(const char* name);

// For tests only: the clock of the owner mode (record dates, file names,
// file periods and expiry).  Null restores the system clock.  Waits of
// readers always use the monotonic clock.
typedef time_t (*LogClockFn)();
void Log_SetClock(LogClockFn now);

// For tests only: called each time a reader looking for its position in
// the files (a reader with an age, or one that fell behind) is about to
// read the next part of a file; it runs without the log's lock.  Null: none.
typedef void (*LogScanFn)();
void Log_SetScanHook(LogScanFn hook);
// For tests only: called by a reader of an owned log, with the log's lock
// held, each time it is about to wait for a commit (so a commit of that log
// that follows the call finds the reader waiting).  Null: none.  The server
// never calls it.
typedef void (*LogWaitHookFn)(const char* logName);
void Log_SetWaitHook(LogWaitHookFn hook);
// For tests only: closes every log the process has opened and forgets it,
// so that the next use opens it afresh (under the workspace home of then).
// No write or reader of a log may be open.  The server never calls it.
void Log_Forget();
