// The SMTP service: the "SMTP Listener" module and the receiver session of
// each inbound connection.
#pragma once

#include "BufIo.h"

int Smtp_ReceiveSession(BufIo** connection, const char* peerAddress);
