#include "../Utilities/MemChannel.h"
#include "MessageStream.h"
#include "TempRoot.h"
#include "TextSearch.h"

#include "ErrMsg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class MessageStreamTest : public testing::Test {
protected:
    void SetUp() override { ErrMsg_InitThread(); }

    std::string file(const std::string& data, const std::string& name = "D0000001.822")
    {
        std::string path = root.file(name);
        WriteFile(path, data);
        return path;
    }

    // Every line of the stream with its continued flag ("+" after it).
    std::vector<std::string> lines(MessageStream* s, int size = 1024)
    {
        std::vector<std::string> out;
        std::vector<char> buffer(static_cast<size_t>(size));
        for (;;) {
            int continued = 0, error = 0;
            int n = MessageStream_ReadLine(s, buffer.data(), size, &continued, &error);
            EXPECT_GE(n, 0) << "error " << error;
            if (n <= 0)
                break;
            EXPECT_EQ(static_cast<size_t>(n), std::string(buffer.data()).size());
            out.push_back(std::string(buffer.data(), static_cast<size_t>(n)) + (continued ? "+" : ""));
        }
        return out;
    }

    std::vector<std::string> linesOf(const std::string& data, int size = 1024)
    {
        MessageStream s;
        int error = 0;
        EXPECT_EQ(MessageStream_Open(&s, file(data).c_str(), "rb", &error, 0), 0);
        auto out = lines(&s, size);
        EXPECT_EQ(MessageStream_AtEnd(&s), 1);
        return out;
    }

    TempRoot root;
};

using Lines = std::vector<std::string>;

TEST_F(MessageStreamTest, LinesAreRepairedAndFoldsAnnounced)
{
    const std::pair<std::string, Lines> cases[] = {
        {"Subject: a\r\n\tb\r\nTo: c\r\n\r\nbody", {"Subject: a\r\n+", "\tb\r\n", "To: c\r\n", "\r\n", "body"}},
        {"a\n\r\nb\n\r\n", {"a\r\n", "b\r\n"}}, // LF CR LF reads as CR LF
        {"a\r\r\nb", {"a\r\n", "b"}},           // CR CR LF reads as CR LF
        {"a\nb\r\n", {"a\nb\r\n"}},             // a bare LF ends no line
        {"", {}},
    };
    for (const auto& [data, expected] : cases)
        EXPECT_EQ(linesOf(data), expected) << data;
}

TEST_F(MessageStreamTest, LongLinesComeInPiecesAndKeepTheirLineEndWhole)
{
    std::string x1030(1030, 'x'), x1021(1021, 'y');
    Lines longLine = linesOf(x1030 + "\r\nz\r\n");
    ASSERT_EQ(longLine.size(), 3u);
    EXPECT_EQ(longLine[0], std::string(1022, 'x'));
    EXPECT_EQ(longLine[1], std::string(8, 'x') + "\r\n");
    // A CR that would be the last byte of a piece goes to the next one with
    // its LF.
    Lines split = linesOf(x1021 + "\r\n\tz\r\n");
    EXPECT_EQ(split, (Lines{x1021, "\r\n+", "\tz\r\n"}));
}

TEST_F(MessageStreamTest, SeeksInsideTheWindowDoNotReadTheFileAndFarSeeksRefill)
{
    std::string data(40000, 'a');
    std::string path = file(data);
    MessageStream s;
    int error = 0;
    ASSERT_EQ(MessageStream_Open(&s, path.c_str(), "r", &error, 0), 0);
    char line[1024];
    int continued = 0;
    ASSERT_EQ(MessageStream_ReadLine(&s, line, 12, &continued, &error), 10);
    EXPECT_EQ(MessageStream_Tell(&s), 10);

    // The file changes under the stream: a seek back into the window still
    // sees the bytes read before, a seek beyond it reads the file again.
    WriteFile(path, std::string(40000, 'b'));
    ASSERT_EQ(MessageStream_Seek(&s, 3, &error), 0);
    EXPECT_EQ(MessageStream_ReadLine(&s, line, 4, &continued, &error), 2);
    EXPECT_EQ(std::string(line), "aa");
    ASSERT_EQ(MessageStream_Seek(&s, 30000, &error), 0);
    EXPECT_EQ(MessageStream_ReadLine(&s, line, 4, &continued, &error), 2);
    EXPECT_EQ(std::string(line), "bb");
    EXPECT_EQ(MessageStream_Tell(&s), 30002);

    // Reading across the window's end goes on in the next fill.
    ASSERT_EQ(MessageStream_Seek(&s, 16380, &error), 0);
    EXPECT_EQ(MessageStream_ReadLine(&s, line, 12, &continued, &error), 10);
    EXPECT_EQ(MessageStream_Tell(&s), 16390);
    EXPECT_EQ(MessageStream_AtEnd(&s), 0);
}

TEST_F(MessageStreamTest, LimitEndsTheDataBeforeTheFileEnds)
{
    std::string path = file("Subject: x\r\n\r\nbody and more\r\n");
    MessageStream s;
    int error = 0;
    ASSERT_EQ(MessageStream_Open(&s, path.c_str(), "r", &error, 18), 0);
    EXPECT_EQ(lines(&s), (Lines{"Subject: x\r\n", "\r\n", "body"}));
    EXPECT_EQ(MessageStream_AtEnd(&s), 1);
    EXPECT_EQ(MessageStream_Tell(&s), 18);
    EXPECT_EQ(MessageStream_Seek(&s, 19, &error), -1);
    EXPECT_EQ(error, 9);
    // A seek back makes the data readable again.
    ASSERT_EQ(MessageStream_Seek(&s, 14, &error), 0);
    EXPECT_EQ(MessageStream_AtEnd(&s), 0);
    EXPECT_EQ(lines(&s), (Lines{"body"}));
}

TEST_F(MessageStreamTest, WritesCreateAndAppendAndOpenFailuresGiveError2)
{
    std::string path = root.file("D0000002.822");
    MessageStream s;
    int error = 0;
    ASSERT_EQ(MessageStream_Open(&s, path.c_str(), "r", &error, 0), -1);
    EXPECT_EQ(error, 2);
    ASSERT_EQ(MessageStream_Open(&s, path.c_str(), "wb", &error, 0), 0);
    EXPECT_EQ(MessageStream_Write(&s, "one\r\n", 5, &error), 5);
    EXPECT_EQ(MessageStream_Tell(&s), 5);
    MessageStream_Close(&s);
    ASSERT_EQ(MessageStream_Open(&s, path.c_str(), "ab", &error, 0), 0);
    EXPECT_EQ(MessageStream_Write(&s, "two\r\n", 5, &error), 5);
    EXPECT_EQ(MessageStream_Tell(&s), 10);
    MessageStream_Close(&s);
    EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");

    ASSERT_EQ(MessageStream_Open(&s, path.c_str(), "r", &error, 0), 0);
    EXPECT_EQ(MessageStream_Write(&s, "x", 1, &error), -1);
    EXPECT_EQ(error, 9);
}

TEST_F(MessageStreamTest, WholeFileSearch)
{
    // A word across the 1023-character pieces of one line is found; one
    // across two lines is not.
    std::string longLine = std::string(1020, 'x') + "NEEDLE" + "\r\n";
    std::string path = file("Subject: hi\r\n\r\n" + longLine + "hay\r\nstack\r\nlast wOrD");
    const std::pair<const char*, int> cases[] = {
        {"needle", 1}, {"haystack", 0}, {"STACK", 1}, {"last word", 1}, {"", 1}, {"absent", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(File_ContainsText(path.c_str(), text), expected) << text;
    EXPECT_EQ(File_ContainsText(root.file("missing").c_str(), "x"), 0);
}

TEST_F(MessageStreamTest, HeaderFieldSearch)
{
    std::string longValue = std::string(1030, 'v');
    std::string path = file("From: Alice <a@x>\r\n"
                            "Subject: first line\r\n"
                            "\tfolded Word\r\n"
                            "Subjects: other\r\n"
                            "X-Long: " +
                            longValue +
                            "\r\n"
                            "To: after the long line\r\n"
                            "\r\n"
                            "Subject: in the body\r\n");
    struct Case {
        const char* field;
        const char* text;
        int expected;
    } cases[] = {
        {"subject", "WORD", 1}, // in a folded continuation
        {"SUBJECT", "first", 1},
        {"Subject", "other", 0}, // another field that begins with the name
        {"Subject", "body", 0},  // the body is not searched
        {"From", "alice", 1},
        {"From", "first", 0},
        {"To", "after", 1}, // the line end of a long line is no blank line
        {"X-Long", "vvvvvvvvvvvvvvvvvvvvv", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(File_HeaderContainsText(path.c_str(), c.field, c.text), c.expected) << c.field << " " << c.text;

    std::string folded = file(" starts folded\r\nSubject: x\r\n", "D0000003.822");
    EXPECT_EQ(File_HeaderContainsText(folded.c_str(), "Subject", "x"), 0);
}

} // namespace

TEST(LinePieces, AreThoseOfTheLineReader)
{
    // The in-memory searches cut the bytes as the line reader does: line
    // ends CR, LF, CR LF and LF CR, pieces of at most 1023 characters, a
    // piece ending at its first NUL.
    const std::string cases[] = {
        "",
        "\r\n",
        "a\r\nb",
        "a\n\rb",
        "a\r\rb",
        "a\n\nb",
        "a\n\r\nb",
        "end\r",
        std::string(1023, 'x') + "\r\n",
        std::string(1023, 'x') + "y\r\nz",
        std::string(1023, 'x'),
        std::string(2046, 'x') + "\n",
        std::string("x\0y\r\nz\0", 7),
        std::string("\0\r\n", 3),
    };
    for (const std::string& c : cases) {
        MemChannel channel(c, 7); // short reads: the reader refills inside lines
        BufIo* io = nullptr;
        BufIo_Open(&channel, nullptr, MemChannel::read, nullptr, nullptr, &io);
        std::string want;
        char line[BUFIO_LINESIZE], end[BUFIO_ENDSIZE];
        for (;;) {
            int r = BufIo_ReadLine(&io, line, end);
            bool last = r == 0 && end[0] == '\0';
            if (last && line[0] == '\0')
                break;
            want += std::string(line) + (end[0] != '\0' ? "|E|" : "|-|");
            if (last)
                break;
        }
        BufIo_Close(&io);
        std::string got;
        LinePieceReader reader(c.data(), c.size());
        LinePiece piece;
        while (reader.next(&piece)) {
            got += std::string(piece.text, piece.length) + (piece.lineEnded ? "|E|" : "|-|");
            if (piece.last)
                break;
        }
        EXPECT_EQ(got, want) << testing::PrintToString(c.substr(0, 40));
    }
}
