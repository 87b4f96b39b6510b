// The self-tests of the mail server: a nested report (Test.h) on the host
// environment, the routing environment and the installation's listeners.
// Until every single test is available, the report names each one that
// is not with a line of its own.
#pragma once

#include "BufIo.h"

// The whole self-test, written to output (null: silent).  The top step's
// result: below 0 when a step failed.
int SelfTest_Run(BufIo** output);
// The test of one domain's mail servers, written to output.  Its result.
int SelfTest_Domain(const char* name, BufIo** output);
