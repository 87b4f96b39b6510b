// Reading messages and settling their recipients: what each disposition
// writes, what is published at the end, and what stays in the mailbox.
#include "ApiFixture.h"

#include <functional>
#include <unistd.h>

QLM_API_WORKSPACE();

namespace {

const char* const TYPE = "Gate";
const char* const DESCRIPTION = "test gateway";
const char* const FILE_NAME = "AAAAAAAA.821";

// The message as it stands after DATA, with a line that begins with a dot
// (stored doubled) and a line longer than one 1023-character piece.
const std::string LONG_LINE(1500, 'L');
const std::string DATA_TEXT = "Received: from client [127.0.0.1]\r\n\tby mx (listener)\r\n"
                              "\tid rid_0001;\r\n\tMon, 1 Jan 2024 00:00:00 +0000\r\n"
                              "Subject: test\r\nX-Folded: first\r\n\tsecond\r\n\r\n"
                              "body one\r\n..dotted\r\n" +
                              LONG_LINE + "\r\nlast\r\n";

std::string messageFile(const std::string& sender, const std::vector<std::string>& recipients,
                        const std::string& data = DATA_TEXT)
{
    std::string text = "MAIL FROM:" + sender + "\r\n";
    for (const std::string& r : recipients)
        text += "RCPT TO:" + r + "\r\n";
    return text + "DATA\r\n" + data + ".\r\n";
}

class ApiRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        router_ = MakeDirectory("Router");
        deadLetters_ = MakeDirectory("Mailboxes/DeadLetters");
        mailbox_ = MakeDirectory("Mailboxes/gw");
        for (const std::string& d : {router_, deadLetters_, mailbox_})
            ClearDirectory(d);
        mark_ = LogText("MessageOperations").size();
        errorMark_ = LogText("Errors").size();
    }

    // Puts the message file into "gw" and opens it.
    ApiMessage* open(const std::string& text)
    {
        WriteFile(mailbox_ + "/" + FILE_NAME, text);
        ApiMessage* m = nullptr;
        EXPECT_EQ(Qlm_GetMessage(TYPE, DESCRIPTION, mailbox_.c_str(), "", FILE_NAME, &m, sender_, id_), 1);
        return m;
    }

    // Takes the next recipient, expecting it.
    void next(ApiMessage** m, const std::string& expected)
    {
        char recipient[QLM_BUFSIZE];
        ASSERT_EQ(Qlm_GetRecipient(m, recipient), 1);
        EXPECT_EQ(recipient, expected);
    }

    std::vector<LogRecord> records(const std::string& event = "")
    {
        return RecordsSince("MessageOperations", mark_, event);
    }

    std::string errors() { return LogText("Errors").substr(errorMark_); }

    std::string router_, deadLetters_, mailbox_;
    char sender_[QLM_BUFSIZE] = "";
    char id_[QLM_IDSIZE] = "";
    size_t mark_ = 0, errorMark_ = 0;
};

// The report's text after its "Received:" field, for one rejected
// recipient line.
std::string reportBody(const SplitFile& f, const std::string& to, const std::string& line, const std::string& data)
{
    std::string host = Sock_HostName();
    size_t dateAt = f.received.rfind("\r\n\t");
    std::string date = f.received.substr(dateAt + 3, f.received.size() - dateAt - 5);
    return "Date: " + date + "\r\nFrom: Postmaster@" + host + "\r\nTo: " + to +
           "\r\nSubject: Undeliverable mail\r\n\r\n" + host +
           " (gw)\r\nUnable to deliver mail to the following recipient(s):\r\n\r\n" + line +
           "\r\nThe rejected message follows:\r\n\r\n" + data + ".\r\n";
}

TEST_F(ApiRead, AcceptRejectAndNoDispositionPublishTheReportAndDeleteTheMessage)
{
    ApiMessage* m = open(messageFile("<s@src.test>", {"<a@gw.test>", "<b@gw.test>", "<c@gw.test>"}));
    EXPECT_STREQ(sender_, "<s@src.test>");
    EXPECT_STREQ(id_, "rid_0001");
    next(&m, "<a@gw.test>");
    EXPECT_EQ(Qlm_AcceptRecipient(&m, "a@foreign"), 0);
    next(&m, "<b@gw.test>");
    EXPECT_EQ(Qlm_RejectRecipient(&m, "b@gw.test", "No such user"), 0);
    next(&m, "<c@gw.test>");
    // Nothing is visible or logged before the end.
    EXPECT_TRUE(MessageFiles(router_).empty());
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    EXPECT_EQ(m, nullptr);

    EXPECT_TRUE(MessageFiles(mailbox_).empty());
    std::vector<std::string> reports = MessageFiles(router_);
    ASSERT_EQ(reports.size(), 1u);
    SplitFile f = SplitReceived(ReadFile(reports[0]));
    std::string host = Sock_HostName();
    EXPECT_EQ(f.before, "MAIL FROM:<>\r\nRCPT TO:<s@src.test>\r\nDATA\r\n");
    std::vector<LogRecord> all = records();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["Event"], "Recipient accepted by client");
    EXPECT_EQ(all[0]["Recipient"], "<a@gw.test>");
    EXPECT_EQ(all[0]["Recipient's foreign address"], "a@foreign");
    EXPECT_EQ(all[1]["Event"], "Recipient non-delivered by client");
    EXPECT_EQ(all[1]["Offending address term"], "b@gw.test");
    EXPECT_EQ(all[1]["Reason"], "No such user");
    EXPECT_EQ(all[2]["Event"], "Recipient accepted by client");
    EXPECT_EQ(all[2]["Recipient"], "<c@gw.test>");
    EXPECT_EQ(all[2].count("Recipient's foreign address"), 0u);
    EXPECT_EQ(all[3]["Event"], "Message accepted by client");
    for (LogRecord& r : all) {
        EXPECT_EQ(r["Received-ID"], "rid_0001");
        EXPECT_EQ(r["Mailbox"], "gw");
    }
    std::string newId = all[1]["New Received-ID"];
    EXPECT_EQ(f.received.substr(0, f.received.rfind("\r\n\t") + 3),
              "Received: from " + host + " (test gateway)\r\n\tby " + host + " (" + Version_Name() +
                  " API report generator)\r\n\tid " + newId + ";\r\n\t");
    EXPECT_EQ(f.after, reportBody(f, "<s@src.test>", "<b@gw.test>:\r\n\tb@gw.test:\r\n\tNo such user\r\n", DATA_TEXT));
}

TEST_F(ApiRead, RetriesAloneLeaveTheMessageAsItIs)
{
    std::string text = messageFile("<s@src.test>", {"<a@gw.test>", "<b@gw.test>"});
    ApiMessage* m = open(text);
    for (const char* r : {"<a@gw.test>", "<b@gw.test>"}) {
        next(&m, r);
        EXPECT_EQ(Qlm_RetryRecipient(&m), 0);
    }
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    std::vector<std::string> files = MessageFiles(mailbox_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], mailbox_ + "/" + FILE_NAME);
    EXPECT_EQ(ReadFile(files[0]), text);
    EXPECT_TRUE(MessageFiles(router_).empty());
    EXPECT_TRUE(records("Recipient accepted by client").empty());
}

TEST_F(ApiRead, RedirectAndRetryWriteCopiesOfTheWholeMessage)
{
    ApiMessage* m = open(messageFile("<s@src.test>", {"<a@gw.test>", "<b@gw.test>", "<c@gw.test>"}));
    next(&m, "<a@gw.test>");
    EXPECT_EQ(Qlm_RedirectRecipient(&m, "<owner@gw.test>", "<local@here.test>"), 0);
    next(&m, "<b@gw.test>");
    EXPECT_EQ(Qlm_RetryRecipient(&m), 0);
    next(&m, "<c@gw.test>");
    EXPECT_EQ(Qlm_ExpandRecipient(&m, nullptr, "<m1@list.test>"), 0);
    EXPECT_EQ(Qlm_ExpandRecipient(&m, nullptr, "<m2@list.test>"), 0);
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);

    // The retried recipient's new message in the mailbox, the old one gone.
    std::vector<std::string> retried = MessageFiles(mailbox_);
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_NE(retried[0], mailbox_ + "/" + FILE_NAME);
    EXPECT_EQ(ReadFile(retried[0]), messageFile("<s@src.test>", {"<b@gw.test>"}));

    std::vector<LogRecord> redirected = records("Recipient redirected by client");
    std::vector<LogRecord> expanded = records("Recipient expanded by client");
    ASSERT_EQ(redirected.size(), 1u);
    ASSERT_EQ(expanded.size(), 1u);
    EXPECT_EQ(redirected[0]["Recipient"], "<a@gw.test>");
    EXPECT_EQ(expanded[0]["Recipient"], "<c@gw.test>");
    std::string host = Sock_HostName();
    struct Expected {
        std::string id, envelope, role, forAndPath;
    } expected[] = {
        {redirected[0]["New Received-ID"], "MAIL FROM:<owner@gw.test>\r\nRCPT TO:<local@here.test>\r\nDATA\r\n",
         "API redirector", "\r\n\tfor <a@gw.test>\r\n\t(Return-Path: <s@src.test>)"},
        {expanded[0]["New Received-ID"],
         "MAIL FROM:<s@src.test>\r\nRCPT TO:<m1@list.test>\r\nRCPT TO:<m2@list.test>\r\nDATA\r\n", "API list expander",
         "\r\n\tfor <c@gw.test>"},
    };
    std::vector<std::string> copies = MessageFiles(router_);
    ASSERT_EQ(copies.size(), 2u);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.role);
        bool found = false;
        for (const std::string& path : copies) {
            SplitFile f = SplitReceived(ReadFile(path));
            if (f.received.find(e.id) == std::string::npos)
                continue;
            found = true;
            EXPECT_EQ(f.before, e.envelope);
            EXPECT_EQ(f.received.substr(0, f.received.rfind("\r\n\t") + 3),
                      "Received: from " + host + " (test gateway)\r\n\tby " + host + " (" + Version_Name() + " " +
                          e.role + ")\r\n\tid " + e.id + e.forAndPath + ";\r\n\t");
            // The message text unchanged, dot-stuffed as stored.
            EXPECT_EQ(f.after, DATA_TEXT + ".\r\n");
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(ApiRead, ReportToTheEmptySenderGoesToDeadLetters)
{
    ApiMessage* m = open(messageFile("<>", {"<a@gw.test>"}));
    next(&m, "<a@gw.test>");
    // Line ends in the caller's words become blanks.
    EXPECT_EQ(Qlm_RejectRecipient(&m, "a\r\nb", "why\nnot"), 0);
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    EXPECT_TRUE(MessageFiles(router_).empty());
    std::vector<std::string> reports = MessageFiles(deadLetters_);
    ASSERT_EQ(reports.size(), 1u);
    SplitFile f = SplitReceived(ReadFile(reports[0]));
    EXPECT_EQ(f.before, "MAIL FROM:<>\r\nRCPT TO:<>\r\nDATA\r\n");
    EXPECT_EQ(f.after, reportBody(f, "<>", "<a@gw.test>:\r\n\ta  b:\r\n\twhy not\r\n", DATA_TEXT));
    std::vector<LogRecord> rejected = records("Recipient non-delivered by client");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["Reason"], "why not");
}

// Once 32 copies exist (redirections or expansions), the recipients left
// are not handed out: each is left for a later try.
TEST_F(ApiRead, ThirtyThreeCopiesLeaveTheLastRecipientForRetry)
{
    std::vector<std::string> recipients;
    for (int i = 1; i <= 33; i++)
        recipients.push_back("<r" + std::to_string(i) + "@gw.test>");
    for (bool expand : {false, true}) {
        ClearDirectory(router_);
        ClearDirectory(mailbox_);
        ApiMessage* m = open(messageFile("<s@src.test>", recipients, "Subject: many\r\n\r\nbody\r\n"));
        int copied = 0;
        char recipient[QLM_BUFSIZE];
        while (Qlm_GetRecipient(&m, recipient) == 1) {
            ASSERT_EQ(expand ? Qlm_ExpandRecipient(&m, nullptr, "<member@here.test>")
                             : Qlm_RedirectRecipient(&m, nullptr, "<to@here.test>"),
                      0);
            copied++;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(copied, 32) << expand;
        EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
        EXPECT_EQ(MessageFiles(router_).size(), 32u) << expand;
        std::vector<std::string> retried = MessageFiles(mailbox_);
        ASSERT_EQ(retried.size(), 1u);
        EXPECT_EQ(ReadFile(retried[0]), messageFile("<s@src.test>", {"<r33@gw.test>"}, "Subject: many\r\n\r\nbody\r\n"))
            << expand;
    }
}

TEST_F(ApiRead, HeaderFieldsAndContentLines)
{
    ApiMessage* m = open(messageFile("<s@src.test>", {"<a@gw.test>"}));
    next(&m, "<a@gw.test>");
    EXPECT_EQ(Qlm_RedirectRecipient(&m, nullptr, "<copy@here.test>"), 0);
    EXPECT_EQ(Qlm_GetRecipient(&m, nullptr), 0);
    char name[QLM_BUFSIZE], value[QLM_BUFSIZE];
    // A value is cut to the buffer size minus one.
    ASSERT_EQ(Qlm_GetHeaderField(&m, 12, name, value), 1);
    EXPECT_STREQ(name, "Received");
    EXPECT_STREQ(value, "from client");
    ASSERT_EQ(Qlm_GetHeaderField(&m, QLM_BUFSIZE, name, value), 1);
    EXPECT_STREQ(name, "Subject");
    EXPECT_STREQ(value, "test");
    ASSERT_EQ(Qlm_GetHeaderField(&m, QLM_BUFSIZE, name, value), 1);
    EXPECT_STREQ(name, "X-Folded");
    EXPECT_STREQ(value, "first second");
    EXPECT_EQ(Qlm_GetHeaderField(&m, QLM_BUFSIZE, name, value), 0);
    EXPECT_STREQ(name, "");

    // Content lines come with the dot undone and long lines in pieces that
    // say whether they end their line.
    struct Piece {
        std::string text;
        int ends;
    } pieces[] = {
        {"body one", 1}, {".dotted", 1}, {LONG_LINE.substr(0, 1023), 0}, {LONG_LINE.substr(1023), 1}, {"last", 1},
    };
    char line[QLM_BUFSIZE];
    for (const Piece& p : pieces) {
        int ends = -1;
        ASSERT_EQ(Qlm_GetContentPiece(&m, line, &ends), 1);
        EXPECT_EQ(line, p.text);
        EXPECT_EQ(ends, p.ends);
    }
    EXPECT_EQ(Qlm_GetContentLine(&m, line), 0);
    EXPECT_EQ(Qlm_GetContentLine(&m, line), 0);
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    std::vector<std::string> copies = MessageFiles(router_);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(SplitReceived(ReadFile(copies[0])).after, DATA_TEXT + ".\r\n");
}

TEST_F(ApiRead, ContentRightAfterTheRecipientsStartsWithTheHeader)
{
    ApiMessage* m = open(messageFile("<s@src.test>", {"<a@gw.test>"}));
    next(&m, "<a@gw.test>");
    EXPECT_EQ(Qlm_GetRecipient(&m, nullptr), 0);
    char line[QLM_BUFSIZE];
    ASSERT_EQ(Qlm_GetContentLine(&m, line), 1);
    EXPECT_STREQ(line, "Received: from client [127.0.0.1]");
    ASSERT_EQ(Qlm_GetContentLine(&m, line), 1);
    EXPECT_STREQ(line, "\tby mx (listener)");
    EXPECT_EQ(Qlm_AbortMessage(&m), 0);
    EXPECT_EQ(MessageFiles(mailbox_).size(), 1u);
}

TEST_F(ApiRead, FileEndingAfterAFieldGivesTheFieldThenTheEnd)
{
    // No empty line, no body, no ".": every output still ends with ".".
    std::string text = "MAIL FROM:<s@src.test>\r\nRCPT TO:<a@gw.test>\r\nDATA\r\nSubject: cut";
    ApiMessage* m = open(text);
    next(&m, "<a@gw.test>");
    EXPECT_EQ(Qlm_RedirectRecipient(&m, nullptr, "<copy@here.test>"), 0);
    EXPECT_EQ(Qlm_GetRecipient(&m, nullptr), 0);
    char name[QLM_BUFSIZE], value[QLM_BUFSIZE];
    ASSERT_EQ(Qlm_GetHeaderField(&m, QLM_BUFSIZE, name, value), 1);
    EXPECT_STREQ(name, "Subject");
    EXPECT_STREQ(value, "cut");
    EXPECT_EQ(Qlm_GetHeaderField(&m, QLM_BUFSIZE, name, value), 0);
    EXPECT_EQ(Qlm_GetContentLine(&m, name), 0);
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    std::vector<std::string> copies = MessageFiles(router_);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(SplitReceived(ReadFile(copies[0])).after, "Subject: cut\r\n.\r\n");
}

TEST_F(ApiRead, RefusedCallsAbortAndKeepTheMessage)
{
    using Step = std::function<int(ApiMessage**)>;
    struct Case {
        const char* what;
        Step step;
        const char* call;
        const char* failure;
    } cases[] = {
        {"accept after the last recipient",
         [](ApiMessage** m) {
             Qlm_GetRecipient(m, nullptr);
             Qlm_GetRecipient(m, nullptr);
             return Qlm_AcceptRecipient(m, nullptr);
         },
         "Qlm_AcceptRecipient", "Call out of sequence"},
        {"header field before the recipients are read",
         [](ApiMessage** m) { return Qlm_GetHeaderField(m, QLM_BUFSIZE, nullptr, nullptr); }, "Qlm_GetHeaderField",
         "Call out of sequence"},
        {"reject without a current recipient", [](ApiMessage** m) { return Qlm_RejectRecipient(m, nullptr, nullptr); },
         "Qlm_RejectRecipient", "Call out of sequence"},
        {"write call on a read message", [](ApiMessage** m) { return Qlm_PutContentLine(m, "x"); },
         "Qlm_PutContentLine", "Call out of sequence"},
        {"line end in a new recipient",
         [](ApiMessage** m) {
             Qlm_GetRecipient(m, nullptr);
             return Qlm_RedirectRecipient(m, nullptr, "<x@y>\r\nRCPT TO:<z@w>");
         },
         "Qlm_RedirectRecipient", "Line end in argument"},
        {"line end in a member",
         [](ApiMessage** m) {
             Qlm_GetRecipient(m, nullptr);
             Qlm_ExpandRecipient(m, nullptr, "<m1@list.test>");
             return Qlm_ExpandRecipient(m, nullptr, "<m2@list.test>\n");
         },
         "Qlm_ExpandRecipient", "Line end in argument"},
    };
    std::string text = messageFile("<s@src.test>", {"<a@gw.test>"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ApiMessage* m = open(text);
        EXPECT_EQ(c.step(&m), -1);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(Qlm_GetRecipient(&m, nullptr), -1);
        std::vector<std::string> files = MessageFiles(mailbox_);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ReadFile(files[0]), text);
        EXPECT_TRUE(MessageFiles(router_).empty());
        EXPECT_TRUE(records().empty());
        std::vector<LogRecord> logged = RecordsSince("Errors", errorMark_);
        ASSERT_FALSE(logged.empty());
        std::string e = errors();
        EXPECT_NE(e.find("Client internal error"), std::string::npos) << e;
        EXPECT_NE(e.find(c.call), std::string::npos) << e;
        EXPECT_NE(e.find(c.failure), std::string::npos) << e;
        // The file is free again for the next reader.
        EXPECT_EQ(Qlm_GetMessage(TYPE, DESCRIPTION, mailbox_.c_str(), "", FILE_NAME, &m, nullptr, nullptr), 1);
        EXPECT_EQ(Qlm_AbortMessage(&m), 0);
    }
}

// The Received-ID is searched for from the line after the recipients up to
// the message's end, not only through its header; a message without one
// has none.  The sender is handed out with it.
TEST_F(ApiRead, TheReceivedIdIsFoundBeyondTheHeader)
{
    const std::string received = "Received: from client [127.0.0.1]\r\n\tby mx (listener)\r\n"
                                 "\tid rid_0002;\r\n\tMon, 1 Jan 2024 00:00:00 +0000\r\n";
    const struct {
        std::string data;
        const char* id;
    } rows[] = {
        {DATA_TEXT, "rid_0001"},
        {"Subject: later\r\n" + received + "\r\nbody\r\n", "rid_0002"}, // not the first field
        {"Subject: none here\r\n\r\nbody\r\n" + received, "rid_0002"},  // in the body
        {"Subject: none\r\n\r\nbody\r\n", ""},
    };
    for (const auto& row : rows) {
        ApiMessage* m = open(messageFile("<s@src.test>", {"<a@gw.test>"}, row.data));
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(id_, row.id) << row.data;
        EXPECT_STREQ(sender_, "<s@src.test>");
        EXPECT_EQ(Qlm_AbortMessage(&m), 0);
    }
}

// A report that can't be put on disk is not published, leaves no
// temporary file behind, and the message stays for a later try.
TEST_F(ApiRead, AnOutputThatCannotBePublishedLeavesNothingAndKeepsTheMessage)
{
    const std::string text = messageFile("<s@src.test>", {"<a@gw.test>"});
    ApiMessage* m = open(text);
    next(&m, "<a@gw.test>");
    EXPECT_EQ(Qlm_RejectRecipient(&m, "a@gw.test", "No such user"), 0);
    Store_SetSyncHooks([](int) { return -1; }, nullptr);
    EXPECT_LT(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    Store_SetSyncHooks(nullptr, nullptr);
    EXPECT_EQ(m, nullptr);
    for (const std::string& d : {router_, deadLetters_, mailbox_})
        EXPECT_EQ(PathsIn(d, ".tmp"), std::vector<std::string>{}) << d;
    EXPECT_TRUE(MessageFiles(router_).empty());
    EXPECT_EQ(MessageFiles(mailbox_), std::vector<std::string>{mailbox_ + "/" + FILE_NAME});
    EXPECT_EQ(ReadFile(mailbox_ + "/" + FILE_NAME), text);
}

TEST_F(ApiRead, HeldAndBadFiles)
{
    // A file another reader holds is skipped.
    ApiMessage* first = open(messageFile("<s@src.test>", {"<a@gw.test>"}));
    ApiMessage* second = nullptr;
    EXPECT_EQ(Qlm_GetMessage(TYPE, DESCRIPTION, mailbox_.c_str(), "", FILE_NAME, &second, nullptr, nullptr), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(Qlm_AbortMessage(&first), 0);
    EXPECT_EQ(Qlm_GetMessage(TYPE, DESCRIPTION, mailbox_.c_str(), "", "MISSING0.821", &second, nullptr, nullptr), 0);

    // Without a MAIL line the file moves to the dead letters at once.
    std::string bad = "HELO x\r\nRCPT TO:<a@gw.test>\r\nDATA\r\nbody\r\n.\r\n";
    WriteFile(mailbox_ + "/" + FILE_NAME, bad);
    EXPECT_EQ(Qlm_GetMessage(TYPE, DESCRIPTION, mailbox_.c_str(), "", FILE_NAME, &second, nullptr, nullptr), 0);
    EXPECT_TRUE(MessageFiles(mailbox_).empty());
    std::vector<std::string> dead = MessageFiles(deadLetters_);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(ReadFile(dead[0]), bad);

    // Without DATA after the recipients it moves when that line is read.
    ClearDirectory(deadLetters_);
    std::string noData = "MAIL FROM:<s@src.test>\r\nRCPT TO:<a@gw.test>\r\nXDATA\r\nbody\r\n.\r\n";
    ApiMessage* m = open(noData);
    next(&m, "<a@gw.test>");
    EXPECT_EQ(Qlm_RetryRecipient(&m), 0);
    EXPECT_EQ(Qlm_GetRecipient(&m, nullptr), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(MessageFiles(mailbox_).empty());
    dead = MessageFiles(deadLetters_);
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(ReadFile(dead[0]), noData);
    EXPECT_NE(errors().find("DATA command not found"), std::string::npos);
}

TEST_F(ApiRead, ScansFindTheMailboxesOfTheTypeAndTheirMessages)
{
    MakeDirectory("Mailboxes/gw/sub");
    WriteFile(WorkspacePath("Mailboxes/_Mailboxes.idx"),
              "gw:Gate:gw\r\npop:POP3:pop\r\nsub@gw: GATE: @gw.test\r\nnone::\r\n");
    ListCursor* cursor = nullptr;
    char directory[STORE_PATHSIZE], address[QLM_BUFSIZE];
    ASSERT_EQ(Qlm_ScanMailboxes("gate", 0, directory, address, &cursor), 1);
    EXPECT_EQ(directory, mailbox_);
    EXPECT_EQ(address, "gw@" + std::string(Sock_HostName()));
    ASSERT_EQ(Qlm_ScanMailboxes("gate", 0, directory, address, &cursor), 1);
    EXPECT_EQ(directory, mailbox_ + "/sub");
    EXPECT_STREQ(address, "@gw.test");
    EXPECT_EQ(Qlm_ScanMailboxes("gate", 0, directory, address, &cursor), 0);
    // Ending early frees the cursor.
    ASSERT_EQ(Qlm_ScanMailboxes("POP3", 0, directory, nullptr, &cursor), 1);
    EXPECT_EQ(Qlm_ScanMailboxes("POP3", 0, nullptr, nullptr, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);

    WriteFile(mailbox_ + "/BBBBBBBB.821", "x");
    WriteFile(mailbox_ + "/CCCCCCCC.tmp", "x");
    WriteFile(mailbox_ + "/_Configuration.dat", "x");
    ScanCursor* files = nullptr;
    char name[STORE_NAMESIZE];
    ASSERT_EQ(Qlm_ScanMessages(TYPE, DESCRIPTION, mailbox_.c_str(), name, &files), 1);
    EXPECT_STREQ(name, "BBBBBBBB.821");
    EXPECT_EQ(Qlm_ScanMessages(TYPE, DESCRIPTION, mailbox_.c_str(), name, &files), 0);
    unlink((mailbox_ + "/CCCCCCCC.tmp").c_str());
    unlink((mailbox_ + "/_Configuration.dat").c_str());
}

} // namespace
