/*
 * Checks the string helpers at their edges: null input, a destination too small for the source, a
 * destination of size zero and a comparison of zero length.
 */
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <string>

TEST(Str, AllocCopiesAndFreeClears)
{
    const char text[] = "some text";
    char* copy = Str_Alloc(text);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    Str_Free(&copy);
    EXPECT_EQ(copy, nullptr);
    Str_Free(&copy); // already clear: nothing

    char* empty = Str_Alloc(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    Str_Free(&empty);
    EXPECT_EQ(empty, nullptr);
}

TEST(Str, CopyCutsAndTerminates)
{
    char buf[5] = {'x', 'x', 'x', 'x', 'x'};
    // Five bytes hold four characters and the terminator, so the result is the length stored, 4,
    // not the source's 8.
    EXPECT_EQ(Str_Copy(buf, sizeof buf, "abcdefgh"), 4u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(Str_Copy(buf, sizeof buf, "ab"), 2u);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(Str_Copy(buf, sizeof buf, nullptr), 0u);
    EXPECT_STREQ(buf, "");
    buf[0] = 'x';
    // With size 0 there is no room even for a terminator, so the x must survive.
    EXPECT_EQ(Str_Copy(buf, 0, "ab"), 0u);
    EXPECT_EQ(buf[0], 'x');
}

TEST(Str, CaseInsensitiveComparison)
{
    EXPECT_EQ(strcasecmp("Quillon", "qUILLON"), 0);
    EXPECT_LT(strcasecmp("abc", "ABD"), 0);
    EXPECT_EQ(strncasecmp("abcX", "ABCy", 3), 0);
    EXPECT_EQ(strncasecmp("a", "b", 0), 0);
}
