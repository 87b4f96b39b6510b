/*
 * Reads the monotonic clock in one helper and converts its seconds and nanoseconds to the units
 * the callers need; wall time comes from time() instead.
 */
#include "Clock.h"

namespace {

timespec monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

} // namespace

double Clock_Monotonic()
{
    timespec ts = monotonic();
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long long Clock_MonotonicMs()
{
    timespec ts = monotonic();
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

time_t Clock_MonotonicSeconds()
{
    return monotonic().tv_sec;
}

time_t Clock_Wall()
{
    return time(nullptr);
}
