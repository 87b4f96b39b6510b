// The administration client connection against a scripted server: the
// exact lines of both logins, refusals, dialogues, value lines and streamed
// output with quiet periods.
#include "AdminConn.h"
#include "ErrMsg.h"
#include "FakeAdmin.h"
#include "LogRecords.h"
#include "Sock.h"
#include "TempRoot.h"
#include "Thread.h"

#include <gtest/gtest.h>
#include <md5.h>

namespace {

using Lines = std::vector<std::string>;

const char* const USERS = R"("users": {"admin": "s3cret pass"}, "mailbox_of": {"admin": "Admin@example"})";

class AdminConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        Sock_Init(nullptr);
    }
    void TearDown() override { ErrMsg_Clear(); }

    TempRoot root;
    AdminConnection c{};
};

std::string md5(const std::string& text)
{
    char out[MD5_DIGEST_STRING_LENGTH];
    MD5Data(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
    return out;
}

TEST_F(AdminConnTest, LoginLinesOfBothMethods)
{
    FakeAdmin server(root, std::string("{") + USERS + "}");
    const std::string digest = md5("<4242.1700000000.7@fake.test>s3cret pass");
    struct Case {
        const char* method;
        std::string login;
    } cases[] = {
        {"Clear", "login clear admin s3cret pass"},
        {"md5", "login MD5 admin " + digest},
        {"MD5", "login MD5 admin " + digest},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        char name[ADMINCONN_LINESIZE] = "x";
        ASSERT_EQ(AdminConn_Open(&c, 60, "admin", "s3cret pass", "127.0.0.1", k.method, "[10.1.2.3]", name), 1);
        EXPECT_EQ(c.state, ADMINCONN_LOGGEDIN);
        EXPECT_STREQ(name, "Admin@example");
        AdminConn_Close(&c);
        EXPECT_EQ(c.state, ADMINCONN_CLOSED);
        EXPECT_EQ(server.linesWhenClosed(++n), (Lines{"proxy address [10.1.2.3]", k.login, "QUIT", "closed"}));
    }
}

TEST_F(AdminConnTest, RefusalsLeaveTheReasonAndQuit)
{
    {
        FakeAdmin server(root, std::string("{") + USERS + "}");
        EXPECT_EQ(AdminConn_Open(&c, 60, "admin", "wrong", "127.0.0.1", "Clear", "[1.2.3.4]", nullptr), -1);
        EXPECT_STREQ(c.line, "-NoSubscription Login refused");
        EXPECT_EQ(c.state, ADMINCONN_CLOSED);
        EXPECT_EQ(server.linesWhenClosed(1),
                  (Lines{"proxy address [1.2.3.4]", "login clear admin wrong", "QUIT", "closed"}));
    }
    // Without a challenge in the greeting an MD5 login is not even tried.
    FakeAdmin server(root, std::string("{") + USERS + R"(, "greeting": "+OK Admin ready"})");
    EXPECT_EQ(AdminConn_Open(&c, 60, "admin", "s3cret pass", "127.0.0.1", "MD5", "[1.2.3.4]", nullptr), -1);
    EXPECT_EQ(server.linesWhenClosed(1), (Lines{"proxy address [1.2.3.4]", "QUIT", "closed"}));
}

TEST_F(AdminConnTest, NoServerIsAFailure)
{
    WriteFile(root.file("services"), "nwd-mbadmin\t1/tcp\n");
    EXPECT_EQ(AdminConn_Open(&c, 5, "admin", "x", "127.0.0.1", "Clear", "[1.2.3.4]", nullptr), -1);
    EXPECT_EQ(c.state, ADMINCONN_CLOSED);
}

TEST_F(AdminConnTest, ValuesOfTheShowDialogue)
{
    FakeAdmin server(root, std::string("{") + USERS +
                               R"(, "objects": {"mailbox a": {"Usernames": [".x", "b", ""], "Empty": []}}})");
    ASSERT_EQ(AdminConn_Open(&c, 60, "admin", "s3cret pass", "127.0.0.1", "clear", "[1.2.3.4]", nullptr), 1);
    ASSERT_EQ(AdminConn_StartDialogue(&c, "show mailbox %s", "a"), 1);
    EXPECT_EQ(c.mode, ADMINCONN_SENDING);
    char v[ADMINCONN_LINESIZE];
    ASSERT_EQ(AdminConn_Query(&c, "Usernames", 0, v), 1);
    EXPECT_STREQ(v, ".x"); // sent as "..x"
    EXPECT_EQ(c.mode, ADMINCONN_VALUES);
    ASSERT_EQ(AdminConn_NextLine(&c, v), 1);
    EXPECT_STREQ(v, "b");
    ASSERT_EQ(AdminConn_NextLine(&c, v), 1);
    EXPECT_STREQ(v, " "); // an empty line
    EXPECT_EQ(AdminConn_NextLine(&c, v), 0);
    EXPECT_EQ(c.mode, ADMINCONN_SENDING);
    EXPECT_EQ(AdminConn_Query(&c, "Empty", 0, v), 0);
    EXPECT_EQ(c.mode, ADMINCONN_SENDING);
    EXPECT_EQ(AdminConn_Query(&c, "Empty", 3, v), 0);
    // Closing inside the dialogue finishes it before QUIT.
    AdminConn_Close(&c);
    EXPECT_EQ(server.linesWhenClosed(1),
              (Lines{"proxy address [1.2.3.4]", "login clear admin s3cret pass", "show mailbox a", "Usernames", "Empty",
                     "Empty: 3", ".", "QUIT", "closed"}));
}

// Every name of a show asked at once, with the closing line: the answers
// in order, a refused name among them, and the dialogue ended; a name that
// can't be one line of the dialogue sends nothing.
TEST_F(AdminConnTest, QueryAllAsksEveryNameInOneWrite)
{
    FakeAdmin server(root, std::string("{") + USERS +
                               R"(, "objects": {"mailbox a": {"Usernames": [".x", "b"], "Note": ["n"]}}})");
    ASSERT_EQ(AdminConn_Open(&c, 60, "admin", "s3cret pass", "127.0.0.1", "clear", "[1.2.3.4]", nullptr), 1);
    std::vector<AdminQueryAnswer> answers;
    for (const char* bad : {".", "", "a\nb"}) {
        ASSERT_EQ(AdminConn_StartDialogue(&c, "show mailbox %s", "a"), 1);
        EXPECT_EQ(AdminConn_QueryAll(&c, {"Note", bad}, &answers), 0) << bad;
        EXPECT_STREQ(c.line, "");
        EXPECT_EQ(AdminConn_EndDialogue(&c), 1);
    }
    ASSERT_EQ(AdminConn_StartDialogue(&c, "show mailbox %s", "a"), 1);
    ASSERT_EQ(AdminConn_QueryAll(&c, {"Usernames", "SecretThing", "Empty", "Note"}, &answers), 1);
    EXPECT_EQ(c.mode, ADMINCONN_IDLE);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].result, 1);
    EXPECT_EQ(answers[0].values, (std::vector<std::string>{".x", "b"}));
    EXPECT_EQ(answers[1].result, 0);
    EXPECT_EQ(answers[1].refusal, "-InappropriateRequest Non-readable attribute");
    EXPECT_EQ(answers[2].result, 1);
    EXPECT_TRUE(answers[2].values.empty());
    EXPECT_EQ(answers[3].values, std::vector<std::string>{"n"});
    // The connection is where it should be: the next command's reply is its own.
    EXPECT_EQ(AdminConn_Command(&c, "delete mailbox a"), 1);
    AdminConn_Close(&c);
    Lines l = server.linesWhenClosed(1);
    EXPECT_EQ(Lines(l.begin() + 2, l.end()),
              (Lines{"show mailbox a", ".", "show mailbox a", ".", "show mailbox a", ".", "show mailbox a", "Usernames",
                     "SecretThing", "Empty", "Note", ".", "delete mailbox a", "QUIT", "closed"}));
}

// A whole show in one exchange: the command, the names and the "." go out
// together when no name could be read as a command, and the connection is
// in step afterwards whether the show was answered or refused (the lines
// after a refused one are answered as commands, and those answers are
// dropped).  A name that begins with a command word waits for the show's
// positive reply, so that a refused show runs nothing.
TEST_F(AdminConnTest, ShowAsksTheCommandAndItsNamesTogether)
{
    FakeAdmin server(root,
                     std::string("{") + USERS + R"(, "objects": {"mailbox a": {"Note": ["n"], "Settings": ["s"]}}})");
    ASSERT_EQ(AdminConn_Open(&c, 60, "admin", "s3cret pass", "127.0.0.1", "clear", "[1.2.3.4]", nullptr), 1);
    std::vector<AdminQueryAnswer> answers;
    ASSERT_EQ(AdminConn_Show(&c, "mailbox", "a", {"Note", "SecretThing"}, &answers), 1);
    EXPECT_EQ(c.mode, ADMINCONN_IDLE);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].values, std::vector<std::string>{"n"});
    EXPECT_EQ(answers[1].result, 0);
    EXPECT_EQ(AdminConn_Show(&c, "mailbox", "missing", {"Note", "Other"}, &answers), 0);
    EXPECT_STREQ(c.line, "-NoSuchObject Mailbox does not exist");
    EXPECT_EQ(c.mode, ADMINCONN_IDLE);
    EXPECT_EQ(AdminConn_Command(&c, "delete mailbox a"), 1); // its own reply, not a leftover
    for (const char* word : {"Settings", "quitting", " Add"}) {
        EXPECT_EQ(AdminConn_Show(&c, "mailbox", "missing", {"Note", word}, &answers), 0) << word;
        EXPECT_STREQ(c.line, "-NoSuchObject Mailbox does not exist");
    }
    ASSERT_EQ(AdminConn_Show(&c, "mailbox", "a", {"Settings"}, &answers), 1);
    EXPECT_EQ(answers[0].values, std::vector<std::string>{"s"});
    EXPECT_EQ(AdminConn_Show(&c, "mailbox", "a", {"Note", "."}, &answers), 0);
    EXPECT_STREQ(c.line, "");
    AdminConn_Close(&c);
    Lines l = server.linesWhenClosed(1);
    EXPECT_EQ(Lines(l.begin() + 2, l.end()),
              (Lines{"show mailbox a", "Note", "SecretThing", ".", "show mailbox missing", "Note", "Other", ".",
                     "delete mailbox a", "show mailbox missing", "show mailbox missing", "show mailbox missing",
                     "show mailbox a", "Settings", ".", "QUIT", "closed"}));
}

TEST_F(AdminConnTest, QuietStreamKeepsTheConnection)
{
    // The server holds "two" and "Event: c" until released: quiet until then.
    FakeAdmin server(root, std::string("{") + USERS +
                               R"(, "test": [[0, "one"], ["hold", "two"]],
                                  "log": [[0, ["Event: a", "Detail: b"]], ["hold", ["Event: c"]]]})");
    ASSERT_EQ(AdminConn_Open(&c, 1, "admin", "s3cret pass", "127.0.0.1", "clear", "[1.2.3.4]", nullptr), 1);
    ASSERT_EQ(AdminConn_Command(&c, "test server "), 1);
    std::string out;
    EXPECT_EQ(AdminConn_ReadPart(&c, &out), 2);
    EXPECT_EQ(out, "one\n");
    out.clear();
    EXPECT_EQ(AdminConn_ReadPart(&c, &out), 0); // a quiet second
    EXPECT_EQ(out, "");
    EXPECT_EQ(c.state, ADMINCONN_LOGGEDIN);
    server.release();
    int r;
    while ((r = AdminConn_ReadPart(&c, &out)) == 0) {
    }
    EXPECT_EQ(r, 2);
    EXPECT_EQ(AdminConn_ReadPart(&c, &out), 1);
    EXPECT_EQ(out, "two\n.\n");
    EXPECT_EQ(AdminConn_ReadReply(&c), 1);
    EXPECT_STREQ(c.line, "+OK All tests passed");

    ASSERT_EQ(AdminConn_Command(&c, "read log Errors "), 1);
    out.clear();
    EXPECT_EQ(AdminConn_ReadBlock(&c, &out), 1);
    EXPECT_EQ(out, "Event: a\nDetail: b\n.\n");
    out.clear();
    EXPECT_EQ(AdminConn_ReadBlock(&c, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(c.state, ADMINCONN_LOGGEDIN);
    server.release();
    while ((r = AdminConn_ReadBlock(&c, &out)) == 0) {
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "Event: c\n.\n");
    AdminConn_Close(&c);
}

TEST_F(AdminConnTest, LostConnectionIsClosed)
{
    FakeAdmin server(root, std::string("{") + USERS + "}");
    ASSERT_EQ(AdminConn_Open(&c, 60, "admin", "s3cret pass", "127.0.0.1", "clear", "[1.2.3.4]", nullptr), 1);
    EXPECT_EQ(AdminConn_Command(&c, "QUIT"), 1);
    EXPECT_EQ(AdminConn_Command(&c, "show server "), -1);
    EXPECT_EQ(c.state, ADMINCONN_CLOSED);
    EXPECT_EQ(c.channel, nullptr);
    AdminConn_Close(&c); // nothing more
}

// Writes lines on the raw channel until one fails to leave: the server has
// gone, and the rest stays unsent.  At most 200 tries, 10 ms apart.
bool writeUntilRefused(AdminConnection* c)
{
    for (int i = 0; i < 200; i++) {
        if (BufIo_WriteLine(&c->channel, "noop") < 0 || BufIo_Flush(&c->channel) < 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(AdminConnTest, CloseReportsOnlyFailuresItDidNotCause)
{
    ASSERT_TRUE(OwnLogsIn(root));
    FakeAdmin server(root, std::string("{") + USERS + "}");
    auto errors = [this] { return ReadLogText(root.workspace() + "/Logs/Errors"); };
    const Lines opened = {"proxy address [1.2.3.4]", "login clear admin s3cret pass"};
    auto open = [this] {
        return AdminConn_Open(&c, 60, "admin", "s3cret pass", "127.0.0.1", "clear", "[1.2.3.4]", nullptr);
    };

    // Shut by an interrupt, idle or inside a dialogue: nothing more can be
    // sent, nothing is, and the close leaves no record.
    ASSERT_EQ(open(), 1);
    AdminConn_Interrupt(&c);
    AdminConn_Close(&c);
    EXPECT_EQ(c.state, ADMINCONN_CLOSED);
    EXPECT_EQ(c.channel, nullptr);
    Lines lines = opened;
    lines.push_back("closed");
    EXPECT_EQ(server.linesWhenClosed(1), lines);

    ASSERT_EQ(open(), 1);
    ASSERT_EQ(AdminConn_StartDialogue(&c, "set mailbox %s", "a"), 1);
    AdminConn_Interrupt(&c);
    AdminConn_Close(&c);
    EXPECT_EQ(c.state, ADMINCONN_CLOSED);
    lines = opened;
    lines.insert(lines.end(), {"set mailbox a", "closed"});
    EXPECT_EQ(server.linesWhenClosed(2), lines);
    EXPECT_EQ(errors(), "");

    // A server that went away on its own: the QUIT that can't be sent is
    // a failure of the close, and written to "Errors".
    ASSERT_EQ(open(), 1);
    ASSERT_EQ(AdminConn_Command(&c, "QUIT"), 1);
    ASSERT_EQ(server.linesWhenClosed(3).back(), "closed");
    ASSERT_TRUE(writeUntilRefused(&c));
    AdminConn_Close(&c);
    EXPECT_EQ(c.state, ADMINCONN_CLOSED);
    EXPECT_EQ(c.channel, nullptr);
    std::vector<LogRecord> records = ParseLogRecords(errors());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(errors().find("Error: Quillon Mail URL Mapper: can't close admin connection\r\n"), std::string::npos);
    EXPECT_NE(errors().find("Error: Can't write data to network connection\r\n"), std::string::npos);
    Log_Forget();
}

} // namespace
