/*
 * Exercises the building and sending of server responses: result lines made from numeric codes,
 * quoted and literal strings, byte counts, write failures and the trace copy. In the fixture a
 * ResponseWriter writes into a BufIo, which writes into an in-memory channel whose output is
 * compared with the expected bytes. The writer has to be closed first, because closing may still
 * add a line end, and the BufIo flushed after it; until then channel.output may be incomplete.
 */
#include "Response.h"

#include "../Utilities/MemChannel.h"
#include "ImapFile.h"
#include "ImapTestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// The result text is appended in place: the buffer holds the tag on entry and the complete line on
// return, so a tag must be shorter than IMAP_LINESIZE.
std::string formatted(unsigned code, const char* tag, const char* extra)
{
    char line[IMAP_LINESIZE];
    std::strcpy(line, tag);
    Imap_FormatResult(code, line, extra);
    return line;
}

TEST(ImapResult, LinesOfTheTable)
{
    struct Case {
        unsigned code;
        const char* extra;
        const char* line;
    } cases[] = {
        {0, nullptr, "* BAD -InappropriateRequest Empty command line"},
        {8, "[TRYCREATE]", "a1 NO [TRYCREATE] -NoSuchObject Folder does not exist"},
        {9, nullptr, "a1 NO -WrongObjectState Folder already exists"},
        {15, nullptr, "a1 NO -NoSubscription Login refused"},
        {24, nullptr, "a1 NO #ObjectAccessFailed Operation failed due to problem at server system"},
        {31, nullptr, "a1 NO -NoRight Cannot modify read-only folder"},
        {33, nullptr, "* BYE #ServerLinkFailed Disconnect after 30 minutes idle, or channel read error"},
        {39, nullptr, "* BYE #ServerLinkFailed Account has been deleted"},
        {42, nullptr,
         "a1 NO -InappropriateRequest This folder may not be deleted because it has one or more sub-folders"},
        // Outside the table: still a response, never a bare tag.
        {43, nullptr, "a1 NO #ServerResourceUnavailable Operation failed due to problem at server system"},
        {1000, nullptr, "a1 NO #ServerResourceUnavailable Operation failed due to problem at server system"},
    };
    for (const Case& c : cases) {
        // The "*" of an untagged line comes from here. The formatter is handed it as the tag and
        // does not choose it from the code.
        const char* tag = std::strncmp(c.line, "*", 1) == 0 ? "*" : "a1";
        EXPECT_EQ(formatted(c.code, tag, c.extra), c.line) << c.code;
    }
    // IMAP_RESULT_MAX is the last valid code, not the number of codes, so the loop includes it and
    // the next code gives null.
    for (unsigned code = 0; code <= IMAP_RESULT_MAX; code++)
        EXPECT_NE(Imap_ResultText(code), nullptr) << code;
    EXPECT_EQ(Imap_ResultText(IMAP_RESULT_MAX + 1), nullptr);
    EXPECT_STREQ(ImapResult_CategoryWord(12), ">TooHigh");
    EXPECT_STREQ(ImapResult_CategoryWord(13), "?UnknownError");
}

TEST(ImapResult, AppendsStayWithinTheLine)
{
    // The tag leaves 10 bytes: nine characters and the terminating null. " NO [EXTR" is exactly
    // nine, so the text is cut there and the line is IMAP_LINESIZE - 1 long.
    std::string tag(IMAP_LINESIZE - 10, 't');
    std::string line = formatted(7, tag.c_str(), "[EXTRA]");
    EXPECT_EQ(line.size(), static_cast<size_t>(IMAP_LINESIZE - 1));
    EXPECT_EQ(line.substr(tag.size()), " NO [EXTR");
}

class ResponseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BufIo_Open(&channel, MemChannel::write, nullptr, nullptr, nullptr, &client);
        Response_Open(&writer, &client, nullptr);
    }
    void TearDown() override
    {
        // The tests close the writer themselves, and Response_Close sets the pointer to null;
        // without this check it would be closed twice.
        if (writer != nullptr)
            Response_Close(&writer, nullptr, nullptr);
        // The client goes last because closing the writer can still send a line end through it.
        BufIo_Close(&client);
    }
    // Closes the writer and gives what reached the client.
    std::string sent(long* bytes = nullptr, long* data = nullptr)
    {
        // Close comes before the flush, since the CRLF it may add has to reach the channel as
        // well.
        Response_Close(&writer, bytes, data);
        BufIo_Flush(&client);
        return channel.output;
    }

    MemChannel channel;
    BufIo* client = nullptr;
    ResponseWriter* writer = nullptr;
};

TEST_F(ResponseTest, StringsAreQuotedOrSentAsLiterals)
{
    // A tab may stay inside quotes; a quote, a backslash, CR, LF, a null or a high byte forces the
    // literal form. The number in braces counts bytes, so "caf\xc3\xa9" gives {5} although it
    // shows four letters.
    struct Case {
        std::string bytes;
        std::string out;
    } cases[] = {
        {"plain words", "\"plain words\""},    {"", "\"\""},
        {"tab\there", "\"tab\there\""},        {"a\\b", "{3}\r\na\\b"},
        {"say \"hi\"", "{8}\r\nsay \"hi\""},   {"line\r\n", "{6}\r\nline\r\n"},
        {"caf\xc3\xa9", "{5}\r\ncaf\xc3\xa9"}, {std::string("nul\0x", 5), std::string("{5}\r\nnul\0x", 10)},
    };
    for (const Case& c : cases) {
        channel.output.clear();
        // The size is passed separately, so a null inside the string is sent as data and does not
        // end it.
        Response_WriteString(writer, c.bytes.data(), c.bytes.size(), 0);
        BufIo_Flush(&client);
        EXPECT_EQ(channel.output, c.out);
    }
}

TEST_F(ResponseTest, CloseEndsAnOpenLineOnlyAndCountsWhatWasSent)
{
    // The text has 22 characters and no line end. Close adds CRLF, which makes the 24 bytes
    // reported below.
    Response_WriteText(writer, "* STATUS x (MESSAGES 1", 0);
    long bytes = 0, data = 0;
    EXPECT_EQ(sent(&bytes, &data), "* STATUS x (MESSAGES 1\r\n");
    EXPECT_EQ(bytes, 24);

    channel.output.clear();
    Response_Open(&writer, &client, nullptr);
    Response_WriteLine(writer, "* 1 FETCH (FLAGS ())", 0);
    Response_Printf(writer, 0, "* 2 FETCH (RFC822.SIZE %d)\r\n", 42);
    // Only the five payload bytes count as data. The "{5}" line before them counts in the byte
    // total alone.
    Response_WriteLiteral(writer, "12345", 5, 5);
    Response_WriteText(writer, ")\r\n", 0);
    EXPECT_EQ(sent(&bytes, &data), "* 1 FETCH (FLAGS ())\r\n* 2 FETCH (RFC822.SIZE 42)\r\n{5}\r\n12345)\r\n");
    EXPECT_EQ(bytes, static_cast<long>(channel.output.size()));
    EXPECT_EQ(data, 5);

    channel.output.clear();
    Response_Open(&writer, &client, nullptr);
    // An empty write opens no line, so Close has nothing to end and the client gets nothing at
    // all.
    Response_Write(writer, "", 0, 0);
    EXPECT_EQ(sent(&bytes, &data), "");
    EXPECT_EQ(bytes, 0);
}

TEST_F(ResponseTest, LongFormattedTextGoesOutWhole)
{
    std::string big(5000, 'z');
    // Formatted text longer than 5000 characters must arrive uncut, whatever buffer the formatting
    // uses.
    Response_Printf(writer, 0, "* %s end", big.c_str());
    EXPECT_EQ(sent(), "* " + big + " end\r\n");
}

TEST_F(ResponseTest, FirstFailedWriteLatchesAndIsReportedOnce)
{
    channel.failWriteCall = 0;
    EXPECT_EQ(Response_Failed(writer), 0);
    std::string big(BUFIO_BUFSIZE, 'w'); // reaches the channel at once
    Response_Write(writer, big.data(), big.size(), 1);
    EXPECT_EQ(Response_Failed(writer), 1);
    // Once a write has failed, later writes must not reach the channel, so this count has to stay
    // the same.
    int calls = channel.writeCalls;
    Response_Write(writer, big.data(), big.size(), 1);
    Response_WriteLine(writer, "more", 0);
    EXPECT_EQ(channel.writeCalls, calls);
    // Starting at -1 shows that Close really stores the zero.
    long bytes = -1, data = -1;
    Response_Close(&writer, &bytes, &data);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(Response_Failed(nullptr), 0);
    std::vector<LogRecord> failures;
    // Three writes were attempted after the channel was set to fail, but only the first failure
    // may leave a log record.
    for (auto& r : ParseLogRecords(ErrorsText()))
        if (r["Error"] == "IMAP client communications failure")
            failures.push_back(r);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(ResponseTest, TraceWrapsLongDataButTheClientGetsItUnchanged)
{
    std::string dir = FreshDirectory("trace");
    ImapFile* trace = nullptr;
    ImapFile_Create(&trace, dir.c_str(), "_imap00001", "log", 0, IMAPFILE_TRACE_LOG);
    ASSERT_NE(trace, nullptr);
    // The writer from SetUp has no trace, so it is replaced by one that has.
    Response_Close(&writer, nullptr, nullptr);
    Response_Open(&writer, &client, trace);
    std::string chunk(60, 'c');
    Response_WriteText(writer, "* 1 FETCH (BODY[] ", 0);
    Response_Write(writer, chunk.data(), chunk.size(), 60);
    // The trace line already holds 18 + 60 = 78 characters here. Another 60 would make it 138, so
    // the trace gets "!wrap!" and a line break before this chunk.
    Response_Write(writer, chunk.data(), chunk.size(), 60);
    Response_WriteLine(writer, ")", 0);
    std::string client_ = sent();
    // The file is read only after the trace is closed, and sent() has already closed the writer
    // that was using it.
    ASSERT_EQ(ImapFile_Close(&trace), 1);
    EXPECT_EQ(client_, "* 1 FETCH (BODY[] " + chunk + chunk + ")\r\n");
    EXPECT_EQ(ReadFile(dir + "_imap00001.log"), "* 1 FETCH (BODY[] " + chunk + "!wrap!\r\n" + chunk + ")\r\n");
}

TEST(ImapNeedsLiteral, ControlsQuotesBackslashesAndHighBytes)
{
    for (int c = 0; c < 256; c++) {
        // Where char is signed, values from 128 up become negative here, and the function must
        // still treat them as high bytes.
        char byte = static_cast<char>(c);
        bool expected = (c < 32 && c != '\t') || c == '"' || c == '\\' || c >= 127;
        EXPECT_EQ(Imap_NeedsLiteral(&byte, 1), expected ? 1 : 0) << c;
    }
}

} // namespace
