/*
 * Checks the conversions between time_t and mail date text, decimal text and file times. The date
 * tests depend on the process-wide TZ, so each calls zone() before it formats or parses, and the
 * fixture restores the old value afterwards. Formatting and parsing are tested apart against fixed
 * values and then together, as a round trip through every zone in the table. Texts that cannot be
 * read give 0, the same value as the epoch itself.
 */
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace {

const time_t jan6_1998_130509 = 884091909; // Tue, 06 Jan 1998 13:05:09 UTC
// Exactly 181 days (15638400 seconds) after the January moment: the same clock time in UTC, but
// daylight-saving time in the zones that keep it in the northern summer.
const time_t jul6_1998_130509 = 899730309;

// Zones written as rules, so that no zone database is needed.
const char* const zones[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "<+0530>-5:30",
    "<+0545>-5:45",
    "<-0330>3:30",
    "ACST-9:30ACDT,M10.1.0,M4.1.0/3",
    "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
};

// Sets TZ for one test and puts the old value back.
class TimeCnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
        // An unset TZ means the system's own zone and an empty one means UTC, so the two must be
        // told apart when it is put back.
        hadTz_ = old != nullptr;
        if (hadTz_)
            oldTz_ = old;
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char* tz)
    {
        setenv("TZ", tz, 1);
        // A changed TZ reaches the C library's zone data for certain only through tzset();
        // localtime_r() need not read it again.
        tzset();
    }
    static std::string format(time_t t)
    {
        char out[TIMECNV_BUFSIZE];
        TimeCnv_TimeTToRfc821Time(t, out);
        return out;
    }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(TimeCnvTest, FormatsLocalTimeWithTheOffsetOfThatMoment)
{
    // Such rules count offsets westward, so CET-1 lies one hour east of UTC: 13:05:09 UTC is
    // 14:05:09 +0100 in January and 15:05:09 +0200 in July.
    zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format(jan6_1998_130509), "Tue, 06 Jan 1998 14:05:09 +0100");
    EXPECT_EQ(format(jul6_1998_130509), "Mon, 06 Jul 1998 15:05:09 +0200");
    EXPECT_EQ(format(jan6_1998_130509).size(), 31u);

    zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(format(jan6_1998_130509), "Tue, 06 Jan 1998 08:05:09 -0500");
    EXPECT_EQ(format(jul6_1998_130509), "Mon, 06 Jul 1998 09:05:09 -0400");
    // The repeated hour at the end of daylight-saving time: the same local
    // fields, told apart by the offset.
    EXPECT_EQ(format(1636263000), "Sun, 07 Nov 2021 01:30:00 -0400");
    EXPECT_EQ(format(1636263000 + 3600), "Sun, 07 Nov 2021 01:30:00 -0500");

    zone("<-0330>3:30");
    // The sign covers the minutes too: 210 minutes before midnight is 20:30 on the day before.
    EXPECT_EQ(format(0), "Wed, 31 Dec 1969 20:30:00 -0330");
    zone("UTC0");
    EXPECT_EQ(format(0), "Thu, 01 Jan 1970 00:00:00 +0000");
}

TEST_F(TimeCnvTest, FailureTextWhenTheMomentCannotBeWritten)
{
    zone("UTC0");
    // The year of this moment does not fit the int in struct tm, so it cannot be broken down into
    // fields.
    EXPECT_EQ(format(std::numeric_limits<time_t>::max()), "01 Jan 1900 00:00:00 +0000");
    EXPECT_EQ(format(253402300800), "01 Jan 1900 00:00:00 +0000"); // year 10000
    EXPECT_EQ(format(253402300799), "Fri, 31 Dec 9999 23:59:59 +0000");
    EXPECT_EQ(TimeCnv_TimeTFromRfc821Time("01 Jan 1900 00:00:00 +0000"), 0);
}

TEST_F(TimeCnvTest, FormattedMomentsReadBackInEveryZone)
{
    // Starts at 1 because 0 would look like a failed parse. West of UTC that moment is written
    // with a date in 1969, so a parser must apply the offset before it judges whether the time
    // lies before 1970.
    const time_t moments[] = {
        1,          jan6_1998_130509,  jul6_1998_130509,
        1636263000, 1636263000 + 3600,               // both 01:30 of a US autumn night
        1615705199, 1615705200,                      // either side of a US spring change
        1711846799, 1711846800,                      // either side of a European spring change
        2147483647, 2147483648LL,      4107585600LL, // past 32-bit seconds
    };
    for (const char* tz : zones) {
        zone(tz);
        for (time_t t : moments) {
            std::string text = format(t);
            EXPECT_EQ(TimeCnv_TimeTFromRfc821Time(text.c_str()), t) << tz << ": " << text;
        }
    }
}

struct ParseCase {
    const char* text;
    time_t expected;
};

TEST_F(TimeCnvTest, ParsingIsLenient)
{
    // Read in a zone away from UTC, so that a text with an offset that was
    // taken as local time shows.
    zone("EST5EDT,M3.2.0,M11.1.0");
    // The offset is taken away from the clock time: 18:35:09 +0530 is 13:05:09 UTC. In the first
    // row the year 98 means 1998 and missing seconds count as 0, which gives 884091900, 9 less
    // than jan6_1998_130509. Without a numeric offset the zone set above decides: 09:05:09 is
    // 14:05:09 UTC in January but 13:05:09 UTC in July.
    const ParseCase cases[] = {
        {"06 jan 98 14:05 +0100", 884091900},
        {"Tue, 06 Jan 1998 14:05:09 +0100", jan6_1998_130509},
        {"Tue, 06 Jan 1998 13:05:09 +0000", jan6_1998_130509},
        {"Tue, 06 Jan 1998 13:05:09 -0500", jan6_1998_130509 + 5 * 3600},
        {"Tue, 06 Jan 1998 18:35:09 +0530", jan6_1998_130509},
        {"Tue, 06 Jan 1998 09:35:09 -0330 (odd zone)", jan6_1998_130509},
        {"Fri, 06 JANUARY 1998 13:05:09 +0", jan6_1998_130509}, // weekday ignored
        {"6\tJan\t1998 13 +00", 884091600},                     // hour only
        {"06 Xyz 1998 10:00:00 +0000", 881402400},              // no month: December of 1997
        {"Tue, 06 Jan 1998 08:05:09 EST", jan6_1998_130509},    // zone name: local time
        {"06 Jan 1998 09:05:09", jan6_1998_130509 + 3600},      // local, standard time
        {"06 Jul 1998 09:05:09", jul6_1998_130509},             // local, daylight-saving time
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(TimeCnv_TimeTFromRfc821Time(c.text), c.expected) << c.text;
}

TEST_F(TimeCnvTest, TextsThatAreNoTimeGiveZero)
{
    zone("UTC0");
    // The texts lack a needed field, hold one out of range, or name a moment before 1970: midnight
    // of 1 January 1970 at +0100 is 3600 seconds before the epoch.
    const char* const texts[] = {
        nullptr,
        "",
        "no digits at all",
        "Tue, Jan",
        "06 Jan",
        "06 Jan 1998",
        "32 Jan 1998 10:00 +0000",
        "00 Jan 1998 10:00 +0000",
        "06 Jan 1998 24:00 +0000",
        "06 Jan 1998 10:60 +0000",
        "06 Jan 1998 10:00:61 +0000",
        "06 Jan 1998 10:00 +0099",
        "01 Jan 1960 00:00:00 +0000",
        "01 Jan 1970 00:00:00 +0100",
        "06 Jan 99999999999999999999 10:00 +0000",
    };
    for (const char* t : texts)
        EXPECT_EQ(TimeCnv_TimeTFromRfc821Time(t), 0) << (t != nullptr ? t : "(null)");
}

TEST_F(TimeCnvTest, NumberTexts)
{
    char out[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToString(0, out);
    EXPECT_STREQ(out, "0");
    TimeCnv_TimeTToString(-1, out);
    EXPECT_STREQ(out, "-1");
    TimeCnv_TimeTToString(4107585600LL, out);
    EXPECT_STREQ(out, "4107585600");
    // Reads back the text the call before left in out.
    EXPECT_EQ(TimeCnv_TimeTFromString(out), 4107585600LL);
    TimeCnv_IntervalToString(-1, out);
    EXPECT_STREQ(out, "-1");
    TimeCnv_IntervalToString(86400, out);
    EXPECT_STREQ(out, "86400");

    EXPECT_EQ(TimeCnv_TimeTFromString("abc"), 0);
    EXPECT_EQ(TimeCnv_TimeTFromString(nullptr), 0);
    // Leading digits count and the rest is ignored; with no leading digits the result is 0.
    EXPECT_EQ(TimeCnv_TimeTFromString("123abc"), 123);
    EXPECT_EQ(TimeCnv_IntervalFromString("abc"), 0);
    EXPECT_EQ(TimeCnv_IntervalFromString("-5"), -5);
    EXPECT_EQ(TimeCnv_IntervalFromString(""), 0);
}

TEST_F(TimeCnvTest, FileTimes)
{
    // File times count units of 100 nanoseconds from 1 January 1601 UTC; this is the count at the
    // start of 1970, 11644473600 seconds later.
    const uint64_t epoch = 116444736000000000ULL;
    EXPECT_EQ(TimeCnv_TimeTFromFileTime(epoch), 0);
    // One unit short of a full second: the fraction is dropped, not rounded up.
    EXPECT_EQ(TimeCnv_TimeTFromFileTime(epoch + 9999999), 0);
    EXPECT_EQ(TimeCnv_TimeTFromFileTime(epoch + 86400ULL * 10000000), 86400);
    EXPECT_EQ(TimeCnv_TimeTFromFileTime(epoch + 4107585600ULL * 10000000), 4107585600LL);
    // The input is unsigned, yet moments before 1970 must come out negative.
    EXPECT_EQ(TimeCnv_TimeTFromFileTime(epoch - 10000000), -1);
    EXPECT_EQ(TimeCnv_TimeTFromFileTime(0), -11644473600LL);
}

} // namespace
