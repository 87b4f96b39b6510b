// The end of a process that can't go on.  Other threads may be running at
// that moment, so the process ends at once: exit handlers and the
// destructors of static objects do not run under them.
#pragma once

typedef void (*FatalReportFn)();

// Runs report (null: Log_PostError, which writes the thread's error stack
// to "Errors", or to standard error when it can't), flushes every standard
// I/O stream and ends the process with exit status 1.
[[noreturn]] void Fatal_Exit(FatalReportFn report);
