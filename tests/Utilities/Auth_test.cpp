// The password login shared by the servers: the stored password's type and
// secret, the letter-case and empty-secret rules, digests, the last step a
// server adds, and the lock-out around them.
#include "Auth.h"
#include "qlmutil.h"

#include "SharedWorkspace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

QLM_SHARED_WORKSPACE_WITH_LOCKOUT();

const char* const CHALLENGE = "<42.1000.7@host.example>";

// Two rules as the servers use them: letters compared ignoring case with an
// empty secret allowed and a reason of its own, and the strict one.
const AuthRule lenient = {"TestLenient", AUTH_IGNORE_CASE, 1, "Mailbox password type does not match", nullptr};
const AuthRule strict = {"TestStrict", AUTH_EXACT_CASE, 0, nullptr, nullptr};

std::string digestOf(const std::string& secret)
{
    char out[SECRET_DIGESTSIZE];
    Secret_Digest(CHALLENGE, std::strlen(CHALLENGE), secret.c_str(), out);
    return out;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A mailbox directory whose "_Configuration.dat" holds the lines given.
std::string makeMailbox(const std::string& name, const std::string& attributes)
{
    std::string dir = SharedRoot()->workspace() + "/Mailboxes";
    ::mkdir(dir.c_str(), 0700);
    dir += "/" + name;
    RemoveTree(dir);
    ::mkdir(dir.c_str(), 0700);
    WriteFile(dir + "/" CONFIG_FILE, attributes);
    return dir;
}

struct Login {
    const AuthRule* rule;
    int kind;
    std::string password; // or the digest's digits
    std::string address = "10.1.1.1";
    int (*admit)(void*, const char*, const char**) = nullptr;
    void* context = nullptr;
    const char* reason = nullptr;

    int run(const std::string& mailbox, const std::string& directory)
    {
        AuthAttempt a{};
        a.kind = kind;
        a.password = password.c_str();
        a.challenge = CHALLENGE;
        a.address = address.c_str();
        a.mailbox = mailbox.c_str();
        a.directory = directory.c_str();
        a.admit = admit;
        a.context = context;
        return Auth_Login(rule, &a, &reason);
    }
    std::string why() const { return reason != nullptr ? reason : ""; }
};

TEST(AuthLogin, StoredPasswordAgainstWhatWasSent)
{
    struct Case {
        const AuthRule* rule;
        const char* stored; // the "Password" line, or "" for none
        int kind;
        std::string sent;
        int result;
        const char* reason;
    } cases[] = {
        {&strict, "Password: Clear: S3cret", AUTH_CLEAR, "S3cret", 1, ""},
        {&strict, "Password: clear:\t  S3cret", AUTH_CLEAR, "S3cret", 1, ""},
        {&strict, "Password: Clear: S3cret", AUTH_CLEAR, "s3CRET", 0, "Password does not match"},
        {&lenient, "Password: Clear: S3cret", AUTH_CLEAR, "s3CRET", 1, ""},
        {&lenient, "Password: Clear: S3cret", AUTH_CLEAR, "S3cret2", 0, "Password does not match"},
        {&strict, "Password: Clear:", AUTH_CLEAR, "", 0, "Password does not match"},
        {&lenient, "Password: Clear:", AUTH_CLEAR, "", 1, ""},
        {&strict, "Password: MD5: S3cret", AUTH_CLEAR, "S3cret", 0, "Password type does not match"},
        {&lenient, "Password: MD5: S3cret", AUTH_CLEAR, "S3cret", 0, "Mailbox password type does not match"},
        {&strict, "ClientType: x", AUTH_CLEAR, "S3cret", 0, "Mailbox has no password"},
        {&strict, "Password: MD5:  d1gest", AUTH_DIGEST, digestOf("d1gest"), 1, ""},
        {&strict, "Password: md5: d1gest", AUTH_DIGEST, upper(digestOf("d1gest")), 1, ""},
        {&lenient, "Password: MD5: d1gest", AUTH_DIGEST, digestOf("D1GEST"), 0, "Password does not match"},
        {&strict, "Password: MD5:", AUTH_DIGEST, digestOf(""), 0, "Password does not match"},
        {&lenient, "Password: MD5:", AUTH_DIGEST, digestOf(""), 1, ""},
        {&strict, "Password: Clear: d1gest", AUTH_DIGEST, digestOf("d1gest"), 0, "Password type does not match"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i);
        // A mailbox and an address of its own per case: no case counts
        // towards another's lock.
        std::string name = "stored" + std::to_string(i);
        std::string dir = makeMailbox(name, std::string(c.stored) + "\r\n");
        Login login{c.rule, c.kind, c.sent};
        login.address = "10.2.0." + std::to_string(i++);
        EXPECT_EQ(login.run(name, dir), c.result);
        EXPECT_EQ(login.why(), c.reason);
    }
}

TEST(AuthLogin, UnreadablePasswordIsAFailureAtTheServer)
{
    std::string dir = makeMailbox("unreadable", "");
    std::string config = dir + "/" CONFIG_FILE;
    ::unlink(config.c_str());
    ::mkdir(config.c_str(), 0700);
    Login login{&strict, AUTH_CLEAR, "pw"};
    EXPECT_EQ(login.run("unreadable", dir), -1);
    EXPECT_EQ(login.reason, nullptr);
    ErrMsg_Clear();
}

// The last step of a server: refuses while *refusals is above 0, counting
// down, and counts its calls.
struct Gate {
    int refusals = 0;
    int calls = 0;
};
int gate(void* context, const char*, const char** reason)
{
    auto* g = static_cast<Gate*>(context);
    g->calls++;
    if (g->refusals > 0) {
        g->refusals--;
        *reason = "Gate closed";
        return 0;
    }
    return 1;
}

TEST(AuthLogin, ThreeCountedRefusalsLockTheAddressForThatMailbox)
{
    std::string dir = makeMailbox("locking", "Password: Clear: right\r\n");
    Gate g;
    auto attempt = [&](const char* password, const char* address = "10.3.0.1") {
        Login login{&strict, AUTH_CLEAR, password, address, gate, &g};
        int r = login.run("locking", dir);
        return std::make_pair(r, login.why());
    };
    // The same wrong password again counts once; the gate sees only
    // matching passwords.
    for (const char* wrong : {"w1", "w1", "w1", "w2"})
        EXPECT_EQ(attempt(wrong), std::make_pair(0, std::string("Password does not match")));
    EXPECT_EQ(g.calls, 0);
    // A success clears the count.
    EXPECT_EQ(attempt("right").first, 1);
    EXPECT_EQ(g.calls, 1);

    // A refusal of the last step counts like a wrong password: one of them
    // and two wrong passwords lock.
    g.refusals = 1;
    EXPECT_EQ(attempt("right"), std::make_pair(0, std::string("Gate closed")));
    EXPECT_EQ(attempt("w3"), std::make_pair(0, std::string("Password does not match")));
    EXPECT_EQ(attempt("w4"), std::make_pair(0, std::string("Password does not match")));
    int calls = g.calls;
    EXPECT_EQ(attempt("right"), std::make_pair(0, std::string("Mailbox is locked out from this address")));
    EXPECT_EQ(g.calls, calls); // a locked login never reaches the last step
    // Another address is not locked; the strict rule's lock is not the
    // lenient one's.
    EXPECT_EQ(attempt("right", "10.3.0.2").first, 1);
    Login other{&lenient, AUTH_CLEAR, "right", "10.3.0.1"};
    EXPECT_EQ(other.run("locking", dir), 1);
}

TEST(AuthChallenge, EachCounterRunsOnItsOwn)
{
    AuthCounter first, second;
    char a[256], b[256], c[256];
    Auth_MakeChallenge(&first, a, sizeof a);
    Auth_MakeChallenge(&first, b, sizeof b);
    Auth_MakeChallenge(&second, c, sizeof c);
    auto counterOf = [](const std::string& token) {
        size_t end = token.find('@');
        size_t start = token.rfind('.', end);
        return token.substr(start + 1, end - start - 1);
    };
    EXPECT_EQ(counterOf(a), "0");
    EXPECT_EQ(counterOf(b), "1");
    EXPECT_EQ(counterOf(c), "0");
    EXPECT_EQ(a[0], '<');
    EXPECT_EQ(std::string(a).back(), '>');
    EXPECT_NE(std::string(a).find(std::string("@") + Sock_HostName() + ">"), std::string::npos);
}

} // namespace
