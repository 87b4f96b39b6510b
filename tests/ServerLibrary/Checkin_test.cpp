/*
 * Checks the check-in stamps against a clock that `at` sets, counted in seconds from `base_`. Each
 * test stamps or begins a lease at second 0, moves the clock where age matters, and compares what
 * the Checkin calls answer with the attribute text they leave behind.
 */
#include "StoppedClock.h"

#include <string>
#include <vector>

namespace {

class CheckinTest : public StoppedClockTest {
protected:
    std::string stamp(const char* name)
    {
        char out[VOLATTR_BUFSIZE];
        return VolAttr_Read(key_.c_str(), name, 0, out) == 1 ? out : "<none>";
    }
    std::string date(long seconds)
    {
        char out[TIMECNV_BUFSIZE];
        TimeCnv_TimeTToRfc821Time(base_ + seconds, out);
        return out;
    }
};

} // namespace

TEST_F(CheckinTest, IsAliveWithinTwicePeriodWhileTheStampLives)
{
    struct Case {
        int period;
        long ago;
        int alive;
    };
    // Alive takes an age of at most twice the period: with 60 s, 120 passes and 121 fails.
    const std::vector<Case> cases = {
        {60, 0, 1},    {60, 120, 1},  {60, 121, 0},
        {240, 240, 1}, {240, 300, 1}, {240, 301, 0}, // within 480 s, but the stamp lived its 300 s
    };
    for (const Case& c : cases) {
        at(0);
        ASSERT_EQ(Checkin_Stamp(key_.c_str(), 2), 0);
        at(c.ago);
        EXPECT_EQ(Checkin_IsAlive(key_.c_str(), c.period, 2), c.alive)
            << "period " << c.period << ", stamped " << c.ago << " s ago";
    }
    EXPECT_EQ(Checkin_IsAlive((key_ + "/never").c_str(), 60, 2), 0);
    EXPECT_EQ(Checkin_IsAlive(key_.c_str(), 60, 1), 0); // another slot
}

TEST_F(CheckinTest, RefreshRenewsAfterAQuarterAndIsLostAfterTwoPeriods)
{
    struct Case {
        long after;
        bool stamps;
        int held;
    };
    // With a period of 60 s the stamp is renewed from second 16 on, as 15 is just a quarter. At
    // 121 the lease is reported lost (0), yet the refresh still writes a new stamp.
    const std::vector<Case> cases = {
        {10, false, 1}, {15, false, 1}, {16, true, 1}, {20, true, 1}, {120, true, 1}, {121, true, 0}, {130, true, 0},
    };
    for (const Case& c : cases) {
        at(0);
        CheckinLease* lease = nullptr;
        ASSERT_EQ(Checkin_Begin(key_.c_str(), 60, 1, &lease), 0);
        ASSERT_NE(lease, nullptr);
        at(c.after);
        EXPECT_EQ(Checkin_Refresh(lease), c.held) << c.after << " s after";
        EXPECT_EQ(stamp("LastServer1Checkin"), date(c.stamps ? c.after : 0)) << c.after;
        EXPECT_EQ(lease->lastRenewal, base_ + (c.stamps ? c.after : 0));
        ASSERT_EQ(Checkin_End(&lease), 0);
        EXPECT_EQ(lease, nullptr);
    }
}

TEST_F(CheckinTest, BeginAndEndWriteAndDeleteTheSlotsAttribute)
{
    CheckinLease* router = nullptr;
    CheckinLease* sender = nullptr;
    ASSERT_EQ(Checkin_Begin(key_.c_str(), 60, 3, &router), 0);
    // Slot 0 has no number in its attribute name. Both leases use one key, so ending one must
    // leave the other's stamp.
    ASSERT_EQ(Checkin_Begin(key_.c_str(), 240, 0, &sender), 0);
    EXPECT_EQ(stamp("LastServer3Checkin"), date(0));
    EXPECT_EQ(stamp("LastServerCheckin"), date(0));
    EXPECT_EQ(Checkin_IsAlive(key_.c_str(), 60, 3), 1);
    EXPECT_EQ(router->slot, 3);
    EXPECT_EQ(router->period, 60);
    EXPECT_EQ(std::string(router->directory), key_);

    ASSERT_EQ(Checkin_End(&router), 0);
    EXPECT_EQ(router, nullptr);
    EXPECT_EQ(stamp("LastServer3Checkin"), "<none>");
    EXPECT_EQ(Checkin_IsAlive(key_.c_str(), 60, 3), 0);
    EXPECT_EQ(Checkin_IsAlive(key_.c_str(), 240, 0), 1); // the other lease stays
    ASSERT_EQ(Checkin_End(&sender), 0);
    EXPECT_EQ(Checkin_End(&sender), 0); // already ended: nothing to do
}
