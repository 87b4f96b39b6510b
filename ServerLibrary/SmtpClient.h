// The client side of a transmission: replies read (SmtpReply.cpp) and
// message files sent (SmtpClient.cpp), with the time-outs they wait by.
#pragma once

#include "SmtpTimeout.h"

#include "BufIo.h"

#include <initializer_list>
#include <string>
#include <vector>

struct CheckinLease;
struct SenderTransmission;

// A reply: the code's digits (the third as received), the first word of
// the first line's text and that text (from the fifth character), and
// whether a later line's text is the word "PIPELINING" (in any case: a
// server's answer to EHLO offers command groups that way).
struct SmtpReply {
    char digit[3];
    char word[BUFIO_LINESIZE];
    char text[BUFIO_LINESIZE];
    bool pipelining;
};

// Flushes the connection, sets its read time-out to seconds (below 0: no
// limit) and its write time-out to "SmtpTimeoutDataWrite", and reads one
// reply to its last line (empty lines ignored).  0 when a whole reply was
// read; below 0 on a read failure or "Invalid SMTP response" (with
// "Response received").  With a lease, it is renewed at least every
// SMTP_RENEWSLICE seconds while the reply is awaited, so that a slow server
// does not let the lease die.
enum { SMTP_RENEWSLICE = 60 };
int Smtp_ReadReply(BufIo** connection, int seconds, SmtpReply* reply, CheckinLease* lease = nullptr);
// Whether the server has said something no command asked for yet: bytes read
// ahead or waiting on the connection, while every reply asked for has been
// read.  1 it has, 0 not (its end of the connection is not counted: the next
// write or read finds that), -1 posted.
int Smtp_Unasked(BufIo** connection);
// Sends "RSET" and reads the reply ("SmtpTimeoutAck").  1, or -1 posted.
int Smtp_Reset(BufIo** connection);
// Reads the envelope of a message file before a connection is made for
// it: a MAIL line, at least one RCPT line and DATA, none holding a NUL.
// SMTP_SENDABLE when it can be sent (the file is rewound to its start);
// otherwise no server is needed for it, and the result is the file's fate
// as Smtp_SendMessage gives it: 1 finished (gone to the dead letters or
// back to its return path: the caller deletes it), 0 keep it.
// With envelope, a sendable file's MAIL, RCPT and DATA lines are kept there.
enum { SMTP_SENDABLE = 2 };
struct SmtpEnvelope {
    std::string mail;
    std::vector<std::string> recipients;
    std::string data;
};
int Smtp_CheckMessage(const char* fileName, BufIo** message, SmtpEnvelope* envelope = nullptr);
// Sends one message file over t's connection: in lock-step, or when the
// server offered PIPELINING, MAIL, the RCPT lines and DATA in one write with
// their replies read after it in order.  1 the file is finished
// (sent, reported or discarded: the caller deletes it), 0 keep it for a
// later try, -1 posted (keep it; the connection failed).  A file that can't
// be read to its end is never ended with ".": the connection is dropped
// (t->connection becomes null), so that the server discards the message,
// and the file goes to the dead letters.  So is a connection where a group
// was answered with "354" although the message must not go on (a recipient
// refused for now, or MAIL refused): the file is kept.  So, with -1, is
// one whose replies no longer pair with their commands: a reply that could
// not be read (a line that is no reply, a time-out), one that does not fit
// its command (a 2xx to DATA, a 3xx to any other, a 1xx), or one the
// server sent when every reply asked for had come.  Nothing such a
// message's replies said is taken (no recipient is reported refused): the
// file is kept whole for a later session.  With t->takeNext,
// the next message's group is written behind the "." (see
// SenderTransmission); with t->groupAhead, this message's group was written
// so and only its replies are read.
int Smtp_SendMessage(const char* fileName, BufIo** message, SenderTransmission* t, CheckinLease* lease);

// Ends t's connection without a word (no "." and no QUIT), so that the server
// drops whatever it holds; logged as ended.  Nothing without a connection.
void Smtp_DropConnection(SenderTransmission* t);

// Writes one record of name: value fields to a log (a failure is written to
// "Errors").
struct SmtpLogField {
    const char* name;
    const char* value;
};
void Smtp_LogEvent(const char* log, std::initializer_list<SmtpLogField> fields);

// For tests only: the renewal slice in seconds (0 restores SMTP_RENEWSLICE).
// The server never calls it.
void Smtp_SetRenewSlice(int seconds);
