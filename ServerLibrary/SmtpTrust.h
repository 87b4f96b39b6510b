// The SMTP receiver's relay policy: which domains are this host's own,
// which peers may relay through it, and whether a peer's name is confirmed
// by its address.  Every call reads the settings afresh and is safe from
// many receiver threads at once.
#pragma once

// Whether the receiver accepts a recipient from any peer or only from a
// trusted one (a peer whose address is one of the host's "Addresses" or is
// listed in "SmtpRelayAddresses").  text is what follows "RCPT TO:".
// *needsTrust is 1 for a source route and for a domain that is not local,
// 0 for a local domain and a bare local name.  1, or -1 posted.
int Smtp_ExamineRecipient(const char* text, int* needsTrust);

// The peer's trust for relaying: 1 when it is one of the host's addresses or
// is listed in "SmtpRelayAddresses", 0 when not, -1 posted.  Safe from many
// threads at once.
int Smtp_IsTrustedPeer(const char* peerAddress);

// 1 when the domain names this host, 0 when not, -1 posted.  Local are:
// the empty domain, the local host's names (Sock_HostName, "Hostname",
// "FullyQualifiedDomainName"), its addresses in brackets ("Addresses") and
// the "MailServerHost" setting.
// A domain that is none of these is local when the router's
// Route_IsLocalDomain says so (1); unknown (0) and remote (2) domains need a
// trusted peer.
int Smtp_IsLocalDomain(const char* domain);

// 1 when a forward look-up of name gives peerAddress among its addresses,
// 0 otherwise (no look-up failure is posted).
int Smtp_IsConfirmedName(const char* name, const char* peerAddress);
