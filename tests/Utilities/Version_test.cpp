/*
 * Checks the version text and that repeated calls return the same pointer.
 */
#include "qlmutil.h"

#include <gtest/gtest.h>

TEST(Version, TextIsBuiltOnceAndShared)
{
    const char* name = Version_Name();
    EXPECT_STREQ(name, "Quillon Mail 2.0 DO23");
    EXPECT_EQ(Version_Name(), name);
}
