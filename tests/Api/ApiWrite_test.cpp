// Writing new messages: the file the router receives, byte for byte.
#include "ApiFixture.h"

#include <functional>

QLM_API_WORKSPACE();

namespace {

const char* const TYPE = "Gate";
const char* const DESCRIPTION = "test gateway";

class ApiWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        router_ = WorkspacePath("Router");
        ClearDirectory(router_);
        mailbox_ = MakeDirectory("Mailboxes/gw");
    }

    // Opens a message with one recipient.
    ApiMessage* open(const char* comment = "")
    {
        ApiMessage* m = nullptr;
        EXPECT_EQ(Qlm_PutMessage(TYPE, DESCRIPTION, mailbox_.c_str(), comment, "<s@src.test>", &m, id_), 0);
        EXPECT_EQ(Qlm_PutRecipient(&m, "<r@dst.test>", nullptr), 0);
        return m;
    }

    // The only message file in "Router", split around the "Received:" field.
    SplitFile written()
    {
        std::vector<std::string> files = MessageFiles(router_);
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? SplitFile{} : SplitReceived(ReadFile(files[0]));
    }

    std::string router_, mailbox_;
    char id_[QLM_IDSIZE] = "";
};

const std::string ENVELOPE = "MAIL FROM:<s@src.test>\r\nRCPT TO:<r@dst.test>\r\nDATA\r\n";

TEST_F(ApiWrite, MessageWithFieldsAndLinesIsWrittenWithTheClientsReceivedField)
{
    size_t mark = LogText("MessageOperations").size();
    ApiMessage* m = open("relay one");
    EXPECT_EQ(Qlm_PutHeaderField(&m, "Subject", "greetings"), 0);
    EXPECT_EQ(Qlm_PutHeaderField(&m, "To", "r@dst.test"), 0);
    EXPECT_EQ(Qlm_PutContentLine(&m, "line one"), 0);
    EXPECT_EQ(Qlm_PutContentLine(&m, "line two"), 0);
    // Nothing is visible before the end.
    EXPECT_TRUE(MessageFiles(router_).empty());
    EXPECT_EQ(Qlm_EndMessage(&m, "rp@foreign", "<fm@foreign>"), 0);
    EXPECT_EQ(m, nullptr);

    SplitFile f = written();
    EXPECT_EQ(f.before, ENVELOPE);
    std::string host = Sock_HostName();
    std::string head = "Received: from " + host + " (test gateway)\r\n\t(*relay one)\r\n\tby " + host + " (" +
                       Version_Name() + " API)\r\n\tid " + id_ + ";\r\n\t";
    EXPECT_EQ(f.received.substr(0, head.size()), head);
    EXPECT_EQ(f.after, "Subject: greetings\r\nTo: r@dst.test\r\n\r\nline one\r\nline two\r\n.\r\n");

    std::vector<LogRecord> records = RecordsSince("MessageOperations", mark);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["Event"], "Recipient submitted by client");
    EXPECT_EQ(records[0]["Recipient"], "<r@dst.test>");
    EXPECT_EQ(records[0]["Mailbox"], "gw");
    EXPECT_EQ(records[0]["Received-ID"], id_);
    EXPECT_EQ(records[1]["Event"], "Message submitted by client");
    EXPECT_EQ(records[1]["Return-Path foreign address"], "rp@foreign");
    EXPECT_EQ(records[1]["Foreign message-ID"], "<fm@foreign>");
}

TEST_F(ApiWrite, HeaderFieldsAreFolded)
{
    std::string words;
    for (int i = 0; i < 25; i++)
        words += (i ? " word" : "word") + std::string(i < 10 ? "0" : "") + std::to_string(i);
    std::string commas;
    for (int i = 0; i < 10; i++)
        commas += (i ? "," : "") + std::string("abcdefghi");
    struct Case {
        const char* what;
        std::string name, value, lines;
    } cases[] = {
        {"short value", "Subject", "as it is", "Subject: as it is\r\n"},
        {"exactly 80 in all", "S", std::string(77, 'v'), "S: " + std::string(77, 'v') + "\r\n"},
        {"broken after blanks", "Subject", words,
         "Subject: word00 word01 word02 word03 word04 word05 word06 word07 word08 \r\n"
         "\tword09 word10 word11 word12 word13 word14 word15 word16 word17 word18 \r\n"
         "\tword19 word20 word21 word22 word23 word24\r\n"},
        {"broken after the last comma that fits", "To", commas,
         "To: abcdefghi,abcdefghi,abcdefghi,abcdefghi,abcdefghi,abcdefghi,\r\n"
         "\tabcdefghi,abcdefghi,abcdefghi,abcdefghi\r\n"},
        {"cut hard, nothing lost", "X-Hard", std::string(100, 'x'),
         "X-Hard: " + std::string(64, 'x') + "\r\n\t" + std::string(36, 'x') + "\r\n"},
        {"value beginning with a dot", "Subject", ".hidden", "Subject: .hidden\r\n"},
        {"name of 70 characters", std::string(70, 'N'), "short value",
         std::string(70, 'N') + ": \r\n\tshort value\r\n"},
        {"long name, long value", std::string(75, 'N'), std::string(100, 'y'),
         std::string(75, 'N') + ": \r\n\t" + std::string(72, 'y') + "\r\n\t" + std::string(28, 'y') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory(router_);
        ApiMessage* m = open();
        EXPECT_EQ(Qlm_PutHeaderField(&m, c.name.c_str(), c.value.c_str()), 0);
        EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
        EXPECT_EQ(written().after, c.lines + ".\r\n");
    }
}

TEST_F(ApiWrite, ContentLinesAreSplitAndDotStuffed)
{
    std::string blankAt60 = std::string(60, 'a') + " " + std::string(39, 'b');
    struct Case {
        const char* what;
        std::string line, lines;
    } cases[] = {
        {"80 characters stay whole", std::string(80, 'c'), std::string(80, 'c') + "\r\n"},
        {"blank at 60 of 100", blankAt60, std::string(60, 'a') + " \r\n" + std::string(39, 'b') + "\r\n"},
        {"no blank: cut at 72", std::string(200, 'd'),
         std::string(72, 'd') + "\r\n" + std::string(72, 'd') + "\r\n" + std::string(56, 'd') + "\r\n"},
        {"leading dot", ".dot", "..dot\r\n"},
        {"a dot alone", ".", "..\r\n"},
        {"empty line", "", "\r\n"},
        {"one trailing line end dropped", "tail\r\n", "tail\r\n"},
        {"line ends inside split the line", "one\r\n.\r\ntwo\nthree\rfour", "one\r\n..\r\ntwo\r\nthree\r\nfour\r\n"},
        {"a split piece beginning with a dot is stuffed", std::string(70, 'e') + " .f" + std::string(10, 'g'),
         std::string(70, 'e') + " \r\n..f" + std::string(10, 'g') + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory(router_);
        ApiMessage* m = open();
        EXPECT_EQ(Qlm_PutHeaderField(&m, "Subject", "s"), 0);
        EXPECT_EQ(Qlm_PutContentLine(&m, c.line.c_str()), 0);
        EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
        EXPECT_EQ(written().after, "Subject: s\r\n\r\n" + c.lines + ".\r\n");
    }
}

TEST_F(ApiWrite, ContentWithoutFieldsFollowsTheReceivedField)
{
    ApiMessage* m = open();
    EXPECT_EQ(Qlm_PutContentLine(&m, "From: own header"), 0);
    EXPECT_EQ(Qlm_PutContentLine(&m, ""), 0);
    EXPECT_EQ(Qlm_PutContentLine(&m, "body"), 0);
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    SplitFile f = written();
    EXPECT_EQ(f.before, ENVELOPE);
    EXPECT_EQ(f.after, "From: own header\r\n\r\nbody\r\n.\r\n");
}

TEST_F(ApiWrite, EndRightAfterTheRecipientsWritesNoData)
{
    ApiMessage* m = open();
    EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), 0);
    std::vector<std::string> files = MessageFiles(router_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ReadFile(files[0]), "MAIL FROM:<s@src.test>\r\nRCPT TO:<r@dst.test>\r\n.\r\n");
}

TEST_F(ApiWrite, RefusedCallsAbortTheMessageAndLeaveNothing)
{
    using Step = std::function<int(ApiMessage**)>;
    struct Case {
        const char* what;
        Step step;
        const char* failure;
    } cases[] = {
        {"recipient after a content line",
         [](ApiMessage** m) {
             Qlm_PutContentLine(m, "x");
             return Qlm_PutRecipient(m, "<late@dst.test>", nullptr);
         },
         "Call out of sequence"},
        {"field after a content line",
         [](ApiMessage** m) {
             Qlm_PutContentLine(m, "x");
             return Qlm_PutHeaderField(m, "Late", "x");
         },
         "Call out of sequence"},
        {"read call on a written message", [](ApiMessage** m) { return Qlm_GetRecipient(m, nullptr); },
         "Call out of sequence"},
        {"CR in a recipient", [](ApiMessage** m) { return Qlm_PutRecipient(m, "<a@b>\rDATA", nullptr); },
         "Line end in argument"},
        {"LF in a field name", [](ApiMessage** m) { return Qlm_PutHeaderField(m, "A\nB", "v"); },
         "Line end in argument"},
        {"CR LF in a field value",
         [](ApiMessage** m) { return Qlm_PutHeaderField(m, "Subject", "v\r\n.\r\nMAIL FROM:<x>"); },
         "Line end in argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearDirectory(router_);
        size_t mark = LogText("Errors").size();
        ApiMessage* m = open();
        EXPECT_EQ(c.step(&m), -1);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(MessageFiles(router_).empty());
        std::vector<LogRecord> errors = RecordsSince("Errors", mark);
        ASSERT_EQ(errors.size(), 1u);
        std::string text = LogText("Errors").substr(mark);
        EXPECT_NE(text.find("Client internal error"), std::string::npos) << text;
        EXPECT_NE(text.find(c.failure), std::string::npos) << text;
        // A cleared handle refuses every call.
        EXPECT_EQ(Qlm_PutContentLine(&m, "more"), -1);
        EXPECT_EQ(Qlm_EndMessage(&m, nullptr, nullptr), -1);
    }
    ApiMessage* m = nullptr;
    ClearDirectory(router_);
    EXPECT_EQ(Qlm_PutMessage(TYPE, DESCRIPTION, mailbox_.c_str(), "", "<s@x>\r\nRCPT TO:<y>", &m, nullptr), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(MessageFiles(router_).empty());
    // Nothing of an aborted message stays behind, its temporary file neither.
    ASSERT_EQ(Qlm_PutMessage(TYPE, DESCRIPTION, mailbox_.c_str(), "", "<s@x>", &m, nullptr), 0);
    EXPECT_EQ(Qlm_AbortMessage(&m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(FilesIn(router_), std::vector<std::string>{});
}

} // namespace
