// The readers of a log that this process owns (owner mode): a BufIo that
// hands out the log's whole records from a wanted time on (read from the
// files), then each commit as it comes (from the ring of the last 64
// writes), waiting for the next up to its time-out.  A reader that falls 64
// or more writes behind goes back to the files and misses no record, and
// a file is kept from expiry while a reader is on it.  Writers never wait
// for readers.  Failures are posted.
#pragma once

#include "LogInternal.h"

// A reader of the object's log: age 0 the records from now on, above 0 those
// of the last age seconds, -1 all; each read waits at most timeout seconds
// (none when 0 or less) for new data and then gives 0.  1.
int LogRead_Open(eventlog::LogObject* o, int age, int timeout, BufIo** reader);
// Closes a reader of LogRead_Open and leaves its file.  0, or -1.
int LogRead_Close(BufIo** reader);
