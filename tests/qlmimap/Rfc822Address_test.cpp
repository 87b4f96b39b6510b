/*
 * Parses address fields into trees and turns each tree back into a compact text, so that a table
 * of strings can check structure and content together. parseEntry feeds one field through a
 * TextBuffer, renders the entry or its error code as "#code", and collects what the parser left
 * unread. The other tests call the parser directly, to read several entries from one buffer or a
 * single mailbox.
 */
#include "Rfc822Address.h"
#include "RowName.h"
#include "TextBuffer.h"
#include "TextToken.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Joins a linked list of domains, with the separator before each but the first. A route of two
// gives "@relay.one,@relay.two". For an address the separator is "+", so a domain split over
// several nodes would show up in the result.
std::string domains(const DomainName* d, const char* separator, const char* before = "")
{
    std::string out;
    for (; d != nullptr; d = d->next)
        out += (out.empty() ? "" : separator) + std::string(before) + d->text;
    return out;
}

// A null address gives an empty string, which is how "Nobody <>" becomes "Nobody<>".
std::string addrSpec(const AddrSpec* a)
{
    if (a == nullptr)
        return "";
    return std::string(a->localPart) + (a->domain ? "@" + domains(a->domain, "+") : "");
}

// A mailbox as text: "local@domain", or "phrase<@route,...:local@domain>".
std::string mailbox(const MailboxAddress* m)
{
    if (m->kind == MAILBOX_PLAIN)
        return addrSpec(m->address);
    std::string route = domains(m->angle->route, ",", "@");
    return std::string(m->phrase) + "<" + (route.empty() ? "" : route + ":") + addrSpec(m->angle->address) + ">";
}

std::string entry(const AddressEntry* e)
{
    if (e->kind == ADDRESS_MAILBOX)
        return mailbox(e->mailbox);
    std::string out = std::string(e->group->phrase) + ":[";
    // The first member is told by comparing with the list head; testing whether out is empty would
    // fail, as it already holds the phrase.
    for (const MailboxAddress* m = e->group->members; m != nullptr; m = m->next)
        out += (m == e->group->members ? "" : ",") + mailbox(m);
    return out + "]";
}

struct Parsed {
    std::string text;
    std::string rest; // what the parser left unread
};

Parsed parseEntry(const std::string& value)
{
    // The CRLF ends the field, as a header line would.
    std::string field = value + "\r\n";
    TextBuffer* b = TextBuffer_Construct(64);
    TextBuffer_Append(b, field.data(), field.size());
    // Starts as a bogus non-null pointer, so the check below proves that a failed parse sets it to
    // null. That also matters for AddressEntry_Delete, which runs on both paths.
    AddressEntry* e = reinterpret_cast<AddressEntry*>(1);
    int r = Rfc822_ParseAddressEntry(b, &e);
    Parsed p;
    if (r != 0) {
        EXPECT_EQ(e, nullptr);
        p.text = "#" + std::to_string(r);
    } else {
        p.text = entry(e);
    }
    // Collects the unread text up to the line end; a 0 from TextBuffer_Next means the buffer is
    // used up.
    for (int c; (c = TextBuffer_Next(b)) != 0 && c != '\r';)
        p.rest += static_cast<char>(c);
    AddressEntry_Delete(&e);
    TextBuffer_Delete(&b);
    return p;
}

struct Case {
    const char* value;
    const char* expected;
};

class AddressForms : public testing::TestWithParam<Case> {};

TEST_P(AddressForms, Parse)
{
    EXPECT_EQ(parseEntry(GetParam().value).text, GetParam().expected) << GetParam().value;
}

// An angle address without a domain is given the domain "missing", and "node::user" is turned
// round into user@node. A group may end at the line end without its ";", and text after the ";" is
// left alone, so "Team: ; a" succeeds. An "@" inside quotes does not separate anything, so such a
// text fails with 1001 just as a bare word does.
INSTANTIATE_TEST_SUITE_P(Table, AddressForms,
                         testing::Values(
                             // Plain addresses; comments leave no trace.
                             Case{"user@host.example", "user@host.example"}, Case{"(the boss) user@host", "user@host"},
                             Case{"first.last@x.y.", "first.last@x.y."}, Case{"one two  three@x", "one two three@x"},
                             Case{"word@", "word@"}, Case{"a@[192.0.2.1]", "a@[192.0.2.1]"},
                             // Phrases and angle addresses.
                             Case{"John  Smith <js@x.org>", "John Smith<js@x.org>"},
                             Case{"\"Smith, John\" <js@x.org>", "Smith, John<js@x.org>"},
                             Case{"<js@x.org>", "<js@x.org>"}, Case{"Nobody <>", "Nobody<>"},
                             Case{"<user>", "<user@missing>"},
                             Case{"<@relay.one,@relay.two:js@x.org>", "<@relay.one,@relay.two:js@x.org>"},
                             // Groups, and the node-style form.
                             Case{"Team: a@x, Bee <b@y>;", "Team:[a@x,Bee<b@y>]"}, Case{"Team: a@x", "Team:[a@x]"},
                             Case{"Undisclosed recipients: ;", "Undisclosed recipients:[]"},
                             Case{"Undisclosed:;", "Undisclosed:[]"}, Case{"node::user", "user@node"},
                             // Failures.
                             Case{"bare", "#1001"}, Case{"\"quoted @ only\"", "#1001"}, Case{"a@.b", "#1003"},
                             Case{"a@b..c", "#1003"}, Case{"a@[192.0.2.1", "#1003"}, Case{"Name > <a@b>", "#1003"},
                             Case{"Name: <a@b> : x", "#1003"}, Case{"Team: a@x,;", "#1003"},
                             Case{"Team: ; a", "Team:[]"}, Case{"Team: >@x;", "#1003"}),
                         QLM_ROW_NAMES(Case, value));

TEST(AddressTest, ListEntriesAreReadOneAfterTheOther)
{
    // The header parser reads the comma between two entries itself.
    std::string field = "a@x, Bee <b@y>\r\n";
    TextBuffer* b = TextBuffer_Construct(16384);
    TextBuffer_Append(b, field.data(), field.size());
    AddressEntry* first = nullptr;
    AddressEntry* second = nullptr;
    ASSERT_EQ(Rfc822_ParseAddressEntry(b, &first), 0);
    char token[8];
    ASSERT_EQ(TextBuffer_ReadToken(b, token, sizeof token, 0), 0);
    EXPECT_STREQ(token, ",");
    ASSERT_EQ(Rfc822_ParseAddressEntry(b, &second), 0);
    EXPECT_EQ(entry(first), "a@x");
    EXPECT_EQ(entry(second), "Bee<b@y>");
    // Linking the entries lets the single delete below release both.
    first->next = second;
    AddressEntry_Delete(&first);
    TextBuffer_Delete(&b);
}

TEST(AddressTest, TextsThatDoNotFitFailWith1001)
{
    std::string phrase(300, 'p'), local(300, 'l');
    EXPECT_EQ(parseEntry(phrase + " <a@b>").text, "#1001");
    EXPECT_EQ(parseEntry(local + "@b").text, "#1001");
    EXPECT_EQ(parseEntry("a@" + local).text, "#1001");
    // A group phrase has more room than a mailbox phrase: 300 characters are too many above, while
    // here 1000 fit and 2000 do not.
    EXPECT_EQ(parseEntry(std::string(2000, 'g') + ": a@b;").text, "#1001");
    EXPECT_EQ(parseEntry(std::string(1000, 'g') + ": a@b;").text, std::string(1000, 'g') + ":[a@b]");
}

TEST(AddressTest, MailboxParserReadsFromAndSenderForms)
{
    // ParseMailbox takes the same forms without an AddressEntry around them, so the result is
    // rendered with mailbox() and freed with its own delete function.
    for (const Case& c : {Case{"node::user", "user@node"}, Case{"A <a@b>", "A<a@b>"}, Case{"a@b", "a@b"}}) {
        std::string field = std::string(c.value) + "\r\n";
        TextBuffer* b = TextBuffer_Construct(16384);
        TextBuffer_Append(b, field.data(), field.size());
        MailboxAddress* m = nullptr;
        ASSERT_EQ(Rfc822_ParseMailbox(b, &m), 0) << c.value;
        EXPECT_EQ(mailbox(m), c.expected);
        MailboxAddress_Delete(&m);
        TextBuffer_Delete(&b);
    }
}

TEST(AddressTest, TheParserStopsBeforeTheNextEntry)
{
    EXPECT_EQ(parseEntry("a@x.y, b@z").rest, ", b@z");
    EXPECT_EQ(parseEntry("A <a@x>, b@z").rest, ", b@z");
    // The ";" belongs to the group and is consumed with it, whereas the comma after a mailbox
    // stays for the caller.
    EXPECT_EQ(parseEntry("G: a@x; b@z").rest, " b@z");
}

} // namespace
