// The POP3 session's command loop over a loopback connection: the commands
// of the authorization state, the login (USER and PASS, APOP), and those of
// the transaction state, DELE, RSET and QUIT above all: a message marked by
// DELE is gone after QUIT and only then; RSET unmarks it; a connection that
// ends without QUIT deletes nothing.
#include "Delivery.h"
#include "Pop3.h"
#include "Pop3Mailbox.h"

#include "LoopbackSession.h"
#include "ServerEnvironment.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Replies are compared whole and without their line end, so a change in the server's wording fails
// these tests.
const char* const signingOff = "+OK POP3 server signing off";
const char* const listed = "+OK Responses finish with '.'";
const char* const noSuchMessage = "-ERR No such message";
const char* const markedForDelete = "-ERR Message is marked for delete";
const char* const willBeDeleted = "+OK Message will be deleted when you QUIT";
const char* const unmarked = "+OK Any messages marked for delete are now not so marked";

// The line the server sends ahead of each message, made from the sender that put() writes in the
// envelope. Its 32 octets are part of every size the session reports.
const std::string returnPath = "Return-Path: <ann@example.org>\r\n";

class Pop3SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name in lower case serves as mailbox, user name and part of the password, so
        // each test has a mailbox to itself.
        user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : user)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        dir = ServerRoot()->workspace() + "/Mailboxes/" + user;
        // A failure here ends SetUp, and GoogleTest then skips the test body.
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
        WriteFile(dir + "/_Usernames.dat", user + "\r\n");
        // password() is virtual and is called from SetUp, not from a constructor, so the override
        // in Pop3DigestTest takes effect.
        WriteFile(dir + "/_Configuration.dat", "Password: " + password() + "\r\n");
        // Comes last, when the directory and both of its files are in place.
        Delivery_Refresh();
    }
    virtual std::string password() { return "Clear: pw-" + user; }

    // A message file in the mailbox; the text is stored as it is.
    void put(const std::string& name, const std::string& text)
    {
        // The closing dot is added straight after the text, so the text must end with CR LF, and a
        // line of it that begins with a dot must come with that dot doubled.
        WriteFile(dir + "/" + name,
                  "MAIL FROM:<ann@example.org>\r\nRCPT TO:<" + user + ">\r\nDATA\r\n" + text + ".\r\n");
    }
    // The size STAT and LIST give a text without doubled dots.
    static int size(const std::string& text) { return static_cast<int>(returnPath.size() + text.size()); }

    std::unique_ptr<LoopbackSession> connect()
    {
        auto s = std::make_unique<LoopbackSession>(Pop3_Session);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
        // macros.
        EXPECT_EQ(s->greeting().substr(0, 4), "+OK ") << s->greeting();
        return s;
    }
    // Works only with the clear password of this fixture. A mailbox with a digest password refuses
    // PASS.
    std::unique_ptr<LoopbackSession> logIn()
    {
        auto s = connect();
        EXPECT_EQ(s->ask("USER " + user), "+OK");
        EXPECT_EQ(s->ask("PASS pw-" + user), "+OK");
        return s;
    }
    // Ends a session in the regular way. Tests look at the files, or log in again, only after
    // this, when the session has finished and carried out its deletions.
    static void quit(LoopbackSession* s)
    {
        EXPECT_EQ(s->ask("QUIT"), signingOff);
        EXPECT_EQ(s->finish(), 0);
    }

    std::string user;
    std::string dir;
};

// With the Return-Path line these measure 58, 66 and 57 octets, 181 together.
const std::string one = "Subject: one\r\n\r\nbody one\r\n";
const std::string two = "Subject: two\r\n\r\nbody two, longer\r\n";
const std::string three = "Subject: three\r\n\r\nthree\r\n";

} // namespace

TEST_F(Pop3SessionTest, CommandsOfTheAuthorizationStateAndTheLogin)
{
    auto s = connect();
    EXPECT_NE(s->greeting().find(" POP3 ready <"), std::string::npos) << s->greeting();
    // The order of the rows matters, as each one meets the state the rows before it left. USER
    // says +OK even to an unknown name and only PASS refuses. After the login both are answered
    // with "already locked". A list of pairs keeps this order and allows the same command twice.
    const std::vector<std::pair<std::string, std::string>> before = {
        {"STAT", "-ERR Command out of sequence"},
        {"RETR 1", "-ERR Command out of sequence"},
        {"DELE 1", "-ERR Command out of sequence"},
        {"RSET", "-ERR Command out of sequence"},
        {"CAPA", "-ERR Command not recognized"},
        {"PASS pw-" + user, "-ERR Login refused"}, // no USER yet
        {"USER nobody-here", "+OK"},
        {"PASS anything", "-ERR Login refused"},
        {"USER " + user, "+OK"},
        {"PASS wrong", "-ERR Login refused"},
        {"USER " + user, "+OK"},
        {"PASS pw-" + user, "+OK"},
        {"USER " + user, "-ERR Mailbox already locked"},
        {"PASS pw-" + user, "-ERR Mailbox already locked"},
        {"NOOP", "+OK"},
        {"XYZW", "-ERR Command not recognized"},
    };
    for (const auto& [command, reply] : before)
        EXPECT_EQ(s->ask(command), reply) << command;
    quit(s.get());
}

TEST_F(Pop3SessionTest, QuitBeforeTheLoginEndsTheSession)
{
    auto s = connect();
    quit(s.get());
}

TEST_F(Pop3SessionTest, DeleMarksRsetUnmarksAndQuitDeletesWhatIsMarked)
{
    // These names do not have the store's own form, so they are numbered by modification time and,
    // where that is equal, by name. Written in this order they become 1, 2 and 3.
    put("A.821", one);
    put("B.821", two);
    put("C.821", three);
    auto s = logIn();
    EXPECT_EQ(s->ask("STAT"), "+OK 3 " + std::to_string(size(one) + size(two) + size(three)));
    EXPECT_EQ(s->ask("DELE 2"), willBeDeleted);
    EXPECT_EQ(s->ask("DELE 2"), "-ERR Message is already marked for delete");
    EXPECT_EQ(s->ask("DELE 4"), noSuchMessage);
    EXPECT_EQ(s->ask("DELE x"), noSuchMessage);
    // A marked message is out of every count and listing.
    EXPECT_EQ(s->ask("STAT"), "+OK 2 " + std::to_string(size(one) + size(three)));
    EXPECT_EQ(s->ask("LIST 2"), markedForDelete);
    EXPECT_EQ(s->ask("UIDL 2"), markedForDelete);
    EXPECT_EQ(s->ask("RETR 2"), markedForDelete);
    EXPECT_EQ(s->ask("TOP 2 0"), markedForDelete);
    // LIST without a number has an answer of several lines, so it is read with lines() up to the
    // single dot, not with ask().
    s->send("LIST\r\n");
    // The other messages keep their numbers: 3 does not move up to 2 while the session lasts.
    EXPECT_EQ(s->lines(), (std::vector<std::string>{listed, "1 " + std::to_string(size(one)),
                                                    "3 " + std::to_string(size(three)), "."}));
    // RSET takes every mark back.
    EXPECT_EQ(s->ask("RSET"), unmarked);
    EXPECT_EQ(s->ask("STAT"), "+OK 3 " + std::to_string(size(one) + size(two) + size(three)));
    EXPECT_EQ(s->ask("LIST 2"), "+OK 2 " + std::to_string(size(two)));
    // Marks stay marks until QUIT: the files are all still there.
    EXPECT_EQ(s->ask("DELE 1"), willBeDeleted);
    EXPECT_EQ(s->ask("DELE 3"), willBeDeleted);
    EXPECT_TRUE(FileExists(dir + "/A.821"));
    EXPECT_TRUE(FileExists(dir + "/C.821"));
    quit(s.get());
    EXPECT_FALSE(FileExists(dir + "/A.821"));
    EXPECT_TRUE(FileExists(dir + "/B.821"));
    EXPECT_FALSE(FileExists(dir + "/C.821"));

    // The next session numbers what is left.
    s = logIn();
    // B.821 was message 2 and is now message 1. The new session logs in before the assignment
    // destroys the old one, so the old session must already have let the mailbox go, which quit()
    // sees to.
    EXPECT_EQ(s->ask("STAT"), "+OK 1 " + std::to_string(size(two)));
    // The unique identifier is the file name, so it stays the same when the number changes.
    EXPECT_EQ(s->ask("UIDL 1"), "+OK 1 B.821");
    quit(s.get());
}

TEST_F(Pop3SessionTest, AConnectionLostWithoutQuitDeletesNothing)
{
    put("A.821", one);
    auto s = logIn();
    EXPECT_EQ(s->ask("DELE 1"), willBeDeleted);
    // Closes the connection with the mark still set. The session must end with result 0 all the
    // same, and let the mailbox go so that the login below succeeds.
    s->closeClient();
    EXPECT_EQ(s->finish(), 0);
    EXPECT_TRUE(FileExists(dir + "/A.821"));
    s = logIn();
    EXPECT_EQ(s->ask("STAT"), "+OK 1 " + std::to_string(size(one)));
    quit(s.get());
}

TEST_F(Pop3SessionTest, ListingsRetrAndTopSendWhatIsStored)
{
    const std::string dotted = "Subject: dots\r\nX: y\r\n\r\n..starts with a dot\r\nsecond\r\nthird\r\n";
    put("A.821", one);
    put("B.821", dotted);
    auto s = logIn();
    // The text has 59 octets as stored. With the 32 of the Return-Path line and one dot less, the
    // size is 90.
    const int sizeB = size(dotted) - 1; // the doubled dot counts once
    s->send("LIST\r\n");
    EXPECT_EQ(s->lines(),
              (std::vector<std::string>{listed, "1 " + std::to_string(size(one)), "2 " + std::to_string(sizeB), "."}));
    s->send("UIDL\r\n");
    EXPECT_EQ(s->lines(), (std::vector<std::string>{listed, "1 A.821", "2 B.821", "."}));
    EXPECT_EQ(s->ask("LIST 2"), "+OK 2 " + std::to_string(sizeB));
    EXPECT_EQ(s->ask("LIST 3"), noSuchMessage);
    // Message numbers begin at 1.
    EXPECT_EQ(s->ask("LIST 0"), noSuchMessage);
    s->send("RETR 2\r\n");
    // The text arrives as it was stored, with the dot still doubled: lines() does not undo the
    // transparency, although the size above counts the dot once.
    EXPECT_EQ(s->lines(),
              (std::vector<std::string>{"+OK Message ends with '.'", "Return-Path: <ann@example.org>", "Subject: dots",
                                        "X: y", "", "..starts with a dot", "second", "third", "."}));
    s->send("TOP 2 1\r\n");
    // The header and the empty line are sent in full, and the 1 counts body lines only.
    EXPECT_EQ(s->lines(), (std::vector<std::string>{"+OK Message ends with '.'", "Return-Path: <ann@example.org>",
                                                    "Subject: dots", "X: y", "", "..starts with a dot", "."}));
    s->send("TOP 2 0\r\n");
    EXPECT_EQ(s->lines(), (std::vector<std::string>{"+OK Message ends with '.'", "Return-Path: <ann@example.org>",
                                                    "Subject: dots", "X: y", "", "."}));
    EXPECT_EQ(s->ask("TOP 2"), noSuchMessage); // no line count
    EXPECT_EQ(s->ask("RETR 9"), noSuchMessage);
    EXPECT_EQ(s->ask("RETR"), noSuchMessage);
    EXPECT_EQ(s->ask("NOOP"), "+OK");
    // Retrieving marks nothing.
    quit(s.get());
    EXPECT_TRUE(FileExists(dir + "/A.821"));
    EXPECT_TRUE(FileExists(dir + "/B.821"));
}

// Files that other processes remove or add after the login: a removed one
// is answered with the re-connect refusal (and its DELE and QUIT go
// through), an added one waits for the next login; each login lists what
// the directory holds.
TEST_F(Pop3SessionTest, FilesRemovedOrAddedByOthersAfterTheLogin)
{
    put("A.821", one);
    put("B.821", two);
    auto s = logIn();
    EXPECT_EQ(s->ask("STAT"), "+OK 2 " + std::to_string(size(one) + size(two)));
    // Takes the file away behind the session's back. The list made at login still has it as
    // message 2.
    ASSERT_EQ(unlink((dir + "/B.821").c_str()), 0);
    put("C.821", three);
    const char* const reconnect = "-ERR Can't open message: try re-connecting later";
    EXPECT_EQ(s->ask("RETR 2"), reconnect);
    EXPECT_EQ(s->ask("TOP 2 0"), reconnect);
    // C.821 is in the directory by now but not in this session's list, which ends at 2.
    EXPECT_EQ(s->ask("RETR 3"), noSuchMessage);
    s->send("RETR 1\r\n");
    EXPECT_EQ(s->lines(), (std::vector<std::string>{"+OK Message ends with '.'", "Return-Path: <ann@example.org>",
                                                    "Subject: one", "", "body one", "."}));
    // A message whose file is already gone can still be marked, and the QUIT that follows still
    // gets its normal answer.
    EXPECT_EQ(s->ask("DELE 2"), willBeDeleted);
    quit(s.get());

    s = logIn();
    s->send("UIDL\r\n");
    // The new login reads the directory afresh, so C.821 takes number 2, which B.821 had before.
    EXPECT_EQ(s->lines(), (std::vector<std::string>{listed, "1 A.821", "2 C.821", "."}));
    EXPECT_EQ(s->ask("STAT"), "+OK 2 " + std::to_string(size(one) + size(three)));
    quit(s.get());
}

TEST_F(Pop3SessionTest, ASecondSessionFindsTheMailboxLocked)
{
    put("A.821", one);
    auto first = logIn();
    auto second = connect();
    EXPECT_EQ(second->ask("USER " + user), "+OK");
    // The password is right, so this refusal comes from the lock alone. The session stays in the
    // authorization state, as the STAT below shows.
    EXPECT_EQ(second->ask("PASS pw-" + user), "-ERR Mailbox is locked - try again later");
    EXPECT_EQ(second->ask("STAT"), "-ERR Command out of sequence");
    quit(second.get());
    quit(first.get());
    // The mailbox is free again once the first session has quit.
    auto third = logIn();
    EXPECT_EQ(third->ask("STAT"), "+OK 1 " + std::to_string(size(one)));
    quit(third.get());
}

namespace {

class Pop3DigestTest : public Pop3SessionTest {
protected:
    // SetUp writes this into the configuration, which makes the mailbox one that logs in by APOP.
    // logIn() cannot be used with it.
    std::string password() override { return "MD5: digest-secret"; }
};

// The challenge of a greeting: its last word, "<...>".
std::string challengeOf(const std::string& greeting)
{
    // If the greeting had no space, rfind would give npos, and adding 1 wraps that to 0, so the
    // whole greeting is returned. The checks for "<" and ">" in the test then catch it.
    return greeting.substr(greeting.rfind(' ') + 1);
}

// Computes what an APOP client sends. The challenge goes in with its angle brackets, exactly as
// the greeting showed it.
std::string digest(const std::string& challenge, const char* secret)
{
    char out[SECRET_DIGESTSIZE];
    Secret_Digest(challenge.data(), challenge.size(), secret, out);
    return out;
}

} // namespace

TEST_F(Pop3DigestTest, ApopLogsInWithTheDigestOfTheGreetingsChallenge)
{
    put("A.821", one);
    auto s = connect();
    std::string challenge = challengeOf(s->greeting());
    ASSERT_EQ(challenge.front(), '<');
    ASSERT_EQ(challenge.back(), '>');
    // A refused attempt does not use up the challenge: the login further down succeeds with the
    // same one.
    EXPECT_EQ(s->ask("APOP " + user + " " + digest(challenge, "wrong-secret")), "-ERR Login refused");
    EXPECT_EQ(s->ask("APOP " + user), "-ERR Login refused"); // no digest
    EXPECT_EQ(s->ask("USER " + user), "+OK");
    // Even the right secret is refused when it is sent in the clear.
    EXPECT_EQ(s->ask("PASS digest-secret"), "-ERR Login refused"); // a digest mailbox
    EXPECT_EQ(s->ask("APOP " + user + " " + digest(challenge, "digest-secret")), "+OK");
    EXPECT_EQ(s->ask("STAT"), "+OK 1 " + std::to_string(size(one)));
    quit(s.get());
}

// An index that names a message twice with its check line intact (as a
// hand-edited or restored one may) is no harm to the session: each message
// is listed once, as it measures, and the index written at the end is
// whole.
TEST_F(Pop3SessionTest, AnIndexNamingAMessageTwiceIsServed)
{
    put("A.821", one);
    put("B.821", two);
    put("C.821", three);
    const std::string index = dir + "/_Messages.idx";
    // Pop3_IndexText adds a matching check line, so the index is not rejected as damaged. It is
    // dated ten seconds back, before the files were written, so the made-up sizes 1, 2, 3 and 999
    // must not appear in any listing.
    WriteFile(index, Pop3_IndexText("1: A.821: \r\n2: B.821: \r\n999: B.821: \r\n3: C.821: \r\n", time(nullptr) - 10));
    // The first login meets the index made above, the second the one that the first session wrote
    // when it ended.
    for (int login = 0; login < 2; login++) {
        auto s = logIn();
        EXPECT_EQ(s->ask("STAT"), "+OK 3 " + std::to_string(size(one) + size(two) + size(three))) << login;
        s->send("LIST\r\n");
        EXPECT_EQ(s->lines(),
                  (std::vector<std::string>{listed, "1 " + std::to_string(size(one)), "2 " + std::to_string(size(two)),
                                            "3 " + std::to_string(size(three)), "."}))
            << login;
        s->send("UIDL\r\n");
        EXPECT_EQ(s->lines(), (std::vector<std::string>{listed, "1 A.821", "2 B.821", "3 C.821", "."})) << login;
        s->send("RETR 2\r\n");
        EXPECT_EQ(s->lines(), (std::vector<std::string>{"+OK Message ends with '.'", "Return-Path: <ann@example.org>",
                                                        "Subject: two", "", "body two, longer", "."}))
            << login;
        quit(s.get());
        // Read only after quit(), because the index is written when the mailbox is released.
        const std::string written = ReadFile(index);
        // The first and the last place of the name are the same, so it is not in the index twice.
        EXPECT_EQ(written.find("B.821"), written.rfind("B.821")) << written;
    }
}
