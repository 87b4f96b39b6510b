// Service-name look-up: the file "services" under the platform root, in the
// format of /etc/services, is consulted first, then the system's database.
// A test or a site gives a service its own port by listing it there.
#pragma once

// 1 and the port (host byte order) when one of the databases lists the
// service (by name or alias) for the protocol (null: any protocol); 0 when
// neither does; -1 with errno set when the override file exists but can't be
// read or the system's look-up fails.
int Services_Lookup(const char* name, const char* protocol, int* port);

// For tests only: the system's database is read from the file at path (in
// the format of /etc/services) instead of through the system's look-up, so
// that a test does not depend on what the machine lists; null restores the
// system's look-up.  No program calls it.
void Services_SetSystemFile(const char* path);
