#include "Http.h"

#include "Test.h"

#include <unistd.h>

// The web administration listener is not part of this build yet: the
// module thread only waits.
void Http_Control()
{
    for (;;)
        sleep(3600);
}

int Http_Test(TestStep* parent)
{
    TestStep* step = nullptr;
    Test_Begin(parent, nullptr, "Checking Quillon Mail HTTP service", &step);
    Test_Comment(step, "test not available");
    return Test_End(&step, 0);
}
