#include "Modules.h"

#include <unistd.h>

// The router is not part of this build yet: the module thread only waits.
void Router_Main()
{
    for (;;)
        sleep(3600);
}
