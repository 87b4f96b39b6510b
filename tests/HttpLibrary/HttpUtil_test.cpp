/*
 * Checks the HTTP helpers for name/value lists, URL and HTML text, keyword tables and the growing
 * output buffer, calling them directly with no connection. The lists are the common thread: they
 * are filled by setting, appending or parsing, compared as ordered pairs, turned back into a
 * query, and emptied again. Texts that the helpers return belong to the caller, so they pass
 * through one function that copies and frees them. The expected values also fix what happens at
 * the edges: null arguments, broken escapes, an emptied list that is used again, and text that
 * would pass a buffer limit.
 */
#include "HttpUtil.h"
#include "Str.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string take(char* text)
{
    // Null becomes the text "(null)", so one string comparison covers both a result and a refusal.
    std::string out = text != nullptr ? text : "(null)";
    Str_Free(&text);
    return out;
}

// Keeps the order of the list, so comparing the result also checks where each pair stands.
std::vector<std::pair<std::string, std::string>> pairs(const HttpVarList& list)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (HttpVarNode* n = list.first; n != nullptr; n = n->next)
        out.emplace_back(n->name, n->value);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HttpUtil, ParsesQueries)
{
    // A repeated name replaces the value in its first place, whatever its case: "a=1&b=2&A=3"
    // gives a=3, then b=2. Empty pieces are skipped, but an empty name, a last piece without "=",
    // a broken escape or an encoded zero byte fails the whole query.
    struct Case {
        const char* query;
        int result;
        Pairs expected;
    } cases[] = {
        {"a=1&b=2&A=3", 0, {{"a", "3"}, {"b", "2"}}},
        {"a=x%2By+z", 0, {{"a", "x+y z"}}},
        {"a=&b=2&", 0, {{"a", ""}, {"b", "2"}}},
        {"&&a=1", 0, {{"a", "1"}}},
        {"x&y=1", 0, {{"x&y", "1"}}}, // a piece without "=" joins the next name
        {"a=%e9", 0, {{"a", "\xe9"}}},
        {"a=%G1", -1, {}},
        {"a=%4", -1, {}},
        {"a=%00", -1, {}},
        {"=1", -1, {}},
        {"a=1&b", -1, {}},
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        HttpVarList list;
        // This earlier pair tells the two outcomes apart: a good parse adds its pairs after it, a
        // failed one empties the whole list.
        HttpVar_Set(&list, "old", "kept unless the parse fails");
        EXPECT_EQ(HttpVar_ParseQuery(c.query, &list), c.result) << c.query;
        Pairs expected = c.expected;
        if (c.result == 0)
            expected.insert(expected.begin(), {"old", "kept unless the parse fails"});
        EXPECT_EQ(pairs(list), expected) << c.query;
        HttpVar_FreeAll(&list);
    }
    HttpVarList list;
    EXPECT_EQ(HttpVar_ParseQuery(nullptr, &list), -1);
    EXPECT_EQ(HttpVar_ParseQuery("a=1", nullptr), -1);
}

TEST(HttpUtil, EncodesDecodesAndEscapes)
{
    EXPECT_EQ(take(Http_UrlEncode("a b/c~d")), "a+b%2Fc%7Ed");
    EXPECT_EQ(take(Http_UrlEncode("\xe9-_.*&=%+\x01\x7f")), "%E9-_.*%26%3D%25%2B%01%7F");
    EXPECT_EQ(take(Http_UrlEncode(nullptr)), "(null)");
    EXPECT_EQ(take(Http_UrlDecode("a+b%2fc", 7)), "a b/c");
    EXPECT_EQ(take(Http_UrlDecode("ab%2", 4)), "(null)");
    EXPECT_EQ(take(Http_UrlDecode("%41%zz", 3)), "A"); // only the length counts
    EXPECT_EQ(take(Http_HtmlEscape("<a href=\"x\">&</a>")), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");

    // Values with "&" and "=" survive encoding and parsing.
    HttpVarList list, back;
    HttpVar_Set(&list, "Action", "");
    HttpVar_Set(&list, "v", "a&b=c d+%");
    std::string encoded = take(HttpVar_Encode(&list));
    EXPECT_EQ(encoded, "Action=&v=a%26b%3Dc+d%2B%25");
    ASSERT_EQ(HttpVar_ParseQuery(encoded.c_str(), &back), 0);
    EXPECT_EQ(pairs(back), pairs(list));
    HttpVar_FreeAll(&list);
    HttpVar_FreeAll(&back);
}

TEST(HttpUtil, ListsJoinAndFind)
{
    HttpVarList list;
    HttpVar_Append(&list, "Value", "a");
    HttpVar_Append(&list, "value", "b");
    // A null value adds nothing, not even the newline that joins values, so the value stays
    // "a\nb".
    HttpVar_Append(&list, "value", nullptr);
    HttpVar_Set(&list, "Other", nullptr);
    EXPECT_EQ(pairs(list), (Pairs{{"Value", "a\nb"}, {"Other", ""}}));
    EXPECT_STREQ(HttpVar_Find(&list, "VALUE"), "a\nb");
    EXPECT_EQ(HttpVar_Find(&list, "none"), nullptr);
    EXPECT_EQ(take(HttpVar_Names(&list)), "Value\nOther\n");
    HttpVarNode* first = list.first;
    // Unlinking takes the node out without freeing it. Appending it again makes the list its owner
    // once more, and the later free releases it.
    HttpList_Unlink(&list, first);
    EXPECT_EQ(pairs(list), (Pairs{{"Other", ""}}));
    HttpList_Append(&list, first);
    EXPECT_EQ(list.last, first);
    HttpVar_FreeAll(&list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

TEST(HttpUtil, AListFreesItsPairsWhenItGoes)
{
    // Every way a list is given up frees its pairs once: going out of scope
    // as it is (the leak check of the sanitizer build sees a pair left),
    // after a failed parse that emptied it, and after an early free.
    {
        HttpVarList list;
        HttpVar_Set(&list, "a", "1");
        HttpVar_Append(&list, "b", "2");
    }
    {
        HttpVarList list;
        HttpVar_Set(&list, "old", "x");
        EXPECT_EQ(HttpVar_ParseQuery("a=1&b", &list), -1);
        EXPECT_EQ(list.first, nullptr);
    }
    {
        HttpVarList list;
        HttpVar_Set(&list, "a", "1");
        HttpVar_FreeAll(&list);
        EXPECT_EQ(list.first, nullptr);
        EXPECT_EQ(list.last, nullptr);
        HttpVar_Set(&list, "again", "2");
        EXPECT_EQ(pairs(list), (Pairs{{"again", "2"}}));
    }
}

TEST(HttpUtil, LooksUpKeywords)
{
    // The entry with the null name ends the table. A word must match in its whole length, so
    // "alph" does not find "alpha".
    static const HttpKeyword table[] = {
        {"alpha", 5, 1},
        {"Beta", 4, 2},
        {"delta", 5, 3},
        {nullptr, 0, 0},
    };
    EXPECT_EQ(Http_LookupKeyword("ALPHA", table), 1);
    EXPECT_EQ(Http_LookupKeyword("beta", table), 2);
    EXPECT_EQ(Http_LookupKeyword("delta", table), 3);
    EXPECT_EQ(Http_LookupKeyword("gamma", table), 0);
    EXPECT_EQ(Http_LookupKeyword("alph", table), 0);
}

TEST(HttpUtil, BufferGrowsToItsLimits)
{
    HttpBuffer* buffer = nullptr;
    HttpBuf_Create(&buffer);
    EXPECT_EQ(HttpBuf_Detach(buffer), nullptr);
    // Adding single characters stops at 8191; the other 11809 are dropped without an error.
    for (int i = 0; i < 20000; i++)
        HttpBuf_AppendChar(buffer, 'x');
    EXPECT_EQ(take(HttpBuf_Detach(buffer)), std::string(8191, 'x'));

    // The buffer can be filled again after a detach. The 10000 characters take its capacity to
    // 16384; 7000 more would make 17000, so that string is dropped whole, not cut.
    HttpBuf_AppendString(buffer, std::string(10000, 'y').c_str());
    EXPECT_EQ(buffer->capacity, 16384);
    HttpBuf_AppendString(buffer, std::string(7000, 'z').c_str()); // would pass 16384
    EXPECT_EQ(take(HttpBuf_Detach(buffer)), std::string(10000, 'y'));

    // A string that is refused does not close the buffer: the 20000 characters are left out, yet
    // the "c" after them still follows "ab".
    HttpBuf_AppendString(buffer, "ab");
    HttpBuf_AppendString(buffer, std::string(20000, 'w').c_str());
    HttpBuf_AppendChar(buffer, 'c');
    HttpBuf_AppendString(buffer, nullptr);
    EXPECT_EQ(take(HttpBuf_Detach(buffer)), "abc");
    HttpBuf_Destroy(&buffer);
    EXPECT_EQ(buffer, nullptr);
}

} // namespace
