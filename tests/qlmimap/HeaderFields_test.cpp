// Folded header fields in FETCH: a field's continuation lines, begun with a
// tab or a blank, belong to it in BODY[HEADER.FIELDS ...] and
// BODY[HEADER.FIELDS.NOT ...] (of the message and of an embedded one), from
// the file and from the cache of a later FETCH, and the ENVELOPE unfolds
// them.
#include "Fetch.h"

#include "FolderTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

const std::string subject = "Subject: a subject\r\n\tfolded with a tab\r\n  and with blanks\r\n";
const std::string to = "To: ann@example.org,\r\n\tbob@example.org\r\n";
const std::string from = "From: carol@example.org\r\n";
const std::string other = "X-Other: one\r\n\ttwo\r\n";

class HeaderFieldsTest : public ViewTest {
protected:
    std::string fetch(const char* items)
    {
        auto ranges = Set("1");
        int error = 0;
        EXPECT_EQ(Fetch_Run(view, ranges.data(), items, capture.out(), &error), 0) << items << " " << error;
        return capture.take();
    }
    static std::string literal(const std::string& name, const std::string& bytes)
    {
        return name + " {" + std::to_string(bytes.size()) + "}\r\n" + bytes;
    }
};

} // namespace

TEST_F(HeaderFieldsTest, ContinuationLinesBelongToTheirField)
{
    const std::string embedded = subject + from + "\r\ninner body\r\n";
    const std::string message = from + subject + other + to +
                                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n"
                                "\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n" +
                                embedded + "--b--\r\n";
    openWith(std::vector<std::string>{message});
    const std::string notFields =
        from + other + to + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    struct Case {
        const char* items;
        std::string reply;
    } cases[] = {
        {"BODY.PEEK[HEADER.FIELDS (SUBJECT TO)]", literal("BODY[HEADER.FIELDS (SUBJECT TO)]", subject + to + "\r\n")},
        {"BODY.PEEK[HEADER.FIELDS (X-OTHER)]", literal("BODY[HEADER.FIELDS (X-OTHER)]", other + "\r\n")},
        {"BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT)]", literal("BODY[HEADER.FIELDS.NOT (SUBJECT)]", notFields)},
        {"BODY.PEEK[1.HEADER.FIELDS (SUBJECT)]", literal("BODY[1.HEADER.FIELDS (SUBJECT)]", subject + "\r\n")},
    };
    for (int round = 0; round < 2; round++) // from the file, then with the cache
        for (const Case& c : cases)
            EXPECT_EQ(fetch(c.items), "* 1 FETCH (" + c.reply + ")\r\n") << c.items << " round " << round;
    std::string envelope = fetch("ENVELOPE");
    EXPECT_NE(envelope.find("\"a subject folded with a tab  and with blanks\""), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("((NIL NIL \"ann\" \"example.org\")(NIL NIL \"bob\" \"example.org\"))"), std::string::npos)
        << envelope;
}
