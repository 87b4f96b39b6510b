// The clocks of the suite: the monotonic clock on which every wait, poll
// interval and deadline is measured (setting the system's date moves none of
// them), and the wall clock of dates and stamps.  A module that lets a test
// move one of its clocks holds a TestHook (TestHook.h) whose own function is
// one of these.
#pragma once

#include <ctime>

double Clock_Monotonic();        // seconds, with their fraction
long long Clock_MonotonicMs();   // whole milliseconds
time_t Clock_MonotonicSeconds(); // whole seconds
time_t Clock_Wall();             // seconds since 1970
