/*
 * Renders small messages as the text of ENVELOPE, BODYSTRUCTURE and BODY and compares it with
 * literal strings, for missing fields, address forms, multipart bodies and embedded messages. A
 * fixture method writes the message to a file, parses that into a chain of header values, lets the
 * production writers send it through a response writer to an in-memory channel, and returns what
 * arrived there. The date and deep-nesting tests check properties of the result instead of its
 * exact text.
 */
#include "Envelope.h"

#include "../Utilities/MemChannel.h"
#include "BodyStructure.h"
#include "ErrMsg.h"
#include "Response.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// GoogleTest builds a new fixture object for each test, so the temporary root is not shared
// between tests. Within one test the helpers can be called repeatedly, because the parsed chain,
// the writer and the client buffer live for one call.
class StructureWriterTest : public testing::Test {
protected:
    void SetUp() override { ErrMsg_InitThread(); }

    // ENVELOPE or BODYSTRUCTURE/BODY text of a message.
    std::string written(const std::string& message, int itemKind, bool envelope)
    {
        // The name is the same on every call, so a loop over cases replaces the previous message;
        // the file must be written before it is parsed.
        std::string path = root.file("D0000001.822");
        WriteFile(path, message);
        HeaderValue* chain = nullptr;
        // EXPECT, not ASSERT, because GoogleTest's ASSERT macros return without a value and cannot
        // be used in a function that returns a string. A failed parse is therefore reported, but
        // the steps below still run.
        EXPECT_EQ(Message_ParseFile(path.c_str(), 0, 0, &chain), 0);
        MemChannel channel;
        BufIo* client = channel.open();
        ResponseWriter* writer = nullptr;
        Response_Open(&writer, &client, nullptr);
        // The envelope is written from the whole chain, the structure from its content part. The
        // item kind reaches the structure writer alone, so the value passed for an envelope has no
        // effect.
        int r = envelope ? Envelope_Write(writer, chain)
                         : BodyStructure_Write(HeaderValue_ContentPart(chain), writer, itemKind);
        EXPECT_EQ(r, 0);
        // The order matters: closing the writer adds the final line end, and the flush then moves
        // the buffered bytes to the channel, where they are read below.
        Response_Close(&writer, nullptr, nullptr);
        BufIo_Flush(&client);
        BufIo_Close(&client);
        HeaderValue_Delete(&chain);
        // The writer ends the unfinished line on closing.
        std::string out = channel.output;
        // One line end is removed, so expected strings need none; a CRLF inside the text, as after
        // a literal's {5}, stays. The size test comes first because size() - 2 would wrap around
        // on a shorter output.
        if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
            out.resize(out.size() - 2);
        return out;
    }
    std::string envelope(const std::string& m) { return written(m, 0, true); }
    // The same message goes through both kinds in several tests: this one adds the extension data
    // (the NIL after the line count, disposition, languages), which the plain body form leaves
    // out.
    std::string structure(const std::string& m) { return written(m, BODY_ITEM_STRUCTURE, false); }
    std::string body(const std::string& m) { return written(m, BODY_ITEM_PLAIN, false); }

    TempRoot root;
};

TEST_F(StructureWriterTest, MessageWithoutHeaderFields)
{
    // The leading blank line ends an empty header. The body is two lines of five letters plus
    // CRLF, 2 * 7 = 14 bytes, hence "14 2"; type, subtype and encoding are the defaults.
    std::string m = "\r\nhello\r\nworld\r\n";
    // No field: NIL for every field, From and To included (RFC 3501 §7.4.2).
    EXPECT_EQ(envelope(m), "NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL");
    EXPECT_EQ(structure(m), "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 14 2 NIL)");
    EXPECT_EQ(body(m), "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 14 2)");
}

TEST_F(StructureWriterTest, EnvelopeFieldsAddressFormsAndMerging)
{
    // The expected text holds ten values in fixed order: date, subject, from, sender, reply-to,
    // to, cc, bcc, in-reply-to, message-id. A literal's length counts bytes, not characters: three
    // letters and the two bytes of the accented one give {5}.
    struct Case {
        const char* header;
        const char* envelope;
    } cases[] = {
        // Sender and Reply-to repeat From; a second Subject wins; To fields merge.
        {"Subject: first\r\nSubject: second\r\nFrom: Fred Foobar <foobar@blurdybloop.example>\r\n"
         "To: a@x.example\r\nTo: b@y.example\r\nMessage-ID: <1@x>\r\n",
         "NIL \"second\" ((\"Fred Foobar\" NIL \"foobar\" \"blurdybloop.example\")) "
         "((\"Fred Foobar\" NIL \"foobar\" \"blurdybloop.example\")) "
         "((\"Fred Foobar\" NIL \"foobar\" \"blurdybloop.example\")) "
         "((NIL NIL \"a\" \"x.example\")(NIL NIL \"b\" \"y.example\")) NIL NIL NIL \"<1@x>\""},
        // Groups: start, members, end; an empty group gives start and end.
        {"From: a@x\r\nSender: s@x\r\nReply-to: r@x\r\nTo: Team: b@y, c@z;\r\ncc: None: ;\r\n"
         "bcc: d@w\r\nIn-reply-to: <0@x>\r\n",
         "NIL NIL ((NIL NIL \"a\" \"x\")) ((NIL NIL \"s\" \"x\")) ((NIL NIL \"r\" \"x\")) "
         "((NIL NIL \"Team\" NIL)(NIL NIL \"b\" \"y\")(NIL NIL \"c\" \"z\")(NIL NIL NIL NIL)) "
         "((NIL NIL \"None\" NIL)(NIL NIL NIL NIL)) ((NIL NIL \"d\" \"w\")) \"<0@x>\" NIL"},
        // An empty group written without a blank is a group too, never an
        // address; a missing From and To are NIL.
        {"To: undisclosed-recipients:;\r\n",
         "NIL NIL NIL NIL NIL ((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL"},
        // An empty Subject is an empty string; quotes and 8-bit bytes need a literal.
        {"Subject:\r\nFrom: <p@q>\r\n", "NIL \"\" ((NIL NIL \"p\" \"q\")) ((NIL NIL \"p\" \"q\")) "
                                        "((NIL NIL \"p\" \"q\")) NIL "
                                        "NIL NIL NIL NIL"},
        {"Subject: caf\xc3\xa9\r\n", "NIL {5}\r\ncaf\xc3\xa9 NIL NIL NIL "
                                     "NIL NIL NIL NIL NIL"},
        // A source route is one string.
        {"From: Joe <@relay.example:joe@dest.example>\r\n",
         "NIL NIL ((\"Joe\" \"@relay.example\" \"joe\" \"dest.example\")) "
         "((\"Joe\" \"@relay.example\" \"joe\" \"dest.example\")) "
         "((\"Joe\" \"@relay.example\" \"joe\" \"dest.example\")) NIL "
         "NIL NIL NIL NIL"},
    };
    // Every header string ends with CRLF, so the CRLF added here is the blank line that separates
    // header and body.
    for (const Case& c : cases)
        EXPECT_EQ(envelope(std::string(c.header) + "\r\nbody\r\n"), c.envelope) << c.header;
}

TEST_F(StructureWriterTest, EnvelopeDateIsTheRebuiltText)
{
    std::string out = envelope("Date: Mon, 7 Feb 1994 21:52:25 -0800\r\n\r\n");
    // Must stop the test on failure: the extraction below takes the text between the first two
    // quotes and assumes that the first is at index 0. With the closing quote at index k, the date
    // is k - 1 characters long.
    ASSERT_EQ(out.rfind("\"", 0), 0u) << out;
    std::string date = out.substr(1, out.find('"', 1) - 1);
    EXPECT_NE(date.find("1994"), std::string::npos) << date;
    EXPECT_NE(date.find("-0800"), std::string::npos) << date;
}

TEST_F(StructureWriterTest, MultipartParametersAndExtensionData)
{
    // The CRLF before a boundary line belongs to the boundary, so the parts are "plain" with 5
    // bytes and "<p>x</p>" with 8, both with 0 line ends. Preamble and epilogue must not appear in
    // the result, nor the boundary among the parameters, while charset stays.
    std::string m = "Content-Type: multipart/alternative; boundary=\"xx\"; charset=us-ascii\r\n\r\n"
                    "preamble\r\n--xx\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n"
                    "--xx\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                    "Content-ID: <id1>\r\nContent-Description: the page\r\n\r\n<p>x</p>\r\n--xx--\r\nepilogue\r\n";
    EXPECT_EQ(structure(m), "((\"TEXT\" \"PLAIN\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 5 0 NIL)"
                            "(\"TEXT\" \"HTML\" NIL \"<id1>\" \"the page\" \"QUOTED-PRINTABLE\" 8 0 NIL)"
                            " \"ALTERNATIVE\" (\"charset\" \"us-ascii\"))");
    EXPECT_EQ(body(m), "((\"TEXT\" \"PLAIN\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 5 0)"
                       "(\"TEXT\" \"HTML\" NIL \"<id1>\" \"the page\" \"QUOTED-PRINTABLE\" 8 0)"
                       " \"ALTERNATIVE\")");
    // With only the boundary the parameters are NIL.
    std::string only = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n";
    // The part has no header of its own and gets the default type; its body "x" counts 1 byte and
    // 0 lines.
    EXPECT_EQ(structure(only), "((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 0 NIL) \"MIXED\" NIL)");
}

TEST_F(StructureWriterTest, DispositionLanguagesAndEmbeddedMessage)
{
    // The embedded message is counted with its header: 16 bytes for Subject, 11 for From, 2 for
    // the blank line and 2 for "in" make 31, with 3 line ends. Its own text part counts just the 2
    // bytes of "in".
    std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                    "--b\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nQUJD\r\n"
                    "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nFrom: i@x\r\n\r\nin\r\n"
                    "--b--\r\n";
    const std::string innerEnvelope =
        "NIL \"inner\" ((NIL NIL \"i\" \"x\")) ((NIL NIL \"i\" \"x\")) ((NIL NIL \"i\" \"x\")) "
        "NIL NIL NIL NIL NIL";
    // The disposition's filename also appears as a "name" parameter of the type, although
    // Content-Type gives none. The byte count 4 is that of the encoded text "QUJD", not of the
    // decoded data.
    EXPECT_EQ(structure(m), "((\"APPLICATION\" \"PDF\" (\"name\" \"a.pdf\") NIL NIL \"BASE64\" 4 NIL"
                            " (\"ATTACHMENT\" (\"filename\" \"a.pdf\")) NIL)"
                            "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 31 (" +
                                innerEnvelope +
                                ") (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 0 NIL) 3 NIL)"
                                " \"MIXED\" NIL)");
    EXPECT_EQ(body(m), "((\"APPLICATION\" \"PDF\" (\"name\" \"a.pdf\") NIL NIL \"BASE64\" 4)"
                       "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 31 (" +
                           innerEnvelope + ") (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 2 0) 3) \"MIXED\")");
}

TEST_F(StructureWriterTest, EncodingsAndLanguages)
{
    // The NIL after the line count is present even when nothing follows it. Disposition and
    // languages are written as a pair once either field exists, with NIL for the absent one; with
    // neither, both are left out. The application type has no line count, so its size is followed
    // directly by that NIL.
    struct Case {
        const char* fields;
        const char* structure;
    } cases[] = {
        {"Content-Transfer-Encoding: 8bit\r\n", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"8BIT\" 4 1 NIL)"},
        {"Content-Transfer-Encoding: binary\r\n", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"BINARY\" 4 1 NIL)"},
        // The class of values beginning with E still gives a valid quoted word.
        {"Content-Transfer-Encoding: experimental\r\n", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"X-UNKNOWN\" 4 1 NIL)"},
        // Languages without a disposition: NIL for the disposition.
        {"Content-Language: en, de\r\n", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 4 1 NIL NIL (\"en\" \"de\"))"},
        {"Content-Disposition: inline\r\n", "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 4 1 NIL (\"INLINE\" NIL) NIL)"},
        // Unquoted values keep their dots, and the fields after them are still read.
        {"Content-Type: application/pdf; name=a.pdf; version=1.0\r\n"
         "Content-Disposition: attachment; filename=b.pdf\r\nContent-Language: en\r\n",
         "(\"APPLICATION\" \"PDF\" (\"name\" \"a.pdf\" \"version\" \"1.0\" \"name\" \"b.pdf\") NIL NIL "
         "\"7BIT\" 4 NIL (\"ATTACHMENT\" (\"filename\" \"b.pdf\")) (\"en\"))"},
    };
    // The body is "ab" and CRLF, which gives the 4 bytes and 1 line in the expected text.
    for (const Case& c : cases)
        EXPECT_EQ(structure(std::string(c.fields) + "\r\nab\r\n"), c.structure) << c.fields;
}

TEST_F(StructureWriterTest, DeepNestingStaysValid)
{
    // Each round opens a multipart inside the part before it, with a boundary numbered by its
    // level. No closing boundary is written, so every level ends with the file.
    std::string m;
    const int depth = 2000;
    for (int i = 0; i < depth; i++)
        m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
             "\r\n";
    m += "\r\nleaf\r\n";
    std::string out = structure(m);
    int open = 0;
    // Parentheses can be counted without parsing quoted strings, as the message contains none. The
    // count must not drop below zero at any point, which catches a stray closing one that a later
    // opening one would balance, and must end at zero.
    for (char c : out) {
        open += c == '(' ? 1 : c == ')' ? -1 : 0;
        ASSERT_GE(open, 0);
    }
    EXPECT_EQ(open, 0);
}

} // namespace
