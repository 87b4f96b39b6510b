// The files of a log that this process owns (owner mode): the log's
// directory under "Logs" in the workspace, its files named by their
// creation time and holding whole records back to back, a new file at the
// start and after each period, the removal of expired files that nobody
// reads, and the writing of a commit to the current file, which is cut
// back when the write fails so that a file only ever holds whole records.
// The caller holds the object's lock, or is making the object; failures
// are posted.
#pragma once

#include "LogInternal.h"

#include <string>

// "EventExpiryInterval", kept between 60 s and 4 weeks; when it can't be
// read, the default (the failure is noted by eventlog::deferReport).
int LogFile_ReadExpiry();
// The directory of a log under logs (the workspace's "Logs"): the clean
// name, in the spelling already on disk when one differs only in case.
// 1, or -1.
int LogFile_Directory(const std::string& logs, const char* name, std::string* directory);
// Adds the files of the object's directory, oldest first.  0, or -1.
int LogFile_List(eventlog::LogObject* o);
// Removes the expired files and starts a new current file, due to be
// replaced after the period that "EventExpiryInterval" gives.  0, or -1.
int LogFile_Start(eventlog::LogObject* o);
// Writes the whole text to the current file.  0, or -1 with the file cut
// back to where it was (o->cuts counts these).
int LogFile_Write(eventlog::LogObject* o, const std::string& text);
