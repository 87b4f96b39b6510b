// Event logs: records of "name: value" lines ended by a line ".".  The
// mail server owns the log files (mode 1); every other program sends its
// records to it over the administration protocol (mode 0).
#pragma once

#include "BufIo.h"

struct LogWrite;

int Log_Init(int mode);
int Log_StartWrite(const char* logName, LogWrite** write);
void Log_WriteField(LogWrite* write, const char* name, const char* value);
void Log_Write(LogWrite* write, const char* text, int length);
void Log_WriteNext(LogWrite* write);
int Log_EndWrite(LogWrite** write);
void Log_AbortWrite(LogWrite** write);
int Log_Open(const char* logName, int age, int timeout, BufIo** reader);
int Log_Close(BufIo** reader);
void Log_PostError();
