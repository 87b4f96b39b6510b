#include "SmtpClient.h"

#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// The table is process-wide: one case walks through its readings in order.
TEST(SmtpReadTimeouts, DefaultsThenSettingsReReadAfterThePollInterval)
{
    Thread_Init();
    TempRoot root;
    Home_SetPath(HOME_KEY);
    ASSERT_EQ(Home_Set(root.workspace().c_str()), 0);
    const std::string config = root.workspace() + "/" CONFIG_FILE;
    // No pause between the reads: an interval of 0 re-reads even within the
    // same millisecond.
    auto readWith = [&](const std::string& text) {
        WriteFile(config, text);
        ASSERT_EQ(Smtp_ReadTimeouts(), 0);
    };

    const int defaults[SMTP_TIMEOUT_COUNT] = {300, 300, 300, 120, 600, 120, 180, 300};
    for (int i = 0; i < SMTP_TIMEOUT_COUNT; i++)
        EXPECT_EQ(Smtp_Timeout(i), defaults[i]) << i;
    EXPECT_EQ(Smtp_Timeout(SMTP_TIMEOUT_COUNT), -1);

    // Each setting, a negative one meaning no limit.
    readWith("ConfigurationPollInterval: 0\r\nSmtpTimeoutInitial220: 1\r\nSmtpTimeoutMail250: 2\r\n"
             "SmtpTimeoutRcpt250: 3\r\nSmtpTimeoutData354: 4\r\nSmtpTimeoutDot250: 5\r\n"
             "SmtpTimeoutAck: 6\r\nSmtpTimeoutDataWrite: -7\r\nSmtpTimeoutCommand: 8\r\n");
    const int read[SMTP_TIMEOUT_COUNT] = {1, 2, 3, 4, 5, 6, -1, 8};
    for (int i = 0; i < SMTP_TIMEOUT_COUNT; i++)
        EXPECT_EQ(Smtp_Timeout(i), read[i]) << i;

    // With a poll interval of 0 every call reads again; settings that are
    // gone take their defaults.
    readWith("ConfigurationPollInterval: 0\r\nSmtpTimeoutCommand: 9\r\n");
    EXPECT_EQ(Smtp_Timeout(SMTP_TIMEOUT_COMMAND), 9);
    EXPECT_EQ(Smtp_Timeout(SMTP_TIMEOUT_INITIAL220), 300);
    EXPECT_EQ(Smtp_Timeout(SMTP_TIMEOUT_DATAWRITE), 180);

    // The default interval, 420 s, then holds the table.
    readWith("SmtpTimeoutCommand: 10\r\n");
    EXPECT_EQ(Smtp_Timeout(SMTP_TIMEOUT_COMMAND), 10);
    readWith("SmtpTimeoutCommand: 11\r\n");
    EXPECT_EQ(Smtp_Timeout(SMTP_TIMEOUT_COMMAND), 10);
}
