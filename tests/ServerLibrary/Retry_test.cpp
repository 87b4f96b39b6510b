/*
 * Checks how long a failing mail server is left alone and when a waiting target is due again,
 * using attributes stored in one directory per name and a stopped clock. Retry_RecordOutcome
 * stores a growing wait after a failure; after a success it clears the state and raises the
 * activity counter of the server's slot. When Retry_NextServer runs out of servers, it leaves the
 * target a map of slots and counters and an earliest time. Retry_IsDue later compares that map
 * with the current counters, so a success recorded for any target can end the wait.
 */
#include "Retry.h"

#include "Router.h"
#include "Sock.h"

#include "SharedWorkspace.h"
#include "StoppedClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE();

// Times in these tests are offsets in seconds from base_, the moment at which the clock stands at
// the start.
class RetryTest : public StoppedClockTest {
protected:
    void SetUp() override
    {
        StoppedClockTest::SetUp();
        // The workspace is shared by the tests, so waits stored by an earlier one would otherwise
        // still count here.
        RemoveTree(SharedRoot()->workspace() + "/Domains");
        // Re-read the bounds at every use.
        settings("");
    }

    void settings(const std::string& more)
    {
        // Replaces the whole file: settings from an earlier call are gone unless they are passed
        // again, while the poll interval of 0 is always kept.
        WriteFile(SharedRoot()->workspace() + "/" CONFIG_FILE, "ConfigurationPollInterval: 0\r\n" + more);
    }

    std::string directory(const char* name)
    {
        char path[STORE_PATHSIZE];
        EXPECT_EQ(Target_NameDirectory(name, 0, path), 1) << name;
        return path;
    }

    std::string attribute(const char* name, const char* attribute)
    {
        char out[VOLATTR_BUFSIZE];
        int r = VolAttr_Read(directory(name).c_str(), attribute, 1, out);
        EXPECT_GE(r, 0);
        return r == 1 ? out : "<none>";
    }

    std::string date(long offset)
    {
        char text[TIMECNV_BUFSIZE];
        TimeCnv_TimeTToRfc821Time(base_ + offset, text);
        return text;
    }

    // Fails name at offset and checks the wait that was applied, starting at
    // `from` (the time of the failure that counted).
    void expectWait(const char* name, long from, long interval)
    {
        // Records nothing itself, so the caller must have reported the outcome before. With from
        // 121 and interval 240, the stored time has to be base_ + 361 and the stored interval
        // "240".
        EXPECT_EQ(attribute(name, RETRY_TIME), date(from + interval)) << from;
        EXPECT_EQ(attribute(name, RETRY_INTERVAL), std::to_string(interval)) << from;
    }
};

} // namespace

TEST_F(RetryTest, FailuresDoubleTheWaitUpToTheMaximumAndCountOncePerWait)
{
    const char* server = "mx.example.org";
    long now = 0;
    ASSERT_EQ(Retry_RecordOutcome(server, -1), 0);
    // The labels of the name become directories in reverse order, from the top-level domain down.
    EXPECT_TRUE(FileExists(SharedRoot()->workspace() + "/Domains/org/example/mx"));
    expectWait(server, 0, 120);
    EXPECT_EQ(attribute(server, RETRY_LATESTSTATUS), "-1");
    // Within the wait a failure changes nothing.
    at(119);
    // At 119 the wait of 120 is still running, so neither the time, the interval nor the status
    // may change: -2 must not replace -1.
    ASSERT_EQ(Retry_RecordOutcome(server, -2), 0);
    expectWait(server, 0, 120);
    EXPECT_EQ(attribute(server, RETRY_LATESTSTATUS), "-1");
    long interval = 120;
    // Each failure comes one second after the wait has ended, at 121, 362, 843 and so on. The
    // interval doubles until 3840, whose double of 7680 is cut to 7200; the second 7200 shows that
    // it stays there.
    for (long expected : {240, 480, 960, 1920, 3840, 7200, 7200}) {
        now += interval + 1;
        at(now);
        ASSERT_EQ(Retry_RecordOutcome(server, -3), 0);
        expectWait(server, now, expected);
        interval = expected;
    }
    EXPECT_EQ(attribute(server, RETRY_LATESTSTATUS), "-3");
}

TEST_F(RetryTest, BoundsComeFromTheSettings)
{
    settings("SenderMinimumRetryInterval: 10\r\nSenderMaximumRetryInterval: 25\r\n");
    const char* server = "[10.1.2.3]";
    long now = 0;
    // The steps are 10, 20, then 40 cut to 25, and 25 again. Here the clock moves exactly to the
    // end of each wait, which shows that a failure at that very second already counts.
    for (long expected : {10, 20, 25, 25}) {
        ASSERT_EQ(Retry_RecordOutcome(server, -1), 0);
        expectWait(server, now, expected);
        now += expected;
        at(now);
    }
    // An address literal is split at its dots too, but its parts keep their order and the brackets
    // stay.
    EXPECT_TRUE(FileExists(SharedRoot()->workspace() + "/Domains/[10/1/2/3]"));
    // A stored interval below a raised minimum is raised to it; a maximum
    // below the minimum counts as the minimum.
    settings("SenderMinimumRetryInterval: 100\r\nSenderMaximumRetryInterval: 50\r\n");
    int minimum = 0, maximum = 0;
    ASSERT_EQ(Retry_ReadBounds(&minimum, &maximum), 0);
    EXPECT_EQ(minimum, 100);
    EXPECT_EQ(maximum, 100);
    // The clock stands at 80, the end of the last wait of 25, so this failure counts. Doubling 25
    // gives only 50, which is still below the new minimum of 100.
    ASSERT_EQ(Retry_RecordOutcome(server, -1), 0);
    expectWait(server, now, 100);
}

TEST_F(RetryTest, SuccessClearsTheStateAndCountsActivity)
{
    const char* server = "Relay.Example.NET";
    ASSERT_EQ(Retry_RecordOutcome(server, -1), 0);
    std::string path = directory(server);
    // A name can be both a server and a target, with both kinds of state in the same directory. A
    // success has to clear both and leave unrelated attributes such as "Other" alone.
    ASSERT_EQ(VolAttr_Write(path.c_str(), RETRY_ACTIVITYMAP, 0, 60, "1=0002"), 0);
    ASSERT_EQ(VolAttr_Write(path.c_str(), RETRY_EARLIESTTIME, 0, 60, date(5).c_str()), 0);
    ASSERT_EQ(VolAttr_Write(path.c_str(), "Other", 0, 60, "kept"), 0);
    // Taken from the lower-case spelling, while the outcome is reported for the mixed-case one:
    // both must lead to the same slot.
    int slot = Retry_ActivitySlot("relay.example.net");
    int before = Retry_ActivityCounter(slot);

    ASSERT_EQ(Retry_RecordOutcome(server, 0), 0);
    for (const char* name : {RETRY_TIME, RETRY_INTERVAL, RETRY_LATESTSTATUS, RETRY_ACTIVITYMAP, RETRY_EARLIESTTIME})
        EXPECT_EQ(attribute(server, name), "<none>") << name;
    EXPECT_EQ(attribute(server, "Other"), "kept");
    EXPECT_EQ(Retry_ActivityCounter(slot), (before + 1) & 0xFFFF);
    // The next failure starts again at the minimum.
    ASSERT_EQ(Retry_RecordOutcome(server, -1), 0);
    expectWait(server, 0, 120);

    // A name without a directory gets none, but its slot counts; the
    // counter wraps from 65535 to 0.
    const char* unknown = "peer.example.com";
    slot = Retry_ActivitySlot(unknown);
    before = Retry_ActivityCounter(slot);
    // The counter has 16 bits, so 65536 successes bring it back to where it began. An outcome of 1
    // counts as a success just as 0 does.
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(Retry_RecordOutcome(unknown, 1), 0);
    EXPECT_EQ(Retry_ActivityCounter(slot), before);
    EXPECT_FALSE(FileExists(SharedRoot()->workspace() + "/Domains/com/example/peer"));
}

TEST_F(RetryTest, DueTestByEarliestTimeAndActivityMap)
{
    // Used only to choose a slot; the state under test is stored for "due.test".
    const char* server = "mx.due.test";
    int slot = Retry_ActivitySlot(server);
    char pair[16];
    // Slot and counter in hexadecimal, as the map stores them. This pair agrees with the current
    // counter, while the other one below is one ahead and so looks like activity since the map was
    // written.
    std::snprintf(pair, sizeof pair, "%01X=%04X", slot, Retry_ActivityCounter(slot));
    char other[16];
    std::snprintf(other, sizeof other, "%01X=%04X", slot, (Retry_ActivityCounter(slot) + 1) & 0xFFFF);
    struct Case {
        const char* name;
        long earliest; // offset of "EarliestRetryTime"; 0 for none
        std::vector<std::string> map;
        int due;
        bool cleared; // both attributes removed
    };
    // A target has to wait only if its earliest time is ahead and its map holds nothing but pairs
    // that match the current counters. A missing or blank map or a differing counter makes it due
    // but leaves the attributes. A time that has come or an unreadable entry also clears both. Out
    // of range are 12C, which is slot 300, and 10000, which is 65536.
    const std::vector<Case> cases = {
        {"no state", 0, {}, 1, true},
        {"earliest time passed", -1, {pair}, 1, true},
        {"earliest time now", 1000000, {pair}, 1, true}, // set below to now
        {"waiting, no activity", 60, {pair, pair}, 0, false},
        {"waiting, no map", 60, {}, 1, false},
        {"waiting, blank map", 60, {"   "}, 1, false},
        {"a server had a success since", 60, {pair, other}, 1, false},
        {"slot 300", 60, {"12C=0000", pair}, 1, true},
        {"counter beyond 16 bits", 60, {"1=10000"}, 1, true},
        {"not hexadecimal", 60, {"zz=1"}, 1, true},
        {"no counter", 60, {"1="}, 1, true},
        {"negative", 60, {"-1=0"}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char path[STORE_PATHSIZE];
        ASSERT_EQ(Target_NameDirectory("due.test", 1, path), 1);
        // Index 0 with a null value removes all values of the attribute, so nothing is left from
        // the case before.
        VolAttr_Write(path, RETRY_EARLIESTTIME, 0, 0, nullptr);
        VolAttr_Write(path, RETRY_ACTIVITYMAP, 0, 0, nullptr);
        // An offset of 0 already means that no time is stored, so "now" needs the marker 1000000,
        // turned into offset 0 here.
        if (c.earliest != 0)
            VolAttr_Write(path, RETRY_EARLIESTTIME, 1, 7700, date(c.earliest == 1000000 ? 0 : c.earliest).c_str());
        for (size_t i = 0; i < c.map.size(); i++)
            VolAttr_Write(path, RETRY_ACTIVITYMAP, static_cast<int>(i + 1), 7700, c.map[i].c_str());
        EXPECT_EQ(Retry_IsDue(path), c.due);
        // Read after Retry_IsDue, since that call does the clearing. In "waiting, no map" the map
        // is missing anyway, so the earliest time is what must remain.
        bool gone = attribute("due.test", RETRY_ACTIVITYMAP) == "<none>" &&
                    attribute("due.test", RETRY_EARLIESTTIME) == "<none>";
        EXPECT_EQ(gone, c.cleared || (c.earliest == 0 && c.map.empty()));
    }
}

TEST_F(RetryTest, ServersRunOutIntoAMapThatActivityElsewhereInvalidates)
{
    // With a relay set, it is the only server for the target, so one failure uses up the whole
    // list.
    settings("MailServerHost: relay.test\r\n");
    Router_ForgetConfiguration();
    const char* target = "far.test";
    RetryCursor* cursor = nullptr;
    char server[SOCK_NAMESIZE];
    ASSERT_EQ(Retry_NextServer(target, server, &cursor), 1);
    EXPECT_STREQ(server, "relay.test");
    ASSERT_EQ(Retry_RecordOutcome(server, -1), 0);
    // The only server failed: the iteration ends with the target's map and
    // the time its server may be tried again.
    EXPECT_EQ(Retry_NextServer(target, server, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
    int slot = Retry_ActivitySlot("relay.test");
    char pair[16];
    std::snprintf(pair, sizeof pair, "%01X=%04X", slot, Retry_ActivityCounter(slot));
    EXPECT_EQ(attribute(target, RETRY_ACTIVITYMAP), pair);
    // The relay failed at 0 with the default wait of 120, and the target takes over that time.
    EXPECT_EQ(attribute(target, RETRY_EARLIESTTIME), date(120));
    std::string path = directory(target);
    at(119);
    EXPECT_EQ(Retry_IsDue(path.c_str()), 0);
    // Waiting, the server is not offered.
    ASSERT_EQ(Retry_NextServer(target, server, &cursor), 0);
    // A success of the relay for any other target makes this one due.
    ASSERT_EQ(Retry_RecordOutcome("relay.test", 0), 0);
    // The clock still stands at 119, before the earliest time, so only the changed counter can
    // have made the target due.
    EXPECT_EQ(Retry_IsDue(path.c_str()), 1);

    // Ending early after the server had a success meanwhile clears the
    // target's wait; without one it leaves it.
    ASSERT_EQ(Retry_NextServer(target, server, &cursor), 1);
    ASSERT_EQ(VolAttr_Write(path.c_str(), RETRY_EARLIESTTIME, 1, 7700, date(500).c_str()), 0);
    // A null server buffer ends the iteration early and resets the cursor. The time of 500 was
    // stored by the test itself, so finding it again shows that nothing was touched.
    EXPECT_EQ(Retry_NextServer(target, nullptr, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(attribute(target, RETRY_EARLIESTTIME), date(500));
    ASSERT_EQ(Retry_NextServer(target, server, &cursor), 1);
    // The success has to fall between taking the server and ending the iteration; this order is
    // what makes the end clear the wait.
    ASSERT_EQ(Retry_RecordOutcome(server, 0), 0);
    EXPECT_EQ(Retry_NextServer(target, nullptr, &cursor), 0);
    EXPECT_EQ(attribute(target, RETRY_EARLIESTTIME), "<none>");
}

TEST(RetryActivitySlot, RotatesAndXorsLowerCaseCharacters)
{
    struct Case {
        const char* name;
        int slot;
    };
    // The rotation is to the left within 8 bits, and the top bit comes back at the bottom. "abc"
    // shows the difference from a plain shift, which would give 0x40 ^ 0x63 = 0x23 instead of
    // 0x22.
    const std::vector<Case> cases = {
        {"", 0},
        {"a", 0x61},
        {"A", 0x61},
        {"ab", 0xA0}, // (0x61 rotated: 0xC2) ^ 0x62
        {"aB", 0xA0},
        {"abc", 0x22},      // (0xA0 rotated: 0x41) ^ 0x63
        {"\xC4", 0xC4},     // bytes above 127 as they are
        {"\xC4\x01", 0x88}, // 0xC4 rotated: 0x89, ^ 0x01
    };
    for (const Case& c : cases)
        EXPECT_EQ(Retry_ActivitySlot(c.name), c.slot) << c.name;
    // Slots just outside both ends of the range give 0.
    EXPECT_EQ(Retry_ActivityCounter(-1), 0);
    EXPECT_EQ(Retry_ActivityCounter(RETRY_SLOTS), 0);
}
