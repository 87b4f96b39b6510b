// Seeded mutation fuzzer of the date parser of message and record dates,
// and of the decimal second and interval texts, in zones east and west of
// UTC, with half-hour offsets and daylight-saving rules.
//
// Properties: a date that parses is a moment after 1970 whose written text
// (in the zone of the moment) reads back as the same moment, unless it lies
// past the years the text can hold; decimal texts read back as written.
//
//   Date_fuzz [rounds [random-seed]] [--seconds N]
#include "FuzzMutate.h"

#include "TimeCnv.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> seeds = {
    "06 jan 98 14:05 +0100",
    "Tue, 06 Jan 1998 14:05:09 +0100",
    "Tue, 06 Jan 1998 13:05:09 -0500",
    "Tue, 06 Jan 1998 18:35:09 +0530",
    "Tue, 06 Jan 1998 09:35:09 -0330 (odd zone)",
    "Fri, 06 JANUARY 1998 13:05:09 +0",
    "6\tJan\t1998 13 +00",
    "06 Xyz 1998 10:00:00 +0000",
    "Tue, 06 Jan 1998 08:05:09 EST",
    "06 Jan 1998 09:05:09",
    "06 Jul 1998 09:05:09",
    "Sun, 07 Nov 2021 01:30:00 -0400",
    "Fri, 31 Dec 9999 23:59:59 +0000",
    "01 Jan 1900 00:00:00 +0000",
    "32 Jan 1998 10:00 +0000",
    "06 Jan 1998 10:00:61 +0000",
    "06 Jan 99999999999999999999 10:00 +0000",
    "29 Feb 2024 12:00:00 +1245",
    "-1",
    "4107585600",
    "9223372036854775807",
    "-9223372036854775808",
};

const char* const zones[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "<+0530>-5:30",
    "<-0330>3:30",
    "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
};

constexpr std::string_view interesting = "0123456789 \t:+-,()JanFebDecJulESTUT\x80\xff";
const fuzz::Limits limits = {4, 400, " ", 40};

bool pastTheText(const char* text)
{
    return std::strcmp(text, "01 Jan 1900 00:00:00 +0000") == 0;
}

} // namespace

int main(int argc, char** argv)
{
    fuzz::Run run(argc, argv, 20000);
    while (run.next()) {
        if (run.done() % 64 == 1) {
            setenv("TZ", zones[run.rng() % (sizeof zones / sizeof *zones)], 1);
            tzset();
        }
        std::string text = fuzz::mutateSeed(run, interesting, seeds, limits).c_str();
        time_t t = TimeCnv_TimeTFromRfc821Time(text.c_str());
        if (t < 0)
            fuzz::fail("a date before 1970", text);
        if (t != 0) {
            char written[TIMECNV_BUFSIZE];
            TimeCnv_TimeTToRfc821Time(t, written);
            if (!pastTheText(written) && TimeCnv_TimeTFromRfc821Time(written) != t)
                fuzz::fail("a date that does not read back", text);
        }
        char number[TIMECNV_BUFSIZE];
        time_t seconds = TimeCnv_TimeTFromString(text.c_str());
        TimeCnv_TimeTToString(seconds, number);
        if (TimeCnv_TimeTFromString(number) != seconds)
            fuzz::fail("seconds that do not read back", text);
        long interval = TimeCnv_IntervalFromString(text.c_str());
        TimeCnv_IntervalToString(interval, number);
        if (TimeCnv_IntervalFromString(number) != interval)
            fuzz::fail("an interval that does not read back", text);
    }
    return run.report("Date_fuzz");
}
