// The server settings that the modules read with a default, beside their
// defaults: one home, so that what a module assumes when a setting has no
// value and what SHOW SERVER prints for it are the same number.
#pragma once

// Defaults (seconds, or a count) of the settings of the server's
// "_Configuration.dat".
inline constexpr int SETTINGS_ROUTERMAXIMUMHOPS = 32;            // "RouterMaximumHops"
inline constexpr int SETTINGS_WORKPOLLINTERVAL = 15;             // "WorkPollInterval"
inline constexpr int SETTINGS_CONFIGURATIONPOLLINTERVAL = 420;   // "ConfigurationPollInterval"
inline constexpr int SETTINGS_CLEANUPINTERVAL = 3600;            // "CleanupInterval"
inline constexpr int SETTINGS_MESSAGEEXPIRYINTERVAL = 172800;    // "MessageExpiryInterval"
inline constexpr int SETTINGS_EVENTEXPIRYINTERVAL = 86400;       // "EventExpiryInterval"
inline constexpr int SETTINGS_SENDERMINIMUMRETRYINTERVAL = 120;  // "SenderMinimumRetryInterval"
inline constexpr int SETTINGS_SENDERMAXIMUMRETRYINTERVAL = 7200; // "SenderMaximumRetryInterval"
inline constexpr int SETTINGS_SMTPTIMEOUTINITIAL220 = 300;       // "SmtpTimeoutInitial220"
inline constexpr int SETTINGS_SMTPTIMEOUTMAIL250 = 300;          // "SmtpTimeoutMail250"
inline constexpr int SETTINGS_SMTPTIMEOUTRCPT250 = 300;          // "SmtpTimeoutRcpt250"
inline constexpr int SETTINGS_SMTPTIMEOUTDATA354 = 120;          // "SmtpTimeoutData354"
inline constexpr int SETTINGS_SMTPTIMEOUTDATAWRITE = 180;        // "SmtpTimeoutDataWrite"
inline constexpr int SETTINGS_SMTPTIMEOUTDOT250 = 600;           // "SmtpTimeoutDot250"
inline constexpr int SETTINGS_SMTPTIMEOUTCOMMAND = 300;          // "SmtpTimeoutCommand"
inline constexpr int SETTINGS_SMTPTIMEOUTACK = 120;              // "SmtpTimeoutAck"

// Values that are no setting's default as SHOW SERVER prints it: the
// inbound-address policy re-reads "ConfigurationPollInterval" with its own
// default, and the delivery index waits this long after failing to read it.
inline constexpr int SETTINGS_INBOUNDPOLLINTERVAL = 30;
inline constexpr int SETTINGS_POLLAFTERFAILURE = 600;

struct SettingsDefault {
    const char* name;
    int value;
};

// The settings above with their defaults, in the order SHOW SERVER's
// defaults are listed.
inline constexpr SettingsDefault SETTINGS_DEFAULTS[] = {
    {"RouterMaximumHops", SETTINGS_ROUTERMAXIMUMHOPS},
    {"WorkPollInterval", SETTINGS_WORKPOLLINTERVAL},
    {"ConfigurationPollInterval", SETTINGS_CONFIGURATIONPOLLINTERVAL},
    {"CleanupInterval", SETTINGS_CLEANUPINTERVAL},
    {"MessageExpiryInterval", SETTINGS_MESSAGEEXPIRYINTERVAL},
    {"EventExpiryInterval", SETTINGS_EVENTEXPIRYINTERVAL},
    {"SenderMinimumRetryInterval", SETTINGS_SENDERMINIMUMRETRYINTERVAL},
    {"SenderMaximumRetryInterval", SETTINGS_SENDERMAXIMUMRETRYINTERVAL},
    {"SmtpTimeoutInitial220", SETTINGS_SMTPTIMEOUTINITIAL220},
    {"SmtpTimeoutMail250", SETTINGS_SMTPTIMEOUTMAIL250},
    {"SmtpTimeoutRcpt250", SETTINGS_SMTPTIMEOUTRCPT250},
    {"SmtpTimeoutData354", SETTINGS_SMTPTIMEOUTDATA354},
    {"SmtpTimeoutDataWrite", SETTINGS_SMTPTIMEOUTDATAWRITE},
    {"SmtpTimeoutDot250", SETTINGS_SMTPTIMEOUTDOT250},
    {"SmtpTimeoutCommand", SETTINGS_SMTPTIMEOUTCOMMAND},
    {"SmtpTimeoutAck", SETTINGS_SMTPTIMEOUTACK},
};

// The default of the setting name (ignoring case): 1 with *value set, 0
// when the setting has none.
int Settings_Default(const char* name, int* value);
