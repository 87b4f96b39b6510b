// Fixture for the volatile attributes and the leases: the store lives for
// the whole process, so every case works under a key of its own, and the
// clocks stand still at a base taken from the present (stamps are date text
// of the current zone offset) that the case moves by hand.
#pragma once

#include "qlmlib.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <string>

class StoppedClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
        ASSERT_EQ(VolAttr_Init(), 0);
        key_ = std::string("/ws/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        base_ = time(nullptr);
        VolAttr_SetTestClock(base_);
    }
    void TearDown() override { VolAttr_SetTestClock(0); }

    void at(long seconds) { VolAttr_SetTestClock(base_ + seconds); }

    std::string key_;
    time_t base_ = 0;
};
