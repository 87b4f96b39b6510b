// The size that STAT and LIST report for a POP3 message file, measured by
// reading the file as RETR sends it (the "Return-Path: " line, then the
// message text without the transparency), with its Received-ID.  A file
// found bad on the way is moved to the dead letters and deleted here.
#pragma once

enum {
    POP3_IDSIZE = 1024, // Received-ID buffers of Pop3_MeasureMessage
};

// The size that STAT and LIST report for a message file: the octets that
// RETR sends for it, without the transparency.  0 when the file can't be
// used now (held elsewhere or gone) or is bad (moved to the dead letters and
// deleted).  receivedId (POP3_IDSIZE) gets the message's Received-ID.
int Pop3_MeasureMessage(const char* directory, const char* fileName, char* receivedId);
