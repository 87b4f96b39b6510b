// TCP socket channels with read and write time-outs and a background
// peer-name look-up.
#pragma once

#include "BufIo.h"

enum { SOCK_NAMESIZE = 1025, SOCK_LITERALSIZE = 18 };

// Also ignores SIGPIPE and raises the open-file soft limit to the hard one.
int Sock_Init(char* output);
// The local host's fully qualified name, re-read after 120 s; on a host
// without a domain its name alone ("Hostname").  The text is the calling
// thread's own copy, valid until its next call.
const char* Sock_HostName();
int Sock_Bind(const char* service, int defaultPort, int* listener);
int Sock_Unbind(int* listener);
int Sock_Accept(int* listener, char* peerAddress, BufIo** handle);
int Sock_PeerName(BufIo** handle, int seconds, char* output);
int Sock_Connect(const char* host, const char* service, int defaultPort, BufIo** handle);
int Sock_Disconnect(BufIo** handle);
// The connection's own address as a literal ("[127.0.0.1]"), for peers
// that need a name where the host has none.  1, 0 without a connection,
// -1 posted.
int Sock_LocalAddress(BufIo** handle, char* output);
// The name to give the peer of a connection in HELO (SOCK_NAMESIZE): the
// fully qualified name, or on a host without a domain the connection's own
// address literal.  Never empty for an open connection.
void Sock_HeloName(BufIo** handle, char* output);
void Sock_SetTimeout(BufIo** handle, int readSeconds, int writeSeconds);
int Sock_IsConnected(BufIo** handle);
// Shuts both directions of the connection down, so that a thread waiting on
// it wakes and fails; the handle stays to be closed with Sock_Disconnect.
// The caller makes sure the handle is not closed meanwhile.  0, or -1 posted.
int Sock_Shutdown(BufIo** handle);
// Sends what the handle holds and then count bytes of the open file fd from
// its offset (sendfile), the held bytes in the same segment as the file's
// first.  Each wait for room meets the write time-out.  0, or -1 posted.
int Sock_SendFile(BufIo** handle, int fd, long long count);
int Sock_ServicePort(const char* service, const char* protocol, int* port);
