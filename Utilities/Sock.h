// TCP socket channels with read and write time-outs and a background
// peer-name look-up.
#pragma once

#include "BufIo.h"

enum { SOCK_NAMESIZE = 1025 };

int Sock_Init(char* output);
// The local host's fully qualified name, re-read after 120 s; the text is
// the calling thread's own copy, valid until its next call.
const char* Sock_HostName();
int Sock_Bind(const char* service, int defaultPort, int* listener);
int Sock_Unbind(int* listener);
int Sock_Accept(int* listener, char* peerAddress, BufIo** handle);
int Sock_PeerName(BufIo** handle, int seconds, char* output);
int Sock_Connect(const char* host, const char* service, int defaultPort, BufIo** handle);
int Sock_Disconnect(BufIo** handle);
void Sock_SetTimeout(BufIo** handle, int readSeconds, int writeSeconds);
int Sock_IsConnected(BufIo** handle);
// Shuts both directions of the connection down, so that a thread waiting on
// it wakes and fails; the handle stays to be closed with Sock_Disconnect.
// The caller makes sure the handle is not closed meanwhile.  0, or -1 posted.
int Sock_Shutdown(BufIo** handle);
int Sock_ServicePort(const char* service, const char* protocol, int* port);
