#include "Fatal.h"

#include "Log.h"

#include <cstdio>
#include <unistd.h>

void Fatal_Exit(FatalReportFn report)
{
    if (report != nullptr)
        report();
    else
        Log_PostError();
    // The log files are written without buffering; only standard I/O holds
    // text back.
    std::fflush(nullptr);
    _exit(1);
}
