#include "Modules.h"

#include <unistd.h>

// The reaper is not part of this build yet: the module thread only waits.
void Reaper_Main()
{
    for (;;)
        sleep(3600);
}
