// What SHOW SERVER prints for a setting without a value is what the modules
// use for it.
#include "AdminCmd.h"
#include "Reaper.h"
#include "Retry.h"
#include "Router.h"
#include "SmtpClient.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string shown(const char* name)
{
    char text[ADMIN_DEFAULTSIZE];
    Admin_ServerDefault(name, text);
    return text;
}

TEST(Settings, ShowServerPrintsEveryDefaultAndNoneForOtherNames)
{
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"RouterMaximumHops", "32"},
        {"WorkPollInterval", "15"},
        {"configurationpollinterval", "420"},
        {"CleanupInterval", "3600"},
        {"MessageExpiryInterval", "172800"},
        {"EventExpiryInterval", "86400"},
        {"SenderMinimumRetryInterval", "120"},
        {"SENDERMAXIMUMRETRYINTERVAL", "7200"},
        {"SmtpTimeoutInitial220", "300"},
        {"SmtpTimeoutMail250", "300"},
        {"SmtpTimeoutRcpt250", "300"},
        {"SmtpTimeoutData354", "120"},
        {"SmtpTimeoutDataWrite", "180"},
        {"SmtpTimeoutDot250", "600"},
        {"SmtpTimeoutCommand", "300"},
        {"SmtpTimeoutAck", "120"},
        {"FirewallHost", ""},
        {"MailServerHost", ""},
        {"Aliases", ""},
        {"ClientTypes", ""},
        {"SmtpTimeout", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.name), c.text) << c.name;
}

TEST(Settings, ModulesStartFromTheDefaultsShowServerPrints)
{
    Thread_Init();
    const struct {
        const char* name;
        int value;
    } modules[] = {
        {"SmtpTimeoutInitial220", Smtp_Timeout(SMTP_TIMEOUT_INITIAL220)},
        {"SmtpTimeoutMail250", Smtp_Timeout(SMTP_TIMEOUT_MAIL250)},
        {"SmtpTimeoutRcpt250", Smtp_Timeout(SMTP_TIMEOUT_RCPT250)},
        {"SmtpTimeoutData354", Smtp_Timeout(SMTP_TIMEOUT_DATA354)},
        {"SmtpTimeoutDot250", Smtp_Timeout(SMTP_TIMEOUT_DOT250)},
        {"SmtpTimeoutAck", Smtp_Timeout(SMTP_TIMEOUT_ACK)},
        {"SmtpTimeoutDataWrite", Smtp_Timeout(SMTP_TIMEOUT_DATAWRITE)},
        {"SmtpTimeoutCommand", Smtp_Timeout(SMTP_TIMEOUT_COMMAND)},
        {"RouterMaximumHops", MSGFILE_DEFAULTHOPS},
        {"SenderMinimumRetryInterval", RETRY_DEFAULTMINIMUM},
        {"SenderMaximumRetryInterval", RETRY_DEFAULTMAXIMUM},
        {"MessageExpiryInterval", REAPER_DEFAULTEXPIRY},
        {"CleanupInterval", REAPER_DEFAULTINTERVAL},
    };
    for (const auto& m : modules)
        EXPECT_EQ(shown(m.name), std::to_string(m.value)) << m.name;

    RouterSettings router; // nothing read yet: the defaults
    Router_GetSettings(&router);
    EXPECT_EQ(shown("ConfigurationPollInterval"), std::to_string(router.configurationPollInterval));
    EXPECT_EQ(shown("WorkPollInterval"), std::to_string(router.workPollInterval));
    EXPECT_EQ(shown("RouterMaximumHops"), std::to_string(router.maximumHops));
}

} // namespace
