#include "Cleanup.h"

#include <unistd.h>

// Accounts live no longer than their sessions; until they do, the cleanup
// has nothing to unload and only waits.
void Imap_CleanupThread()
{
    for (;;)
        sleep(3600);
}
