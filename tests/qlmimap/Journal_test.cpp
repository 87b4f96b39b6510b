#include "Journal.h"

#include "ImapFile.h"
#include "ImapTestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = FreshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        Journal_Init(&log, dir.c_str(), "_test");
    }

    // The records a fresh reader finds: "sequence type payload" each.
    std::vector<std::string> read(JournalReadInfo* info = nullptr)
    {
        ImapJournal reader;
        Journal_Init(&reader, dir.c_str(), "_test");
        std::vector<std::string> out;
        JournalReadInfo local;
        int r = Journal_Read(
            &reader,
            [&](const JournalRecord& rec) {
                out.push_back(std::to_string(rec.sequence) + " " + rec.type + " " + rec.payload);
            },
            info != nullptr ? info : &local);
        EXPECT_GE(r, 0);
        return out;
    }
    // A log of n records "record 1" ... "record n", closed: its text.
    std::string records(int n)
    {
        EXPECT_EQ(Journal_Open(&log), 0);
        for (int i = 1; i <= n; i++)
            append('A', "record " + std::to_string(i));
        Journal_Close(&log);
        return ReadFile(dir + "_test.jnl");
    }
    void append(char type, const std::string& payload)
    {
        JournalEntry e{type, payload};
        long long end = 0;
        ASSERT_EQ(Journal_Append(&log, &e, 1, &end), 0);
        ASSERT_EQ(Journal_Sync(&log, end), 0);
    }

    std::string dir;
    ImapJournal log;
};

TEST_F(JournalTest, RecordsComeBackInOrderWithTheirNumbers)
{
    EXPECT_EQ(read().size(), 0u);
    JournalReadInfo info;
    ImapJournal probe;
    Journal_Init(&probe, dir.c_str(), "_test");
    EXPECT_EQ(Journal_Read(
                  &probe, [](const JournalRecord&) {}, &info),
              0); // no log at all
    ASSERT_EQ(Journal_Open(&log), 0);
    EXPECT_EQ(ReadFile(dir + "_test.jnl"), "1 _test\r\n");
    append('A', "first record");
    std::vector<JournalEntry> two = {{'F', "8 8 1:5,7"}, {'X', "3"}};
    long long end = 0;
    ASSERT_EQ(Journal_Append(&log, two.data(), two.size(), &end), 0);
    EXPECT_EQ(end, static_cast<long long>(ReadFile(dir + "_test.jnl").size()));
    EXPECT_EQ(read(), (std::vector<std::string>{"1 A first record", "2 F 8 8 1:5,7", "3 X 3"}));
    // The line is the documented text with its checksum: the CRC-32 of the
    // text (its check value for "123456789" is cbf43926).
    EXPECT_EQ(Journal_FormatLine(1, 'A', "first record"), "1 A first record 4ef3afef\r\n");
    EXPECT_EQ(Journal_Checksum("123456789", 9), 0xcbf43926u);
    EXPECT_EQ(ReadFile(dir + "_test.jnl").substr(0, 36), "1 _test\r\n1 A first record 4ef3afef\r\n");
    // A reopened log goes on with the next number; a replacement keeps
    // counting and holds only what it is given.
    Journal_Close(&log);
    ImapJournal again;
    Journal_Init(&again, dir.c_str(), "_test");
    ASSERT_EQ(Journal_Read(
                  &again, [](const JournalRecord&) {}, &info),
              1);
    EXPECT_EQ(again.nextSequence, 4u);
    ASSERT_EQ(Journal_Open(&again), 0);
    JournalEntry p{'P', "12 name/id"};
    ASSERT_EQ(Journal_Replace(&again, &p, 1), 0);
    EXPECT_EQ(read(), (std::vector<std::string>{"4 P 12 name/id"}));
    ASSERT_EQ(Journal_Remove(&again), 0);
    EXPECT_FALSE(FileExists(dir + "_test.jnl"));
    EXPECT_FALSE(FileExists(dir + "_test.old"));
}

TEST_F(JournalTest, ACutEndIsNeverReadAndIsRemovedBeforeTheNextRecord)
{
    std::string whole = records(4);
    std::vector<size_t> ends; // the byte after each record
    for (size_t p = whole.find('\n'); p != std::string::npos; p = whole.find('\n', p + 1))
        ends.push_back(p + 1);
    ASSERT_EQ(ends.size(), 5u); // the version line and four records
    // Every cut: the whole records before it, nothing of the cut one.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        WriteFile(dir + "_test.jnl", whole.substr(0, cut));
        size_t whole_records = 0;
        for (size_t i = 1; i < ends.size(); i++)
            whole_records += ends[i] <= cut ? 1 : 0;
        JournalReadInfo info;
        std::vector<std::string> got = read(&info);
        ASSERT_EQ(got.size(), whole_records) << "cut at " << cut;
        EXPECT_EQ(info.damaged, 0) << cut;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i], std::to_string(i + 1) + " A record " + std::to_string(i + 1));
    }
    // Cut in the third record: the next append follows the second.
    WriteFile(dir + "_test.jnl", whole.substr(0, ends[3] - 5));
    ImapJournal next;
    Journal_Init(&next, dir.c_str(), "_test");
    JournalReadInfo info;
    ASSERT_EQ(Journal_Read(
                  &next, [](const JournalRecord&) {}, &info),
              1);
    ASSERT_EQ(Journal_Open(&next), 0);
    JournalEntry e{'A', "after the cut"};
    long long end = 0;
    ASSERT_EQ(Journal_Append(&next, &e, 1, &end), 0);
    EXPECT_EQ(read(), (std::vector<std::string>{"1 A record 1", "2 A record 2", "3 A after the cut"}));
}

TEST_F(JournalTest, BadLinesEndTheLogAndWholeRecordsAfterThemAreDamage)
{
    std::string whole = records(3);
    size_t second = whole.find("2 A record 2");
    struct Case {
        const char* what;
        std::string text;
        size_t records;
        int damaged;
    } cases[] = {
        {"a changed byte", whole.substr(0, second + 4) + "X" + whole.substr(second + 5), 1, 1},
        {"a number out of sequence",
         whole.substr(0, second) + Journal_FormatLine(5, 'A', "record 2") + whole.substr(whole.find("3 A")), 1, 1},
        {"a NUL in the payload",
         whole.substr(0, second) + Journal_FormatLine(2, 'A', std::string("a\0b", 3)) + whole.substr(whole.find("3 A")),
         1, 1},
        {"a line without CR", whole.substr(0, whole.size() - 2) + "\n", 2, 0},
        {"garbage at the end", whole + "junk\r\n", 3, 0},
    };
    for (const Case& c : cases) {
        WriteFile(dir + "_test.jnl", c.text);
        JournalReadInfo info;
        EXPECT_EQ(read(&info).size(), c.records) << c.what;
        EXPECT_EQ(info.damaged, c.damaged) << c.what;
    }
    // Another version is not read at all.
    WriteFile(dir + "_test.jnl", "2 _test\r\n" + whole.substr(whole.find('\n') + 1));
    ImapJournal other;
    Journal_Init(&other, dir.c_str(), "_test");
    JournalReadInfo info;
    EXPECT_EQ(Journal_Read(
                  &other, [](const JournalRecord&) {}, &info),
              -1);
}

TEST_F(JournalTest, AReplacementCutShortLeavesTheOldLogReadable)
{
    ASSERT_EQ(Journal_Open(&log), 0);
    append('A', "kept");
    Journal_Close(&log);
    // The swap's middle: the real file renamed to ".old", the new not yet in.
    ASSERT_EQ(::rename((dir + "_test.jnl").c_str(), (dir + "_test.old").c_str()), 0);
    WriteFile(dir + "_test.new", "1 _test\r\n");
    JournalReadInfo info;
    EXPECT_EQ(read(&info), (std::vector<std::string>{"1 A kept"}));
    EXPECT_EQ(info.fromOld, 1);
}

TEST_F(JournalTest, ARecordThatWouldNotReadBackIsRefusedAndNothingWritten)
{
    ASSERT_EQ(Journal_Open(&log), 0);
    append('A', std::string("bytes \x80\xff\t kept"));
    std::string before = ReadFile(dir + "_test.jnl");
    for (const std::string& bad : {std::string("two\r\nlines"), std::string("a\0b", 3), std::string()}) {
        JournalEntry e{'A', bad};
        long long end = 0;
        EXPECT_EQ(Journal_Append(&log, &e, 1, &end), -1);
    }
    EXPECT_EQ(ReadFile(dir + "_test.jnl"), before);
    append('A', "after");
    EXPECT_EQ(read(), (std::vector<std::string>{std::string("1 A bytes \x80\xff\t kept"), "2 A after"}));
}

TEST_F(JournalTest, UidSetsAndEncodedWords)
{
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    ASSERT_TRUE(Journal_ParseUidSet("1:5,7,9:8,4294967295", &ranges));
    EXPECT_EQ(ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 5}, {7, 7}, {8, 9}, {4294967295u, 4294967295u}}));
    for (const char* bad : {"", "0", "1:", ":3", "1,,2", "4294967296", "1 2", "a"})
        EXPECT_FALSE(Journal_ParseUidSet(bad, &ranges)) << bad;
    const char rawText[] = "name.821/<id with blank>%\x01\xff";
    std::string raw(rawText, sizeof rawText - 1);
    std::string encoded = Journal_Encode(raw);
    EXPECT_EQ(encoded.find_first_of(" \x01\xff"), std::string::npos);
    std::string back;
    ASSERT_TRUE(Journal_Decode(encoded, &back));
    EXPECT_EQ(back, raw);
    for (const char* bad : {"%", "%4", "%G0", "a b"})
        EXPECT_FALSE(Journal_Decode(bad, &back)) << bad;
}

} // namespace
