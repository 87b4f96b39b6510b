#include "Fetch.h"

#include "Journal.h"

#include "FolderTestSupport.h"

#include "ErrMsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// The kinds of a parsed list as text: "9p" is RFC822 with the peek flag,
// "4[1.2.M]" a section, "<o.l>" its range, "3b" BODY without extension data.
std::string parsed(const char* text, int* needsFile = nullptr, int* headerOnly = nullptr)
{
    FetchItem* items = nullptr;
    int file = -1, header = -1;
    int r = Fetch_ParseItems(text, &items, &file, &header);
    if (r != 0)
        return "error " + std::to_string(r);
    std::string out;
    for (const FetchItem* i = items; i != nullptr; i = i->next) {
        if (!out.empty())
            out += " ";
        out += std::to_string(i->kind);
        if (i->peek)
            out += "p";
        if (i->plainBody)
            out += "b";
        if (i->kind == FETCH_SECTION) {
            out += "[";
            for (const FetchSection* s = i->section; s != nullptr; s = s->next) {
                if (s != i->section)
                    out += ".";
                out += s->word ? std::string(1, "?HFNMT?W"[s->kind]) : std::to_string(s->number);
                for (const FetchFieldName* f = s->names; f != nullptr; f = f->next)
                    out += std::string(f == s->names ? "(" : " ") + f->name + (f->next ? "" : ")");
            }
            out += "]";
        }
        if (i->partial)
            out += "<" + std::to_string(i->origin) + "." + std::to_string(i->last) + ">";
    }
    FetchItem_Delete(&items);
    if (needsFile != nullptr)
        *needsFile = file;
    if (headerOnly != nullptr)
        *headerOnly = header;
    return out;
}

TEST(FetchItems, ListsMacrosAndSections)
{
    struct Case {
        const char* text;
        const char* items;
        int needsFile, headerOnly;
    } cases[] = {
        {"FLAGS", "7", 0, 1},
        {"(uid flags rfc822.size internaldate)", "13 7 11 8", 0, 1},
        {"ALL", "6 7 8 11", 1, 1},
        {"FAST", "7 8 11", 0, 1},
        {"FULL", "6 7 8 11 5b", 1, 0},
        {"(ALL FLAGS)", "6 7 8 11 7", 1, 1},
        {"(RFC822 FLAGS)", "9 7", 1, 1},
        {"(BODY FLAGS)", "3b 7", 1, 0},
        {"BODYSTRUCTURE", "5", 1, 0},
        {"(RFC822.PEEK RFC822.HEADER)", "9p 10", 1, 0},
        {"(RFC822.TEXT.PEEK RFC822.TEXT)", "12p 12", 1, 0},
        {"BODY[]", "4[W]", 1, 1},
        {"BODY.PEEK[HEADER]<5.10>", "4p[H]<5.14>", 1, 1},
        {"BODY[HEADER.FIELDS (From \"To\")]", "4[F(From To)]", 1, 1},
        {"BODY.PEEK[HEADER.FIELDS.NOT (SUBJECT)]", "4p[N(SUBJECT)]", 1, 1},
        {"(BODY[1.2.MIME] BODY[3.TEXT] BODY[2.HEADER])", "4[1.2.M] 4[3.T] 4[2.H]", 1, 0},
        {"BODY[TEXT]", "4[T]", 1, 0},
    };
    for (const Case& c : cases) {
        int file = -1, header = -1;
        EXPECT_EQ(parsed(c.text, &file, &header), c.items) << c.text;
        EXPECT_EQ(file, c.needsFile) << c.text;
        EXPECT_EQ(header, c.headerOnly) << c.text << " header-only";
    }
}

TEST(FetchItems, SyntaxErrors)
{
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"(XYZ)", 1003},
        {"BODY[1.FOO]", 1001},
        {"(FLAGS", 1001},
        {"RFC822.FOO", 1003},
        {"RFC822.TEXT.FOO", 1001},
        {"BODY.FOO[]", 1001},
        {"BODY.PEEK", 1001},
        {"BODY[1", 1001},
        {"BODY[TEXT.1]", 1001},
        {"BODY[]<1>", 1001},
        {"BODY[]<1.2", 1001},
        {"BODY[HEADER.FIELDS (A]", 1001},
        {"BODY[HEADER.FIELDS (A.B)]", 1001},
        {"()", 1003},
        {"FLAGS XYZ", 1003},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.text), "error " + std::to_string(c.result)) << c.text;
    std::string longName = "BODY[HEADER.FIELDS (" + std::string(128, 'n') + ")]";
    EXPECT_EQ(parsed(longName.c_str()), "error 1001");
}

const char PLAIN[] = "Subject: hi\r\nFrom: a@b\r\nTo: c@d\r\n\r\nhello\r\n"; // 33 + 2 + 7

const char MIXED[] = "From: a@b\r\n"
                     "Subject: two\r\n"
                     "Subject : spaced\r\n"
                     "To: c@d,\r\n e@f\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                     "\r\n"
                     "preamble\r\n"
                     "--b\r\n"
                     "Content-Type: text/plain\r\n"
                     "\r\n"
                     "one\r\n"
                     "--b\r\n"
                     "Content-Type: message/rfc822\r\n"
                     "\r\n"
                     "Subject: inner\r\n"
                     "\r\n"
                     "inner body\r\n"
                     "--b--\r\n"
                     "epilogue\r\n";

class FetchTest : public ViewTest {
protected:
    void open(std::initializer_list<const char*> messages, bool readWrite = true) { openWith(messages, readWrite); }
    // The responses of one FETCH; *error gets its code (0 for success).
    std::string fetch(const char* set, const char* items, int uid = 0, int* error = nullptr)
    {
        auto ranges = Set(set, uid);
        int e = 0;
        int r = Fetch_Run(view, ranges.data(), items, capture.out(), &e);
        if (error != nullptr)
            *error = r == 0 ? 0 : e;
        else
            EXPECT_EQ(r, 0) << items << " code " << e;
        return capture.take();
    }
    void unsee(const char* set = "1:*")
    {
        StoreItem s = Item("-FLAGS.SILENT", "(\\Seen)");
        auto ranges = Set(set);
        int error = 0;
        Mbx_Store(view, &s, ranges.data(), nullptr, &error);
    }
};

TEST_F(FetchTest, ItemOrderImplicitSeenAndUid)
{
    // The session that opened the folder read-write holds the \\Recent of
    // the messages it found.
    open({PLAIN});
    struct Case {
        const char* items;
        int uid;
        const char* response;
    } cases[] = {
        {"(RFC822.SIZE FLAGS)", 0, "* 1 FETCH (RFC822.SIZE 42 FLAGS (\\Recent))\r\n"},
        {"(RFC822 FLAGS)", 0,
         "* 1 FETCH (RFC822 {42}\r\n"
         "Subject: hi\r\nFrom: a@b\r\nTo: c@d\r\n\r\nhello\r\n"
         " FLAGS (\\Seen \\Recent))\r\n"},
        {"(FLAGS BODY[])", 0,
         "* 1 FETCH (FLAGS (\\Recent) BODY[] {42}\r\n"
         "Subject: hi\r\nFrom: a@b\r\nTo: c@d\r\n\r\nhello\r\n FLAGS (\\Seen \\Recent))\r\n"},
        {"(BODY[]<0.6> FLAGS)", 0, "* 1 FETCH (BODY[]<0> {6}\r\nSubjec FLAGS (\\Seen \\Recent))\r\n"},
        {"BODY[]<100.10>", 0, "* 1 FETCH (BODY[]<100> {0}\r\n FLAGS (\\Seen \\Recent))\r\n"},
        {"(BODY.PEEK[HEADER] RFC822.HEADER FLAGS)", 0,
         "* 1 FETCH (BODY[HEADER] {35}\r\nSubject: hi\r\nFrom: a@b\r\nTo: c@d\r\n\r\n"
         " RFC822.HEADER {35}\r\nSubject: hi\r\nFrom: a@b\r\nTo: c@d\r\n\r\n FLAGS (\\Recent))\r\n"},
        {"(RFC822.TEXT UID)", 0, "* 1 FETCH (RFC822.TEXT {7}\r\nhello\r\n UID 1 FLAGS (\\Seen \\Recent))\r\n"},
        {"FLAGS", 1, "* 1 FETCH (FLAGS (\\Recent) UID 1)\r\n"},
        {"(UID FLAGS)", 1, "* 1 FETCH (UID 1 FLAGS (\\Recent))\r\n"},
        {"BODY[HEADER.FIELDS (from)]<2.5>", 0,
         "* 1 FETCH (BODY[HEADER.FIELDS (from)]<2> {5}\r\nom: a FLAGS (\\Seen \\Recent))\r\n"},
    };
    for (const Case& c : cases) {
        unsee();
        EXPECT_EQ(fetch("1", c.items, c.uid), c.response) << c.items;
    }
    // The macros: ALL then FLAGS gives FLAGS twice.
    unsee();
    std::string all = fetch("1", "ALL FLAGS");
    SCOPED_TRACE(all);
    EXPECT_EQ(all.rfind("* 1 FETCH (ENVELOPE (NIL \"hi\" ", 0), 0u) << all;
    EXPECT_NE(all.find(") FLAGS (\\Recent) INTERNALDATE \""), std::string::npos) << all;
    EXPECT_NE(all.find("\" RFC822.SIZE 42 FLAGS (\\Recent))\r\n"), std::string::npos) << all;
}

TEST_F(FetchTest, SectionsOfAMultipartMessage)
{
    open({MIXED});
    struct Case {
        const char* section;
        const char* data;
    } cases[] = {
        // The line end before a delimiter belongs to the delimiter.
        {"1", "one"},
        {"1.MIME", "Content-Type: text/plain\r\n\r\n"},
        {"2", "Subject: inner\r\n\r\ninner body"},
        {"2.HEADER", "Subject: inner\r\n\r\n"},
        {"2.TEXT", "inner body"},
        {"2.1", "inner body"},
        {"TEXT", "preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b\r\n"
                 "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n--b--\r\n"
                 "epilogue\r\n"},
        {"HEADER.FIELDS (TO FROM)", "From: a@b\r\nTo: c@d,\r\n e@f\r\n\r\n"},
        {"HEADER.FIELDS (SUBJECT)", "Subject: two\r\n\r\n"},
        {"HEADER.FIELDS.NOT (SUBJECT TO CONTENT-TYPE)", "From: a@b\r\nSubject : spaced\r\n\r\n"},
        {"TEXT]<0.10>", "preamble\r\n"},
        {"HEADER]<5.10>", " a@b\r\nSubj"},
    };
    for (const Case& c : cases) {
        std::string section = c.section;
        std::string items = "BODY.PEEK[" + section + (section.find(']') == std::string::npos ? "]" : "");
        std::string out = fetch("1", items.c_str());
        SCOPED_TRACE(c.section);
        std::string data = c.data;
        size_t brace = out.find(" {");
        ASSERT_NE(brace, std::string::npos) << out;
        EXPECT_EQ(out.substr(brace), " {" + std::to_string(data.size()) + "}\r\n" + data + ")\r\n") << c.section;
    }
    // RFC822.TEXT is every byte after the header.
    std::string text = fetch("1", "RFC822.TEXT.PEEK");
    std::string body = std::string(MIXED).substr(std::string(MIXED).find("\r\n\r\n") + 4);
    EXPECT_EQ(text, "* 1 FETCH (RFC822.TEXT {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n");
    // The section name is written back with its field list.
    EXPECT_EQ(fetch("1", "BODY.PEEK[HEADER.FIELDS (Subject)]"),
              "* 1 FETCH (BODY[HEADER.FIELDS (Subject)] {16}\r\nSubject: two\r\n\r\n)\r\n");
    // A part beyond the last: the response is closed, the FETCH fails with
    // 22; a response that would hold no item is not sent at all, and that
    // of a UID FETCH holds the UID.
    int error = 0;
    EXPECT_EQ(fetch("1", "(FLAGS BODY[3])", 0, &error), "* 1 FETCH (FLAGS (\\Recent))\r\n");
    EXPECT_EQ(error, 22);
    error = 0;
    EXPECT_EQ(fetch("1", "BODY.PEEK[3]", 0, &error), "");
    EXPECT_EQ(error, 22);
    error = 0;
    EXPECT_EQ(fetch("1", "(BODY.PEEK[3] FLAGS)", 1, &error), "* 1 FETCH (UID 1)\r\n");
    EXPECT_EQ(error, 22);
}

TEST_F(FetchTest, SectionsOfPlainAndEmbeddedRoots)
{
    const char embedded[] = "Content-Type: message/rfc822\r\nFrom: outer@x\r\n\r\n"
                            "Subject: in\r\nFrom: inner@y\r\n\r\nbody\r\n";
    open({PLAIN, embedded});
    EXPECT_EQ(fetch("1", "BODY.PEEK[1]"), "* 1 FETCH (BODY[1] {7}\r\nhello\r\n)\r\n");
    int error = 0;
    fetch("1", "BODY.PEEK[2]", 0, &error);
    EXPECT_EQ(error, 22);
    // RFC 3501 §6.4.5: HEADER, HEADER.FIELDS and TEXT without a part number
    // are the message's own, whatever its type; after the part number 1 of
    // a MESSAGE root they are the embedded message's.
    const struct {
        const char* section;
        const char* data;
    } cases[] = {
        {"HEADER", "Content-Type: message/rfc822\r\nFrom: outer@x\r\n\r\n"},
        {"HEADER.FIELDS (FROM)", "From: outer@x\r\n\r\n"},
        {"HEADER.FIELDS.NOT (CONTENT-TYPE)", "From: outer@x\r\n\r\n"},
        {"TEXT", "Subject: in\r\nFrom: inner@y\r\n\r\nbody\r\n"},
        {"1", "Subject: in\r\nFrom: inner@y\r\n\r\nbody\r\n"},
        {"1.HEADER", "Subject: in\r\nFrom: inner@y\r\n\r\n"},
        {"1.HEADER.FIELDS (FROM)", "From: inner@y\r\n\r\n"},
        {"1.TEXT", "body\r\n"},
    };
    for (const auto& c : cases) {
        for (const char* before : {"", "BODYSTRUCTURE "}) {
            std::string items = std::string("(") + before + "BODY.PEEK[" + c.section + "])";
            std::string out = fetch("2", items.c_str());
            std::string data = c.data;
            EXPECT_NE(out.find("] {" + std::to_string(data.size()) + "}\r\n" + data + ")\r\n"), std::string::npos)
                << items << "\n"
                << out;
        }
    }
    // The envelope is the outer message's too.
    EXPECT_NE(fetch("2", "ENVELOPE").find("((NIL NIL \"outer\" \"x\"))"), std::string::npos);
}

TEST_F(FetchTest, LongHeaderLinesAndMissingBlankLine)
{
    // A 1022-byte piece followed by its line end is not the end of the header.
    std::string subject = "Subject: " + std::string(1013, 's') + "\r\n";
    std::string m = subject + "From: a@b\r\n\r\nbody\r\n";
    std::string headerOnly = "From: a@b\r\nSubject: no body";
    ASSERT_NE(account->append("INBOX", m), 0u);
    ASSERT_NE(account->append("INBOX", headerOnly), 0u);
    view = account->open("INBOX");
    std::string header = subject + "From: a@b\r\n\r\n";
    std::string literal = " {" + std::to_string(header.size()) + "}\r\n" + header;
    EXPECT_NE(fetch("1", "RFC822.HEADER").find("RFC822.HEADER" + literal), std::string::npos);
    EXPECT_NE(fetch("1", "BODY.PEEK[HEADER]").find("BODY[HEADER]" + literal), std::string::npos);
    EXPECT_NE(fetch("1", "BODY.PEEK[TEXT]").find("{6}\r\nbody\r\n)"), std::string::npos);
    // A header that the file ends inside is the whole message.
    EXPECT_EQ(fetch("2", "BODY.PEEK[HEADER]"), "* 2 FETCH (BODY[HEADER] {27}\r\nFrom: a@b\r\nSubject: no body)\r\n");
}

TEST_F(FetchTest, SeenIsKeptOnDiskAndNotSetReadOnly)
{
    open({PLAIN, PLAIN});
    std::string directory = account->folderDirectory("INBOX");
    std::string log = directory + "_imaplog.jnl";
    std::string before = ReadFile(log);
    fetch("1:2", "BODY.PEEK[]");
    EXPECT_EQ(ReadFile(log), before); // nothing changed, nothing written
    EXPECT_EQ(Mbx_TakeFlagsChanged(view), 0);
    fetch("2", "BODY[TEXT]");
    EXPECT_EQ(Mbx_TakeFlagsChanged(view), 1);
    std::string after = ReadFile(log);
    EXPECT_NE(after, before);
    // What a restart would find.
    EXPECT_EQ(DiskFlags(directory), (std::map<uint32_t, FlagWord>{{1, 0}, {2, MSGFLAG_SEEN}}));
    account->close(&view);

    view = account->open("INBOX", false);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(fetch("1", "(RFC822.SIZE BODY[TEXT])"), "* 1 FETCH (RFC822.SIZE 42 BODY[TEXT] {7}\r\nhello\r\n)\r\n");
    EXPECT_EQ(ReadFile(log), after);
    EXPECT_EQ(DiskFlags(directory)[1], 0u);
}

TEST_F(FetchTest, MissingMessagesAndFiles)
{
    open({PLAIN, PLAIN, PLAIN});
    int error = 0;
    // UID FETCH of nothing is fine for the handler; by number the set fails.
    fetch("7", "FLAGS", 1, &error);
    EXPECT_EQ(error, 10);
    fetch("7", "FLAGS", 0, &error);
    EXPECT_EQ(error, 10);
    // A message file that went away is skipped with 27 by the items that
    // read it (those of the message cache answer without it); the others
    // answer.
    std::string directory = account->folderDirectory("INBOX");
    ASSERT_EQ(::unlink((directory + "D0000002.822").c_str()), 0);
    std::string out = fetch("1:3", "(UID ENVELOPE BODY.PEEK[TEXT])", 0, &error);
    EXPECT_EQ(error, 27);
    EXPECT_EQ(out.find("* 2 FETCH"), std::string::npos) << out;
    EXPECT_NE(out.find("* 1 FETCH (UID 1 "), std::string::npos) << out;
    EXPECT_NE(out.find("* 3 FETCH (UID 3 "), std::string::npos) << out;
    EXPECT_NE(ErrorsText().find("D0000002.822"), std::string::npos);
    // A file shorter than its record is refused before any of its literal is written.
    fetch("3", "FLAGS");
    ASSERT_EQ(::truncate((directory + "D0000003.822").c_str(), 10), 0);
    out = fetch("3", "(FLAGS RFC822)", 0, &error);
    // \\Seen is set before the items of a message that RFC822 asks for.
    EXPECT_EQ(out, "* 3 FETCH (FLAGS (\\Seen \\Recent))\r\n");
    EXPECT_EQ(error, 24);
    fetch("1", "(FLAGS XYZ)", 0, &error);
    EXPECT_EQ(error, 23);
}

TEST_F(FetchTest, ABadItemListIsAnsweredAfterTheSetAndTheFolder)
{
    // The list is parsed before the folder is asked, but its failure comes
    // where the folder's checks put it: after the folder's own (a folder
    // removed meanwhile is told first) and before any message is looked at
    // (a set of no message fails with the list, a good list on it with 10).
    // Nothing is written.
    open({PLAIN, PLAIN});
    struct Row {
        const char* set;
        const char* items;
        bool removed;
        int code;
    } rows[] = {
        {"1:2", "(FLAGS XYZ)", false, 23}, {"1", "BODY[", false, 23},      {"7", "(FLAGS XYZ)", false, 23},
        {"7", "(FLAGS UID)", false, 10},   {"1", "(FLAGS XYZ)", true, 34},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.set) + " " + row.items);
        if (row.removed)
            view->removed = 1;
        int error = 0;
        EXPECT_EQ(fetch(row.set, row.items, 0, &error), "");
        EXPECT_EQ(error, row.code);
        view->removed = 0;
    }
    // A list parsed once serves the whole answer.
    FetchRequest request = Fetch_ParseRequest("(UID FLAGS)");
    ASSERT_EQ(request.parsed, 0);
    auto ranges = Set("1:2");
    int error = 0;
    ASSERT_EQ(Fetch_Run(view, ranges.data(), request, capture.out(), &error), 0);
    EXPECT_EQ(capture.take(), "* 1 FETCH (UID 1 FLAGS (\\Recent))\r\n* 2 FETCH (UID 2 FLAGS (\\Recent))\r\n");
}

TEST_F(FetchTest, ChunkedResponsesKeepTheSetsOrderAndEveryByte)
{
    // A FETCH is answered in chunks of a few MiB (each made under the folder
    // lock, sent after it): the chunks together answer every message of
    // every range once, in the set's order, whether its bytes are held in
    // memory or sent from the open file.
    std::vector<std::string> messages;
    for (int i = 0; i < 20; i++) {
        size_t body = i < 18 ? 150000 : 300000; // the last two above the open-file size
        messages.push_back("Subject: m" + std::to_string(i + 1) + "\r\n\r\n" +
                           std::string(body, static_cast<char>('a' + i)) + "\r\n");
        ASSERT_NE(account->append("INBOX", messages.back()), 0u);
    }
    view = account->open("INBOX");
    ASSERT_NE(view, nullptr);
    capture.take();
    // The first chunk ends inside the first range (after message 18).
    const char* set = "5:20,1:4,2,19";
    std::vector<int> order = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 1, 2, 3, 4, 2, 19};
    std::string want;
    std::vector<bool> seen(messages.size() + 1, false);
    for (int n : order) {
        const std::string& m = messages[static_cast<size_t>(n - 1)];
        want += "* " + std::to_string(n) + " FETCH (BODY[] {" + std::to_string(m.size()) + "}\r\n" + m;
        // The implicit \\Seen shows in the first response of a message.
        want += seen[static_cast<size_t>(n)] ? ")\r\n" : " FLAGS (\\Seen \\Recent))\r\n";
        seen[static_cast<size_t>(n)] = true;
    }
    std::string out = fetch(set, "BODY[]");
    EXPECT_EQ(out.size(), want.size());
    size_t differ = 0;
    while (differ < out.size() && differ < want.size() && out[differ] == want[differ])
        differ++;
    EXPECT_TRUE(out == want) << "first difference at " << differ << ": "
                             << out.substr(differ > 40 ? differ - 40 : 0, 120);
}

// What the client had been sent at each flush of the folder's log, and the
// log then.
struct FlushWatch {
    std::string log; // the log's path
    MemChannel* channel = nullptr;
    std::vector<std::pair<std::string, std::string>> events; // output, log
};
FlushWatch* watch = nullptr;

int watchFlush(int fd)
{
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (watch != nullptr && n > 0 && std::string(target, static_cast<size_t>(n)) == watch->log)
        watch->events.emplace_back(watch->channel->output, ReadFile(watch->log));
    return 0;
}

// The numbers of the responses of the output whose FLAGS hold \\Seen.
std::set<uint32_t> seenAnswers(const std::string& out)
{
    std::set<uint32_t> seen;
    for (size_t at = 0; (at = out.find("* ", at)) != std::string::npos;) {
        unsigned n = 0;
        long long length = 0;
        if (std::sscanf(out.c_str() + at, "* %u FETCH (BODY[] {%lld}", &n, &length) != 2)
            break;
        size_t data = out.find("}\r\n", at) + 3;
        size_t after = data + static_cast<size_t>(length);
        if (after > out.size())
            break;
        if (out.compare(after, 14, " FLAGS (\\Seen ") == 0)
            seen.insert(n);
        at = after;
    }
    return seen;
}

// The UIDs of the flag records of a log's text.
std::set<uint32_t> flagRecords(const std::string& log)
{
    std::set<uint32_t> uids;
    for (size_t at = log.find('\n') + 1; at > 0 && at < log.size();) {
        JournalRecord record;
        size_t used = 0;
        std::string payload;
        if (!Journal_ParseLine(log.data() + at, log.size() - at, &record, &used, &payload))
            break;
        at += used;
        if (record.type != 'F')
            continue;
        std::string set = payload.substr(payload.rfind(' ') + 1);
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        if (Journal_ParseUidSet(set.c_str(), &ranges))
            for (auto [first, last] : ranges)
                for (uint32_t u = first; u <= last; u++)
                    uids.insert(u);
    }
    return uids;
}

TEST_F(FetchTest, EachChunksSeenIsOnDiskBeforeItIsSent)
{
    // A FETCH that sets \\Seen on many messages goes out in chunks: the
    // \\Seen of every message the client has been told of was flushed to
    // the log before (so before the tagged OK that follows the last chunk).
    std::vector<std::string> messages;
    for (int i = 0; i < 40; i++)
        messages.push_back("Subject: s\r\n\r\n" + std::string(100000, 'a') + "\r\n");
    openWith(messages);
    FlushWatch w;
    w.log = account->folderDirectory("INBOX") + "_imaplog.jnl";
    w.channel = &capture.channel;
    watch = &w;
    ImapFile_SetSyncHook(watchFlush);
    std::string out = fetch("1:*", "BODY[]");
    ImapFile_SetSyncHook([](int) { return 0; });
    watch = nullptr;
    EXPECT_EQ(seenAnswers(out).size(), messages.size());
    ASSERT_GE(w.events.size(), 3u) << "chunks";
    std::set<uint32_t> flushed;
    for (const auto& [sent, log] : w.events) {
        for (uint32_t n : seenAnswers(sent))
            EXPECT_EQ(flushed.count(n), 1u) << "message " << n << " sent before its \\Seen was on disk";
        flushed = flagRecords(log);
    }
    for (uint32_t n : seenAnswers(out))
        EXPECT_EQ(flushed.count(n), 1u) << n;
}

TEST_F(FetchTest, AClientThatCannotBeWrittenEndsTheFetchAtItsChunk)
{
    // The first write to the client fails: the FETCH answers 33 (the
    // client is out of step) and makes no further chunk, so the messages
    // after the first chunk keep their flags.
    std::vector<std::string> messages(20, "Subject: s\r\n\r\n" + std::string(150000, 'a') + "\r\n");
    openWith(messages);
    capture.channel.failWriteCall = 0;
    int error = 0;
    fetch("1:*", "BODY[]", 0, &error);
    EXPECT_EQ(error, 33);
    capture.channel.failWriteCall = -1;
    Capture again;
    auto after = Set("2,20"); // the first chunk holds message 1 alone
    ASSERT_EQ(Fetch_Run(view, after.data(), "FLAGS", again.out(), &error), 0);
    EXPECT_EQ(again.take(), "* 2 FETCH (FLAGS (\\Recent))\r\n* 20 FETCH (FLAGS (\\Recent))\r\n");
}

} // namespace
