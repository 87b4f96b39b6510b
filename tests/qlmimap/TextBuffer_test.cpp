#include "TextBuffer.h"
#include "TextToken.h"

#include "BufIo.h"
#include "Response.h"
#include "RowName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Buffer {
    TextBuffer* b;
    explicit Buffer(const std::string& text, int chunk = 16384) : b(TextBuffer_Construct(chunk))
    {
        TextBuffer_Append(b, text.data(), text.size());
    }
    ~Buffer() { TextBuffer_Delete(&b); }
};

struct Read {
    int result;
    std::string token;
};

Read read(TextBuffer* b, int mode = 0, int size = 1024)
{
    std::vector<char> text(static_cast<size_t>(size) + 1, 'x');
    int r = TextBuffer_ReadToken(b, text.data(), size, mode);
    return {r, text.data()};
}

// Reads tokens until the line end and joins them with "|"; a token that is
// not a plain success is written with its result, "<1003:...>".
std::string tokens(const std::string& text, int mode = 0, int size = 1024)
{
    Buffer buf(text);
    std::string out;
    for (int i = 0; i < 50; i++) {
        Read r = read(buf.b, mode, size);
        if (r.result == 0 && r.token == "\r\n")
            break;
        if (!out.empty())
            out += "|";
        if (r.result != 0) {
            out += "<" + std::to_string(r.result) + ":" + r.token + ">";
            if (r.result == 1003)
                break;
        } else {
            out += r.token;
        }
    }
    return out;
}

TEST(TextBufferTest, AppendAcrossChunksKeepsEveryByteAndPeeksFollowTheChain)
{
    std::string text;
    for (int i = 0; i < 100; i++)
        text += static_cast<char>('a' + i % 26);
    Buffer buf(text, 7);
    EXPECT_EQ(buf.b->length, 100);
    EXPECT_EQ(TextBuffer_PeekAt(buf.b, 99), text[99]);
    EXPECT_EQ(TextBuffer_PeekAt(buf.b, 100), 0);
    TextPosition mark;
    TextBuffer_Mark(buf.b, &mark);
    std::string back;
    for (int c; (c = TextBuffer_Next(buf.b)) != 0;)
        back += static_cast<char>(c);
    EXPECT_EQ(back, text);
    EXPECT_EQ(TextBuffer_Next(buf.b), 0);

    // Text appended after the end was reached is read on.
    TextBuffer_Append(buf.b, "XYZ", 3);
    EXPECT_EQ(TextBuffer_Next(buf.b), 'X');
    TextBuffer_Restore(buf.b, &mark);
    TextBuffer_Skip(buf.b, 30);
    EXPECT_EQ(TextBuffer_Peek(buf.b), text[30]);
    EXPECT_EQ(TextBuffer_PutAt(buf.b, 30, '#'), 1);
    EXPECT_EQ(TextBuffer_Peek(buf.b), '#');
    EXPECT_EQ(TextBuffer_PutAt(buf.b, 103, '#'), 0);
    TextBuffer_Skip(buf.b, 1000);
    EXPECT_EQ(TextBuffer_Peek(buf.b), 0);
}

TEST(TextBufferTest, FindUpperCaseAndSkipField)
{
    Buffer buf("Subject: one\r\n two\r\nTo: x\r\n", 5);
    TextBuffer_SkipField(buf.b);
    EXPECT_EQ(TextBuffer_Peek(buf.b), 'T');
    TextBuffer_SkipField(buf.b);
    EXPECT_EQ(TextBuffer_Peek(buf.b), 0);

    TextPosition start{nullptr, 0};
    TextBuffer_Restore(buf.b, &start);
    EXPECT_EQ(TextBuffer_Find(buf.b, "two"), 1);
    EXPECT_EQ(TextBuffer_Next(buf.b), 't');
    EXPECT_EQ(TextBuffer_Find(buf.b, "TWO"), 0);
    EXPECT_EQ(TextBuffer_Peek(buf.b), 0);
    TextBuffer_UpperCase(buf.b);
    TextBuffer_Restore(buf.b, &start);
    EXPECT_EQ(TextBuffer_Find(buf.b, "TWO"), 1);
}

struct TokenCase {
    const char* text;
    int mode;
    const char* expected;
};

class TokenRules : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenRules, ReadsTheTokens)
{
    const TokenCase& c = GetParam();
    EXPECT_EQ(tokens(c.text, c.mode), c.expected) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenRules,
    testing::Values(
        // Atoms, specials and leading blanks.
        TokenCase{"  John\tSmith", 0, "John|Smith"}, TokenCase{"<user@host.example>", 0, "<|user|@|host|.|example|>"},
        TokenCase{"a,b;c:d=e/f[g]", 0, "a|,|b|;|c|:|d|=|e|/|f|[|g|]"},
        // Folding: a fold reads as one blank; a line end that is not
        // followed by white space ends the field.
        TokenCase{"a\r\n b\r\nc", '"', "a b"}, TokenCase{"a\r\nb", 0, "a"}, TokenCase{"a\rb", 0, "ab"},
        // Comments, nested and with an escaped parenthesis, leave nothing.
        TokenCase{"x(one (two) three)y z", 0, "xy|z"}, TokenCase{"x(a\\)b)y", 0, "xy"},
        TokenCase{"(comment) word", 0, "word"}, TokenCase{"word (unclosed\r\nNext", 0, "word"},
        // A comment folded over lines goes on on the next.
        TokenCase{"x(folded\r\n comment)y z", 0, "xy|z"},
        // Quoted strings: the backslash escapes inside, is kept outside.
        TokenCase{"\"say \\\"hi\\\" now\" x", 0, "say \"hi\" now|x"}, TokenCase{"a\\b", 0, "a\\b"},
        TokenCase{"\"a, (b) <c>\"", 0, "a, (b) <c>"}, TokenCase{"in quotes\" out", '"', "in quotes|out"},
        // Hyphen mode makes a hyphen a token; other modes keep it.
        TokenCase{"1-Feb-1994", '-', "1|-|Feb|-|1994"}, TokenCase{"1-Feb-1994", 0, "1-Feb-1994"},
        // Parenthesis mode.
        TokenCase{"(FLAGS UID)", '(', "(|FLAGS|UID|)"}, TokenCase{"x)y", 0, "xy"},
        // Domain literal: dots and blanks inside, a backslash escapes, the
        // closing bracket is left for the next read.
        TokenCase{"1.2.3\\]4]", '[', "1.2.3]4|]"},
        // A bare line feed fails the read.
        TokenCase{"ab\ncd", 0, "<1003:ab>"}),
    QLM_ROW_NAMES(TokenCase, text));

TEST(TextBufferTest, EmptyReadAndLineEndsAreTokens)
{
    Buffer buf("a\r\n\r\n");
    EXPECT_EQ(read(buf.b).token, "a");
    Read end = read(buf.b);
    EXPECT_EQ(end.result, 0);
    EXPECT_EQ(end.token, "\r\n");
    EXPECT_EQ(read(buf.b).token, "\r\n");
    EXPECT_EQ(read(buf.b).token, "\r\n"); // the end of the text
    EXPECT_EQ(TextBuffer_Peek(buf.b), 0);
}

TEST(TextBufferTest, BlankEndFlagTellsWhetherABlankFollowed)
{
    Buffer buf("John Smith<a");
    read(buf.b);
    EXPECT_EQ(buf.b->blankEnd, 1);
    read(buf.b);
    EXPECT_EQ(buf.b->blankEnd, 0);
    EXPECT_EQ(read(buf.b).token, "<");
}

TEST(TextBufferTest, TokenThatDoesNotFitIsCutAndTheRestStaysUnread)
{
    Buffer buf("abcdefg hij");
    Read first = read(buf.b, 0, 4);
    EXPECT_EQ(first.result, 1001);
    EXPECT_EQ(first.token, "abc");
    EXPECT_EQ(TextBuffer_Peek(buf.b), 'd');
    Read rest = read(buf.b, 0, 8);
    EXPECT_EQ(rest.result, 0);
    EXPECT_EQ(rest.token, "defg");

    // An escaped character or a fold that does not fit leaves the whole
    // sequence unread.
    Buffer quoted("\"ab\\\"c\"");
    EXPECT_EQ(read(quoted.b, 0, 3).result, 1001);
    EXPECT_EQ(TextBuffer_Peek(quoted.b), '\\');
    Buffer folded("ab\r\n c");
    EXPECT_EQ(read(folded.b, '"', 3).result, 1001);
    EXPECT_EQ(TextBuffer_Peek(folded.b), '\r');

    // A token that fits exactly is no cut.
    Buffer exact("abc d");
    EXPECT_EQ(read(exact.b, 0, 4).result, 0);
}

} // namespace

namespace {

int collect(IoChannel channel, const char* data, int n)
{
    static_cast<std::string*>(channel)->append(data, static_cast<size_t>(n));
    return n;
}

TEST(TextBufferTest, WriteSendsEveryChunkAndCountsItAsData)
{
    Buffer buf("0123456789", 4);
    std::string sent;
    BufIo* client = nullptr;
    BufIo_Open(&sent, collect, nullptr, nullptr, nullptr, &client);
    ResponseWriter* writer = nullptr;
    Response_Open(&writer, &client, nullptr);
    TextBuffer_Write(buf.b, writer);
    long bytes = 0, data = 0;
    Response_Close(&writer, &bytes, &data);
    BufIo_Flush(&client);
    BufIo_Close(&client);
    // The writer ends the unfinished line.
    EXPECT_EQ(sent, "0123456789\r\n");
    EXPECT_EQ(data, 10);
}

} // namespace
