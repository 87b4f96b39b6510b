/*
 * Checks the parsers of IMAP command arguments, mostly through tables of input and expected
 * outcome: sequence sets, STORE items and flag lists, STATUS items and the APPEND date-time. The
 * last test goes the other way and builds set text from UIDs. The tests share no state; the two
 * for sequence sets go through parse(), which turns the parsed ranges back into text so that a
 * whole result compares as one string.
 */
#include "Args.h"

#include "Str.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The ranges of a parse as text: "5", "2:4", joined by ","; the result
// code when it is not 1.
std::string parse(const std::string& set, uint32_t limit, int uid = 0)
{
    // The parser is given no array length, so the array has the full SEQUENCE_MAXRANGES entries.
    std::vector<SequenceRange> ranges(SEQUENCE_MAXRANGES);
    int r = SequenceSet_Parse(limit, uid, set.c_str(), ranges.data());
    if (r != 1)
        return "result " + std::to_string(r);
    std::string out;
    for (const SequenceRange& s : ranges) {
        if (!out.empty())
            out += ",";
        out += std::to_string(s.first);
        if (s.isRange)
            out += ":" + std::to_string(s.second);
        // Each range up to the last must carry the uid argument given to the parser.
        EXPECT_EQ(s.uidFlag, uid);
        if (s.lastRange)
            return out;
    }
    // Reached only when no entry is marked as the last.
    return "no last range";
}

TEST(SequenceSet, ElementsRangesAndStars)
{
    // A star stands for the limit, so "*:3" with limit 5 gives 5:3, its order kept. With limit 0 a
    // star has no value and the result is 0 rather than the error -1. Plain numbers are not cut to
    // the limit: 4294967295 passes with limit 7, while 0 and anything above 32 bits are refused.
    struct Case {
        const char* set;
        uint32_t limit;
        const char* ranges;
    } cases[] = {
        {"2:4,7", 10, "2:4,7"},
        {"*", 5, "5"},
        {"*:3", 5, "5:3"},
        {"1:*", 5, "1:5"},
        {"1:2,*", 5, "1:2,5"},
        {"1:*", 0, "result 0"},
        {"3,*", 0, "result 0"},
        {"1:4294967295", 7, "1:4294967295"},
        {"4294967295", 7, "4294967295"},
        {"4294967296", 7, "result -1"},
        {"99999999999", 7, "result -1"},
        {"0", 7, "result -1"},
        {"0:3", 7, "result -1"},
        {"3:0", 7, "result -1"},
        {"1,", 7, "result -1"},
        {",1", 7, "result -1"},
        {"1::2", 7, "result -1"},
        {"1:2:3", 7, "result -1"},
        {"5:", 7, "result -1"},
        {"", 7, "result -1"},
        {"1 2", 7, "result -1"},
        {"2*", 7, "result -1"},
        {"**", 7, "result -1"},
        {"*:*", 7, "7:7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.set, c.limit), c.ranges) << c.set;
    EXPECT_EQ(parse("3:5", 9, 1), "3:5");
}

TEST(SequenceSet, AtMostAThousandElements)
{
    // The set 1,2,...,1000 must come back unchanged; one more element makes the whole set an
    // error.
    std::string set;
    for (int i = 1; i <= 1000; i++)
        set += (i > 1 ? "," : "") + std::to_string(i);
    std::string ranges = parse(set, 2000);
    EXPECT_EQ(ranges, set);
    EXPECT_EQ(parse(set + ",1001", 2000), "result -1");
}

TEST(StoreItem, ModesSilenceAndFlags)
{
    // Item and flag names match in any case, and the parentheses may be left out but not left
    // open. In rows with result -1 the remaining numbers are fillers that are not compared.
    struct Case {
        const char* item;
        const char* flags;
        int result, mode, silent, bits;
    } cases[] = {
        {"+FLAGS.SILENT", "(\\Seen \\Deleted)", 0, STORE_ADD, 1, FLAG_SEEN | FLAG_DELETED},
        {"flags", "()", 0, STORE_REPLACE, 0, 0},
        {"-Flags", "\\answered", 0, STORE_REMOVE, 0, FLAG_ANSWERED},
        {"FLAGS", "(\\Draft  \\Flagged)", 0, STORE_REPLACE, 0, FLAG_DRAFT | FLAG_FLAGGED},
        {"FLAGS", "(\\Recent)", -1, 0, 0, 0},
        // A keyword is valid and kept by no one; a word that is no atom is not.
        {"FLAGS", "(\\Seen $Keyword)", 0, STORE_REPLACE, 0, FLAG_SEEN},
        {"+FLAGS", "($Forwarded)", 0, STORE_ADD, 0, 0},
        {"+FLAGS", "$Forwarded NonJunk", 0, STORE_ADD, 0, 0},
        {"FLAGS", "(a]b)", -1, 0, 0, 0},
        {"FLAGS", "(key%)", -1, 0, 0, 0},
        {"FLAGS", "(\\Bogus)", -1, 0, 0, 0},
        {"FLAGS", "(\\Seen", -1, 0, 0, 0},
        {"FLAGS", "(\\)", -1, 0, 0, 0},
        {"FLAGS.LOUD", "()", -1, 0, 0, 0},
        {"FLAGSX", "()", -1, 0, 0, 0},
        {"*FLAGS", "()", -1, 0, 0, 0},
        {"FLAGS", nullptr, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        StoreItem item{};
        ASSERT_EQ(StoreItem_Parse(c.item, c.flags, &item), c.result) << c.item << " " << c.flags;
        if (c.result == 0) {
            EXPECT_EQ(item.mode, c.mode);
            EXPECT_EQ(item.silent, c.silent);
            EXPECT_EQ(item.flags, c.bits);
            EXPECT_EQ(item.lastItem, 1);
        }
    }
    // With 1 as the last argument \Recent is accepted, unlike in the STORE row above, but it
    // leaves neither a bit nor a keyword.
    FlagList list;
    EXPECT_EQ(FlagList_Parse("(\\Recent \\Seen)", &list, 1), 0);
    EXPECT_EQ(FlagList_Bits(&list), FLAG_SEEN);
    EXPECT_TRUE(KeyedList_IsEmpty(&list.keywords[0]));
}

TEST(StatusItems, WordsOfExactLength)
{
    // A missing closing parenthesis is tolerated, but a missing opening one or text after the
    // closing one is not.
    struct Case {
        const char* text;
        int result, bits;
    } cases[] = {
        {"(MESSAGES UNSEEN)", 0, STATUS_MESSAGES | STATUS_UNSEEN},
        {"(uidnext uidvalidity recent)", 0, STATUS_UIDNEXT | STATUS_UIDVALIDITY | STATUS_RECENT},
        {"()", 0, 0},
        {"(MESSAGES", 0, STATUS_MESSAGES},
        {"(MESSAGE)", -1, 0},
        {"(MESSAGESX)", -1, 0},
        {"(MESSAGES) x", -1, 0},
        {"MESSAGES", -1, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no row expects, so the "()" row passes only if the parser really
        // stores 0.
        int bits = -1;
        ASSERT_EQ(StatusItems_Parse(c.text, &bits), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(bits, c.bits) << c.text;
        }
    }
}

TEST(DateTime, AppendForm)
{
    // The day takes two characters, a one-digit day being padded with a space, so "7-Jul-1996"
    // alone fails. Quotes around the whole text are allowed, and the month matches in any case.
    struct Case {
        const char* text;
        int ok;
    } cases[] = {
        {"17-Jul-1996 02:44:25 -0700", 1},
        {" 7-jul-1996 02:44:25 +0000", 1},
        {"\"17-JUL-1996 02:44:25 -0700\"", 1},
        {"7-Jul-1996 02:44:25 -0700", 0},
        {"17-Jux-1996 02:44:25 -0700", 0},
        {"17-J\"l-1996 02:44:25 -0700", 0},
        {"17-Jul-1996 02:44:25 *0700", 0},
        {"17-Jul-1996T02:44:25 -0700", 0},
        {"17-Jul-96 02:44:25 -0700", 0},
        {"17-Jul-1996 02:44:25 -07000", 0},
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Imap_CheckDateTime(c.text), c.ok) << c.text;
}

TEST(UidSet, RunsBecomeRanges)
{
    // Two neighbours already make a range, as in 1:2. The last row ends a run at the largest
    // 32-bit value.
    struct Case {
        std::vector<uint32_t> uids;
        const char* text;
    } cases[] = {
        {{3, 4, 5, 9, 11, 12}, "3:5,9,11:12"},
        {{}, ""},
        {{7}, "7"},
        {{1, 2}, "1:2"},
        {{4294967294u, 4294967295u}, "4294967294:4294967295"},
    };
    for (const Case& c : cases) {
        UidSetBuilder* b = nullptr;
        UidSet_Create(&b);
        for (uint32_t uid : c.uids)
            UidSet_Add(b, uid);
        char* text = nullptr;
        UidSet_Finish(&b, &text);
        // Finishing takes the builder away and clears the caller's pointer; the text is then the
        // caller's to free.
        EXPECT_EQ(b, nullptr);
        EXPECT_STREQ(text, c.text);
        Str_Free(&text);
    }
    // A long list grows the text as it needs.
    UidSetBuilder* b = nullptr;
    UidSet_Create(&b);
    std::string expected;
    // Steps of 2 keep any two UIDs from joining into a range: 400 numbers of 7 digits and 399
    // commas make 3199 characters.
    for (uint32_t uid = 1000000; uid < 1000000 + 400 * 2; uid += 2) {
        UidSet_Add(b, uid);
        expected += (expected.empty() ? "" : ",") + std::to_string(uid);
    }
    char* text = nullptr;
    UidSet_Finish(&b, &text);
    EXPECT_EQ(std::string(text), expected);
    Str_Free(&text);
}

} // namespace
