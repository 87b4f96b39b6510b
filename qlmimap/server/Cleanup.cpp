/*
 * Cleans up every registered account in an endless loop, asking for the pause length again after
 * each pass.
 */
#include "Cleanup.h"

#include "Account.h"
#include "Config.h"
#include "Log.h"

#include <unistd.h>

void Imap_CleanupPass()
{
    for (ImapAccount* a = AccountRegistry_Next(nullptr); a != nullptr; a = AccountRegistry_Next(a))
        ImapAccount_Cleanup(a);
}

void Imap_CleanupThread()
{
    for (;;) {
        Imap_CleanupPass();
        int interval = 300;
        if (Config_ReadNatural("ImapCleanupInterval", 300, &interval) < 0) {
            Log_PostError();
            // The failed read may have changed the value, so the default is restored.
            interval = 300;
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no alarm signals are in use; sleep is nanosleep here
        sleep(static_cast<unsigned>(interval > 0 ? interval : 1));
    }
}
