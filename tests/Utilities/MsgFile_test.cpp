#include "MemChannel.h"
#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE();

class MsgFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        ErrMsg_Clear();
        config = SharedRoot()->workspace() + "/" CONFIG_FILE;
        RemoveTree(config);
    }
    void TearDown() override { RemoveTree(config); }
    std::string config;
};

// ---------------------------------------------------------------------------
// Reading a message file.

// What a reader that hands the text to a client makes of a file.
struct ReadResult {
    int mail = 0; // MsgFile_ReadMail
    std::string mailLine;
    std::vector<std::string> recipients;
    int data = 0;     // MsgFile_CheckData
    std::string text; // the client's text, each line ended by "\n"
    int end = 0;      // the last MsgFile_ReadText result
    int complete = 0;
    std::string problem; // "Problem" of the message posted
};

ReadResult readFile(const std::string& file, int chunk = 0)
{
    ReadResult out;
    MemChannel channel(file, chunk);
    BufIo* handle = channel.open();
    MsgFileReader reader;
    MsgFile_StartReader(&reader, &handle, "TESTFILE.821");
    ErrMsg_Clear();
    out.mail = MsgFile_ReadMail(&reader);
    out.mailLine = reader.line;
    if (out.mail == 1) {
        while (MsgFile_ReadRecipient(&reader) == 1)
            out.recipients.push_back(MsgFile_Recipient(reader.line, 1));
        out.data = MsgFile_CheckData(&reader);
        if (out.data == 1) {
            while ((out.end = MsgFile_ReadText(&reader)) == 1) {
                int length = 0;
                const char* text = MsgFile_ClientText(&reader, &length);
                out.text.append(text, static_cast<size_t>(length));
                if (reader.lineEnd[0] != '\0')
                    out.text += "\n";
            }
            out.complete = reader.complete;
        }
    }
    if (ErrMsg_Count() > 0 && ErrMsg_Parameter(0, "Problem") != nullptr)
        out.problem = ErrMsg_Parameter(0, "Problem");
    MsgFile_EndReader(&reader);
    BufIo_Close(&handle);
    return out;
}

struct ReaderCase {
    const char* name;
    std::string file;
    int chunk;
    int mail;
    std::vector<std::string> recipients;
    int data;
    std::string text;
    int complete;
    std::string problem;
};

const std::string x1023(1023, 'x');
const std::string longPath = "<" + std::string(1500, 'a') + "@example.org>";

const ReaderCase readerCases[] = {
    {"Plain",
     "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n",
     0,
     1,
     {"<c@d>", "<e@f>"},
     1,
     "Subject: x\n\nbody\n",
     1,
     ""},
    {"TransparencyUndoneAndDotEnds",
     "MAIL FROM:<>\r\nRCPT TO:<c@d>\r\nDATA\r\n..\r\n..x\r\nx.\r\n.\r\nafter\r\n",
     0,
     1,
     {"<c@d>"},
     1,
     ".\n.x\nx.\n",
     1,
     ""},
    {"LowerCaseCommandsAndOtherLineEnds",
     "mail from:<a@b>\nrcpt to:<c@d>\rdata\n\rline\n.\n",
     1,
     1,
     {"<c@d>"},
     1,
     "line\n",
     1,
     ""},
    {"NoRecipients", "MAIL FROM:<a@b>\r\nDATA\r\nx\r\n.\r\n", 0, 1, {}, 1, "x\n", 1, ""},
    {"Incomplete", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nx\r\ny", 0, 1, {"<c@d>"}, 1, "x\ny", 0, ""},
    {"EndedByDotWithoutLineEnd", "MAIL FROM:<a@b>\r\nDATA\r\nx\r\n.", 0, 1, {}, 1, "x\n", 1, ""},
    // A "." that begins the second piece of a long line neither ends the
    // message nor loses a character.
    {"DotInLaterPieceIsNoLineStart",
     "MAIL FROM:<a@b>\r\nDATA\r\n" + x1023 + ".\r\n" + x1023 + "\r\n.\r\n",
     0,
     1,
     {},
     1,
     x1023 + ".\n" + x1023 + "\n",
     1,
     ""},
    {"LongEnvelopeLinesAreJoined",
     "MAIL FROM:" + longPath + "\r\nRCPT TO:" + longPath + "\r\nDATA\r\n.\r\n",
     7,
     1,
     {longPath},
     1,
     "",
     1,
     ""},
    {"FirstLineRcpt", "RCPT TO:<c@d>\r\nMAIL FROM:<a@b>\r\n", 0, 0, {}, 0, "", 0, "MAIL command not found"},
    {"EmptyFile", "", 0, 0, {}, 0, "", 0, "MAIL command not found"},
    {"NoData",
     "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nSubject: x\r\n.\r\n",
     0,
     1,
     {"<c@d>", "<e@f>"},
     0,
     "",
     0,
     "DATA command not found"},
    {"NoDataAtEndOfFile", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n", 0, 1, {"<c@d>"}, 0, "", 0, "DATA command not found"},
};

TEST_F(MsgFileTest, ReaderFollowsTheFileRules)
{
    for (const ReaderCase& c : readerCases) {
        SCOPED_TRACE(c.name);
        ReadResult r = readFile(c.file, c.chunk);
        EXPECT_EQ(r.mail, c.mail);
        EXPECT_EQ(r.recipients, c.recipients);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.complete, c.complete);
        EXPECT_EQ(r.problem, c.problem);
    }
}

TEST_F(MsgFileTest, BadFirstLineIsPostedWithTheLineAndFileName)
{
    ReadResult r = readFile("RCPT TO:<c@d>\r\n");
    ASSERT_EQ(r.mail, 0);
    EXPECT_EQ(r.mailLine, "RCPT TO:<c@d>");
}

TEST_F(MsgFileTest, ReadFailureIsReported)
{
    MemChannel channel("MAIL FROM:<a@b>\r\nDATA\r\nline one\r\nline two\r\n.\r\n");
    channel.failReadAt = 0;
    BufIo* handle = channel.open();
    MsgFileReader reader;
    MsgFile_StartReader(&reader, &handle, "TESTFILE.821");
    EXPECT_LT(MsgFile_ReadMail(&reader), 0);
    EXPECT_STREQ(ErrMsg_Text(0), "Failed to read message file");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), "TESTFILE.821");
    MsgFile_EndReader(&reader);
    BufIo_Close(&handle);
}

TEST_F(MsgFileTest, ReturnPathAndRecipient)
{
    EXPECT_STREQ(MsgFile_ReturnPath("MAIL FROM:<a@b>", 0), "<a@b>");
    EXPECT_STREQ(MsgFile_ReturnPath("MAIL FROM: <a@b> SIZE=5", 0), " <a@b> SIZE=5");
    EXPECT_STREQ(MsgFile_ReturnPath("MAIL FROM: <a@b> SIZE=5", 1), "<a@b> SIZE=5");
    EXPECT_STREQ(MsgFile_ReturnPath("MAIL FROM:a@b", 1), "a@b");
    EXPECT_STREQ(MsgFile_ReturnPath("MAIL", 0), "");
    EXPECT_STREQ(MsgFile_Recipient("RCPT TO:<c@d>", 0), "<c@d>");
    EXPECT_STREQ(MsgFile_Recipient("rcpt to: <c@d>", 1), "<c@d>");
}

// ---------------------------------------------------------------------------
// Received-ID.

struct IdCase {
    const char* name;
    std::vector<std::string> header; // lines; "" is the empty line
    const char* id;
};

const IdCase idCases[] = {
    {"SecondFieldCarriesId",
     {"Received: from a", "\tby b; Mon, 1 Jan 2024", "Received: from c", "\tby d", "\tid ID2;", "\tMon, 1 Jan 2024",
      "Received: from e id ID3;"},
     "ID2"},
    {"IdWordEndsLine", {"Received: from a", "\tby b id", "\tID1;", "Subject: x", "", "Received: x id LATE"}, ""},
    {"IdWordEndsLineLaterFieldCounts", {"Received: from a by b id ", "\tID1;", "Received: from c id ID2"}, "ID2"},
    {"CaseIgnored", {"RECEIVED: from a ID\tAbC_1\t;"}, "AbC_1"},
    {"BlanksAfterId", {"received:from a id    X1 more"}, "X1"},
    {"WordMustBeIdAlone", {"Received: from a ident X", "\tby id;", "\tid;x", "\tidY Z"}, ""},
    {"IdInOtherFieldIgnored", {"Subject: the id X1", "\tid X2", "Received: id X3"}, "X3"},
    {"FieldEndsAtOtherField", {"Received: a", "X-Other: b", "\tid X1", "Received: id X2"}, "X2"},
    {"EmptyLineEndsSearch", {"Subject: x", "", "Received: id X1"}, ""},
};

TEST_F(MsgFileTest, ReceivedIdFinder)
{
    for (const IdCase& c : idCases) {
        SCOPED_TRACE(c.name);
        MsgFileIdSearch search;
        MsgFile_StartIdSearch(&search);
        int found = 0;
        for (const std::string& line : c.header)
            found = MsgFile_SearchId(&search, line.c_str(), static_cast<int>(line.size()), 1);
        EXPECT_EQ(found, c.id[0] != '\0' ? 1 : 0);
        EXPECT_STREQ(search.id, c.id);
    }
}

TEST_F(MsgFileTest, ReceivedIdIgnoresPiecesThatAreNoLineStart)
{
    MsgFileIdSearch search;
    MsgFile_StartIdSearch(&search);
    EXPECT_EQ(MsgFile_SearchId(&search, "Subject: x", 10, 1), 0);
    EXPECT_EQ(MsgFile_SearchId(&search, "Received: id X1", 15, 0), 0);
    EXPECT_EQ(MsgFile_SearchId(&search, "Received: id X2", 15, 1), 1);
    EXPECT_STREQ(search.id, "X2");
}

// ---------------------------------------------------------------------------
// Hop count.

// The number of "Received:" fields of the header of a file, as a reader
// that walks its pieces counts them.
int countHops(const std::string& file)
{
    MemChannel channel(file);
    BufIo* handle = channel.open();
    MsgFileReader reader;
    MsgFile_StartReader(&reader, &handle, "TESTFILE.821");
    int count = 0;
    if (MsgFile_ReadMail(&reader) == 1) {
        while (MsgFile_ReadRecipient(&reader) == 1) {
        }
        while (MsgFile_ReadText(&reader) == 1) {
            if (!reader.lineStart)
                continue;
            if (reader.length == 0)
                break;
            count += MsgFile_IsReceivedLine(reader.piece, reader.length);
        }
    }
    MsgFile_EndReader(&reader);
    BufIo_Close(&handle);
    return count;
}

std::string withFields(int count)
{
    std::string file = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n";
    for (int i = 0; i < count; i++)
        file += (i % 2 == 0 ? "Received: from x\r\n\tby y\r\n" : "rECEIVED:from z\r\n");
    return file + "\r\nReceived: in the body\r\n.\r\n";
}

TEST_F(MsgFileTest, HopCountCountsLineStartsOfTheHeader)
{
    EXPECT_EQ(countHops(withFields(33)), 33);
    // A continuation line or the later piece of a long line is no field.
    EXPECT_EQ(countHops("MAIL FROM:<a@b>\r\nDATA\r\nReceived: a\r\n\tReceived: b\r\nX: " + std::string(1020, 'y') +
                        "Received: c\r\n.\r\n"),
              1);
}

struct HopCase {
    int maximum; // "RouterMaximumHops"
    const char* returnPath;
    int limit;
};

const HopCase hopCases[] = {
    {32, "<a@b>", 32},         {32, "<>", 64},           {32, "<<>>", 64}, {32, "", 64},
    {32, "<@@relay:a@b>", 64}, {32, "<@relay:a@b>", 32}, {5, "<a@b>", 5},  {5, "<>", 10},
    {INT_MAX, "<>", INT_MAX},  {INT_MIN, "<>", INT_MIN},
};

TEST_F(MsgFileTest, HopLimitIsTheSettingDoubledForReports)
{
    for (const HopCase& c : hopCases) {
        SCOPED_TRACE(std::to_string(c.maximum) + " " + c.returnPath);
        EXPECT_EQ(MsgFile_HopLimit(c.returnPath, c.maximum), c.limit);
    }
}

// ---------------------------------------------------------------------------
// The "Received:" field.

const char* const H = "mx.example.org";
const char* const ID = "0001_0002_0003_0004_0005";
const char* const DATE = "Mon, 01 Jan 2024 10:00:00 +0000";
const char* const V = "Quillon Mail 2.0 DO23";

std::string tail(const std::string& role)
{
    return std::string("\r\n\tby ") + H + " (" + V + " " + role + ")\r\n\tid " + ID;
}

const std::string dated = std::string(";\r\n\t") + DATE + "\r\n";
const char* const twoRecipients[] = {"<c@d>", "<e@f>"};
const char* const oneRecipient[] = {"<c@d>"};

struct ReceivedCase {
    const char* name;
    MsgFileReceived field;
    std::string expected;
};

MsgFileReceived fieldOf(int role)
{
    MsgFileReceived f{};
    f.role = role;
    Str_Copy(f.host, sizeof f.host, H);
    Str_Copy(f.id, sizeof f.id, ID);
    Str_Copy(f.date, sizeof f.date, DATE);
    return f;
}

std::vector<ReceivedCase> receivedCases()
{
    std::vector<ReceivedCase> cases;
    auto add = [&](const char* name, MsgFileReceived f, const std::string& expected) {
        cases.push_back({name, f, expected});
    };
    MsgFileReceived f = fieldOf(MSGFILE_LISTENER);
    f.peerName = "client.example.net";
    f.peerAddress = "192.0.2.7";
    f.heloName = "client";
    add("ListenerFull", f,
        "Received: from client.example.net [192.0.2.7]\r\n\t(HELO client)" + tail("listener") + dated);
    f.heloName = "";
    add("ListenerEmptyHelo", f,
        "Received: from client.example.net [192.0.2.7]\r\n\t(HELO )" + tail("listener") + dated);
    f.peerName = nullptr;
    f.heloName = nullptr;
    add("ListenerAddressOnly", f, "Received: from [192.0.2.7]" + tail("listener") + dated);

    for (int role : {MSGFILE_REDIRECTOR, MSGFILE_LIST_EXPANDER}) {
        f = fieldOf(role);
        f.recipients = twoRecipients;
        f.recipientCount = 2;
        f.returnPath = "<a@b>";
        add(MsgFile_RoleWord(role), f,
            std::string("Received: from ") + H + tail(MsgFile_RoleWord(role)) +
                "\r\n\tfor <c@d>\r\n\tfor <e@f>\r\n\t(Return-Path: <a@b>)" + dated);
    }
    f = fieldOf(MSGFILE_REDIRECTOR);
    f.recipients = oneRecipient;
    f.recipientCount = 1;
    add("RedirectorWithoutReturnPath", f,
        std::string("Received: from ") + H + tail("redirector") + "\r\n\tfor <c@d>" + dated);

    f = fieldOf(MSGFILE_REPORT_GENERATOR);
    f.recipients = oneRecipient; // not part of this role's field
    f.recipientCount = 1;
    add("ReportGenerator", f, std::string("Received: from ") + H + tail("report generator") + dated);

    f = fieldOf(MSGFILE_ADMINISTRATOR);
    f.administrator = "alice";
    add("Administrator", f, std::string("Received: from ") + H + tail(std::string("administrator alice@") + H) + dated);
    f.administrator = nullptr;
    add("AdministratorNull", f,
        std::string("Received: from ") + H + tail(std::string("administrator Postmaster@") + H) + dated);
    f.administrator = "";
    add("AdministratorEmpty", f,
        std::string("Received: from ") + H + tail(std::string("administrator Postmaster@") + H) + dated);

    f = fieldOf(MSGFILE_API);
    f.client = "user bob, program mailer";
    add("Api", f, std::string("Received: from ") + H + " (user bob, program mailer)" + tail("API") + dated);
    f.comment = "nightly run";
    add("ApiWithComment", f,
        std::string("Received: from ") + H + " (user bob, program mailer)\r\n\t(*nightly run)" + tail("API") + dated);

    for (int role : {MSGFILE_API_REDIRECTOR, MSGFILE_API_LIST_EXPANDER}) {
        f = fieldOf(role);
        f.client = "bob";
        f.recipients = oneRecipient;
        f.recipientCount = 1;
        f.returnPath = "<>";
        add(MsgFile_RoleWord(role), f,
            std::string("Received: from ") + H + " (bob)" + tail(MsgFile_RoleWord(role)) +
                "\r\n\tfor <c@d>\r\n\t(Return-Path: <>)" + dated);
    }
    f = fieldOf(MSGFILE_API_REPORT_GENERATOR);
    f.client = "bob";
    add("ApiReportGenerator", f, std::string("Received: from ") + H + " (bob)" + tail("API report generator") + dated);

    // Outside text never ends a line of the field.
    f = fieldOf(MSGFILE_API);
    f.client = "bob\r\nX-Injected: 1";
    add("LineEndsInPartsBecomeBlanks", f,
        std::string("Received: from ") + H + " (bob  X-Injected: 1)" + tail("API") + dated);
    return cases;
}

TEST_F(MsgFileTest, ReceivedFieldOfEveryRole)
{
    for (ReceivedCase& c : receivedCases()) {
        SCOPED_TRACE(c.name);
        char* text = nullptr;
        int length = MsgFile_FormatReceived(&c.field, &text);
        EXPECT_EQ(std::string(text, static_cast<size_t>(length)), c.expected);
        Vm_Free(&text);
    }
}

TEST_F(MsgFileTest, RoleWords)
{
    const char* expected[] = {"listener", "redirector",     "list expander",     "report generator",    "administrator",
                              "API",      "API redirector", "API list expander", "API report generator"};
    for (int role = MSGFILE_LISTENER; role <= MSGFILE_API_REPORT_GENERATOR; role++)
        EXPECT_STREQ(MsgFile_RoleWord(role), expected[role]);
}

TEST_F(MsgFileTest, ReceivedFieldFillsInHostIdAndDate)
{
    time_t before = time(nullptr);
    MsgFileReceived f{};
    f.role = MSGFILE_REPORT_GENERATOR;
    MemChannel channel;
    BufIo* handle = channel.open();
    int length = MsgFile_WriteReceived(&handle, &f);
    BufIo_Close(&handle);
    time_t after = time(nullptr);

    std::string host = Sock_HostName();
    EXPECT_EQ(std::string(f.host), host);
    EXPECT_EQ(std::strlen(f.id), 24u);
    time_t date = TimeCnv_TimeTFromRfc821Time(f.date);
    EXPECT_GE(date, before);
    EXPECT_LE(date, after);
    std::string expected = "Received: from " + host + "\r\n\tby " + host + " (" + V + " report generator)\r\n\tid " +
                           f.id + ";\r\n\t" + f.date + "\r\n";
    EXPECT_EQ(channel.output, expected);
    EXPECT_EQ(length, static_cast<int>(expected.size()));

    // Each field gets its own identifier.
    MsgFileReceived g{};
    g.role = MSGFILE_REPORT_GENERATOR;
    char* text = nullptr;
    MsgFile_FormatReceived(&g, &text);
    Vm_Free(&text);
    EXPECT_STRNE(g.id, f.id);
}

} // namespace
