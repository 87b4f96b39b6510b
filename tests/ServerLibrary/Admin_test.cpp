// The administration session over loopback connections: keyword parsers,
// greeting and challenge, the commands of both states, LOGIN with its
// refusal records and the lock-out.
#include "AdminFixture.h"
#include "Lockout.h"
#include "Secret.h"

#include <atomic>
#include <regex>

using namespace adminfixture;

namespace {

// googletest sets up global environments in the order they are registered and tears them down in
// reverse, and definitions in one file are initialized from top to bottom. The workspace therefore
// has to stay above the Environment, whose SetUp starts the log and store services on it.
QLM_SHARED_WORKSPACE();
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Atomic because a session runs on its own thread and may read the clock while the test moves it.
// It is a global because Lockout_SetClock takes a plain function, which can carry no state of its
// own.
std::atomic<time_t> fakeNow{0};
time_t fakeClock()
{
    return fakeNow.load();
}

// Gives the hex MD5 digest of the two strings joined. The first is passed with its length, the
// second as a C string, so a NUL inside the second would cut it short. Login tests use it to
// answer a challenge: the challenge first, the mailbox's secret second.
std::string md5Hex(const std::string& first, const std::string& second)
{
    char out[SECRET_DIGESTSIZE];
    Secret_Digest(first.data(), first.size(), second.c_str(), out);
    return out;
}

TEST(AdminSecret, DigestAndComparison)
{
    // RFC 1321's test suite.
    EXPECT_EQ(md5Hex("", ""), "d41d8cd98f00b204e9800998ecf8427e");
    // The text is split between the two arguments to show that they are hashed as one: "a" and
    // "bc" give the digest of "abc".
    EXPECT_EQ(md5Hex("a", "bc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("message ", "digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // A third argument other than 0 ignores case. Length counts in both modes, so "Secret" does
    // not match "Secret2", of which it is a prefix, and an empty string equals only another empty
    // one.
    EXPECT_EQ(Secret_Equal("Secret", "sECRET", 1), 1);
    EXPECT_EQ(Secret_Equal("Secret", "sECRET", 0), 0);
    EXPECT_EQ(Secret_Equal("Secret", "Secret2", 1), 0);
    EXPECT_EQ(Secret_Equal("", "", 0), 1);
    EXPECT_EQ(Secret_Equal("a", "", 0), 0);
}

// The challenge token at the end of a greeting.
std::string challengeOf(const std::string& greeting)
{
    // The token is kept with its angle brackets, since the login digest is computed over them too.
    // A greeting without '<' gives an empty string.
    size_t at = greeting.rfind('<');
    return at == std::string::npos ? "" : greeting.substr(at);
}

// The records of a log whose field name has the value given.
std::vector<std::vector<std::string>> recordsWith(const std::string& log, const std::string& name,
                                                  const std::string& value)
{
    // The log is read afresh at each call and holds the records of all tests run so far in this
    // workspace, so callers compare counts or look at the last record. Since field() answers
    // "(none)" for a missing field, asking for that value selects the records that lack it.
    std::vector<std::vector<std::string>> out;
    for (auto& r : logRecords(log))
        if (field(r, name) == value)
            out.push_back(r);
    return out;
}

// Keywords match as prefixes in any case, with no blank needed after them: "QuitNow" is QUIT with
// operand "Now", and "Address" is ADD with operand "ress". An object that the command does not
// take is left in the operand, as in "Delete Log x", and an unknown command leaves the whole line
// there. Leading blanks are skipped, trailing ones kept.
TEST(AdminParse, CommandsObjectsAndOperands)
{
    struct Case {
        const char* line;
        int command;
        int object;
        const char* operand;
    } cases[] = {
        {"", ADMIN_EMPTY, ADMIN_NOOBJECT, ""},
        {" \t ", ADMIN_EMPTY, ADMIN_NOOBJECT, ""},
        {"frobnicate now", ADMIN_UNKNOWN, ADMIN_NOOBJECT, "frobnicate now"},
        {"quit", ADMIN_QUIT, ADMIN_NOOBJECT, ""},
        {"QuitNow", ADMIN_QUIT, ADMIN_NOOBJECT, "Now"},
        {"  version 2", ADMIN_VERSION, ADMIN_NOOBJECT, "2"},
        {"LOGOUT", ADMIN_LOGOUT, ADMIN_NOOBJECT, ""},
        {"Login Clear  Admin secret", ADMIN_LOGIN, ADMIN_CLEAR, "Admin secret"},
        {"login md5 a 0123", ADMIN_LOGIN, ADMIN_MD5, "a 0123"},
        {"LOGIN mailbox x", ADMIN_LOGIN, ADMIN_NOOBJECT, "mailbox x"},
        {"LOGIN Admin secret", ADMIN_LOGIN, ADMIN_NOOBJECT, "Admin secret"},
        {"Proxy Address 10.1.2.3 ", ADMIN_PROXY, ADMIN_ADDRESS, "10.1.2.3 "},
        {"proxy hostname h.example", ADMIN_PROXY, ADMIN_HOSTNAME, "h.example"},
        {"Write Log Security", ADMIN_WRITE, ADMIN_LOG, "Security"},
        {"read log Errors 60", ADMIN_READ, ADMIN_LOG, "Errors 60"},
        {"Read Message Router/x.821", ADMIN_READ, ADMIN_MESSAGE, "Router/x.821"},
        {"Delete Log x", ADMIN_DELETE, ADMIN_NOOBJECT, "Log x"},
        {"Show Environment", ADMIN_SHOW, ADMIN_ENVIRONMENT, ""},
        {"Show Server", ADMIN_SHOW, ADMIN_SERVER, ""},
        {"Add Log Errors", ADMIN_ADD, ADMIN_LOG, "Errors"},
        {"Address", ADMIN_ADD, ADMIN_NOOBJECT, "ress"},
        {"Set Mailbox A@B", ADMIN_SET, ADMIN_MAILBOX, "A@B"},
        {"Remove Domain d", ADMIN_REMOVE, ADMIN_DOMAIN, "d"},
        {"Reset Message m", ADMIN_RESET, ADMIN_MESSAGE, "m"},
        {"Create Mailbox new", ADMIN_CREATE, ADMIN_MAILBOX, "new"},
        {"Test Domain d.example", ADMIN_TEST, ADMIN_DOMAIN, "d.example"},
        {"Test Environment", ADMIN_TEST, ADMIN_NOOBJECT, "Environment"},
        {"Lookup Someone@x", ADMIN_LOOKUP, ADMIN_NOOBJECT, "Someone@x"},
        {"HELP me", ADMIN_HELP, ADMIN_NOOBJECT, "me"},
        {"Show", ADMIN_SHOW, ADMIN_NOOBJECT, ""},
    };
    for (const Case& c : cases) {
        // Preset so that an output the parser fails to write is compared as a definite value, not
        // as an indeterminate one.
        int command = -1, object = -1;
        int offset = Admin_ParseCommand(c.line, &command, &object);
        EXPECT_EQ(command, c.command) << c.line;
        EXPECT_EQ(object, c.object) << c.line;
        // The parser returns an offset into the line, not a copy of the operand. For "quit" it is
        // 4, which points at the terminating NUL and so reads as an empty operand.
        EXPECT_STREQ(c.line + offset, c.operand) << c.line;
    }
}

TEST(AdminChallenge, FormAndCounterRunningFrom0To999)
{
    char first[ADMIN_LINESIZE];
    Admin_MakeChallenge(first);
    // The match results point into the buffer that was searched, so the groups must be read while
    // that buffer still holds the same text. The loop below takes its counter out before its own
    // buffer goes out of scope.
    std::cmatch m;
    std::string host = Sock_HostName();
    ASSERT_TRUE(std::regex_match(first, m, std::regex("<(\\d+)\\.(\\d+)\\.(\\d+)@(.*)>"))) << first;
    EXPECT_EQ(std::stol(m[1]), static_cast<long>(getpid()));
    // The second number is the time of the call in seconds; a difference of up to 5 is allowed for
    // a slow run.
    EXPECT_LE(std::labs(std::stol(m[2]) - static_cast<long>(time(nullptr))), 5);
    EXPECT_EQ(m[4].str(), host);
    int previous = std::stoi(m[3]);
    bool wrapped = false;
    // The counter goes on from wherever earlier callers left it, so 1000 further calls are needed
    // to be sure of meeting the wrap. From 7, the 992nd call gives 999 and the 993rd gives 0; from
    // 0, only the 1000th call wraps. The steps of one hold only while nothing else takes a
    // challenge.
    for (int i = 0; i < 1000; i++) {
        char next[ADMIN_LINESIZE];
        Admin_MakeChallenge(next);
        ASSERT_TRUE(std::regex_match(next, m, std::regex("<\\d+\\.\\d+\\.(\\d+)@.*>")));
        int counter = std::stoi(m[1]);
        ASSERT_LE(counter, 999);
        if (previous == 999) {
            EXPECT_EQ(counter, 0);
            wrapped = true;
        } else {
            EXPECT_EQ(counter, previous + 1);
        }
        previous = counter;
    }
    EXPECT_TRUE(wrapped);
}

TEST(AdminSession, GreetingAndCommandsBeforeLogin)
{
    // Both sessions are open at once, to show that each connection gets a challenge of its own.
    Session a, b;
    std::string prefix = std::string("+OK ") + Version_Name() + " Admin <";
    EXPECT_EQ(a.greeting().compare(0, prefix.size(), prefix), 0) << a.greeting();
    EXPECT_NE(challengeOf(a.greeting()), challengeOf(b.greeting()));

    // The cases run in order on one session, so each also shows that the reply before it left the
    // connection open. Versions 1 and 2 are accepted, 0 is too low and 3 too high, while a missing
    // or negative number is an invalid operand.
    struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"   ", "+OK Command?  HELP for suggestions"},
        {"frobnicate", "-InappropriateRequest Command not recognized"},
        {"SHOW SERVER", "-InappropriateRequest Command out of sequence"},
        {"LOGOUT", "-InappropriateRequest Command out of sequence"},
        {"READ LOG Errors", "-InappropriateRequest Command out of sequence"},
        {"VERSION", "-InappropriateRequest Invalid operand"},
        {"VERSION -1", "-InappropriateRequest Invalid operand"},
        {"VERSION 0", "<TooLow Your client must be updated to use this server"},
        {"version 1", "+OK That version is acceptable"},
        {"VERSION 2", "+OK That version is acceptable"},
        {"VERSION 3", ">TooHigh This server must be updated for your client to use it"},
        {"WRITE MAILBOX x", "-InappropriateRequest Invalid operand"},
        {"PROXY SERVER x", "-InappropriateRequest Invalid operand"},
        {"LOOKUP nobody", "-NoSuchObject Username does not exist"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a.ask(c.command), c.reply) << c.command;
    EXPECT_EQ(a.ask("quit"), "+OK Administration server signing off");
    // After QUIT the server closes the connection itself, and the session ends with 0. Compare the
    // -1 of a client that leaves without QUIT.
    EXPECT_EQ(a.line(), "(closed)");
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.ask("QuitNow"), "+OK Administration server signing off");
    EXPECT_EQ(b.finish(), 0);
}

TEST(AdminSession, HelpDependsOnLocalityAndLogin)
{
    makeMailbox("helper", {"helper"}, "Password: Clear: helppw\r\n");
    Session local;
    // The text is read only after the expected heading. With any other reply it stays empty, and
    // the comparison below fails.
    std::vector<std::string> text =
        local.ask("HELP") == "+OK Help text ends with '.'" ? local.lines() : std::vector<std::string>{};
    std::vector<std::string> expected = {
        "",
        "----Request a specific version of the protocol",
        "Version <Number>",
        "",
        "----Report that this connection is on behalf of another address",
        "Proxy Address <IpAaddress>",
        "Proxy Hostname <Hostname>",
        "",
        "----Log in as a specific administrator",
        "Login MD5 <AdministratorName> <Md5Digest>",
        "Login Clear <AdministratorName> <Password>",
        "",
        "----Write log data.  No further commands will be accepted.",
        "Write Log <LogName>",
        "",
        "----Get help",
        "Help",
        "",
        "----Disconnect from the server",
        "Quit",
        ".",
    };
    EXPECT_EQ(text, expected);

    ASSERT_EQ(local.ask("LOGIN CLEAR helper helppw"), "+OK helper");
    EXPECT_EQ(local.ask("HELP"), "+OK Help text ends with '.'");
    text = local.lines();
    // Captures the vector by reference, so the same lambda also searches the remote session's text
    // once that has been assigned to it below.
    auto has = [&](const char* l) { return std::find(text.begin(), text.end(), l) != text.end(); };
    EXPECT_FALSE(has("Login Clear <AdministratorName> <Password>"));
    EXPECT_TRUE(has("Logout"));
    EXPECT_TRUE(has("Read Log <LogName>[<MaximumAgeInSeconds>]"));
    EXPECT_TRUE(has("Write Log <LogName>"));
    EXPECT_TRUE(has("Proxy Address <IpAaddress>"));
    // The count includes the closing "." line, as the expected text above does.
    EXPECT_EQ(text.size(), 60u);

    // A remote peer's help leaves out the PROXY and WRITE LOG commands, which it would be refused
    // before logging in.
    Session remote("127.0.0.2");
    EXPECT_EQ(remote.ask("HELP"), "+OK Help text ends with '.'");
    text = remote.lines();
    EXPECT_FALSE(has("Proxy Address <IpAaddress>"));
    EXPECT_FALSE(has("Write Log <LogName>"));
    EXPECT_TRUE(has("Login Clear <AdministratorName> <Password>"));
}

TEST(AdminSession, RemotePeersMustLogInAndCannotClaimProxy)
{
    // The remote tests rest on this address being reachable over loopback yet not counted as
    // local. On a host that has it configured, the refusals below would not come, so the test
    // stops here and says why.
    ASSERT_EQ(Inbound_IsLocalPeer("127.0.0.2"), 0) << "127.0.0.2 is one of this host's addresses";
    Session remote("127.0.0.2");
    EXPECT_EQ(remote.ask("WRITE LOG Security"), "-InappropriateRequest Remote users must log in first");
    EXPECT_EQ(remote.ask("LOOKUP someone"), "-InappropriateRequest Remote users must log in first");
    EXPECT_EQ(remote.ask("PROXY ADDRESS 10.0.0.1"), "-InappropriateRequest Remote users cannot claim proxy");
    EXPECT_EQ(remote.ask("PROXY HOSTNAME h"), "-InappropriateRequest Remote users cannot claim proxy");
    EXPECT_EQ(remote.ask("QUIT"), "+OK Administration server signing off");
}

TEST(AdminSession, LookupAnswersTheMailbox)
{
    makeMailbox("Looked", {"looked-up", "lu@example.test"}, "");
    Session s;
    EXPECT_EQ(s.ask("LOOKUP Looked-Up"), "+OK Looked");
    EXPECT_EQ(s.ask("LOOKUP lu@example.test"), "+OK Looked");
    // The trailing blank belongs to the operand and so to the name looked up, which is not in the
    // table. Upper and lower case, in contrast, make no difference, because the fixture's lookup
    // folds them.
    EXPECT_EQ(s.ask("LOOKUP lu@example.test "), "-NoSuchObject Username does not exist");
    {
        std::lock_guard<std::mutex> guard(usersLock);
        // The "#fail" entry makes the fixture's lookup post an error and return -1. The client
        // gets a "#" reply that points to the Errors log, unlike the "-" reply for a name that is
        // not found.
        users["broken"] = "#fail";
    }
    EXPECT_EQ(s.ask("LOOKUP broken"), "#ObjectAccessFailed See Errors log for details");
    EXPECT_EQ(s.ask("QUIT"), "+OK Administration server signing off");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_FALSE(recordsWith("Errors", "Error", "Can't read user index file").empty());
}

// The last word of a clear login is the password and what precedes it the name, so a name may
// contain a blank: "two words S3cret" logs in "two words". A single word is a name with an empty
// password, which the bare "Clear:" of Emptypw accepts. Passwords and digests match in any case.
TEST(AdminLogin, ClearAndMd5Transcripts)
{
    makeMailbox("Clearbox", {"clearuser", "two words"}, "Password: Clear: S3cret\r\nPrivileges: Monitor\r\n");
    makeMailbox("Md5box", {"md5user"}, "Password: MD5:   digestsecret\r\n");
    makeMailbox("Emptypw", {"emptypw"}, "Password: Clear:\r\n");

    struct Case {
        const char* command; // %c is replaced by the digest for the session's challenge
        const char* reply;
    } cases[] = {
        {"LOGIN CLEAR clearuser S3cret", "+OK Clearbox"}, {"login clear CLEARUSER s3CRET", "+OK Clearbox"},
        {"LOGIN CLEAR two words S3cret", "+OK Clearbox"}, {"LOGIN CLEAR emptypw", "+OK Emptypw"},
        {"LOGIN MD5 md5user %c", "+OK Md5box"},           {"LOGIN MD5 md5user %C", "+OK Md5box"},
    };
    // Each case needs a new session: its digest depends on the challenge in that session's
    // greeting, and a second LOGIN is refused while logged in.
    for (const Case& c : cases) {
        Session s;
        // The secret is "digestsecret" alone, so the blanks after "MD5:" in the mailbox's
        // configuration are not part of it.
        std::string digest = md5Hex(challengeOf(s.greeting()), "digestsecret");
        std::string command = c.command;
        if (size_t at = command.find("%c"); at != std::string::npos)
            command.replace(at, 2, digest);
        if (size_t at = command.find("%C"); at != std::string::npos) {
            for (char& ch : digest)
                ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            command.replace(at, 2, digest);
        }
        EXPECT_EQ(s.ask(command), c.reply) << command;
        // Correct credentials do not help here, since LOGIN is out of sequence until LOGOUT. After
        // that the session is back in its first state, where SHOW is the command out of sequence.
        EXPECT_EQ(s.ask("LOGIN CLEAR clearuser S3cret"), "-InappropriateRequest Command out of sequence");
        EXPECT_EQ(s.ask("LOGOUT"), "+OK Logged out");
        EXPECT_EQ(s.ask("SHOW SERVER"), "-InappropriateRequest Command out of sequence");
        EXPECT_EQ(s.ask("QUIT"), "+OK Administration server signing off");
    }
}

// The client gets one and the same reply whatever the reason; only the logs tell them apart. The
// record shows how far the login got: the user name appears once it has been parsed, the mailbox
// name once the lookup has found it. At most two of these failures count against Refuser from this
// address, fewer than the three that lock it.
TEST(AdminLogin, RefusalsAreRecordedWithTheirReasons)
{
    makeMailbox("Refuser", {"refuser"}, "Password: Clear: rightpw\r\n");
    makeMailbox("Md5only", {"md5only"}, "Password: MD5: x\r\n");
    makeMailbox("Nopw", {"nopw"}, "ClientType: POP3\r\n");
    struct Case {
        const char* command;
        const char* reason;
        const char* user;
        const char* mailbox;
    } cases[] = {
        {"LOGIN refuser rightpw", "Unrecognized password type", "(none)", "(none)"},
        {"LOGIN MD5 refuser 0123", "MD5 digest not present in login request", "(none)", "(none)"},
        {"LOGIN CLEAR", "Username not present in login request", "(none)", "(none)"},
        {"LOGIN CLEAR ghost pw", "Mailbox does not exist", "ghost", "(none)"},
        {"LOGIN CLEAR nopw pw", "Mailbox has no password", "nopw", "Nopw"},
        {"LOGIN CLEAR md5only x", "Mailbox password type does not match", "md5only", "Md5only"},
        {"LOGIN MD5 refuser 0123456789abcdef0123456789abcdef", "Mailbox password type does not match", "refuser",
         "Refuser"},
        {"LOGIN CLEAR refuser wrongpw", "Password does not match", "refuser", "Refuser"},
    };
    for (const Case& c : cases) {
        // Counted before each attempt because reasons recur: the mismatched password type appears
        // twice in the table, so its second case must find one record more than the first left.
        // The count comes from Security but is held against both logs, which therefore must have
        // the same number of records for each reason.
        size_t before = recordsWith("Security", "Reason", c.reason).size();
        Session s;
        EXPECT_EQ(s.ask(c.command), "-NoSubscription Login refused") << c.command;
        EXPECT_EQ(s.ask("QUIT"), "+OK Administration server signing off");
        s.finish();
        for (const char* log : {"Security", "AdministrationOperations"}) {
            auto records = recordsWith(log, "Reason", c.reason);
            // An assertion rather than an expectation, because back() on an empty vector is
            // undefined.
            ASSERT_EQ(records.size(), before + 1) << log << " " << c.command;
            const auto& r = records.back();
            EXPECT_EQ(field(r, "Event"), "Administration login refused");
            EXPECT_EQ(field(r, "Host address"), "127.0.0.1");
            EXPECT_EQ(field(r, "User name"), c.user) << c.command;
            EXPECT_EQ(field(r, "Mailbox name"), c.mailbox) << c.command;
            EXPECT_NE(field(r, "Date"), "(none)");
            EXPECT_NE(field(r, "Event-ID"), "(none)");
        }
    }
    // No password reaches a log.
    for (const char* log : {"Security", "AdministrationOperations", "Errors"})
        for (const auto& r : logRecords(log))
            for (const std::string& l : r)
                EXPECT_EQ(l.find("wrongpw"), std::string::npos) << l;
}

TEST(AdminLogin, FailureAtTheServer)
{
    {
        std::lock_guard<std::mutex> guard(usersLock);
        users["indexfail"] = "#fail";
    }
    std::string dir = makeMailbox("Badconfig", {"badconfig"}, "");
    std::string config = dir + "/_Configuration.dat";
    // The file has to go first, since mkdir fails on an existing name. A directory in its place
    // can't be read as a file even by root, whom permission bits would not stop.
    unlink(config.c_str());
    mkdir(config.c_str(), 0700); // a configuration that can't be read
    Session s;
    // A failure at the server is answered with "#", not with the refusal's "-". The session stays
    // open and not logged in, as the SHOW SERVER below confirms.
    EXPECT_EQ(s.ask("LOGIN CLEAR indexfail pw"), "#ObjectAccessFailed Login failed due to problem at server system");
    EXPECT_EQ(s.ask("LOGIN CLEAR badconfig pw"), "#ObjectAccessFailed Login failed due to problem at server system");
    EXPECT_EQ(s.ask("SHOW SERVER"), "-InappropriateRequest Command out of sequence");
    EXPECT_EQ(s.ask("QUIT"), "+OK Administration server signing off");
}

TEST(AdminLogin, LockOutPerAddressAndMailbox)
{
    makeMailbox("Locked", {"locked"}, "Password: Clear: goodpw\r\n");
    {
        Session s;
        // Three failures lock this mailbox for this address, so the fourth attempt is refused
        // although its password is right.
        for (const char* pw : {"bad1", "bad2", "bad3"})
            EXPECT_EQ(s.ask(std::string("LOGIN CLEAR locked ") + pw), "-NoSubscription Login refused");
        EXPECT_EQ(s.ask("LOGIN CLEAR locked goodpw"), "-NoSubscription Login refused");
    }
    auto locked = recordsWith("Security", "Reason", "Mailbox is locked out from this address");
    ASSERT_FALSE(locked.empty());
    EXPECT_EQ(field(locked.back(), "Mailbox name"), "Locked");

    { // Another address gets in, and its success does not lift the lock of the first.
        Session other("127.0.0.3");
        EXPECT_EQ(other.ask("LOGIN CLEAR locked goodpw"), "+OK Locked");
    }
    { // A proxy address claimed by a local peer takes the place of the peer.
        Session proxied;
        EXPECT_EQ(proxied.ask("PROXY ADDRESS 192.0.2.77"), "+OK That address will be logged");
        EXPECT_EQ(proxied.ask("PROXY HOSTNAME client.example"), "+OK That hostname will be logged");
        // Counts against the claimed address only. One failure does not lock it, so the correct
        // password below gets in although the connection itself comes from the locked 127.0.0.1.
        EXPECT_EQ(proxied.ask("LOGIN CLEAR locked wrong"), "-NoSubscription Login refused");
        auto r = recordsWith("Security", "Host address", "192.0.2.77");
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(field(r.back(), "Hostname"), "client.example");
        EXPECT_EQ(proxied.ask("LOGIN CLEAR locked goodpw"), "+OK Locked");
    }
    // A new connection from the first address is still refused: the lock outlives the session that
    // caused it.
    Session again;
    EXPECT_EQ(again.ask("LOGIN CLEAR locked goodpw"), "-NoSubscription Login refused");
}

TEST(AdminLogin, LockEndsAfterTheLockPeriod)
{
    makeMailbox("Expiring", {"expiring"}, "Password: Clear: goodpw\r\n");
    // Set before the clock is installed, so that no session ever reads the initial 0.
    fakeNow = time(nullptr);
    Lockout_SetClock(fakeClock);
    {
        Session s("127.0.0.4");
        for (const char* pw : {"a", "b", "c"})
            EXPECT_EQ(s.ask(std::string("LOGIN CLEAR expiring ") + pw), "-NoSubscription Login refused");
        EXPECT_EQ(s.ask("LOGIN CLEAR expiring goodpw"), "-NoSubscription Login refused");
        // Moves the clock on instead of waiting. The password refused just above is now accepted
        // on the same connection, so the lock is evaluated anew at each login.
        fakeNow += 901;
        EXPECT_EQ(s.ask("LOGIN CLEAR expiring goodpw"), "+OK Expiring");
    }
    // Runs after the block has destroyed the session. The checks above are expectations, which do
    // not leave the test on failure, so the fake clock can't stay installed for later tests.
    Lockout_SetClock(nullptr);
}

// The object is checked before the right: without any privilege, TEST LOG is an invalid operand,
// while TEST SERVER is refused for lack of privilege. An object that the parser accepts may still
// be refused here, as with READ MESSAGE. A local peer needs no privilege for LOOKUP or PROXY.
TEST(AdminSession, LoggedInDispatch)
{
    makeMailbox("Plain", {"plain"}, "Password: Clear: plainpw\r\n");
    makeMailbox("Monitor", {"monitor"}, "Password: Clear: monpw\r\nPrivileges: monitor\r\n");
    Session s;
    ASSERT_EQ(s.ask("LOGIN CLEAR plain plainpw"), "+OK Plain");
    struct {
        const char* command;
        const char* reply;
    } cases[] = {
        {"", "+OK Command?  HELP for suggestions"},
        {"frobnicate", "-InappropriateRequest Command not recognized"},
        {"VERSION 3", ">TooHigh This server must be updated for your client to use it"},
        {"READ MESSAGE Router/x.821", "-InappropriateRequest Invalid operand"},
        {"READ SERVER", "-InappropriateRequest Invalid operand"},
        {"DELETE LOG x", "-InappropriateRequest Not yet implemented"},
        {"CREATE DOMAIN x", "-InappropriateRequest Invalid operand"},
        {"RESET LOG x", "-InappropriateRequest Invalid operand"},
        {"TEST LOG", "-InappropriateRequest Invalid operand"},
        {"TEST SERVER", "-NoRight No privilege for attempted operation"},
        {"READ LOG Errors", "-NoRight No privilege for attempted operation"},
        {"VERSION 1", "+OK That version is acceptable"},
        {"WRITE MESSAGE x", "-InappropriateRequest Invalid operand"},
        {"LOOKUP plain", "+OK Plain"},
        {"PROXY ADDRESS 10.0.0.9", "+OK That address will be logged"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.ask(c.command), c.reply) << c.command;
    // A logged-in remote peer needs Monitor for LOOKUP.
    Session remote("127.0.0.2");
    ASSERT_EQ(remote.ask("LOGIN CLEAR plain plainpw"), "+OK Plain");
    EXPECT_EQ(remote.ask("LOOKUP plain"), "-NoRight No privilege for attempted operation");
    Session monitor("127.0.0.2");
    ASSERT_EQ(monitor.ask("LOGIN CLEAR monitor monpw"), "+OK Monitor");
    EXPECT_EQ(monitor.ask("LOOKUP plain"), "+OK Plain");
    // Having Monitor, written in lower case in the configuration, this login passes the check of
    // rights and reaches the question whether the log exists.
    EXPECT_EQ(monitor.ask("READ LOG NoSuchLog"), "-NoSuchObject Log does not exist");
    EXPECT_EQ(monitor.ask("QUIT"), "+OK Administration server signing off");
}

// Lines a client sends together are answered together: the session sends
// what it holds only before a read that would wait, so that the replies to
// a whole show dialogue, and to the lines after a refused one (each read
// as a command), leave in one segment.
TEST(AdminSession, LinesSentTogetherAreAnsweredInOneSegment)
{
    makeMailbox("Batch", {"batch"},
                "Password: Clear: batchpw\r\nPrivileges: Administration\r\nNote: first\r\nNote: second\r\n");
    Session s;
    ASSERT_EQ(s.ask("LOGIN CLEAR batch batchpw"), "+OK Batch");
    // Taken after the login reply has been read, so that reply's segment is not counted among
    // those of the batch.
    unsigned before = s.dataSegmentsIn();
    s.send("show mailbox Batch\r\nNote\r\n.\r\nshow mailbox NoSuchBox\r\nNote\r\n.\r\n");
    // Kept instead of spelled out, because the same prompt has to come back after each attribute
    // of the dialogue.
    const std::string prompt = s.line();
    EXPECT_EQ(prompt.substr(0, 4), "+OK ");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"+OK Values end with '.'", "first", "second", "."}));
    EXPECT_EQ(s.line(), prompt);
    EXPECT_EQ(s.line(), "+OK Done");
    // NoSuchBox opens no dialogue, so "Note" and "." are then read as commands, which gives the
    // two replies that follow.
    EXPECT_EQ(s.line().substr(0, 1), "-");
    EXPECT_EQ(s.line(), "-InappropriateRequest Command not recognized");
    EXPECT_EQ(s.line(), "-InappropriateRequest Command not recognized");
    EXPECT_EQ(s.dataSegmentsIn(), before + 1);
    // A line that has not ended yet is waited for: what is held goes first.
    s.send("show mailbox Batch\r\nNo");
    // Getting the prompt here, before the rest of the line is sent, shows that the session did not
    // hold it back while waiting. The "te" sent next completes "Note".
    EXPECT_EQ(s.line(), prompt);
    s.send("te\r\n.\r\n");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"+OK Values end with '.'", "first", "second", "."}));
    EXPECT_EQ(s.line(), prompt);
    EXPECT_EQ(s.line(), "+OK Done");
    EXPECT_EQ(s.ask("QUIT"), "+OK Administration server signing off");
}

TEST(AdminSession, WriteLogWithoutPrivilegeEndsTheSession)
{
    makeMailbox("Nowrite", {"nowrite"}, "Password: Clear: pw1234\r\n");
    Session s;
    ASSERT_EQ(s.ask("LOGIN CLEAR nowrite pw1234"), "+OK Nowrite");
    // Unlike other refused commands, which leave the session open, a refused WRITE LOG ends it.
    // The session still returns 0, so this does not count as a failed connection.
    EXPECT_EQ(s.ask("WRITE LOG Security"), "-NoRight No privilege for attempted operation");
    EXPECT_EQ(s.line(), "(closed)");
    EXPECT_EQ(s.finish(), 0);
}

TEST(AdminSession, ClientClosingWithoutQuitFailsTheConnection)
{
    Session s;
    s.closeClient();
    EXPECT_EQ(s.finish(), -1);
    // Checked first because back() needs at least one element.
    ASSERT_FALSE(s.errors().empty());
    EXPECT_EQ(s.errors().back(), "Peer has closed network connection");
}

} // namespace
