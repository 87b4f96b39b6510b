#include "Log.h"

#include "ErrMsg.h"

// Until the event logs are in place, errors go to standard error.
void Log_PostError()
{
    ErrMsg_Print();
}
