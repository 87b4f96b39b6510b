// The accounts stand-in and its tool, and the password generator.
#include "Accounts.h"
#include "Password.h"
#include "Registry.h"
#include "RunProgram.h"
#include "TempRoot.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// GoogleTest builds a new fixture for each test, so each one starts with its own TempRoot. The
// direct Accounts_ calls and the qlmacct process work on the same store below it, which is why a
// password set through the tool can be checked by a call in the test.
class Accounts : public ::testing::Test {
protected:
    TempRoot root;

    AccountUser user(const char* name, const char* comment = "")
    {
        AccountUser u;
        u.name = name;
        u.comment = comment;
        return u;
    }

    // Runs qlmacct with the text on its standard input.
    ProgramOutcome tool(const std::vector<std::string>& args, const std::string& input = "")
    {
        // The program's path must come first, as the child's own name, with the caller's arguments
        // after it. Passing root.path() is what puts the child on this test's store.
        std::vector<std::string> all{TestBinDir() + "/qlmacct"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(all, root.path(), input);
    }
};

TEST_F(Accounts, UsersKeepOnlySaltedHashesInARootOnlyFile)
{
    ASSERT_EQ(Accounts_AddUser(user("MailUser", "the service account"), "first-secret"), ACCT_OK);
    ASSERT_EQ(Accounts_AddUser(user("other"), "first-secret"), ACCT_OK);
    // The name differs from the first user's in case alone, and that already makes it a duplicate.
    EXPECT_EQ(Accounts_AddUser(user("MAILUSER"), nullptr), ACCT_USER_EXISTS);

    AccountUser u;
    ASSERT_EQ(Accounts_GetUser("mailuser", &u), ACCT_OK);
    // Look-ups ignore case, but the spelling given when the user was added is kept.
    EXPECT_EQ(u.name, "MailUser");
    EXPECT_EQ(u.comment, "the service account");
    EXPECT_TRUE(u.hasPassword);
    EXPECT_EQ(Accounts_CheckPassword("MAILUSER", "first-secret"), ACCT_OK);
    // Case is ignored in names only; a password must match exactly.
    EXPECT_EQ(Accounts_CheckPassword("mailuser", "First-secret"), ACCT_INVALID_PASSWORD);

    ASSERT_EQ(Accounts_SetPassword("mailuser", "second"), ACCT_OK);
    EXPECT_EQ(Accounts_CheckPassword("mailuser", "second"), ACCT_OK);
    EXPECT_EQ(Accounts_CheckPassword("mailuser", "first-secret"), ACCT_INVALID_PASSWORD);
    // Both users began with the same password, so this shows that changing one leaves the other's
    // alone.
    EXPECT_EQ(Accounts_CheckPassword("other", "first-secret"), ACCT_OK);

    std::string file = root.file("accounts/users");
    std::string text = ReadFile(file);
    // "secret" is part of the password both users were given and "second" is the replacement, so
    // neither an old nor a current password may stand in the file as plain text.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("second"), std::string::npos);
    // Two users with one password: each hash has its own salt.
    size_t first = text.find("\t$"), second = text.find("\t$", text.find('\n'));
    // The second search starts at the end of the first line and so lands in the next user's
    // record. A hit there means that the first search had one too, so neither substr below can
    // throw for a position out of range.
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(text.substr(first, 40), text.substr(second, 40));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(root.file("accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(Accounts_DeleteUser("MAILUSER"), ACCT_OK);
    EXPECT_EQ(Accounts_GetUser("mailuser", &u), ACCT_USER_NOT_FOUND);
    EXPECT_EQ(Accounts_SetPassword("mailuser", "x"), ACCT_USER_NOT_FOUND);
}

TEST_F(Accounts, BadNamesAndCommentsAreRefused)
{
    // Covered are the empty name, path and field separators, line breaks, dots alone, brackets,
    // and a name of 33 characters, which is over the length limit.
    for (const char* name :
         {"", "a/b", "a\\b", "a:b", "a\tb", "a\nb", "...", "x[1]", "thirty-three-characters-in-a-name"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Accounts_AddUser(user(name), "p"), ACCT_INVALID_PARAMETER);
    }
    // The name is acceptable here, so the line break in the comment must be the cause of the
    // refusal. The store keeps its records in lines, which such a comment would split.
    EXPECT_EQ(Accounts_AddUser(user("ok", "two\nlines"), "p"), ACCT_INVALID_PARAMETER);
    std::vector<AccountUser> users;
    ASSERT_EQ(Accounts_ListUsers(&users), ACCT_OK);
    // A refused call must not leave a partial record behind.
    EXPECT_TRUE(users.empty());
}

TEST_F(Accounts, InjectedRefusalsAreUsedUpOneSetEach)
{
    ASSERT_EQ(Accounts_AddUser(user("mailuser"), "start"), ACCT_OK);
    // With a count of 2 the next two password changes fail and the third goes through.
    ASSERT_EQ(Accounts_RefusePasswords(2), ACCT_OK);
    EXPECT_EQ(Accounts_SetPassword("mailuser", "one"), ACCT_PASSWORD_REFUSED);
    EXPECT_EQ(Accounts_SetPassword("mailuser", "two"), ACCT_PASSWORD_REFUSED);
    // A refused change leaves the earlier password in force.
    EXPECT_EQ(Accounts_CheckPassword("mailuser", "start"), ACCT_OK);
    EXPECT_EQ(Accounts_SetPassword("mailuser", "three"), ACCT_OK);
    EXPECT_EQ(Accounts_CheckPassword("mailuser", "three"), ACCT_OK);
}

TEST_F(Accounts, ComputerAndDomainComeFromTheHostParameters)
{
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    ASSERT_EQ(Reg_SetString(key, "Hostname", "mailhost-with-a-long-name.example.test"), 0);
    ASSERT_EQ(Reg_SetString(key, "Domain", "corp.example.test"), 0);
    // The host name is cut at its first dot, put in upper case and held to 15 characters:
    // "mailhost-with-a-long-name" becomes "MAILHOST-WITH-A". The domain likewise gives its first
    // label, "CORP".
    EXPECT_EQ(Accounts_ComputerName(), "MAILHOST-WITH-A");
    EXPECT_EQ(Accounts_DomainName(), "CORP");
    ASSERT_EQ(Reg_SetString(key, "Domain", ""), 0);
    EXPECT_EQ(Accounts_DomainName(), "");
    EXPECT_EQ(Accounts_IsDomainController("CORP"), 0);
    // The right answer depends on who runs the tests, so it is worked out from the effective user.
    EXPECT_EQ(Accounts_IsAdministrator(), geteuid() == 0 ? 1 : 0);
}

TEST_F(Accounts, ToolReadsPasswordsFromStandardInputOnly)
{
    ProgramOutcome r = tool({"add", "mailuser", "--comment", "service", "--password-stdin"}, "pw-one\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool({"show", "MAILUSER"});
    EXPECT_EQ(r.status, 0);
    // The tool tells only that a password is set, not what it is.
    EXPECT_EQ(r.out, "name: mailuser\ncomment: service\nflags: 0\npassword: set\n");
    EXPECT_EQ(tool({"check", "mailuser"}, "pw-one\n").status, 0);
    EXPECT_EQ(tool({"check", "mailuser"}, "pw-two\n").status, 1);

    // The count is set by one process and used up by the next, so it has to be kept in the store
    // and not in memory.
    ASSERT_EQ(tool({"refuse", "1"}).status, 0);
    r = tool({"passwd", "mailuser"}, "pw-two\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlmacct: can't set the password of mailuser: the password was refused (2203)\n");
    ASSERT_EQ(tool({"passwd", "mailuser"}, "pw-two\r\n").status, 0);
    // The direct check passes no line ending, so the tool must have taken the "\r\n" off before
    // setting the password.
    EXPECT_EQ(Accounts_CheckPassword("mailuser", "pw-two"), ACCT_OK);

    r = tool({"show", "nobody"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qlmacct: can't read nobody: no such user (2221)\n");
    // Status 2 marks a wrong command line, as against 1 for an operation that failed. A password
    // given as an argument falls under the former.
    EXPECT_EQ(tool({"passwd", "mailuser", "pw-in-argument"}).status, 2);
    r = tool({"list"});
    EXPECT_EQ(r.out, "mailuser\n");
}

TEST(Password, AlphabetAndPasswordsUseOnlyItsSixtyFourSlots)
{
    std::set<char> expected;
    for (char c = 'a'; c <= 'z'; c++)
        expected.insert(c);
    for (char c = 'A'; c <= 'Z'; c++)
        expected.insert(c);
    for (char c = '0'; c <= '9'; c++)
        expected.insert(c);
    std::set<std::string> made;
    for (int round = 0; round < 50; round++) {
        PasswordAlphabet a;
        ASSERT_EQ(Password_InitAlphabet(&a), 0);
        std::set<char> slots(a.slots, a.slots + PASSWORD_SLOTS);
        EXPECT_EQ(slots, expected); // 62 letters and digits, two of them twice
        for (int i = 0; i < 20; i++) {
            char p[PASSWORD_BUFSIZE];
            ASSERT_EQ(Password_Make(&a, p), 0);
            // Building a string from the buffer reads up to its zero byte, so this checks the
            // terminator as well as the length.
            ASSERT_EQ(std::string(p).size(), static_cast<size_t>(PASSWORD_LENGTH));
            for (char c : std::string(p))
                EXPECT_NE(std::find(a.slots, a.slots + PASSWORD_SLOTS, c), a.slots + PASSWORD_SLOTS);
            made.insert(p);
        }
    }
    // 50 alphabets with 20 passwords each make 1000; a single repeat would leave the set smaller.
    EXPECT_EQ(made.size(), 1000u);
}

} // namespace
