// The SMTP service: the "SMTP Listener" module and the receiver session of
// each inbound connection.
#pragma once

#include "BufIo.h"
#include "SmtpTrust.h"

int Smtp_ReceiveSession(BufIo** connection, const char* peerAddress);
// The listener's answer to a connection it cannot serve now.
void Smtp_Busy(BufIo** connection);
