#include "Inbound.h"

#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace {

QLM_SHARED_WORKSPACE();

// The policy's clock, moved by the cases (whole seconds).
std::atomic<time_t> now{100000};

time_t testClock()
{
    return now.load();
}

// 127.0.0.1 is one of this host's addresses (loopback); 127.0.0.2 is on the
// loopback network but is not.
const char* const LOCAL = "127.0.0.1";
const char* const FOREIGN = "127.0.0.2";

class InboundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        Inbound_Forget(); // whatever the cases before read
        Inbound_SetClock(testClock);
    }
    void TearDown() override
    {
        Inbound_SetClock(nullptr);
        ErrMsg_Clear();
    }
    static void settings(const std::string& text)
    {
        std::string path = SharedRoot()->workspace() + "/" CONFIG_FILE;
        std::filesystem::remove_all(path);
        WriteFile(path, text);
    }
    static void at(time_t seconds) { now = 100000 + seconds; }
};

// Each case starts with the reading forgotten: its first question is the
// policy's first reading.

// A changed setting counts from the first question once more seconds than
// the poll interval have passed since the last reading, and not before;
// the same in both directions, with the default and with a setting.
struct ReRead {
    const char* name;
    const char* interval; // the "ConfigurationPollInterval" line, or ""
    int seconds;          // the interval that applies
};

class InboundReReadTest : public InboundTest, public ::testing::WithParamInterface<ReRead> {};

TEST_P(InboundReReadTest, AChangeCountsOnceTheIntervalHasPassedSinceTheReading)
{
    const ReRead& c = GetParam();
    const int n = c.seconds;
    settings(std::string(c.interval) + "DisableRemoteInboundConnections: 1\r\n");
    at(0);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 0);
    EXPECT_EQ(Inbound_IsAllowed(LOCAL), 1);

    settings(c.interval); // the flag removed
    // Questions in between do not renew the reading.
    for (int t = 1; t <= n; t++) {
        at(t);
        ASSERT_EQ(Inbound_IsAllowed(FOREIGN), 0) << t << " s after the reading";
    }
    at(n + 1);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 1);

    settings(std::string(c.interval) + "DisableRemoteInboundConnections: 1\r\n");
    at(2 * n + 1);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 1);
    at(2 * n + 2);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 0);
}

INSTANTIATE_TEST_SUITE_P(Intervals, InboundReReadTest,
                         ::testing::Values(ReRead{"Default", "", 30},
                                           ReRead{"Setting", "ConfigurationPollInterval: 7\r\n", 7}),
                         [](const ::testing::TestParamInfo<ReRead>& row) { return std::string(row.param.name); });

// Every listener asks the one policy: the administration listener's form and
// the local-peer question answer from the same reading, so all see a change
// at the same moment.
TEST_F(InboundTest, EveryFormAnswersFromOneReading)
{
    settings("DisableRemoteInboundConnections: 1\r\n");
    at(0);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 0);
    settings("");
    at(20);
    // A form with a reading of its own would read now and allow.
    EXPECT_EQ(Admin_IsAllowedPeer(FOREIGN), 0);
    EXPECT_EQ(Inbound_IsLocalPeer(FOREIGN), 0);
    EXPECT_EQ(Inbound_IsLocalPeer(LOCAL), 1);
    at(31);
    EXPECT_EQ(Admin_IsAllowedPeer(FOREIGN), 1);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 1);
    // Whether a peer is local does not depend on the flag.
    EXPECT_EQ(Inbound_IsLocalPeer(FOREIGN), 0);
    EXPECT_EQ(Inbound_IsLocalPeer(LOCAL), 1);
}

// Without the setting every peer is served; a reading that fails answers -1
// (the connection is refused) and the next question reads again at once.
TEST_F(InboundTest, AFailedReadingIsRefusedAndReadAgainAtTheNextQuestion)
{
    settings("");
    at(0);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 1);
    std::string path = SharedRoot()->workspace() + "/" CONFIG_FILE;
    std::filesystem::remove(path);
    std::filesystem::create_directory(path); // a settings file that cannot be read
    at(31);
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), -1);
    EXPECT_GT(ErrMsg_Count(), 0);
    ErrMsg_Clear();
    EXPECT_EQ(Admin_IsAllowedPeer(LOCAL), -1);
    ErrMsg_Clear();
    settings("DisableRemoteInboundConnections: 1\r\n");
    EXPECT_EQ(Inbound_IsAllowed(FOREIGN), 0); // the same second
    EXPECT_EQ(Inbound_IsAllowed(LOCAL), 1);
}

} // namespace
