#include "BodyStructure.h"
#include "TempRoot.h"

#include "ErrMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The tree as text: TYPE/SUBTYPE size lines @headerOffset, children in
// parentheses, an embedded message in brackets.
std::string render(const BodyPart* p)
{
    static const char* const types[] = {"APPLICATION", "AUDIO", "IMAGE", "MESSAGE", "MULTIPART", "TEXT", "VIDEO"};
    std::string out = std::string(types[p->mediaType]) + "/" + p->subtype + " " + std::to_string(p->size) + " " +
                      std::to_string(p->lines) + " @" + std::to_string(p->headerOffset);
    if (p->firstChild != nullptr) {
        out += " (";
        for (const BodyPart* c = p->firstChild; c != nullptr; c = c->nextSibling)
            out += (c == p->firstChild ? "" : ", ") + render(c);
        out += ")";
    }
    if (p->embedded != nullptr)
        out += " [@" + std::to_string(p->bodyOffset) + " " + render(HeaderValue_ContentPart(p->embedded)) + "]";
    return out;
}

class BodyStructureTest : public testing::Test {
protected:
    void SetUp() override { ErrMsg_InitThread(); }

    std::string structure(const std::string& message, int headerOnly = 0)
    {
        std::string path = root.file("D0000001.822");
        WriteFile(path, message);
        HeaderValue* chain = nullptr;
        int r = Message_ParseFile(path.c_str(), 0, headerOnly, &chain);
        EXPECT_EQ(r, 0);
        std::string out = chain ? render(HeaderValue_ContentPart(chain)) : "none";
        HeaderValue_Delete(&chain);
        return out;
    }

    static std::string n(size_t value) { return std::to_string(value); }

    TempRoot root;
};

TEST_F(BodyStructureTest, PlainMessagesAreOneLeafOverTheBody)
{
    EXPECT_EQ(structure("Subject: x\r\n\r\nline 1\r\nline 2\r\n"), "TEXT/PLAIN 16 2 @0");
    // Lines are the line ends of the body: a last line without one adds
    // its bytes but no line.
    EXPECT_EQ(structure("Subject: x\r\n\r\na\r\nb"), "TEXT/PLAIN 4 1 @0");
    EXPECT_EQ(structure("Subject: x\r\n"), "TEXT/PLAIN 0 0 @0");
    // A long line is one line.
    EXPECT_EQ(structure("\r\n" + std::string(3000, 'x') + "\r\n"), "TEXT/PLAIN 3002 1 @0");
}

TEST_F(BodyStructureTest, MultipartWithPreambleEpilogueAndOtherCaseDelimiters)
{
    std::string header = "Content-Type: multipart/mixed; boundary=\"XyZ\"\r\n\r\n";
    std::string preamble = "preamble\r\n", first = "--XyZ\r\n";
    std::string part1 = "Content-Type: text/html\r\n\r\n", body1 = "one\r\ntwo\r\n";
    std::string second = "--xyz\r\n", part2 = "\r\n", body2 = "three\r\n";
    std::string closing = "--XyZ--\r\n", epilogue = "epilogue\r\n";
    std::string message = header + preamble + first + part1 + body1 + second + part2 + body2 + closing + epilogue;
    size_t start = header.size() + preamble.size() + first.size();
    size_t child2 = start + part1.size() + body1.size() + second.size();
    // The multipart's body is everything after its header, preamble and
    // epilogue included: its lines are those of the preamble, the three
    // delimiter lines, the parts' three header lines, the parts' own lines,
    // the two line ends that belong to the delimiters and the epilogue.
    // The line end before a delimiter is not the part's: "one\r\ntwo" and
    // "three".
    EXPECT_EQ(structure(message), "MULTIPART/MIXED " + n(message.size() - header.size()) + " 11 @0 (TEXT/HTML " +
                                      n(body1.size() - 2) + " 1 @" + n(start) + ", TEXT/PLAIN " + n(body2.size() - 2) +
                                      " 0 @" + n(child2) + ")");

    // Without its closing delimiter the last part ends with the file.
    std::string open = header + first + part2 + "a\r\n" + first + part2 + "b\r\nc";
    EXPECT_EQ(structure(open), "MULTIPART/MIXED " + n(open.size() - header.size()) + " 6 @0 (TEXT/PLAIN 1 0 @" +
                                   n(header.size() + first.size()) + ", TEXT/PLAIN 4 1 @" +
                                   n(header.size() + 2 * first.size() + part2.size() + 3) + ")");
}

// RFC 2046 §5.1.1: a delimiter line is "--" and the boundary, "--" after it
// for the closing one, then only transport padding.
TEST(MimeDelimiter, LinesOfTheGrammar)
{
    const struct {
        const char* line;
        int kind;
    } cases[] = {
        {"--b", MIME_DELIMITER},
        {"--B", MIME_DELIMITER},
        {"--b  \t ", MIME_DELIMITER},
        {"--b--", MIME_CLOSE_DELIMITER},
        {"--b-- \t", MIME_CLOSE_DELIMITER},
        {"--b---", MIME_NOT_DELIMITER},
        {"--bx", MIME_NOT_DELIMITER},
        {"--b x", MIME_NOT_DELIMITER},
        {"--b-", MIME_NOT_DELIMITER},
        {"-b", MIME_NOT_DELIMITER},
        {" --b", MIME_NOT_DELIMITER},
        {"--", MIME_NOT_DELIMITER},
        {"b", MIME_NOT_DELIMITER},
        {"--b--x", MIME_NOT_DELIMITER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Mime_Delimiter(c.line, std::strlen(c.line), "b"), c.kind) << c.line;
    EXPECT_EQ(Mime_Delimiter("--", 2, ""), MIME_NOT_DELIMITER);
    EXPECT_EQ(Mime_Delimiter("----", 4, ""), MIME_NOT_DELIMITER);
}

TEST_F(BodyStructureTest, DelimitersWithTransportPaddingAndTheLineEndTheyOwn)
{
    // Delimiter lines with blanks and TABs before their line ends (padding
    // picked up in transit) still part the message; the line end before a
    // delimiter belongs to it, so a part "hello\r\n" is 7 bytes and 1 line.
    std::string header = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    std::string message = header + "--b \t\r\n\r\nhello\r\n\r\n--b\t\r\n"
                                   "Content-Type: application/pdf\r\n\r\nPDF\r\n--b--  \r\n";
    size_t child1 = header.size() + 7;
    size_t child2 = child1 + 2 + 9 + 6;
    EXPECT_EQ(structure(message), "MULTIPART/MIXED " + n(message.size() - header.size()) + " 9 @0 (TEXT/PLAIN 7 1 @" +
                                      n(child1) + ", APPLICATION/PDF 3 0 @" + n(child2) + ")");
    // A line that only begins like a delimiter is content.
    std::string lookalike = header + "--b\r\n\r\n--bx\r\n--b x\r\n--b--\r\n";
    EXPECT_EQ(structure(lookalike), "MULTIPART/MIXED " + n(lookalike.size() - header.size()) +
                                        " 5 @0 (TEXT/PLAIN 11 1 @" + n(header.size() + 5) + ")");
}

TEST_F(BodyStructureTest, NestedMultipartHoldsItsPreambleDelimitersAndEpilogue)
{
    std::string header = "Content-Type: multipart/mixed; boundary=o\r\n\r\n";
    std::string innerHeader = "Content-Type: multipart/alternative; boundary=i\r\n\r\n";
    std::string innerBody = "ipre\r\n--i\r\n\r\nx\r\n--i--\r\niepi\r\n";
    std::string message = header + "--o\r\n" + innerHeader + innerBody + "\r\n--o\r\n\r\nlast\r\n--o--\r\n";
    size_t inner = header.size() + 5, innerChild = inner + innerHeader.size() + 6 + 5;
    size_t last = inner + innerHeader.size() + innerBody.size() + 2 + 5;
    // The inner multipart ends with its epilogue, before the line end that
    // belongs to the outer delimiter.
    EXPECT_EQ(structure(message), "MULTIPART/MIXED " + n(message.size() - header.size()) +
                                      " 14 @0 (MULTIPART/ALTERNATIVE " + n(innerBody.size()) + " 6 @" + n(inner) +
                                      " (TEXT/PLAIN 1 0 @" + n(innerChild) + "), TEXT/PLAIN 4 0 @" + n(last) + ")");
}

TEST_F(BodyStructureTest, DigestPartsWithoutATypeAreMessages)
{
    // RFC 2046 §5.1.5: in a digest the default type is message/rfc822; a
    // part that names its type keeps it.
    std::string header = "Content-Type: multipart/digest; boundary=d\r\n\r\n";
    std::string message = header + "--d\r\n\r\nFrom: a@b\r\nSubject: s\r\n\r\nbody\r\n"
                                   "--d\r\nContent-Type: text/plain\r\n\r\nnote\r\n--d--\r\n";
    size_t first = header.size() + 5;
    size_t second = first + 2 + 29 + 2 + 5;
    EXPECT_EQ(structure(message), "MULTIPART/DIGEST " + n(message.size() - header.size()) +
                                      " 11 @0 (MESSAGE/RFC822 29 3 @" + n(first) + " [@" + n(first + 2) +
                                      " TEXT/PLAIN 4 0 @" + n(first + 2) + "], TEXT/PLAIN 4 0 @" + n(second) + ")");
    // Outside a digest a part without a type is text.
    std::string mixed = "Content-Type: multipart/mixed; boundary=d\r\n\r\n--d\r\n\r\nFrom: a@b\r\n--d--\r\n";
    EXPECT_NE(structure(mixed).find("(TEXT/PLAIN 9 0 @"), std::string::npos) << structure(mixed);
}

TEST_F(BodyStructureTest, EmbeddedMessageEndsAtTheEnclosingBoundary)
{
    std::string header = "Content-Type: multipart/mixed; boundary=outer\r\n\r\n";
    std::string innerHeader = "Subject: inner\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n";
    std::string delimiter = "--in\r\n", part1 = "\r\nplain\r\n";
    std::string part2 = "Content-Type: text/html\r\n\r\n<p>\r\n", closing = "--in--\r\n";
    std::string inner = innerHeader + delimiter + part1 + delimiter + part2 + closing;
    std::string partHeader = "Content-Type: message/rfc822\r\n\r\n";
    std::string message = header + "--outer\r\n" + partHeader + inner + "--outer--\r\n";
    size_t part = header.size() + 9, body = part + partHeader.size();
    size_t child1 = body + innerHeader.size() + delimiter.size();
    size_t child2 = child1 + part1.size() + delimiter.size();
    // The embedded message: its 3 header lines and the 8 lines of its
    // multipart (3 delimiters, 1 + 2 part header lines, two one-line parts
    // of which only the line ends before the delimiters count).  The
    // message part ends before the line end of the outer closing delimiter.
    // The outer multipart adds its 2 delimiters and 2 part header lines.
    EXPECT_EQ(structure(message), "MULTIPART/MIXED " + n(message.size() - header.size()) + " 15 @0 (MESSAGE/RFC822 " +
                                      n(inner.size() - 2) + " 10 @" + n(part) + " [@" + n(body) +
                                      " MULTIPART/ALTERNATIVE " + n(inner.size() - innerHeader.size() - 2) + " 7 @" +
                                      n(body) + " (TEXT/PLAIN 5 0 @" + n(child1) + ", TEXT/HTML 3 0 @" + n(child2) +
                                      ")])");
}

TEST_F(BodyStructureTest, UnmeasurableTreesAreOnePlainPart)
{
    // No boundary, no body part at all, and a nesting far too deep.
    EXPECT_EQ(structure("Content-Type: multipart/mixed; charset=x\r\n\r\n--b\r\n\r\nx\r\n"), "TEXT/PLAIN 10 3 @0");
    EXPECT_EQ(structure("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b--\r\n"), "TEXT/PLAIN 7 1 @0");

    std::string deep;
    for (int i = 0; i < 10000; i++)
        deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
                "\r\n";
    deep += "\r\ndeepest\r\n";
    std::string tree = structure(deep);
    size_t depth = 0;
    for (size_t at = 0; (at = tree.find("MULTIPART/MIXED", at)) != std::string::npos; at++)
        depth++;
    EXPECT_EQ(depth, static_cast<size_t>(MIME_NESTING_LIMIT));
    EXPECT_NE(tree.find("TEXT/PLAIN"), std::string::npos);
}

TEST_F(BodyStructureTest, MessageRootIsMeasuredEvenForTheHeaderAlone)
{
    std::string message = "Content-Type: message/rfc822\r\n\r\nSubject: s\r\n\r\nbody\r\n";
    EXPECT_EQ(structure(message, 1), "MESSAGE/RFC822 20 3 @0 [@32 TEXT/PLAIN 6 1 @32]");
    EXPECT_EQ(structure("Subject: s\r\n\r\nbody\r\n", 1), "TEXT/PLAIN 0 0 @0");
    HeaderValue* chain = nullptr;
    EXPECT_EQ(Message_ParseFile(root.file("missing").c_str(), 0, 0, &chain), 1003);
    EXPECT_EQ(chain, nullptr);
}

} // namespace
