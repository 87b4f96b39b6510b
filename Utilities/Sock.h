// TCP socket channels with read and write time-outs and a background
// peer-name look-up.
#pragma once

#include "BufIo.h"

struct PoolCounts;

enum { SOCK_NAMESIZE = 1025, SOCK_LITERALSIZE = 18 };

// Also ignores SIGPIPE and raises the open-file soft limit to the hard one.
int Sock_Init(char* output);
// The local host's fully qualified name, re-read after 120 s; on a host
// without a domain its name alone ("Hostname").  The text is the calling
// thread's own copy, valid until its next call.
const char* Sock_HostName();
int Sock_Bind(const char* service, int defaultPort, int* listener);
int Sock_Unbind(int* listener);
// For a protocol whose client speaks first (HTTP): the listener's
// connections are accepted only once their first bytes have arrived, so no
// session waits on a connection that says nothing; one that stays silent
// is accepted after about a second all the same.  0, or -1 posted.
int Sock_AcceptWhenSpoken(int* listener);
int Sock_Accept(int* listener, char* peerAddress, BufIo** handle);
// The peer's host name of a connection.  For an accepted connection the
// first call starts the look-up (on a pooled thread, none is made per
// connection), and every later call has its outcome: a connection whose
// name nobody asks for costs no look-up.  seconds: 0 no wait, below 0 until
// the look-up ends, else at most that long.  1 and the name, 0 and "" when
// there is none (yet), -1 on a lock failure.
int Sock_PeerName(BufIo** handle, int seconds, char* output);
// Starts the look-up of an accepted connection's peer name ahead of the
// first Sock_PeerName, for a session that will ask at once.
void Sock_StartPeerName(BufIo** handle);
// The threads of the peer-name look-ups (tests: a look-up has ended once
// every thread is idle).
void Sock_LookupCounts(PoolCounts* counts);
// The connection's descriptor, -1 without one.
int Sock_Descriptor(BufIo** handle);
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
// Whether a read would find something now, without waiting: bytes already
// read ahead, bytes waiting on the socket, or the peer's end of the
// connection.  1, 0 when nothing is there (or no connection), -1 posted.
int Sock_HasInput(BufIo** handle);
// Shuts both directions of the connection down, so that a thread waiting on
// it wakes and fails; the handle stays to be closed with Sock_Disconnect.
// The caller makes sure the handle is not closed meanwhile.  0, or -1 posted.
int Sock_Shutdown(BufIo** handle);
// Sends what the handle holds and then count bytes of the open file fd from
// its offset (sendfile), the held bytes in the same segment as the file's
// first.  Each wait for room meets the write time-out.  0, or -1 posted.
int Sock_SendFile(BufIo** handle, int fd, long long count);
int Sock_ServicePort(const char* service, const char* protocol, int* port);
