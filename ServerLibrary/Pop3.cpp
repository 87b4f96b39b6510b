#include "Modules.h"

#include <unistd.h>

// The POP3 service is not part of this build yet: the module thread only waits.
void Listener_Main()
{
    for (;;)
        sleep(3600);
}
