/*
 * Exercises a store of short-lived attributes, where a key leads to an entry of "Name: value"
 * lines and the entry as a whole has one expiry. Writes and reads pick a line by name and instance
 * number, with 0 standing for all instances and a null value for removal. The fixture gives each
 * case its own key and a clock moved by hand, so the expiry seconds are exact; the last case goes
 * back to the system's clocks and lets threads share an entry. Name_Hash16 is checked apart,
 * against fixed values.
 */
#include "StoppedClock.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class VolAttrTest : public StoppedClockTest {
protected:
    int write(const char* name, int n, int lifetime, const char* value)
    {
        return VolAttr_Write(key_.c_str(), name, n, lifetime, value);
    }
    // The value read, or "<none>" when not found.
    std::string read(const char* name, int n)
    {
        char out[VOLATTR_BUFSIZE];
        int rc = VolAttr_Read(key_.c_str(), name, n, out);
        EXPECT_GE(rc, 0);
        if (rc == 0) {
            EXPECT_STREQ(out, "");
            return "<none>";
        }
        return out;
    }
};

} // namespace

TEST(NameHash16, ValuesIgnoreCaseOfAsciiLettersOnly)
{
    struct Case {
        std::string text;
        int hash;
    };
    // The values agree with a 16-bit word whose bytes are swapped before each upper-cased
    // character and its position, from 0, are XORed into it: "abc" gives 0x0041, 0x4143, then
    // 0x4300, which is 17152.
    const std::vector<Case> cases = {
        {"", 0},
        {"a", 65},
        {"abc", 17152},
        {"ABC", 17152},
        {"aBc", 17152},
        {"Mailboxes", 1861},
        {"/srv/mail/Domains/com/example", 31309},
        {"\xe4\xc4", 58565}, // bytes above 127 are taken as they are
        {"\xc4\xc4", 50373},
        {std::string(300, 'x'), 514},
        {std::string(256, 'x') + "y", 89}, // the position counts modulo 256
        {std::string(256, 'X') + "Y", 89},
        {std::string(255, 'x') + "y", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Name_Hash16(c.text.c_str()), c.hash) << c.text.substr(0, 20);
}

TEST_F(VolAttrTest, InitTwiceIsHarmless)
{
    ASSERT_EQ(write("Count", 0, 60, "1"), 0);
    // SetUp has initialised the store already; a further call must keep what it holds, or the
    // value just written would be gone.
    EXPECT_EQ(VolAttr_Init(), 0);
    EXPECT_EQ(read("Count", 1), "1");
}

TEST_F(VolAttrTest, EntryLivesAsLongAsItsLongestLivedWrite)
{
    struct Step {
        long at;
        std::string retry, counter;
    };
    ASSERT_EQ(write("RetryTime", 0, 10, "r"), 0);
    // The last second counts: written at 0 for 10 seconds, the entry is still read at 10 and is
    // gone at 11.
    const std::vector<Step> single = {{0, "r", "<none>"}, {10, "r", "<none>"}, {11, "<none>", "<none>"}};
    for (const Step& s : single) {
        at(s.at);
        EXPECT_EQ(read("RetryTime", 1), s.retry) << "after " << s.at << " s";
    }

    at(20);
    ASSERT_EQ(write("Counter", 0, 300, "c"), 0);
    ASSERT_EQ(write("RetryTime", 0, 10, "r"), 0); // a shorter write does not shorten it
    // Counter, written at 20 for 300 seconds, carries the entry to 320. RetryTime alone would have
    // ended at 30, but it is read at 31 and 320 because lines have no expiry of their own.
    const std::vector<Step> both = {{20, "r", "c"}, {31, "r", "c"}, {320, "r", "c"}, {321, "<none>", "<none>"}};
    for (const Step& s : both) {
        at(s.at);
        EXPECT_EQ(read("RetryTime", 1), s.retry) << "after " << s.at << " s";
        EXPECT_EQ(read("Counter", 1), s.counter) << "after " << s.at << " s";
    }

    // An expired entry is gone: a new write starts from empty text.
    ASSERT_EQ(write("Counter", 0, 5, "new"), 0);
    // A null name asks for the name at that number. RetryTime is not found beside Counter, so the
    // expired text was not carried over into the new entry.
    EXPECT_EQ(read(nullptr, 1), "Counter");
    EXPECT_EQ(read(nullptr, 2), "<none>");
}

TEST_F(VolAttrTest, InstancesAreReplacedAndRemovedByNumber)
{
    struct Case {
        const char* title;
        int n;
        const char* value;
        std::string all; // every value of "Server" afterwards, joined
    };
    const std::vector<Case> cases = {
        {"n 0 with a value keeps one instance", 0, "new", "new"},
        {"n 2 without a value drops the second", 2, nullptr, "one"},
        {"n 1 with a value replaces the first", 1, "new", "new two"},
        {"n 3 of two appends", 3, "three", "one two three"},
        {"n 0 without a value drops all", 0, nullptr, "<none>"},
    };
    for (const Case& c : cases) {
        key_ += "+"; // a fresh entry per case
        ASSERT_EQ(write("Server", 0, 60, "one"), 0);
        ASSERT_EQ(write("Other", 0, 60, "x"), 0);
        ASSERT_EQ(write("Server", 2, 60, "two"), 0); // no second yet: appended
        ASSERT_EQ(read("Server", 0), "one two");
        ASSERT_EQ(write("Server", c.n, 60, c.value), 0);
        EXPECT_EQ(read("Server", 0), c.all) << c.title;
        // Asked for in lower case, so this shows both that names ignore case and that changes to
        // "Server" leave other lines alone.
        EXPECT_EQ(read("other", 1), "x") << c.title;
    }
}

TEST_F(VolAttrTest, ReadsByNumberAndNamesInLineOrder)
{
    ASSERT_EQ(write("Addr", 1, 60, "a1"), 0);
    ASSERT_EQ(write("Addr", 2, 60, "a2"), 0);
    ASSERT_EQ(write("Time", 1, 60, "t1"), 0);
    ASSERT_EQ(write("addr", 3, 60, "a3"), 0); // a third instance, after "Time"
    ASSERT_EQ(write("Empty", 1, 60, ""), 0);

    EXPECT_EQ(read("ADDR", 0), "a1 a2 a3");
    EXPECT_EQ(read("Addr", 2), "a2");
    EXPECT_EQ(read("Addr", 4), "<none>");
    EXPECT_EQ(read("Add", 1), "<none>"); // a prefix of a name is not the name
    EXPECT_EQ(read("Empty", 1), "");
    EXPECT_EQ(read("Missing", 0), "<none>");

    // Names count once per change from one line to the next.
    const std::vector<std::string> names = {"Addr", "Time", "addr", "Empty", "<none>"};
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(read(nullptr, static_cast<int>(i) + 1), names[i]);

    // No output buffer: only the answer.
    EXPECT_EQ(VolAttr_Read(key_.c_str(), "Time", 1, nullptr), 1);
    EXPECT_EQ(VolAttr_Read(key_.c_str(), "Nope", 1, nullptr), 0);
}

TEST_F(VolAttrTest, KeysDifferingInCaseAreOneEntry)
{
    std::string lower = key_ + "/example.com", upper = key_ + "/EXAMPLE.Com";
    ASSERT_EQ(VolAttr_Write(lower.c_str(), "RetryTime", 0, 60, "5"), 0);
    char out[VOLATTR_BUFSIZE];
    EXPECT_EQ(VolAttr_Read(upper.c_str(), "retrytime", 1, out), 1);
    EXPECT_STREQ(out, "5");
    ASSERT_EQ(VolAttr_Write(upper.c_str(), "RetryTime", 0, 60, nullptr), 0);
    // The removal under the other spelling reached the same entry, so not even a first name is
    // left.
    EXPECT_EQ(VolAttr_Read(lower.c_str(), nullptr, 1, out), 0);
}

TEST_F(VolAttrTest, EmptiedEntryIsGoneDespiteItsLifetime)
{
    ASSERT_EQ(write("Counter", 0, 300, "1"), 0);
    ASSERT_EQ(write("Counter", 0, 300, nullptr), 0);
    EXPECT_EQ(read(nullptr, 1), "<none>");
    // Written again, it lives only as long as the new write says.
    ASSERT_EQ(write("Counter", 0, 10, "2"), 0);
    // Had the old 300 seconds survived the emptying, the value would still be there at 11.
    at(11);
    EXPECT_EQ(read("Counter", 1), "<none>");
}

TEST_F(VolAttrTest, LineBreaksAndOverlongTextAreRefused)
{
    ASSERT_EQ(write("Name", 0, 60, "kept"), 0);
    // Entries are text lines, so an LF let through would make "Injected" an attribute of its own;
    // the read further down checks that it is not.
    EXPECT_LT(write("Name", 0, 60, "evil\nInjected: 1"), 0);
    EXPECT_STREQ(ErrMsg_Text(0), "Invalid volatile attribute");
    EXPECT_LT(write("Bad\rName", 0, 60, "1"), 0);
    EXPECT_EQ(read("Name", 0), "kept");
    EXPECT_EQ(read("Injected", 0), "<none>");

    // "Name: kept\n" is 11 characters: a value that fills the rest exactly
    // fits, one more character does not.
    std::string value(VOLATTR_TEXTMAX - 11 - 7, 'v'); // "Long: " and LF
    ASSERT_EQ(write("Long", 0, 60, value.c_str()), 0);
    EXPECT_EQ(read("Long", 1), value);
    // The new value replaces the old line, so the text would exceed the limit by just one
    // character. The refusal must leave both attributes as they were.
    EXPECT_LT(write("Long", 0, 60, (value + "v").c_str()), 0);
    EXPECT_STREQ(ErrMsg_Text(0), "Volatile attributes too long");
    EXPECT_EQ(read("Long", 1), value);
    EXPECT_EQ(read("Name", 1), "kept");
}

TEST_F(VolAttrTest, ConcurrentWritersAndReadersOfSharedAndOwnKeys)
{
    VolAttr_SetTestClock(0); // the system's clocks, read by every thread
    const int threads = 8, rounds = 500;
    std::string shared = key_ + "/shared";
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            ErrMsg_InitThread();
            std::string own = key_ + "/own" + std::to_string(t);
            // Each thread has its own name inside the shared entry. If a write worked from a stale
            // copy of the text, another thread's line would be lost or fall back, and its read
            // would not match.
            std::string name = "T" + std::to_string(t);
            char out[VOLATTR_BUFSIZE];
            for (int i = 0; i < rounds; i++) {
                std::string v = std::to_string(i);
                // The || stops at the first failure, so the buffer is compared only after a read
                // that found something.
                if (VolAttr_Write(own.c_str(), "Round", 0, 60, v.c_str()) < 0 ||
                    VolAttr_Read(own.c_str(), "Round", 1, out) != 1 || v != out)
                    failures++;
                if (VolAttr_Write(shared.c_str(), name.c_str(), 0, 60, v.c_str()) < 0 ||
                    VolAttr_Read(shared.c_str(), name.c_str(), 1, out) != 1 || v != out)
                    failures++;
                // Which name comes first depends on the threads, so only a failed read counts
                // here.
                if (VolAttr_Read(shared.c_str(), nullptr, 1, out) < 0)
                    failures++;
            }
            ErrMsg_ExitThread();
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    char out[VOLATTR_BUFSIZE];
    for (int t = 0; t < threads; t++) {
        std::string name = "T" + std::to_string(t);
        // Number 0 joins all instances, so a line doubled by a race would show up as more than the
        // one expected "499".
        ASSERT_EQ(VolAttr_Read(shared.c_str(), name.c_str(), 0, out), 1);
        EXPECT_EQ(std::string(out), std::to_string(rounds - 1));
    }
}
