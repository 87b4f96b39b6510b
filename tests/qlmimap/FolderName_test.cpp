/*
 * Pins down how folder names are checked, normalised, split, compared, matched against list
 * patterns and quoted for responses, mostly through tables of literal cases. Normalising separates
 * a leading marker such as "~/" from the name, and matching and quoting take such prefixes as
 * arguments of their own. Names and parts come back as allocated strings that the tests release,
 * while display text, prefixes and quoted output go into std::string objects supplied by the
 * caller.
 */
#include "FolderName.h"

#include "Str.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(FolderName, Validation)
{
    // The limit of 180 characters leaves out a leading "~/" and a trailing "/", so the row with
    // both passes at 183. Too long gives 37, while an empty name, a control or non-ASCII character
    // and an empty, "." or ".." level give 7.
    struct Case {
        std::string name;
        int valid, error;
    } cases[] = {
        {"inbox", 1, 0},
        {"Inbox", 1, 0},
        {"Work/2024", 1, 0},
        {std::string(180, 'a'), 1, 0},
        {std::string(181, 'a'), 0, 37},
        {"~/" + std::string(180, 'a') + "/", 1, 0},
        {"", 0, 7},
        {"tab\there", 0, 7},
        {"caf\xc3\xa9", 0, 7},
        {"a//b", 0, 7},
        {"a/./b", 0, 7},
        {"a/../b", 0, 7},
        {"a/..", 0, 7},
        {"~", 0, 7},
        {"//", 0, 7},
        {"\"\"", 0, 7},
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that a valid name also writes the error, as 0.
        int error = -1;
        EXPECT_EQ(FolderName_Validate(c.name.c_str(), &error), c.valid) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    std::string levels = "a";
    // The loop builds 50 levels in 99 characters. One more level makes 101 characters, still far
    // below the length limit, so error 36 can come only from the depth.
    for (int i = 1; i < 50; i++)
        levels += "/a";
    int error = -1;
    EXPECT_EQ(FolderName_Validate(levels.c_str(), &error), 1);
    levels += "/a";
    EXPECT_EQ(FolderName_Validate(levels.c_str(), &error), 0);
    EXPECT_EQ(error, 36);
}

TEST(FolderName, Normalisation)
{
    // Quotes and their backslash escapes are undone before the prefix is looked for, so "~/x" in
    // quotes still yields the prefix "~/". With strip at 0 the marker stays in the name. INBOX is
    // put in capitals only as a complete first level: "inbox/Sub" changes, "inboxes/x" does not. A
    // null text gives an empty name.
    struct Case {
        const char* text;
        int strip, trimQuote;
        const char* name;
        const char* prefix;
    } cases[] = {
        {"~/Work/", 1, 0, "Work", "~/"},
        {".~./a/b//", 1, 0, "a/b", ".~./"},
        {"\"My \\\"quoted\\\" \\\\ name\"", 1, 0, "My \"quoted\" \\ name", ""},
        {"\"~/x\"", 1, 0, "x", "~/"},
        {"\"~/x\"", 0, 0, "~/x", ""},
        {"inbox/Sub", 1, 0, "INBOX/Sub", ""},
        {"InBoX", 1, 0, "INBOX", ""},
        {"inboxes/x", 1, 0, "inboxes/x", ""},
        {"name\"", 1, 1, "name", ""},
        {"name\"", 1, 0, "name\"", ""},
        {"\"", 1, 1, "", ""},
        {nullptr, 1, 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string prefix;
        char* name = FolderName_Normalize(c.text, c.strip, &prefix, c.trimQuote);
        EXPECT_STREQ(name, c.name) << (c.text ? c.text : "null");
        EXPECT_EQ(prefix, c.prefix) << (c.text ? c.text : "null");
        Str_Free(&name);
    }
    char* arg = Str_Alloc("\"a b\"");
    FolderName_UnquoteQuotedArg(&arg);
    EXPECT_STREQ(arg, "a b");
    // A second call finds no quotes and leaves the text alone, so unquoting an argument twice does
    // no harm.
    FolderName_UnquoteQuotedArg(&arg);
    EXPECT_STREQ(arg, "a b");
    FolderName_NormalizeArg(&arg, nullptr, 0);
    EXPECT_STREQ(arg, "a b");
    Str_Free(&arg);
}

// Copies the parts and then frees the originals, so the caller's array can be filled again by the
// next split. The count must be the one that split returned.
std::vector<std::string> parts(char** p, int count)
{
    std::vector<std::string> out(p, p + count);
    FolderName_FreeParts(p, count);
    return out;
}

TEST(FolderName, SplitsAndEscapedFields)
{
    char* p[4];
    int count = 0, overflow = 0;
    // An empty part between two delimiters is kept, but the delimiter at the end starts no further
    // part. When the array is full, the parts that fit are still returned and overflow is set, as
    // "1/2/3/4/5" with room for four shows.
    FolderName_Split('/', "a//b/", 4, p, &count, &overflow);
    EXPECT_EQ(parts(p, count), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(overflow, 0);
    FolderName_Split('/', "1/2/3/4/5", 4, p, &count, &overflow);
    EXPECT_EQ(parts(p, count), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(overflow, 1);

    const char* fields[] = {"a:b\\c", "", "plain"};
    std::string line;
    // Each field is closed by a colon, not merely separated by one, so an empty field still leaves
    // a trace. Colons and backslashes inside a field get a backslash: a:b\c becomes a\:b\\c and
    // then its closing colon.
    FolderName_JoinEscaped(fields, 3, &line);
    EXPECT_EQ(line, "a\\:b\\\\c::plain:");
    FolderName_SplitEscaped(line.c_str(), 4, p, &count, &overflow);
    EXPECT_EQ(parts(p, count), (std::vector<std::string>{"a:b\\c", "", "plain"}));
    // The last field may lack its closing colon, and a backslash with nothing after it is kept as
    // an ordinary character.
    FolderName_SplitEscaped("x:tail\\", 4, p, &count, &overflow);
    EXPECT_EQ(parts(p, count), (std::vector<std::string>{"x", "tail\\"}));
}

TEST(FolderName, Comparisons)
{
    // Case is ignored for INBOX as a whole name, but not for the same word as the first level of a
    // longer one, nor for other names.
    EXPECT_EQ(FolderName_Equal("inbox", 5, "INBOX", 5), 1);
    EXPECT_EQ(FolderName_Equal("inbox/a", 7, "INBOX/a", 7), 0);
    EXPECT_EQ(FolderName_Equal("Work", 4, "work", 4), 0);
    size_t offset = 0;
    int self = -1;
    // The offset is where the rest of the child's name begins: 5, just past "Work/". The delimiter
    // has to follow the parent's name, which keeps "Workshop" from counting as a child of "Work".
    EXPECT_EQ(FolderName_IsSelfOrChild("Work", 4, "Work/2024", 9, &offset, &self), 1);
    EXPECT_EQ(self, 0);
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(FolderName_IsSelfOrChild("Work", 4, "Work", 4, &offset, &self), 1);
    EXPECT_EQ(self, 1);
    EXPECT_EQ(FolderName_IsSelfOrChild("Work", 4, "Workshop", 8, &offset, &self), 0);
    EXPECT_EQ(FolderName_IsSelfOrChild("Work", 4, "work/x", 6, &offset, &self), 0);
    int same = -1;
    // This comparison of paths ignores case and takes a backslash as a separator too. The flag
    // tells an equal path (1) from one that lies below (0).
    EXPECT_EQ(FolderName_HasPrefix("/a/B", "/a/b", &same), 1);
    EXPECT_EQ(same, 1);
    EXPECT_EQ(FolderName_HasPrefix("/a/b", "/A/B\\c", &same), 1);
    EXPECT_EQ(same, 0);
    EXPECT_EQ(FolderName_HasPrefix("/a/b", "/a/bc", &same), 0);
}

TEST(FolderName, PatternMatching)
{
    // In list mode "%" stops at "/", "*" crosses it and "?" is an ordinary character; letters
    // match in either case. In find mode "?" stands for one character, and "%" takes the single
    // "/" of "T/p" but not the two letters left in "Top".
    struct Case {
        const char* reference;
        const char* pattern;
        const char* name;
        int mode;
        int match;
    } cases[] = {
        {"", "%", "Top", FOLDERNAME_LIST, 1},
        {"", "%", "Top/Leaf", FOLDERNAME_LIST, 0},
        {"", "%/%", "Top/Leaf", FOLDERNAME_LIST, 1},
        {"", "%Leaf", "Top/Leaf", FOLDERNAME_LIST, 0},
        {"", "*", "Top", FOLDERNAME_LIST, 1},
        {"", "*", "Top/Leaf", FOLDERNAME_LIST, 1},
        {"", "t*f", "Top/Leaf", FOLDERNAME_LIST, 1},
        {"", "top/l?af", "Top/Leaf", FOLDERNAME_LIST, 0},
        {"", "top/l?af", "Top/L?af", FOLDERNAME_LIST, 1},
        {"", "T?p", "Top", FOLDERNAME_FIND, 1},
        {"", "T%p", "T/p", FOLDERNAME_FIND, 1},
        {"", "T%", "Top", FOLDERNAME_FIND, 0},
        {"top/", "%", "Top/Leaf", FOLDERNAME_LIST, 1},
        {"top/", "%", "Topper/Leaf", FOLDERNAME_LIST, 0},
        {"top", "", "Top", FOLDERNAME_LIST, 1},
        {"top", "*", "Other", FOLDERNAME_LIST, 0},
    };
    for (const Case& c : cases) {
        std::string display;
        EXPECT_EQ(FolderName_MatchPattern(c.reference, c.pattern, c.name, "", "", &display, c.mode), c.match)
            << c.reference << " " << c.pattern << " " << c.name;
    }
    std::string display;
    // On a match the display text receives the two prefixes, here "~" and "/", and not the name
    // itself.
    EXPECT_EQ(FolderName_MatchPattern("", "*", "Top", "~", "/", &display, FOLDERNAME_LIST), 1);
    EXPECT_EQ(display, "~/");
    EXPECT_EQ(FolderName_MatchPattern("Top/", "%", "Top/Leaf", "~", "", &display, FOLDERNAME_LIST), 1);
    EXPECT_EQ(display, "~");
}

// RFC 3501 §6.3.8: the reference appended with the pattern is the pattern
// the names must match.
TEST(FolderName, AReferenceAndAPatternMakeOnePattern)
{
    // "tboxes" begins like "tbox" without lying below it, and "tbox/sub1/deep" shows whether "%"
    // stops at a level.
    const char* const names[] = {"tbox", "tbox/sub1", "tbox/sub1/deep", "tbox/sub2", "tboxes", "Other"};
    struct Case {
        const char* reference;
        const char* patternPrefix;
        const char* pattern;
        const char* matched;
    } cases[] = {
        {"tbox/", "", "*", "tbox/sub1 tbox/sub1/deep tbox/sub2"},
        {"tbox/", "", "%", "tbox/sub1 tbox/sub2"},
        {"", "", "tbox/*", "tbox/sub1 tbox/sub1/deep tbox/sub2"},
        {"TBOX/", "", "SUB*", "tbox/sub1 tbox/sub1/deep tbox/sub2"},
        {"tbox/", "", "sub1", "tbox/sub1"},
        {"tbox/sub1/", "", "%", "tbox/sub1/deep"},
        // Without a trailing "/" the reference is a beginning of names.
        {"tbox", "", "*", "tbox tbox/sub1 tbox/sub1/deep tbox/sub2 tboxes"},
        {"tbox", "", "%", "tbox tboxes"},
        {"tbox", "/", "%", "tbox/sub1 tbox/sub2"},
        {"tbox", "", "sub1", ""},
        {"tbox/", "/", "*", ""},
    };
    for (const Case& c : cases) {
        std::string matched;
        for (const char* name : names) {
            std::string display;
            if (FolderName_MatchPattern(c.reference, c.pattern, name, "", c.patternPrefix, &display, FOLDERNAME_LIST) ==
                1)
                matched += (matched.empty() ? "" : " ") + std::string(name);
            EXPECT_EQ(display, "");
        }
        EXPECT_EQ(matched, c.matched) << c.reference << " " << c.patternPrefix << c.pattern;
    }
}

// Unlike the plain normalising above, which drops trailing delimiters, this one keeps a single
// "/", so "tbox//" becomes "tbox/". Losing it would widen a listing, since "tbox" with "*" also
// reaches "tboxes". A lone "/" becomes the prefix and leaves the reference empty.
TEST(FolderName, AReferenceEndingInTheDelimiterKeepsIt)
{
    struct Case {
        const char* argument;
        const char* reference;
        const char* prefix;
    } cases[] = {
        {"\"tbox/\"", "tbox/", ""}, {"tbox", "tbox", ""}, {"tbox//", "tbox/", ""}, {"~/tbox/", "tbox/", "~/"},
        {"inbox/", "INBOX/", ""},   {"\"\"", "", ""},     {"/", "", "/"},
    };
    for (const Case& c : cases) {
        char* argument = Str_Alloc(c.argument);
        std::string prefix;
        FolderName_NormalizeReference(&argument, &prefix);
        EXPECT_STREQ(argument, c.reference) << c.argument;
        EXPECT_EQ(prefix, c.prefix) << c.argument;
        Str_Free(&argument);
    }
}

TEST(FolderName, PatternsOfManyWildcardsStayQuick)
{
    // Backtracking over the stars would take ages; the row-by-row match
    // does pattern x name steps.
    std::string pattern;
    for (int i = 0; i < 60; i++)
        pattern += "*a";
    pattern += "b";
    // The name has no "b", so the match must fail, which is the costliest outcome for
    // backtracking. Row by row it takes about 121 x 180 = 21,780 steps. The name has no "/"
    // either, so "%" can stretch as freely as "*" in the second run, and the time limit covers
    // both runs.
    std::string name(180, 'a');
    auto start = std::chrono::steady_clock::now();
    std::string display;
    EXPECT_EQ(FolderName_MatchPattern("", pattern.c_str(), name.c_str(), "", "", &display, FOLDERNAME_LIST), 0);
    std::string percent;
    for (int i = 0; i < 60; i++)
        percent += "%a";
    EXPECT_EQ(FolderName_MatchPattern("", (percent + "b").c_str(), name.c_str(), "", "", &display, FOLDERNAME_LIST), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(FolderName, QuotingForResponses)
{
    // Quotes appear for spaces, wildcards, braces, quotes and backslashes, and for an empty name,
    // which would otherwise vanish from the response. The prefix is written inside the quotes.
    struct Case {
        const char* prefix;
        const char* name;
        const char* out;
    } cases[] = {
        {"", "Work/2024", "Work/2024"},
        {"", "My Folder", "\"My Folder\""},
        {"", "star*", "\"star*\""},
        {"", "say \"x\" \\", "\"say \\\"x\\\" \\\\\""},
        {"", "brace{", "\"brace{\""},
        {"~", "x", "\"~x\""},
        {"", "", "\"\""},
    };
    for (const Case& c : cases) {
        std::string out = "pre ";
        size_t n = FolderName_Quote(c.name, &out, c.prefix);
        EXPECT_EQ(out, std::string("pre ") + c.out);
        EXPECT_EQ(n, std::strlen(c.out));
    }
}

} // namespace
