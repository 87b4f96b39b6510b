#include "Log.h"

#include "ErrMsg.h"

// Until the event logs are in place, errors go to standard error and
// records are dropped.
int Log_Init(int)
{
    return 0;
}

int Log_StartWrite(const char*, LogWrite** write)
{
    *write = nullptr;
    return -1;
}

void Log_WriteField(LogWrite*, const char*, const char*)
{
}

int Log_EndWrite(LogWrite** write)
{
    *write = nullptr;
    return 0;
}

void Log_AbortWrite(LogWrite** write)
{
    *write = nullptr;
}

void Log_PostError()
{
    ErrMsg_Print();
}
