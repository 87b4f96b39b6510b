#include "MemChannel.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Line {
    int result;
    std::string text, end;
    bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os)
{
    *os << "{" << l.result << ", \"" << l.text << "\", \"";
    for (char c : l.end)
        *os << (c == '\r' ? "CR" : c == '\n' ? "LF" : std::string(1, c));
    *os << "\"}";
}

Line readLine(BufIo** handle)
{
    char line[BUFIO_LINESIZE];
    char end[BUFIO_ENDSIZE];
    std::memset(line, 'x', sizeof line);
    std::memset(end, 'x', sizeof end);
    int r = BufIo_ReadLine(handle, line, end);
    return {r, line, end};
}

// Reads lines until a result below 1 with an empty line end (the end of
// input or a failure), which is included.
std::vector<Line> readAll(BufIo** handle)
{
    std::vector<Line> lines;
    for (int guard = 0; guard < 100; guard++) {
        lines.push_back(readLine(handle));
        if (lines.back().result < 1 && lines.back().end.empty())
            break;
    }
    return lines;
}

struct LineCase {
    const char* name;
    std::string input;
    std::vector<Line> lines;
};

const std::string s1023(1023, 'q');
const std::string s1500(1500, 'w');

const LineCase lineCases[] = {
    {"AllLineEnds",
     "a\r\nb\nc\rd\n\re",
     {{1, "a", "\r\n"}, {1, "b", "\n"}, {1, "c", "\r"}, {1, "d", "\n\r"}, {0, "e", ""}}},
    {"DoubledEndsAreTwoLines",
     "a\r\rb\n\nc\r\n",
     {{1, "a", "\r"}, {0, "", "\r"}, {1, "b", "\n"}, {0, "", "\n"}, {1, "c", "\r\n"}, {0, "", ""}}},
    // The character after a lone line end can't be read: the line comes back
    // as 0 with its line end, and the next call reports the end.
    {"LastLineEndedByLoneCr", "x\r", {{0, "x", "\r"}, {0, "", ""}}},
    {"LastLineEndedByLoneLf", "x\n", {{0, "x", "\n"}, {0, "", ""}}},
    {"LastLineEndedByCrLf", "x\r\n", {{1, "x", "\r\n"}, {0, "", ""}}},
    {"Empty", "", {{0, "", ""}}},
    {"LongLineIsSplit",
     s1500 + "\r\nz\r\n",
     {{1023, s1500.substr(0, 1023), ""}, {477, s1500.substr(1023), "\r\n"}, {1, "z", "\r\n"}, {0, "", ""}}},
    {"LineOfExactly1023", s1023 + "\r\n", {{1023, s1023, ""}, {0, "", "\r\n"}, {0, "", ""}}},
    {"LineOf1022", s1023.substr(1) + "\n\r", {{1022, s1023.substr(1), "\n\r"}, {0, "", ""}}},
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class BufIoLines : public ::testing::TestWithParam<std::tuple<LineCase, int>> {};

TEST_P(BufIoLines, SplitsLinesWhateverTheReadChunks)
{
    const auto& [c, chunk] = GetParam();
    MemChannel ch(c.input, chunk);
    BufIo* h = ch.open();
    EXPECT_EQ(readAll(&h), c.lines);
    EXPECT_EQ(BufIo_Close(&h), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BufIoLines,
                         ::testing::Combine(::testing::ValuesIn(lineCases), ::testing::Values(0, 1, 2, 3, 1024)),
                         [](const auto& p) {
                             int chunk = std::get<1>(p.param);
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    (chunk == 0 ? std::string("Whole") : "By" + std::to_string(chunk));
                         });

TEST(BufIo, LoneLfIsReturnedOnlyOnceTheNextByteIsKnown)
{
    MemChannel ch("a\nb", 1);
    BufIo* h = ch.open();
    EXPECT_EQ(readLine(&h), (Line{1, "a", "\n"}));
    EXPECT_EQ(ch.readCalls, 3); // "a", LF and the "b" that decides the line end
    EXPECT_EQ(readLine(&h), (Line{0, "b", ""}));
    BufIo_Close(&h);
}

// LineBuffered says whether the next ReadLine is served from what has been
// read: when it says so, that ReadLine makes no read call; when not, it
// does.  A line end at the last byte read is not yet known (it may be the
// first half of a pair); a piece of the longest length is.
TEST(BufIo, LineBufferedTellsWhetherTheNextReadLineReads)
{
    const std::string longest(BUFIO_LINEMAX, 'a');
    const struct {
        std::string input;
        int skip; // lines read first
        bool buffered;
    } cases[] = {
        {"ab\r\ncd\r\n", 0, false}, {"ab\r\ncd\r\n", 1, true},    {"ab\r\ncd\r\nef", 2, false},
        {"x\r\nab\r", 1, false},    {"x\r\nab\n", 1, false},      {"x\r\nab\nc", 1, true},
        {"x\r\nab\rc", 1, true},    {"x\r\n" + longest, 1, true}, {"x\r\n" + longest.substr(1), 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 12) + " after " + std::to_string(c.skip));
        MemChannel ch(c.input);
        BufIo* h = ch.open();
        for (int i = 0; i < c.skip; i++)
            readLine(&h);
        EXPECT_EQ(BufIo_LineBuffered(&h), c.buffered);
        int calls = ch.readCalls;
        readLine(&h);
        if (c.buffered)
            EXPECT_EQ(ch.readCalls, calls);
        else
            EXPECT_GT(ch.readCalls, calls);
        BufIo_Close(&h);
    }
}

TEST(BufIo, NullLineEndBufferIsAllowed)
{
    MemChannel ch("ab\r\ncd\n");
    BufIo* h = ch.open();
    char line[BUFIO_LINESIZE];
    EXPECT_EQ(BufIo_ReadLine(&h, line, nullptr), 2);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(BufIo_ReadLine(&h, line, nullptr), 0);
    EXPECT_STREQ(line, "cd");
    BufIo_Close(&h);
}

// A failed read ends the call at once with its result, keeping the text
// and the line end read so far; the failure is passed up once and reading
// then goes on.
TEST(BufIo, ReadFailureEndsTheCallAndKeepsWhatWasRead)
{
    struct FailCase {
        std::string input;
        int chunk;
        long failAt;
        std::vector<Line> lines;
    };
    const FailCase cases[] = {
        {"abc\r\nde", 2, 2, {{-7, "ab", ""}, {1, "c", "\r\n"}, {0, "de", ""}}},
        {"abc\r\nde", 2, 6, {{3, "abc", "\r\n"}, {-7, "d", ""}, {0, "e", ""}}},
        {"ab\rc", 3, 3, {{-7, "ab", "\r"}, {0, "c", ""}}},
    };
    for (const FailCase& c : cases) {
        MemChannel ch(c.input, c.chunk);
        ch.failReadAt = c.failAt;
        BufIo* h = ch.open();
        std::vector<Line> lines;
        for (size_t i = 0; i < c.lines.size(); i++)
            lines.push_back(readLine(&h));
        EXPECT_EQ(lines, c.lines) << "failing at " << c.failAt;
        BufIo_Close(&h);
    }
}

TEST(BufIo, ReadCallsOnceAndSharesTheBufferWithReadLine)
{
    MemChannel ch("line\r\nabcdef", 9);
    BufIo* h = ch.open();
    EXPECT_EQ(readLine(&h), (Line{4, "line", "\r\n"}));
    char buf[32];
    EXPECT_EQ(BufIo_Read(&h, buf, sizeof buf), 3); // what the first read left
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(BufIo_Read(&h, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    EXPECT_EQ(BufIo_Read(&h, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 'f');
    EXPECT_EQ(BufIo_Read(&h, buf, sizeof buf), 0);

    ch.failReadAt = static_cast<long>(ch.position);
    EXPECT_EQ(BufIo_Read(&h, buf, sizeof buf), -7);
    BufIo_Close(&h);
}

TEST(BufIo, NothingIsWrittenUntilFlush)
{
    MemChannel ch;
    ch.writeChunk = 1;
    BufIo* h = ch.open();
    EXPECT_EQ(BufIo_Write(&h, "hel", 3), 3);
    EXPECT_EQ(BufIo_WriteLine(&h, "lo"), 2);
    EXPECT_EQ(BufIo_WriteLine(&h, nullptr), 0);
    EXPECT_EQ(BufIo_WriteText(&h, nullptr), 0);
    EXPECT_EQ(BufIo_WriteText(&h, "!"), 1);
    EXPECT_EQ(ch.writeCalls, 0);
    // One byte accepted per call: flush keeps calling for the rest.
    EXPECT_EQ(BufIo_Flush(&h), 10);
    EXPECT_EQ(ch.output, "hello\r\n\r\n!");
    EXPECT_EQ(ch.writeCalls, 10);
    EXPECT_EQ(BufIo_Flush(&h), 0);
    EXPECT_EQ(BufIo_Close(&h), 0);
}

class BufIoLargeWrite : public ::testing::TestWithParam<int> {};

TEST_P(BufIoLargeWrite, FillsTheBufferThenBypassesIt)
{
    MemChannel ch;
    ch.writeChunk = GetParam();
    BufIo* h = ch.open();
    std::string held(10, 'h');
    std::string big;
    for (int i = 0; i < 40000; i++)
        big += static_cast<char>('a' + i % 26);
    ASSERT_EQ(BufIo_Write(&h, held.data(), 10), 10);
    ASSERT_EQ(BufIo_Write(&h, big.data(), 40000), 40000);

    // The filled buffer goes out first.  A channel that takes everything gets the rest in one call; one that
    // takes a byte a call gets it byte by byte until less than a buffer is
    // left, which stays held.
    std::string all = held + big;
    size_t written = ch.writeChunk == 0 ? all.size() : all.size() - (BUFIO_BUFSIZE - 1);
    EXPECT_EQ(ch.output.size(), written);
    EXPECT_EQ(BufIo_Flush(&h), static_cast<int>(all.size() - written));
    EXPECT_EQ(ch.output, all);
    BufIo_Close(&h);
}

// The channel's chunk: 0 takes all it is given, 1 a byte a call.
INSTANTIATE_TEST_SUITE_P(Chunks, BufIoLargeWrite, ::testing::Values(0, 1), [](const ::testing::TestParamInfo<int>& p) {
    return std::string(p.param == 0 ? "ChannelTakesAll" : "ChannelTakesAByteACall");
});

TEST(BufIo, FailedFlushKeepsTheHeldBytes)
{
    MemChannel ch;
    ch.writeChunk = 1;
    ch.failWriteCall = 2;
    BufIo* h = ch.open();
    BufIo_Write(&h, "abcde", 5);
    EXPECT_EQ(BufIo_Flush(&h), -3);
    EXPECT_EQ(ch.output, "ab");
    EXPECT_EQ(BufIo_Write(&h, "f", 1), 1);
    EXPECT_EQ(BufIo_Flush(&h), 4);
    EXPECT_EQ(ch.output, "abcdef");
    BufIo_Close(&h);
}

struct CloseCase {
    const char* name;
    bool held;
    bool failFlush;
    bool withClose;
    int closeResult;
    int expected;
};

void PrintTo(const CloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class BufIoClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(BufIoClose, ResultAndCalls)
{
    const CloseCase& c = GetParam();
    MemChannel ch;
    ch.closeResult = c.closeResult;
    if (c.failFlush)
        ch.failWriteCall = 0;
    BufIo* h = ch.open(c.withClose);
    if (c.held)
        BufIo_Write(&h, "abc", 3);
    EXPECT_EQ(BufIo_Close(&h), c.expected);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(ch.closeCalls, c.withClose ? 1 : 0);
    EXPECT_EQ(ch.output, c.held && !c.failFlush ? "abc" : "");
}

INSTANTIATE_TEST_SUITE_P(Rules, BufIoClose,
                         ::testing::Values(CloseCase{"NothingHeldNoClose", false, false, false, 0, 0},
                                           CloseCase{"HeldNoClose", true, false, false, 0, 3},
                                           CloseCase{"HeldCloseResult", true, false, true, 7, 7},
                                           CloseCase{"CloseFails", true, false, true, -4, -4},
                                           CloseCase{"FlushFailsCloseStillCalled", true, true, true, 7, -3},
                                           CloseCase{"FlushFailsNoClose", true, true, false, 0, -3}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(BufIo, CloseOfClearedVariableGivesZero)
{
    BufIo* h = nullptr;
    EXPECT_EQ(BufIo_Close(&h), 0);
}

TEST(BufIo, RewindFlushesThenDropsReadData)
{
    MemChannel ch("one\r\ntwo\r\n");
    BufIo* h = ch.open();
    EXPECT_EQ(readLine(&h), (Line{3, "one", "\r\n"}));
    BufIo_WriteLine(&h, "w");
    EXPECT_EQ(BufIo_Rewind(&h), 0);
    EXPECT_EQ(ch.output, "w\r\n");
    EXPECT_EQ(ch.rewindCalls, 1);
    EXPECT_EQ(readLine(&h), (Line{3, "one", "\r\n"}));

    ch.rewindResult = -9;
    EXPECT_EQ(BufIo_Rewind(&h), -9);

    ch.rewindResult = 0;
    ch.failWriteCall = ch.writeCalls;
    BufIo_WriteLine(&h, "x");
    EXPECT_EQ(BufIo_Rewind(&h), -3); // the flush failed: no rewind
    EXPECT_EQ(ch.rewindCalls, 2);
    BufIo_Close(&h);
}

TEST(BufIo, ChannelWordAndMissingCallbacks)
{
    int word = 0;
    BufIo* h = nullptr;
    BufIo_Open(&word, nullptr, nullptr, nullptr, nullptr, &h);
    EXPECT_EQ(BufIo_IoChannel(&h), &word);
    char line[BUFIO_LINESIZE], end[BUFIO_ENDSIZE];
    EXPECT_EQ(BufIo_ReadLine(&h, line, end), 0); // no reader: the end
    EXPECT_EQ(BufIo_Rewind(&h), 0);
    EXPECT_EQ(BufIo_Close(&h), 0);
}

} // namespace
