/*
 * Checks that an id is five groups of four lower-case hex digits joined by underscores: two for
 * the process id, two for the time in seconds and one for a counter that steps with each call.
 */
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <cctype>

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

std::string generate()
{
    char out[UID_BUFSIZE];
    EXPECT_EQ(Uid_Generate(out), 24);
    return out;
}

unsigned lastGroup(const std::string& uid)
{
    return static_cast<unsigned>(std::stoul(uid.substr(20), nullptr, 16));
}

TEST(Uid, ProcessTimeAndCounter)
{
    Thread_Init();
    unsigned before = static_cast<unsigned>(time(nullptr));
    std::string uid = generate();
    unsigned after = static_cast<unsigned>(time(nullptr));
    ASSERT_EQ(uid.size(), 24u) << uid;
    for (size_t i = 0; i < uid.size(); i++) {
        // The underscores stand at 4, 9, 14 and 19, so the counter starts at 20.
        if (i % 5 == 4)
            ASSERT_EQ(uid[i], '_') << uid;
        else
            ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(uid[i])) || (uid[i] >= 'a' && uid[i] <= 'f')) << uid;
    }

    char pid[16];
    unsigned p = static_cast<unsigned>(getpid());
    // High half first: process 70000 is 0x11170 and gives 0001_1170.
    std::snprintf(pid, sizeof pid, "%04x_%04x", (p >> 16) & 0xffff, p & 0xffff);
    EXPECT_EQ(uid.substr(0, 9), pid);
    unsigned when = static_cast<unsigned>(std::stoul(uid.substr(10, 4), nullptr, 16) << 16 |
                                          std::stoul(uid.substr(15, 4), nullptr, 16));
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
}

TEST(Uid, CounterStepsAndWrapsAfter65536Calls)
{
    Thread_Init();
    std::string first = generate();
    std::string second = generate();
    EXPECT_NE(first, second);
    // The mask lets the step from ffff to 0000 count as one.
    EXPECT_EQ(lastGroup(second), (lastGroup(first) + 1) & 0xffff);

    std::string last;
    for (int i = 0; i < 65536; i++)
        last = generate();
    // 65536 steps bring a 16-bit counter back to where it was.
    EXPECT_EQ(lastGroup(last), lastGroup(second));
}

} // namespace
