// The table of SMTP time-outs, refreshed from the server settings.
#include "SmtpTimeout.h"

#include "Clock.h"
#include "Config.h"
#include "Settings.h"

#include <atomic>

namespace {

struct TimeoutSetting {
    const char* name;
    int defaultSeconds;
};

// Rows follow the order of SmtpTimeoutName, because Smtp_Timeout uses the enum value as the index;
// a new name needs its row here and its initializer in values, or it would start at 0 seconds.
const TimeoutSetting settings[SMTP_TIMEOUT_COUNT] = {
    {"SmtpTimeoutInitial220", SETTINGS_SMTPTIMEOUTINITIAL220}, {"SmtpTimeoutMail250", SETTINGS_SMTPTIMEOUTMAIL250},
    {"SmtpTimeoutRcpt250", SETTINGS_SMTPTIMEOUTRCPT250},       {"SmtpTimeoutData354", SETTINGS_SMTPTIMEOUTDATA354},
    {"SmtpTimeoutDot250", SETTINGS_SMTPTIMEOUTDOT250},         {"SmtpTimeoutAck", SETTINGS_SMTPTIMEOUTACK},
    {"SmtpTimeoutDataWrite", SETTINGS_SMTPTIMEOUTDATAWRITE},   {"SmtpTimeoutCommand", SETTINGS_SMTPTIMEOUTCOMMAND},
};

// Each value is one word, refreshed without a lock by whichever thread
// finds the table stale.
std::atomic<int> values[SMTP_TIMEOUT_COUNT] = {
    settings[0].defaultSeconds, settings[1].defaultSeconds, settings[2].defaultSeconds, settings[3].defaultSeconds,
    settings[4].defaultSeconds, settings[5].defaultSeconds, settings[6].defaultSeconds, settings[7].defaultSeconds,
};
// Below 0 until a reading succeeds, so the first call is never taken for a fresh one.
std::atomic<long long> lastReading{-1}; // milliseconds on the monotonic clock
std::atomic<int> pollInterval{SETTINGS_CONFIGURATIONPOLLINTERVAL};

} // namespace

int Smtp_ReadTimeouts()
{
    long long now = Clock_MonotonicMs();
    long long last = lastReading.load(std::memory_order_relaxed);
    // With 420 seconds held, a call 419999 ms after the last reading returns here and one at
    // 420000 ms reads again.
    if (last >= 0 && now - last < 1000LL * pollInterval.load(std::memory_order_relaxed))
        return 0;
    int poll = SETTINGS_CONFIGURATIONPOLLINTERVAL;
    if (Config_ReadNatural("ConfigurationPollInterval", SETTINGS_CONFIGURATIONPOLLINTERVAL, &poll) < 0)
        return -1;
    // Collected here first, so that a failure at a later setting leaves the whole table, the
    // interval and lastReading as they were.
    int read[SMTP_TIMEOUT_COUNT];
    for (int i = 0; i < SMTP_TIMEOUT_COUNT; i++)
        if (Config_ReadInterval(settings[i].name, settings[i].defaultSeconds, &read[i]) < 0)
            return -1;
    for (int i = 0; i < SMTP_TIMEOUT_COUNT; i++)
        values[i].store(read[i], std::memory_order_relaxed);
    pollInterval.store(poll, std::memory_order_relaxed);
    // The time from before the settings were read, so a slow reading counts towards the interval.
    lastReading.store(now, std::memory_order_relaxed);
    return 0;
}

int Smtp_Timeout(int name)
{
    // A name out of range, SMTP_TIMEOUT_COUNT included, gives -1, which callers take as no limit.
    if (name < 0 || name >= SMTP_TIMEOUT_COUNT)
        return -1;
    return values[name].load(std::memory_order_relaxed);
}
