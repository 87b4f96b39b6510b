#include "SmtpClient.h"

#include "Config.h"

#include <atomic>
#include <chrono>

namespace {

struct TimeoutSetting {
    const char* name;
    int defaultSeconds;
};

const TimeoutSetting settings[SMTP_TIMEOUT_COUNT] = {
    {"SmtpTimeoutInitial220", 300}, {"SmtpTimeoutMail250", 300}, {"SmtpTimeoutRcpt250", 300},
    {"SmtpTimeoutData354", 120},    {"SmtpTimeoutDot250", 600},  {"SmtpTimeoutAck", 120},
    {"SmtpTimeoutDataWrite", 180},  {"SmtpTimeoutCommand", 300},
};

// Each value is one word, refreshed without a lock by whichever thread
// finds the table stale.
std::atomic<int> values[SMTP_TIMEOUT_COUNT] = {300, 300, 300, 120, 600, 120, 180, 300};
std::atomic<long long> lastReading{-1};   // milliseconds on the monotonic clock
std::atomic<int> pollInterval{420};

long long nowMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

int Smtp_ReadTimeouts()
{
    long long now = nowMilliseconds();
    long long last = lastReading.load(std::memory_order_relaxed);
    if (last >= 0 && now - last <= 1000LL * pollInterval.load(std::memory_order_relaxed))
        return 0;
    int poll = 420;
    if (Config_ReadNatural("ConfigurationPollInterval", 420, &poll) < 0)
        return -1;
    int read[SMTP_TIMEOUT_COUNT];
    for (int i = 0; i < SMTP_TIMEOUT_COUNT; i++)
        if (Config_ReadInterval(settings[i].name, settings[i].defaultSeconds, &read[i]) < 0)
            return -1;
    for (int i = 0; i < SMTP_TIMEOUT_COUNT; i++)
        values[i].store(read[i], std::memory_order_relaxed);
    pollInterval.store(poll, std::memory_order_relaxed);
    lastReading.store(now, std::memory_order_relaxed);
    return 0;
}

int Smtp_Timeout(int name)
{
    if (name < 0 || name >= SMTP_TIMEOUT_COUNT)
        return -1;
    return values[name].load(std::memory_order_relaxed);
}
