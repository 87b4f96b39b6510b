// Unique identifiers: "%04x_%04x_%04x_%04x_%04x" of the process id, the
// time in seconds and a process-wide counter.  The Received-ID,
// Connection-ID and Event-ID of the whole system.
#pragma once

enum { UID_BUFSIZE = 25 };

int Uid_Generate(char* output); // output of at least UID_BUFSIZE; returns 24
