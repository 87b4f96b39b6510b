/*
 * Runs search criteria against a small INBOX and compares the numbers in the "* SEARCH" reply,
 * then checks the parser and the date comparison by themselves. Criteria arrive as arguments, are
 * joined and parsed into a tree of SearchKey nodes, and that tree is matched against the messages
 * of the view. SetUp appends four messages and lets the view pick them up; a test that needs a gap
 * between sequence numbers and UIDs expunges message 3 first. Render turns a tree into text, so
 * parser results can be compared as strings.
 */
#include "Search.h"

#include "FolderTestSupport.h"

#include "ErrMsg.h"
#include "FolderMessage.h"
#include "TextBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

struct Fixture {
    // Null selects the longer text that SetUp builds, because that one includes PAD.
    const char* text;
    const char* flags;
    const char* date; // INTERNALDATE; null for now
};

// Makes message 2 the only one above 1000 bytes, which the LARGER and SMALLER rows rely on.
const std::string PAD(2000, 'p');

// Four messages with distinct headers, flags, sizes and dates.
const Fixture MESSAGES[] = {
    {"From: Alice <alice@x.com>\r\nTo: bob@y.org\r\nSubject: hello world\r\n"
     "Date: Mon, 1 Feb 2021 10:00:00 +0000\r\n\r\napple\r\n",
     "(\\Seen)", "01-Feb-2021 10:00:00 +0000"},
    {nullptr, "(\\Answered \\Flagged)", "15-Mar-2022 08:00:00 +0100"},
    {"From: bob@y.org\r\nSubject: broken\r\nDate: garbage\r\n\r\ncherry\r\n", "(\\Deleted \\Draft)", nullptr},
    {"From: alice@x.com\r\nSubject: no date\r\n\r\napple banana\r\n", nullptr, nullptr},
};

class SearchTest : public AccountTest {
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        ErrMsg_InitThread();
        std::string second = "From: carol@z.net\r\nTo: alice@x.com\r\nCc: dave@w.com\r\n"
                             "Bcc: eve@v.com\r\nSubject: meeting\r\nX-Tag: blue\r\n"
                             "Date: 15 Mar 2022 08:00:00 +0100\r\n\r\nbanana " +
                             PAD + "\r\n";
        view = account->open("INBOX");
        ASSERT_NE(view, nullptr);
        for (const Fixture& f : MESSAGES) {
            std::string text = f.text != nullptr ? f.text : second;
            int error = 0;
            uint32_t uid = 0, validity = 0;
            ASSERT_EQ(Mbx_Append(view, f.flags, f.date, text.data(), nullptr, static_cast<long long>(text.size()),
                                 &error, &uid, &validity, 0),
                      0)
                << error;
        }
        // Appending alone is not enough: this call brings the new messages into the view. Its
        // reports are then taken and dropped, or they would stand before the reply of the first
        // search.
        Mbx_CheckNew(view, capture.report());
        capture.take();
    }
    void TearDown() override
    {
        // The view is null if opening it failed in SetUp. It has to be closed while the account
        // still exists.
        if (view != nullptr)
            account->close(&view);
        AccountTest::TearDown();
    }
    // The numbers of the "* SEARCH" line, or "error <code>".
    std::string search(const std::string& criteria, int uid = 0)
    {
        // The complete criteria go in as one argument. Joining several arguments is covered by the
        // parse tests.
        char* argv[] = {const_cast<char*>(criteria.c_str())};
        int error = 0;
        int r = Search_Folder(view, 1, argv, uid, capture.out(), &error);
        std::string out = capture.take();
        // Output written before the failure is added to the result, so an expected "error 22" also
        // demands that nothing was sent.
        if (r != 0)
            return "error " + std::to_string(error) + (out.empty() ? "" : " after " + out);
        // RFC 3501 §7.2.5: "* SEARCH", then a blank before each number.
        EXPECT_EQ(out.rfind("* SEARCH", 0), 0u) << out;
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
        // Drops the 8 characters of "* SEARCH" and the final CRLF. "* SEARCH 1 4" with its CRLF
        // has 14 characters, so 4 are kept: " 1 4".
        std::string numbers = out.substr(8, out.size() - 10);
        EXPECT_TRUE(numbers.empty() || (numbers[0] == ' ' && numbers.back() != ' ')) << out;
        return numbers.empty() ? numbers : numbers.substr(1);
    }

    Capture capture;
    FolderView* view = nullptr;
};

// Gives the day in the local zone, in the form the date keys take. Messages 3 and 4 were appended
// without a date, so they carry the time of the append and should match it.
std::string today(int dayOffset = 0)
{
    time_t now = time(nullptr) + dayOffset * 86400;
    char text[32];
    struct tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%d-%b-%Y", &local);
    return text;
}

// Expected numbers follow from the fixtures. The quoted "Alice <alice" finds only message 1,
// because message 4 has the same address without a name. "FROM alice NOT OR SEEN DELETED" starts
// from 1 and 4, and the negated OR removes 1, which is seen. A negated key also matches messages
// where the plain key cannot apply: NOT SENTON returns 3 and 4, which have no usable Date.
TEST_F(SearchTest, EveryKey)
{
    // With a time given, instants are compared: 10:30 at -0100 is 11:30 UTC, so message 1 of 10:00
    // UTC lies before it. SINCE includes the exact instant. A range may be written backwards, and
    // "*" is replaced by the highest number first, so "5:*" in a folder of four becomes 4:5 and
    // still finds message 4.
    struct Case {
        std::string criteria;
        const char* numbers;
    } cases[] = {
        {"ALL", "1 2 3 4"},
        {"ANSWERED", "2"},
        {"UNANSWERED", "1 3 4"},
        {"DELETED", "3"},
        {"UNDELETED", "1 2 4"},
        {"FLAGGED", "2"},
        {"UNFLAGGED", "1 3 4"},
        {"SEEN", "1"},
        {"UNSEEN", "2 3 4"},
        {"NOT SEEN", "2 3 4"},
        {"NOT UNSEEN", "1"},
        {"NOT NOT SEEN", "1"},
        {"DRAFT", "3"},
        {"UNDRAFT", "1 2 4"},
        {"KEYWORD x", ""},
        {"UNKEYWORD x", "1 2 3 4"},
        {"FROM alice", "1 4"},
        {"FROM a@x.com", ""},
        {"FROM alice@x.com", "1 4"},
        {"from \"Alice <alice\"", "1"},
        {"TO alice", "2"},
        {"CC dave", "2"},
        {"BCC eve", "2"},
        {"SUBJECT \"hello world\"", "1"},
        {"SUBJECT HELLO", "1"},
        {"HEADER X-Tag BLUE", "2"},
        {"HEADER Subject blue", ""},
        {"BODY apple", "1 4"},
        {"BODY meeting", ""},  // the body only: "meeting" is in a header
        {"TEXT meeting", "2"}, // the header and the body
        {"TEXT banana", "2 4"},
        {"LARGER 1000", "2"},
        {"SMALLER 1000", "1 3 4"},
        {"BEFORE 1-Jan-2022", "1"},
        {"ON 15-Mar-2022", "2"},
        {"SINCE 2-Feb-2021", "2 3 4"},
        {"SINCE \"01-Feb-2021 10:00:00 +0000\"", "1 2 3 4"},
        {"BEFORE \"01-Feb-2021 11:00:00 +0000\"", "1"},
        {"BEFORE \"01-Feb-2021 10:30:00 -0100\"", "1"},
        {"ON " + today(), "3 4"},
        {"SINCE " + today(), "3 4"},
        {"BEFORE " + today(), "1 2"},
        {"SENTBEFORE 1-Jan-2022", "1"},
        {"SENTON 15-Mar-2022", "2"},
        {"SENTSINCE 1-Jan-2000", "1 2"}, // "Date: garbage" and no Date match no SENT key
        {"NOT SENTON 1-Feb-2021", "2 3 4"},
        {"OR FROM carol TO bob", "1 2"},
        {"OR SEEN OR DELETED DRAFT", "1 3"},
        {"(FROM alice BODY banana)", "4"},
        {"(FROM alice) (BODY banana)", "4"},
        {"NOT (FROM alice BODY banana)", "1 2 3"},
        {"FROM alice NOT OR SEEN DELETED", "4"},
        {"2:3", "2 3"},
        {"2,4", "2 4"},
        {"3:*", "3 4"},
        {"1:* UNSEEN", "2 3 4"},
        {"UID 2:3", "2 3"},
        // "*" is the highest UID or number in use (RFC 3501 §9, §6.4.8).
        {"UID *", "4"},
        {"UID 3:*", "3 4"},
        {"UID 9:*", "4"},
        {"*", "4"},
        {"*:3", "3 4"},
        {"5:*", "4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search(c.criteria), c.numbers) << c.criteria;
    // RECENT, NEW and OLD are consistent with each other.
    std::string recent = search("RECENT"), old = search("OLD");
    // Which messages are recent is not fixed by the fixtures, so these lines check relations
    // between the keys and no literal numbers.
    EXPECT_EQ(search("NOT RECENT"), old);
    EXPECT_EQ(search("NEW"), search("RECENT UNSEEN"));
    EXPECT_EQ(search("OR RECENT OLD"), "1 2 3 4");
}

TEST_F(SearchTest, UidModeAndSequenceNumbersAfterAnExpunge)
{
    int count = 0, error = 0;
    // Removes message 3, the only one with \Deleted.
    ASSERT_EQ(Mbx_Expunge(view, nullptr, capture.report(), &count, &error), 0);
    capture.take();
    // Message 3 (UID 3) is gone: sequence 3 is now UID 4.
    EXPECT_EQ(search("ALL"), "1 2 3");
    // The last argument changes only the numbers in the reply. A plain "3" in the criteria remains
    // a sequence number, which is why the next line answers with UID 4.
    EXPECT_EQ(search("ALL", 1), "1 2 4");
    EXPECT_EQ(search("3", 1), "4");
    EXPECT_EQ(search("UID 4"), "3");
    // "*" is the last message still there, by number and by UID.
    EXPECT_EQ(search("*", 1), "4");
    // UID 3 no longer exists, but the range 3:4 still covers UID 4, reported as sequence 3.
    EXPECT_EQ(search("UID 3:*"), "3");
}

TEST_F(SearchTest, AddressesCompareAsParsedAndEmptyResults)
{
    const std::string text = "From: <user (comment)@ (comment) domain.org>\r\nTo: \"Smith, J.\" <js@[192.0.2.1]>\r\n"
                             "Cc: Team: one@a.example, two@b.example;\r\nSubject: addresses\r\n\r\nno match here\r\n";
    int error = 0;
    uint32_t uid = 0, validity = 0;
    ASSERT_EQ(Mbx_Append(view, nullptr, nullptr, text.data(), nullptr, static_cast<long long>(text.size()), &error,
                         &uid, &validity, 0),
              0);
    Mbx_CheckNew(view, capture.report());
    capture.take();
    const struct {
        const char* criteria;
        const char* numbers;
    } cases[] = {
        {"FROM user@domain.org", "5"},
        {"FROM \"<user@domain.org>\"", "5"},
        {"FROM comment", "5"}, // the field as written still counts
        {"TO \"Smith, J. <js@[192.0.2.1]>\"", "5"},
        {"CC two@b.example", "5"},
        {"CC \"Team:\"", "5"},
        {"FROM nobody@domain.org", ""},
        {"BODY addresses", ""},
        {"TEXT addresses", "5"},
        {"BODY \"no match\"", "5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search(c.criteria), c.numbers) << c.criteria;
    // Nothing found: "* SEARCH" alone.
    char criteria[] = "FROM nobody";
    char* argv[] = {criteria};
    // Called directly because search() strips the reply, and this check is about its exact bytes:
    // no blank may follow "* SEARCH" when there are no numbers.
    ASSERT_EQ(Search_Folder(view, 1, argv, 0, capture.out(), &error), 0);
    EXPECT_EQ(capture.take(), "* SEARCH\r\n");
}

// A criteria list as text: "!" before a negated key, a key's strings after
// "=" and "/", a list in "[]", OR's operands in "()", a set's UID ranges in
// "{}".
std::string Render(const SearchKey* list)
{
    // Lists just the codes these tests expect; another code would show as "?". UNSEEN needs no
    // entry because the parser stores it as a negated SEEN. A list has an empty name, since its
    // brackets identify it.
    static const std::pair<int, const char*> NAMES[] = {
        {SKEY_ANSWERED, "ANSWERED"}, {SKEY_DRAFT, "DRAFT"},     {SKEY_FLAGGED, "FLAGGED"}, {SKEY_FROM, "FROM"},
        {SKEY_HEADER, "HEADER"},     {SKEY_LARGER, "LARGER"},   {SKEY_LIST, ""},           {SKEY_OR, "OR"},
        {SKEY_SEEN, "SEEN"},         {SKEY_SUBJECT, "SUBJECT"}, {SKEY_TO, "TO"},           {SKEY_UID, "UID"},
    };
    std::string out;
    // Walks the keys joined by next, which must all match. Lists and OR operands hang off a key as
    // separate trees and are rendered by recursion.
    for (const SearchKey* k = list; k != nullptr; k = k->next) {
        if (!out.empty())
            out += " ";
        if (k->negation)
            out += "!";
        const char* name = "?";
        for (const auto& n : NAMES)
            if (n.first == k->code)
                name = n.second;
        out += name;
        if (k->string != nullptr)
            out += std::string("=") + k->string;
        if (k->second != nullptr)
            out += std::string("/") + k->second;
        // The number is printed for LARGER alone, so a value held by another key does not appear
        // in the expected trees.
        if (k->code == SKEY_LARGER)
            out += "=" + std::to_string(k->number);
        if (k->code == SKEY_LIST)
            out += "[" + Render(k->sub) + "]";
        if (k->code == SKEY_OR)
            out += "(" + Render(k->orFirst) + "," + Render(k->orSecond) + ")";
        if (k->code == SKEY_UID) {
            out += "{";
            // The comma is left out before the first range, found by comparing addresses; this
            // needs the loop variable to be a reference.
            for (const SequenceRange& r : k->ranges)
                out += (&r == k->ranges.data() ? "" : ",") + std::to_string(r.first) + ":" + std::to_string(r.second);
            out += "}";
        }
    }
    return out;
}

// The text a parser left unread.
std::string Rest(TextBuffer* buffer)
{
    std::string rest;
    for (int c; (c = TextBuffer_Next(buffer)) != 0;)
        rest.push_back(static_cast<char>(c));
    return rest;
}

// The caller owns the buffer and releases it with TextBuffer_Delete.
TextBuffer* Text(const char* text)
{
    TextBuffer* buffer = TextBuffer_Construct(SEARCH_CHUNKSIZE);
    TextBuffer_Append(buffer, text, std::strlen(text));
    return buffer;
}

// NOT flips the negation of the key that follows, so "NOT UNSEEN" ends as plain SEEN. Search
// strings are stored in upper case, which goes with the matching that ignores case. A set is kept
// in the order written and as UIDs, which still equal the sequence numbers here.
TEST_F(SearchTest, CriteriaParseIntoTheirTree)
{
    // The arguments are joined with single blanks: a quoted string may span
    // them.
    struct Case {
        std::vector<std::string> argv;
        int result;
        const char* tree;
    } cases[] = {
        {{"NOT", "UNSEEN"}, 0, "SEEN"},
        {{"UNSEEN"}, 0, "!SEEN"},
        {{"OR", "FROM", "a", "TO", "b"}, 0, "OR(FROM=A,TO=B)"},
        {{"(FROM a TO b)", "SEEN"}, 0, "[FROM=A TO=B] SEEN"},
        {{"SUBJECT", "\"hello", "world\""}, 0, "SUBJECT=HELLO WORLD"},
        {{"HEADER", "X-Tag", "blue", "LARGER", "100"}, 0, "HEADER=X-TAG/BLUE LARGER=100"},
        {{"NOT", "(SEEN", "OR", "DRAFT", "FLAGGED)"}, 0, "![SEEN OR(DRAFT,FLAGGED)]"},
        {{"2:3,1"}, 0, "UID{2:3,1:1}"},
        {{"FOO"}, 1001, ""},
        {{"SEEN)"}, 1001, ""},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        // The pointers refer to the strings of the table row, which outlive the call.
        for (const std::string& a : c.argv)
            argv.push_back(const_cast<char*>(a.c_str()));
        // A failed parse must leave no tree behind: the rows with 1001 expect Render to give an
        // empty string.
        SearchKey* tree = nullptr;
        int code = -1;
        EXPECT_EQ(Search_Parse(view, static_cast<int>(argv.size()), argv.data(), &tree, &code), c.result) << c.tree;
        // Failure is reported twice, by the parser's own 1001 as the return value and by the
        // folder error in code. Starting code at -1 shows that success stores 0.
        EXPECT_EQ(code, c.result == 0 ? 0 : FOLDER_ERR_PARAMETERS) << c.tree;
        EXPECT_EQ(Render(tree), c.tree);
        SearchKey_Delete(&tree);
    }
}

// List mode decides how far the parser reads. With 0 it takes one criterion, and a parenthesised
// list counts as one, including its ")". With 1 it goes on to the end of the text or to a ")" that
// it did not open, and leaves that for the caller.
TEST_F(SearchTest, OneCriterionAListOrASetLeavesTheRestUnread)
{
    int count = 0, error = 0;
    ASSERT_EQ(Mbx_Expunge(view, nullptr, capture.report(), &count, &error), 0);
    capture.take(); // sequence 3 is now UID 4
    struct Case {
        const char* text;
        int listMode;
        const char* tree;
        const char* rest;
    } keys[] = {
        {"SEEN FROM x", 0, "SEEN", " FROM x"},
        {"SEEN FROM x", 1, "SEEN FROM=X", ""},
        {"SEEN ANSWERED) DRAFT", 1, "SEEN ANSWERED", ") DRAFT"},
        {"(SEEN ANSWERED) DRAFT", 0, "[SEEN ANSWERED]", " DRAFT"},
        {"3 SEEN", 0, "UID{4:4}", " SEEN"},
    };
    for (const Case& c : keys) {
        TextBuffer* buffer = Text(c.text);
        SearchKey* list = nullptr;
        int code = 0;
        EXPECT_EQ(Search_ParseKeys(view, buffer, &list, c.listMode, 0, &code), 0) << c.text;
        EXPECT_EQ(Render(list), c.tree) << c.text;
        EXPECT_EQ(Rest(buffer), c.rest) << c.text;
        SearchKey_Delete(&list);
        TextBuffer_Delete(&buffer);
    }
    // Without uidFlag the numbers are sequence numbers and are converted while parsing. After the
    // expunge the UIDs are 1, 2 and 4, so "2:*" becomes 2:4 and "3,1" becomes 4:4,1:1. With
    // uidFlag the numbers are kept, "*" is the highest UID, and a reversed range such as "4:2" is
    // put in order.
    struct SetCase {
        const char* text;
        int uidFlag;
        int result;
        const char* ranges;
        const char* rest;
    } sets[] = {
        {"2:* ALL", 0, 0, "UID{2:4}", " ALL"},
        {"3,1", 0, 0, "UID{4:4,1:1}", ""},
        {"3:* SEEN", 1, 0, "UID{3:4}", " SEEN"},
        {"4:2", 1, 0, "UID{2:4}", ""},
        {"x", 1, 1001, "UID{}", ""},
    };
    for (const SetCase& c : sets) {
        TextBuffer* buffer = Text(c.text);
        // A bare key around the ranges, so that Render can print them.
        SearchKey key;
        key.code = SKEY_UID;
        int n = -1;
        EXPECT_EQ(Search_ParseSet(view, buffer, &key.ranges, &n, c.uidFlag), c.result) << c.text;
        EXPECT_EQ(Render(&key), c.ranges) << c.text;
        // The count must agree with the list even after a failure, where both are zero.
        EXPECT_EQ(n, static_cast<int>(key.ranges.size())) << c.text;
        // How much a failed parse has consumed is not part of the contract, so the rest is
        // compared only on success.
        if (c.result == 0) {
            EXPECT_EQ(Rest(buffer), c.rest) << c.text;
        }
        TextBuffer_Delete(&buffer);
    }
}

// Two codes are told apart: 22 for criteria that do not parse, and 5 for a date key whose date
// cannot be read. "0" is refused because sequence numbers start at 1. An empty list and an empty
// text are refused too, so a search needs at least one key.
TEST_F(SearchTest, Errors)
{
    struct Case {
        std::string criteria;
        const char* result;
    } cases[] = {
        {"FOO", "error 22"},
        {"0", "error 22"},
        {"(SEEN", "error 22"},
        {"SEEN)", "error 22"},
        {"()", "error 22"},
        {"NOT", "error 22"},
        {"OR SEEN", "error 22"},
        {"FROM", "error 22"},
        {"HEADER X-Tag", "error 22"},
        {"SUBJECT \"unterminated", "error 22"},
        {"BEFORE notadate", "error 5"},
        {"SENTON 32-Foo-2020", "error 5"},
        {"", "error 22"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search(c.criteria), c.result) << c.criteria;
}

TEST_F(SearchTest, NestingIsLimited)
{
    std::string deep(5000, '(');
    // The parentheses balance, so only the depth can be the reason for the error.
    EXPECT_EQ(search(deep + "SEEN" + std::string(5000, ')')), "error 22");
    EXPECT_EQ(search(std::string(5000, '(')), "error 22");
    std::string nots;
    // Each OR takes the next OR as its second operand, which nests 5000 levels deep without a
    // single parenthesis. The limit has to count these as well.
    for (int i = 0; i < 5000; i++)
        nots += "OR SEEN ";
    EXPECT_EQ(search(nots + "SEEN"), "error 22");
    // Within the limit nesting works.
    std::string ok(SEARCH_MAXDEPTH, '(');
    // Exactly SEARCH_MAXDEPTH levels are still accepted. The answer is message 1, the only one
    // seen.
    EXPECT_EQ(search(ok + "SEEN" + std::string(SEARCH_MAXDEPTH, ')')), "1");
}

// A criterion with a time and a zone compares instants; one with a date
// alone compares the message's date as written in its own zone.
TEST(SearchDateTest, ZonesCountOnlyWhereTheCriterionGivesOne)
{
    // The third row needs the zones: 11:00 +0200 is 09:00 UTC, so the message of 10:00 UTC is
    // later, although its clock time is earlier. In the fifth row the message is already on 18
    // December in UTC, but a criterion without a time looks at the written day, the 17th, and
    // finds them equal.
    struct Case {
        const char* message;
        const char* criterion;
        int order;
    };
    const Case cases[] = {
        {"17 Dec 2026 23:30:00 -0500", "18 Dec 2026 04:30:00 +0000", 0},
        {"18 Dec 2026 00:30:00 +0100", "17 Dec 2026 23:30:00 +0000", 0},
        {"17 Dec 2026 10:00:00 +0000", "17 Dec 2026 11:00:00 +0200", 1},
        {"17 Dec 2026 10:00:00 +0200", "17 Dec 2026 09:00:00 +0000", -1},
        {"17 Dec 2026 23:30:00 -0500", "17-Dec-2026", 0},
        {"17 Dec 2026 23:30:00 -0500", "18-Dec-2026", -1},
        {"18 Dec 2026 00:30:00 +0100", "17-Dec-2026", 1},
    };
    for (const Case& c : cases) {
        SearchDate message{}, criterion{};
        // SearchDate_Parse returns 1 on success, unlike the search functions above, which return
        // 0.
        ASSERT_EQ(SearchDate_Parse(c.message, &message), 1) << c.message;
        ASSERT_EQ(SearchDate_Parse(c.criterion, &criterion), 1) << c.criterion;
        // The message comes first: 1 means it is later than the criterion, -1 earlier.
        EXPECT_EQ(SearchDate_Compare(&message, &criterion), c.order) << c.message << " / " << c.criterion;
    }
}

} // namespace
