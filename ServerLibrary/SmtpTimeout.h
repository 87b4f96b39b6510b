// The SMTP time-outs shared by the sender's transmissions and the receiver:
// a process-wide table of seconds, refreshed from the server settings.
#pragma once

enum SmtpTimeoutName {
    SMTP_TIMEOUT_INITIAL220, // "SmtpTimeoutInitial220" (300): the server's greeting
    SMTP_TIMEOUT_MAIL250,    // "SmtpTimeoutMail250" (300): the reply to MAIL
    SMTP_TIMEOUT_RCPT250,    // "SmtpTimeoutRcpt250" (300): the reply to each RCPT
    SMTP_TIMEOUT_DATA354,    // "SmtpTimeoutData354" (120): the reply to DATA
    SMTP_TIMEOUT_DOT250,     // "SmtpTimeoutDot250" (600): the reply to the final "."
    SMTP_TIMEOUT_ACK,        // "SmtpTimeoutAck" (120): EHLO, HELO, RSET, QUIT, message text
    SMTP_TIMEOUT_DATAWRITE,  // "SmtpTimeoutDataWrite" (180): every outbound write
    SMTP_TIMEOUT_COMMAND,    // "SmtpTimeoutCommand" (300): the receiver's commands
    SMTP_TIMEOUT_COUNT
};

// Re-reads the table when the last reading is older than
// "ConfigurationPollInterval" (default 420 s).  0, or -1 posted when a
// setting could not be read (the values held are kept, the next call reads
// again).  Threads may call it at the same time.
int Smtp_ReadTimeouts();
// The seconds of one time-out as last read (the default before any
// reading); below 0 means no limit.
int Smtp_Timeout(int name);
