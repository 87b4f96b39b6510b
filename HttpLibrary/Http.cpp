#include "Http.h"

#include <unistd.h>

// The web administration listener is not part of this build yet: the
// module thread only waits.
void Http_Control()
{
    for (;;)
        sleep(3600);
}
