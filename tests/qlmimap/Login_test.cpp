/*
 * Checks password logins against mailboxes made on disk, and the lock-out that follows repeated
 * wrong passwords. Each fixture test writes a mailbox's attribute file into the shared workspace,
 * calls the login check through a helper that resets the outputs, and then looks at the result,
 * the code and the reason text. Failures are counted per mailbox and address, so tests use
 * different addresses and mailbox names to stay apart. The lock itself shows as an attribute in
 * the mailbox's own directory, and removing that attribute ends it.
 */
#include "ImapTestEnv.h"

#include "Attr.h"
#include "Config.h"
#include "Lockout.h"
#include "Login.h"
#include "VolAttr.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// Time moves only when a test changes this value, so a window of any length can pass without
// waiting.
time_t fakeNow = 0;
time_t fakeClock()
{
    return fakeNow;
}

class LoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(VolAttr_Init(), 0); }
    // The clock is global to the process, so a fake one left in place would reach the tests that
    // follow.
    void TearDown() override { Lockout_SetClock(nullptr); }

    // A mailbox with the given attribute lines.
    std::string mailbox(const std::string& name, const std::string& attributes)
    {
        std::string dir = SharedRoot()->workspace() + "/Mailboxes";
        ::mkdir(dir.c_str(), 0700);
        dir += "/" + name;
        // Removes what an earlier use of the name left, including a lock-out attribute, so that
        // the mailbox has just the attributes given.
        RemoveTree(dir);
        ::mkdir(dir.c_str(), 0700);
        if (!attributes.empty())
            WriteFile(dir + "/" CONFIG_FILE, attributes);
        return dir;
    }
    int check(const char* address, const char* box, const char* password)
    {
        code = 0;
        reason = nullptr;
        // -1 is neither of the expected values 0 and 1, so an accepted login that failed to set
        // the flag would be noticed.
        clientTypeError = -1;
        return Login_CheckPassword(address, box, password, &code, &reason, &clientTypeError);
    }
    std::string why() const { return reason != nullptr ? reason : ""; }

    int code = 0;
    const char* reason = nullptr;
    int clientTypeError = 0;
};

TEST_F(LoginTest, PasswordAndClientTypeChecks)
{
    // A client type other than IMAP still logs in but sets clientTypeError, while a missing one
    // refuses the login. The words "Clear" and "IMAP" match in any case and blanks before the
    // password are skipped, but the password itself is case-sensitive. An empty stored password
    // refuses even an empty one given.
    struct Case {
        const char* attributes;
        const char* password;
        int accepted;
        const char* reason;
        int clientTypeError;
    } cases[] = {
        {"Password: Clear: pw\r\nClientType: IMAP: x\r\n", "pw", 1, "", 0},
        {"Password: clear:\t pw\r\nClientType: imap: x\r\n", "pw", 1, "", 0},
        {"Password: Clear: pw\r\nClientType: POP3: Post Office Protocol\r\n", "pw", 1, "", 1},
        {"ClientType: IMAP: x\r\n", "pw", 0, "Mailbox has no password", 0},
        {"Password: MD5: pw\r\nClientType: IMAP: x\r\n", "pw", 0, "Password type does not match", 0},
        {"Password: Clear:\r\nClientType: IMAP: x\r\n", "", 0, "Password does not match", 0},
        {"Password: Clear: pw\r\nClientType: IMAP: x\r\n", "PW", 0, "Password does not match", 0},
        {"Password: Clear: pw\r\n", "pw", 0, "Mailbox has no client type", 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        std::string name = "check" + std::to_string(i++);
        mailbox(name, c.attributes);
        EXPECT_EQ(check("10.0.0.1", name.c_str(), c.password), c.accepted);
        EXPECT_EQ(why(), c.reason);
        EXPECT_EQ(code, c.accepted ? 0 : 15);
        // The flag is compared just for accepted logins; for refused ones the table's 0 is a
        // filler.
        if (c.accepted) {
            EXPECT_EQ(clientTypeError, c.clientTypeError);
        }
    }
    // An empty mailbox name is refused like an unknown one.
    EXPECT_EQ(check("10.0.0.1", "", "pw"), 0);
    EXPECT_EQ(why(), "Mailbox does not exist");
}

TEST_F(LoginTest, ThreeWrongPasswordsLockOneAddressUntilTheAttributeGoes)
{
    std::string dir = mailbox("locked", "Password: Clear: right\r\nClientType: IMAP: x\r\n");
    // The same wrong password again is not counted.
    for (const char* wrong : {"w1", "w1", "w1", "w2"})
        EXPECT_EQ(check("10.0.0.2", "locked", wrong), 0);
    // w1 three times and then w2 count as two failures, one short of the limit of three, so the
    // right password still works.
    EXPECT_EQ(check("10.0.0.2", "locked", "right"), 1);

    for (const char* wrong : {"w1", "w2", "w3"})
        EXPECT_EQ(check("10.0.0.2", "locked", wrong), 0);
    // Three different wrong passwords reach the limit, and from then on even the right one is
    // refused from this address.
    EXPECT_EQ(check("10.0.0.2", "locked", "right"), 0);
    EXPECT_EQ(why(), "Mailbox is locked out from this address");
    char until[ATTR_BUFSIZE];
    EXPECT_EQ(Attr_Read(dir.c_str(), CONFIG_FILE, "ImapLockedOutUntil", 1, until), 1);
    // The same mailbox stays open to another address during the lock.
    EXPECT_EQ(check("10.0.0.3", "locked", "right"), 1);

    // Resetting the mailbox removes the attribute: the lock ends.
    ASSERT_GE(Attr_Write(dir.c_str(), CONFIG_FILE, "ImapLockedOutUntil", 0, nullptr), 0);
    EXPECT_EQ(check("10.0.0.2", "locked", "right"), 1);
}

TEST_F(LoginTest, CountRestartsAfterTheWindow)
{
    mailbox("window", "Password: Clear: right\r\nClientType: IMAP: x\r\n");
    fakeNow = std::time(nullptr);
    Lockout_SetClock(fakeClock);
    EXPECT_EQ(check("10.0.0.4", "window", "w1"), 0);
    EXPECT_EQ(check("10.0.0.4", "window", "w2"), 0);
    // One second past the window, the two earlier failures no longer count. Without the restart w3
    // would be the third failure and the right password would be refused.
    fakeNow += LOGIN_WINDOW + 1;
    EXPECT_EQ(check("10.0.0.4", "window", "w3"), 0);
    EXPECT_EQ(check("10.0.0.4", "window", "right"), 1);
}

TEST_F(LoginTest, FailedLoginsTouchNoTargetDirectory)
{
    // Counting, testing and clearing the lock-out work on keys alone: a
    // workspace without "Domains" gets none, and one where it can't be made
    // goes on logging in.
    std::string domains = SharedRoot()->workspace() + "/Domains";
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked);
        // The path may be a directory or, after a blocked round, a plain file, so both kinds of
        // removal are tried.
        RemoveTree(domains);
        ::unlink(domains.c_str());
        // A regular file in the directory's place makes any attempt to create it fail.
        if (blocked)
            WriteFile(domains, "not a directory");
        mailbox("nodomains", "Password: Clear: right\r\nClientType: IMAP: x\r\n");
        // Each round has its own addresses, so a lock from the first can't decide the second.
        const char* address = blocked ? "10.0.5.2" : "10.0.5.1";
        for (const char* wrong : {"w1", "w2", "w3"})
            EXPECT_EQ(check(address, "nodomains", wrong), 0);
        EXPECT_EQ(check(address, "nodomains", "right"), 0);
        EXPECT_EQ(why(), "Mailbox is locked out from this address");
        EXPECT_EQ(check(blocked ? "10.0.6.2" : "10.0.6.1", "nodomains", "right"), 1);
        struct stat st;
        if (blocked) {
            ASSERT_EQ(::stat(domains.c_str(), &st), 0);
            // The blocking file must still be there: the login neither replaced nor removed it.
            EXPECT_TRUE(S_ISREG(st.st_mode));
        } else {
            EXPECT_NE(::stat(domains.c_str(), &st), 0);
        }
    }
    ::unlink(domains.c_str());
}

TEST(LoginName, ControlCharactersAndEmptyNamesAreRefused)
{
    EXPECT_EQ(Login_NameIsValid("ann"), 1);
    EXPECT_EQ(Login_NameIsValid("ann smith"), 1);
    // DEL (0x7f) is refused along with the control characters below the space, while the space
    // itself is allowed inside a name.
    for (const char* bad : {"", "a\r\nb", "a\tb", "a\x7f"})
        EXPECT_EQ(Login_NameIsValid(bad), 0) << bad;
}

} // namespace
