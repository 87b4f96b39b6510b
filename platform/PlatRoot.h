// The platform root: the one directory that holds the state the suite keeps
// outside its workspace (registry, service database, accounts, services
// override).  It comes from the environment variable QLM_ROOT, else the
// default below; tests point QLM_ROOT at a temporary directory.
#pragma once

#include <string>

#define PLATROOT_DEFAULT "/var/lib/qlm"

// The root directory, read from QLM_ROOT at every call (never cached, so a
// test that changes the variable sees the change at once).
std::string PlatRoot_Path();

// PlatRoot_Path() + "/" + name.
std::string PlatRoot_File(const char* name);

// Creates the root directory (and its parents) when missing, mode 0700.
// 0 on success, -1 with errno set.
int PlatRoot_Create();
