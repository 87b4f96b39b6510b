// The administration session's attribute dialogues over loopback
// connections: which login may open a dialogue on which mailbox, and what a
// SET dialogue writes when it gives one attribute several values.
#include "AdminFixture.h"

#include <string>
#include <vector>

using namespace adminfixture;

namespace {

QLM_SHARED_WORKSPACE();
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

const char* const noRight = "-NoRight No privilege for attempted operation";
const char* const setPrompt = "+OK <Attribute>: <Value>?  '.' to finish";
const char* const showPrompt = "+OK <Attribute>[: <MaxValues>]?  '.' to finish, 'Attributes' to list";
const char* const done = "+OK Done";

std::string loggedIn(Session* s, const std::string& login, const std::string& password)
{
    return s->ask("LOGIN CLEAR " + login + " " + password);
}

} // namespace

// A login without Administration may open a dialogue on its own mailbox
// only (Monitor may also SHOW another's); another's mailbox, named in any
// case, is refused before anything is asked, and so is one that does not
// exist.
TEST(AdminRights, ADialogueOnAnothersMailboxNeedsTheRight)
{
    makeMailbox("Rboss", {"rboss"}, "Password: Clear: bosspw\r\nPrivileges: Administration\r\n");
    makeMailbox("Rmon", {"rmon"}, "Password: Clear: monpw\r\nPrivileges: Monitor\r\n");
    makeMailbox("Rplain", {"rplain"}, "Password: Clear: plainpw\r\n");
    const std::string other = makeMailbox("Rother", {"rother"}, "Password: Clear: otherpw\r\n");
    struct Case {
        const char* login;
        const char* password;
        const char* command;
        const char* reply;
    } cases[] = {
        {"rboss", "bosspw", "SET MAILBOX Rother", setPrompt},
        {"rboss", "bosspw", "SHOW MAILBOX Nobody", "-NoSuchObject Does not exist"},
        {"rmon", "monpw", "SET MAILBOX Rother", noRight},
        {"rmon", "monpw", "SET MAILBOX rother", noRight},
        {"rmon", "monpw", "SHOW MAILBOX Rother", showPrompt},
        {"rmon", "monpw", "SET MAILBOX Rmon", setPrompt},
        {"rplain", "plainpw", "SET MAILBOX Rother", noRight},
        {"rplain", "plainpw", "SHOW MAILBOX Rother", noRight},
        {"rplain", "plainpw", "ADD MAILBOX Rother", noRight},
        {"rplain", "plainpw", "REMOVE MAILBOX Rother", noRight},
        {"rplain", "plainpw", "SHOW MAILBOX Nobody", noRight},
        {"rplain", "plainpw", "SET MAILBOX RPLAIN", setPrompt},
        {"rplain", "plainpw", "SHOW MAILBOX Rplain", showPrompt},
    };
    for (const Case& c : cases) {
        Session s;
        ASSERT_EQ(loggedIn(&s, c.login, c.password).substr(0, 4), "+OK ") << c.login;
        std::string reply = s.ask(c.command);
        EXPECT_EQ(reply, c.reply) << c.login << ": " << c.command;
        if (reply == noRight) {
            // Nothing of a dialogue follows the refusal: a line is a command.
            EXPECT_EQ(s.ask("Password: Clear: taken"), "-InappropriateRequest Command not recognized")
                << c.login << ": " << c.command;
        } else if (reply.substr(0, 4) == "+OK ") {
            EXPECT_EQ(s.ask("."), done);
        }
        EXPECT_EQ(s.ask("QUIT"), "+OK Administration server signing off");
    }
    EXPECT_EQ(ReadFile(other + "/_Configuration.dat"), "Password: Clear: otherpw\r\n");
}

// Every value that a SET dialogue gives an attribute is kept, in the order
// given, for a list attribute as for a configuration one, when the lines of
// two attributes alternate; a later SET replaces the attribute whole.
TEST(AdminRights, SetKeepsEveryValueOfAnAttribute)
{
    makeMailbox("Sboss", {"sboss"}, "Password: Clear: bosspw\r\nPrivileges: Administration\r\n");
    const std::string dir = makeMailbox("Smany", {"smany"}, "Password: Clear: manypw\r\n");
    Session s;
    ASSERT_EQ(loggedIn(&s, "sboss", "bosspw"), "+OK Sboss");
    ASSERT_EQ(s.ask("SET MAILBOX Smany"), setPrompt);
    for (const char* line : {"Usernames: smany", "Note: first", "Usernames: second-name", "Extra: one", "Note: second",
                             "Usernames: third-name"})
        EXPECT_EQ(s.ask(line), setPrompt) << line;
    EXPECT_EQ(s.ask("."), done);
    std::string users = ReadFile(dir + "/_Usernames.dat");
    for (const char* name : {"smany", "second-name", "third-name"})
        EXPECT_NE(users.find(std::string(name) + "\r\n"), std::string::npos) << name << " in " << users;
    std::string config = ReadFile(dir + "/_Configuration.dat");
    size_t first = config.find("Note: first\r\n"), second = config.find("Note: second\r\n");
    EXPECT_NE(first, std::string::npos) << config;
    EXPECT_NE(second, std::string::npos) << config;
    EXPECT_LT(first, second) << config;
    EXPECT_NE(config.find("Extra: one\r\n"), std::string::npos) << config;
    EXPECT_NE(config.find("Password: Clear: manypw\r\n"), std::string::npos) << config;

    ASSERT_EQ(s.ask("SET MAILBOX Smany"), setPrompt);
    EXPECT_EQ(s.ask("Note: only"), setPrompt);
    EXPECT_EQ(s.ask("."), done);
    config = ReadFile(dir + "/_Configuration.dat");
    EXPECT_EQ(config.find("Note: first"), std::string::npos) << config;
    EXPECT_EQ(config.find("Note: second"), std::string::npos) << config;
    EXPECT_NE(config.find("Note: only\r\n"), std::string::npos) << config;
    EXPECT_EQ(s.ask("QUIT"), "+OK Administration server signing off");
}
