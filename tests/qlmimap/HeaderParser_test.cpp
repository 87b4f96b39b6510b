/*
 * Checks how a message header becomes a chain of HeaderValue records, how date texts become a
 * struct tm and a zone, and how such records are built, searched and freed. The chain tests write
 * a message to a temporary file, run Message_ParseHeaderBlock on it through a MessageStream and
 * compare the chain, rendered as text, with the expected text. Kinds, encodings and dispositions
 * stand in that text as plain numbers, so renumbering them breaks the expectations. The date table
 * calls its parser directly on a text buffer, and the record tests work on structures built by
 * hand.
 */
#include "HeaderParser.h"
#include "MessageStream.h"
#include "RowName.h"
#include "Sanitizer.h"
#include "TempRoot.h"
#include "TextBuffer.h"

#include "ErrMsg.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <vector>

namespace {

// Joins the list as name=value pairs with commas between them. An entry with an empty name keeps
// its equals sign, so the languages en and de-CH come out as "=en,=de-CH".
std::string parameters(const BodyParameter* p)
{
    std::string out;
    for (; p != nullptr; p = p->next)
        out += std::string(out.empty() ? "" : ",") + p->name + "=" + p->value;
    return out;
}

// The chain as text, one value after the other: "kind:detail".
std::string render(const HeaderValue* v)
{
    // Indexed by mediaType, so the order here has to follow the numbering of the media types.
    static const char* const types[] = {"APPLICATION", "AUDIO", "IMAGE", "MESSAGE", "MULTIPART", "TEXT", "VIDEO"};
    std::string out;
    for (; v != nullptr; v = v->next) {
        if (!out.empty())
            out += " | ";
        out += std::to_string(v->kind) + ":";
        // Content and date records are recognized by their kind. The others are told apart by the
        // list they carry, and a record with neither list is taken to hold a text.
        if (v->kind == HEADER_CONTENT) {
            const BodyPart* p = v->part;
            out += std::string(types[p->mediaType]) + "/" + p->subtype + " e" + std::to_string(p->encoding) + " d" +
                   std::to_string(p->disposition);
            if (p->parameters)
                out += " (" + parameters(p->parameters) + ")";
            if (p->dispositionParameters)
                out += " [" + parameters(p->dispositionParameters) + "]";
            if (p->languages)
                out += " lang(" + parameters(p->languages) + ")";
            // These three have no label in the output: they come in the fixed order description,
            // id, MD5, and a null one leaves no trace. A row that sets just one of them therefore
            // can't show which of the three it was.
            for (const char* s : {p->description, p->id, p->md5})
                out += s ? std::string(" '") + s + "'" : "";
        } else if (v->kind == HEADER_DATE) {
            out += std::string(v->text) + " z" + std::to_string(v->zone);
        } else if (v->mailboxes != nullptr) {
            int n = 0;
            for (const MailboxAddress* m = v->mailboxes; m; m = m->next)
                n++;
            // Just the number of entries is rendered, so a wrong name or address inside a list
            // goes unnoticed here.
            out += std::to_string(n) + " mailbox(es)";
        } else if (v->addresses != nullptr) {
            int n = 0;
            for (const AddressEntry* e = v->addresses; e; e = e->next)
                n++;
            out += std::to_string(n) + " address(es)";
        } else {
            out += v->text;
        }
    }
    return out;
}

// Turns one message text per call into plain values, so that the tests hold no chain or stream of
// their own and have nothing to free.
class HeaderParserTest : public testing::Test {
protected:
    void SetUp() override { ErrMsg_InitThread(); }

    struct Result {
        int code;
        std::string chain;
        long long lines;
        std::string rest; // what the stream holds after the header
        // Counted from the start of the file, also when the parse began further on; -1 when the
        // chain has no content part.
        long long headerOffset;
    };

    // Writes the message to a file, parses the header that starts at byte offset from and returns
    // copies of what was found. The same file name serves every call within a test, so each call
    // replaces the message before it.
    Result parse(const std::string& message, long long from = 0)
    {
        std::string path = root.file("D0000001.822");
        WriteFile(path, message);
        MessageStream s;
        int error = 0;
        EXPECT_EQ(MessageStream_Open(&s, path.c_str(), "r", &error, 0), 0);
        EXPECT_EQ(MessageStream_Seek(&s, from, &error), 0);
        HeaderValue* chain = nullptr;
        Result r{};
        r.code = Message_ParseHeaderBlock(&s, &chain, &r.lines);
        // The text and the header offset have to be taken before HeaderValue_Delete below, because
        // both are read out of the chain's own records.
        r.chain = render(chain);
        BodyPart* part = HeaderValue_ContentPart(chain);
        r.headerOffset = part ? part->headerOffset : -1;
        // The stream's position is used as an index into the message text, which works because the
        // file holds exactly those bytes.
        r.rest = message.substr(static_cast<size_t>(MessageStream_Tell(&s)));
        HeaderValue_Delete(&chain);
        return r;
    }

    TempRoot root;
};

// The record a header yields when it has no content field, or none that parses: each expected
// chain without such a field begins with it.
const char* const plain = "11:TEXT/PLAIN e3 d0";

// Field names match in any case, and a field whose value doesn't parse is dropped whole without
// hurting its neighbours. "inline; size=3; x" fails at its last parameter, and neither the
// disposition nor the size before it survives. An attachment's filename shows up twice, among the
// disposition parameters and as the part's name parameter.
TEST_F(HeaderParserTest, FieldsAreParsedAndOthersSkipped)
{
    struct Case {
        std::string header;
        std::string chain;
    } cases[] = {
        {"", plain},
        {"X-Mailer: any\r\nSUBJECT:   Hello  \"big\" (world)\r\n", std::string(plain) + " | 8:Hello  big (world)"},
        {"Subject: \"a\"b\r\n", std::string(plain) + " | 8:ab"},
        {"To: a@x\r\nTo: b@y, c@z\r\n", std::string(plain) + " | 9:1 address(es) | 9:2 address(es)"},
        {"From: A <a@x>, bare\r\ncc: broken\r\n", std::string(plain) + " | 3:1 mailbox(es)"},
        {"Message-ID: <id@host>\r\nIn-Reply-To: <p@host>\r\n", std::string(plain) + " | 5:<id@host> | 4:<p@host>"},
        {"Date: Tue, 14 Oct 1997 10:20:30 +0200 (CEST)\r\n",
         std::string(plain) + " | 2:Tue, 14 Oct 1997 10:20:30 +0200 z120"},
        {"Date: Tuesday, 14 Oct 1997 10:20:30 +0200\r\n", plain},
        // The content record stands first, whatever the field order.
        {"Subject: s\r\nContent-Type: text/html; Charset=\"utf-8\"\r\n", "11:TEXT/HTML e3 d0 (Charset=utf-8) | 8:s"},
        {"Content-Type: text/html;\r\n", plain},
        // A value that fails at its line end leaves the next field alone.
        {"Content-Type: text/html; charset=\r\nSubject: next\r\n", std::string(plain) + " | 8:next"},
        {"Date: 14 Oct\r\nSubject: next\r\n", std::string(plain) + " | 8:next"},
        {"Content-Type: x-unknown/thing\r\n", plain},
        {"Content-Type: X-Custom/Thing\r\n", "11:TEXT/THING e3 d0"},
        {"Content-Type: multipart/mixed; boundary=\"=_b 1\"\r\n", "11:MULTIPART/MIXED e3 d0 (boundary==_b 1)"},
        {"Content-Disposition: attachment; filename=\"a b.txt\"\r\nContent-Type: image/png\r\n",
         "11:IMAGE/PNG e3 d2 (name=a b.txt) [filename=a b.txt]"},
        {"Content-Disposition: INLINE\r\n", "11:TEXT/PLAIN e3 d1"},
        {"Content-Disposition: attachment filename=x\r\n", plain},
        {"Content-Disposition: other; size=3\r\n", "11:TEXT/PLAIN e3 d0 [size=3]"},
        {"Content-Disposition: inline; size=3; x\r\n", plain},
        {"Content-Transfer-Encoding: Base64\r\n", "11:TEXT/PLAIN e0 d0"},
        {"Content-Transfer-Encoding: quoted-printable\r\n", "11:TEXT/PLAIN e1 d0"},
        {"Content-Transfer-Encoding: 8bit\r\n", "11:TEXT/PLAIN e2 d0"},
        {"Content-Transfer-Encoding: BINARY\r\n", "11:TEXT/PLAIN e4 d0"},
        {"Content-Transfer-Encoding: experimental\r\n", "11:TEXT/PLAIN e5 d0"},
        {"Content-Transfer-Encoding: x-uuencode\r\n", plain},
        {"Content-Language: en, de-CH\r\n", "11:TEXT/PLAIN e3 d0 lang(=en,=de-CH)"},
        {"Content-ID: <part1@x>\r\nContent-Description: The text\r\nContent-MD5: abc==\r\n",
         "11:TEXT/PLAIN e3 d0 'The text' '<part1@x>' 'abc=='"},
    };
    for (const Case& c : cases) {
        // The blank line and a body follow every header, so the check of the rest proves for each
        // row, the failing ones too, that the parse stopped exactly behind the blank line.
        Result r = parse(c.header + "\r\nbody\r\n");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.chain, c.chain) << c.header;
        EXPECT_EQ(r.rest, "body\r\n") << c.header;
    }
}

// The folded value is 10 pieces of 97 characters with 9 blanks between them, 979 characters, and
// is kept. A value of 1100 characters is too long and the field is dropped, not cut, while the To
// field after it is still parsed.
TEST_F(HeaderParserTest, UnstructuredValuesAreUnfoldedAndLimited)
{
    std::string folded = "Subject:";
    for (int i = 0; i < 10; i++)
        folded += " " + std::string(97, 'a' + i) + "\r\n";
    Result kept = parse(folded + "\r\n");
    std::string expected;
    for (int i = 0; i < 10; i++)
        expected += (i ? " " : "") + std::string(97, 'a' + i);
    EXPECT_EQ(kept.chain, std::string(plain) + " | 8:" + expected);
    // Ten field lines and the blank line: the line that ends the header is counted too.
    EXPECT_EQ(kept.lines, 11);

    Result dropped = parse("Subject: " + std::string(1100, 's') + "\r\nTo: a@b\r\n\r\n");
    EXPECT_EQ(dropped.chain, std::string(plain) + " | 9:1 address(es)");
}

// A line that can't be a field is left unread for the caller, so the rest begins with that very
// line and it isn't counted. The end of the file ends a header as well, even in the middle of a
// line.
TEST_F(HeaderParserTest, TheHeaderEndsAtTheBlankLineOrBeforeALineThatIsNoField)
{
    // A boundary line without the blank line before it.
    Result boundary = parse("Content-Type: text/html\r\n--b\r\nbody");
    EXPECT_EQ(boundary.chain, "11:TEXT/HTML e3 d0");
    EXPECT_EQ(boundary.rest, "--b\r\nbody");
    EXPECT_EQ(boundary.lines, 1);
    Result text = parse("Subject: s\r\nno colon here\r\n");
    EXPECT_EQ(text.rest, "no colon here\r\n");
    Result end = parse("Subject: at the end");
    EXPECT_EQ(end.chain, std::string(plain) + " | 8:at the end");
    EXPECT_EQ(end.rest, "");

    // A part header starts where the stream stands.
    Result inner = parse("--b\r\nContent-Type: text/html\r\n\r\nx", 5);
    // The five bytes of "--b" and its line end are skipped before the parse, so the header's
    // offset is 5 and not 0.
    EXPECT_EQ(inner.headerOffset, 5);
    EXPECT_EQ(inner.rest, "x");
}

// A long line must not be mistaken for the end of the header, whatever the pieces in which it is
// read. Here 8 characters of "X-Long: " and 1014 more make 1022, and the Subject after the line
// proves that parsing went on.
TEST_F(HeaderParserTest, LongLinesAndStrangeFirstLinesKeepWhatWasRead)
{
    // A line of exactly 1022 characters: its line end is no blank line.
    std::string exact = "X-Long: " + std::string(1014, 'x') + "\r\n";
    Result r1 = parse(exact + "Subject: after\r\n\r\nbody");
    EXPECT_EQ(r1.chain, std::string(plain) + " | 8:after");
    EXPECT_EQ(r1.rest, "body");
    // A longer line stays in the header as a whole.
    std::string longer = "X-Long: " + std::string(3000, 'x') + "\r\n";
    Result r2 = parse(longer + "Subject: after\r\n\r\nbody");
    EXPECT_EQ(r2.chain, std::string(plain) + " | 8:after");
    EXPECT_EQ(r2.rest, "body");

    // A field name too long to read, or an mbox "From " line, ends the
    // parse there with what came before; the header block is still read
    // whole.
    Result name = parse("Subject: before\r\n" + std::string(200, 'N') + ": v\r\nTo: a@b\r\n\r\nbody");
    // The overlong name is no failure: the code is 0 and the earlier Subject stays. The To field
    // behind it is lost, yet the stream is moved past the blank line, unlike with a line that has
    // no colon.
    EXPECT_EQ(name.code, 0);
    EXPECT_EQ(name.chain, std::string(plain) + " | 8:before");
    EXPECT_EQ(name.rest, "body");
    Result mbox = parse("From someone@example.org Mon Jan  1 00:00:00 2024\r\nSubject: s\r\n\r\nbody");
    EXPECT_EQ(mbox.code, 0);
    EXPECT_EQ(mbox.chain, plain);
    EXPECT_EQ(mbox.rest, "body");
}

// An append that walked the chain from its start for each field would take about five billion
// steps for these 100000 fields.
TEST_F(HeaderParserTest, ManyFieldsParseInOnePass)
{
    std::string header;
    for (int i = 0; i < 100000; i++)
        header += "To: a" + std::to_string(i) + "@x\r\n";
    Result r = parse(header + "Subject: last\r\n\r\n");
    // 100000 To lines, the Subject line and the blank line.
    EXPECT_EQ(r.lines, 100002);
    EXPECT_EQ(r.chain.substr(r.chain.size() - 9), " | 8:last");
}

// One row: the text, the expected result code and, for a code of 0, the rebuilt text, the zone and
// the date. The fields follow struct tm, with years since 1900 and months from 0, so October 1997
// is 97 and 9. The zone is in minutes, so -0500 is -300. Failing rows leave the rest at its
// defaults, which are then not compared.
struct DateCase {
    const char* text;
    int code;
    const char* rebuilt = "";
    int zone = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
};

class Dates : public testing::TestWithParam<DateCase> {};

TEST_P(Dates, Parse)
{
    const DateCase& c = GetParam();
    // The parser gets the value with its line end, as it stands in a header.
    std::string field = std::string(c.text) + "\r\n";
    TextBuffer* b = TextBuffer_Construct(64);
    TextBuffer_Append(b, field.data(), field.size());
    HeaderValue* v = HeaderValue_Construct(HEADER_DATE);
    int r = Rfc822_ParseDate(b, v);
    EXPECT_EQ(r, c.code) << c.text;
    if (r == 0) {
        EXPECT_STREQ(v->text, c.rebuilt);
        EXPECT_EQ(v->zone, c.zone);
        const struct tm& d = v->date;
        EXPECT_EQ((std::vector<int>{d.tm_year, d.tm_mon, d.tm_mday, d.tm_hour, d.tm_min, d.tm_sec, d.tm_wday}),
                  (std::vector<int>{c.year, c.month, c.day, c.hour, c.minute, c.second, c.weekday}))
            << c.text;
    }
    HeaderValue_Delete(&v);
    TextBuffer_Delete(&b);
}

// A part of the time that is not given is -1: "10:20" leaves the seconds at -1, and a date alone
// leaves all three so. A missing weekday is 0, the same as Sunday. Zone names and comments are
// left out of the rebuilt text, dashes in the date become blanks, and a date without a time keeps
// a blank at its end.
INSTANTIATE_TEST_SUITE_P(
    Table, Dates,
    testing::Values(
        DateCase{"Tue, 14 Oct 1997 10:20:30 +0200 (CEST)", 0, "Tue, 14 Oct 1997 10:20:30 +0200", 120, 97, 9, 14, 10, 20,
                 30, 2},
        DateCase{"sun, 5 jan 2025 23:59:01 -0500", 0, "sun, 5 jan 2025 23:59:01 -0500", -300, 125, 0, 5, 23, 59, 1, 0},
        DateCase{"14 Oct 97 10:20 EST", 0, "14 Oct 97 10:20", 0, 97, 9, 14, 10, 20, -1, 0},
        DateCase{"14 Oct 1997 10:20:30 GMT (a comment)", 0, "14 Oct 1997 10:20:30", 0, 97, 9, 14, 10, 20, 30, 0},
        DateCase{"1-Feb-1994", 0, "1 Feb 1994 ", 0, 94, 1, 1, -1, -1, -1, 0},
        DateCase{"17-Jul-1996 02:44:25 -0700", 0, "17 Jul 1996 02:44:25 -0700", -420, 96, 6, 17, 2, 44, 25, 0},
        DateCase{"Mon, 1 Jan 2024 00:00:00 -0000", 0, "Mon, 1 Jan 2024 00:00:00 -0000", 0, 124, 0, 1, 0, 0, 0, 1},
        DateCase{"Tuesday, 14 Oct 1997", 1001}, DateCase{"Xyz, 14 Oct 1997", 1003}, DateCase{"14 Foo 1997", 1003},
        DateCase{"143 Oct 1997", 1003}, DateCase{"14 Oct 1950", 1001}, DateCase{"14 Oct 00", 1001},
        DateCase{"14 Oct 1997 1020", 1003}, DateCase{"14 Oct 1997 10:2", 1003}, DateCase{"14 Oct 1997 10-20", 1003},
        DateCase{"", 1003}),
    QLM_ROW_NAMES(DateCase, text));

// Runs work on a thread with a stack of 256 KiB, where a recursion as deep
// as the structures below runs out of stack at once.
void onSmallStack(void (*work)())
{
    // The work is a plain function pointer, because it has to pass through the thread's single
    // void pointer; a lambda given here therefore can't capture anything.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* w) -> void* {
                      reinterpret_cast<void (*)()>(w)();
                      return nullptr;
                  },
                  reinterpret_cast<void*>(work)),
              0);
    pthread_attr_destroy(&attributes);
    // The join makes the call synchronous: the checks made inside the work are done before the
    // test goes on.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(HeaderRecordsTest, DeepTreesAndLongChainsAreFreedWithoutRecursion)
{
    // A million nested parts and a million chained values (fifty thousand
    // under a sanitizer, where each allocation costs many times more): a
    // recursive delete would run out of the small stack.
    onSmallStack([] {
        const int depth = QLM_SANITIZED_SIZE(1000000, 50000);
        BodyPart* root = BodyPart_Construct(0);
        BodyPart* p = root;
        for (int i = 0; i < depth; i++) {
            // The two kinds of nesting alternate, child part and embedded message, so a delete
            // that flattened just one of them would still recurse half a million levels deep
            // through the other.
            if (i % 2 == 0) {
                p->firstChild = BodyPart_Construct(i);
                p->firstChild->parent = p;
                p = p->firstChild;
            } else {
                p->embedded = HeaderValue_Construct(HEADER_CONTENT);
                p->embedded->part = BodyPart_Construct(i);
                p = p->embedded->part;
            }
        }
        BodyPart_Delete(&root);
        EXPECT_EQ(root, nullptr);

        HeaderValue* chain = HeaderValue_Construct(HEADER_SUBJECT);
        HeaderValue* v = chain;
        // The assignment runs from right to left: the new record is linked behind v first, then v
        // moves on to it.
        for (int i = 0; i < depth; i++)
            v = v->next = HeaderValue_Construct(HEADER_TO);
        HeaderValue_Delete(&chain);
        EXPECT_EQ(chain, nullptr);
    });
}

// Covers a name given twice, as in a repeated boundary parameter: both stay in the list in their
// order, and the search, which ignores case, returns the first.
TEST(HeaderRecordsTest, ParametersAppendFindAndCopy)
{
    BodyParameter* list = nullptr;
    char name[] = "Boundary";
    for (const char* value : {"one", "two"}) {
        BodyParameter* p = BodyParameter_Construct();
        BodyParameter_SetName(p, name);
        BodyParameter_SetValue(p, value);
        BodyParameter_Append(&list, p);
    }
    // The caller's buffer is changed after the names were set; finding "boundary" afterwards
    // proves that the list holds copies.
    name[0] = 'X';
    EXPECT_STREQ(BodyParameter_Find(list, "boundary"), "one");
    EXPECT_EQ(BodyParameter_Find(list, "charset"), nullptr);
    EXPECT_STREQ(list->next->value, "two");
    BodyParameter_Delete(&list);
    EXPECT_EQ(list, nullptr);
    BodyPart* part = nullptr;
    // A null value is refused with 1003, and no part is created for it.
    EXPECT_EQ(BodyPart_ParseContentType(&part, nullptr), 1003);
    EXPECT_EQ(part, nullptr);
}

} // namespace
