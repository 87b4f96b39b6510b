// A client's connection to the log owner (client mode): the programs that
// do not own the logs send their records to the mail server over the
// administration protocol ("Write log" name) and read them from it ("Read
// log" name [age]).  A write connection the server has closed is made
// afresh before the next write is sent, so no write goes into a dead one.
// Failures are posted.
#pragma once

#include "LogInternal.h"

#include <string>

// Connects and sends "Write log" or "Read log" for name; 1 accepted, 0 no
// such log (reading only), -1 failure (posted).
int LogClient_Connect(const char* command, const char* name, int age, BufIo** h);
// Sends a committed write over the object's connection, connecting first
// when there is none; the caller holds the object's lock.  0, or -1 with
// the connection dropped.
int LogClient_Commit(eventlog::LogObject* o, const std::string& text);
