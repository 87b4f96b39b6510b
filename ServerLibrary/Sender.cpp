#include "Modules.h"

#include <unistd.h>

// The SMTP sender is not part of this build yet: the module thread only waits.
void Sender_Main()
{
    for (;;)
        sleep(3600);
}
