// Texts of system error codes, for the error stack.
#pragma once

#include <cstddef>

// The system's text for a failed system call's code: the system's own
// message, else (for the socket codes 10004 to 11004) the socket error
// name, else "<no error text for available for code %d>".  Trailing CR and
// LF and then one trailing "." are removed.  Writes into buf (size n) and
// returns it.
char* SysText_System(int code, char* buf, size_t n);

// The run-time library's text for an errno value, or
// "<no error text available>" when it has none.
char* SysText_Runtime(int code, char* buf, size_t n);
