#include "Modules.h"

#include <unistd.h>

// The administration service is not part of this build yet: the module thread only waits.
void Admin_Listener()
{
    for (;;)
        sleep(3600);
}
