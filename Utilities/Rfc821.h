// SMTP command words, message re-processing and discarding.
#pragma once

#include "BufIo.h"

enum {
    RFC821_OTHER = 0,
    RFC821_HELO = 1,
    RFC821_MAIL = 2,
    RFC821_RCPT = 3,
    RFC821_DATA = 4,
    RFC821_SEND = 5,
    RFC821_SOML = 6,
    RFC821_SAML = 7,
    RFC821_RSET = 8,
    RFC821_VRFY = 9,
    RFC821_EXPN = 10,
    RFC821_HELP = 11,
    RFC821_NOOP = 12,
    RFC821_QUIT = 13,
    RFC821_TURN = 14,
    RFC821_DEBUG = 15,
};

int Rfc821_CommandFromLine(const char* line);
int Rfc821_ReprocessMessage(const char* fileName, const char* administrator, BufIo** message);
int Rfc821_DiscardMessage(const char* fileName, const char* reason, BufIo** message);
