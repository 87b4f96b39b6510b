// The URL mapper from its two entries: URLs of the forms against a
// scripted administration server, the results as the web server collects
// them, the commands on the wire, streamed output and cancels.
#include "AdminSession.h"
#include "ErrMsg.h"
#include "FakeAdmin.h"
#include "HttpApi.h"
#include "LogRecords.h"
#include "Mapper.h"
#include "Sock.h"
#include "Str.h"
#include "TempRoot.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace {

using Lines = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const char* const NO_SESSION = "This administration session is no longer valid. You will need to log in again.";
const char* const PROXY = "ProxyAddress=[127.0.0.1]";

// Starts a call; its handle.
intptr_t start(const std::string& url)
{
    intptr_t h = 0;
    EXPECT_EQ(Mapper_Request(0, url.c_str(), &h), 0);
    EXPECT_NE(h, 0);
    return h;
}

// The next non-empty pair, false at the end.
bool next(intptr_t* h, std::pair<std::string, std::string>* pair)
{
    char name[HTTPAPI_BUFFER_SIZE], value[HTTPAPI_BUFFER_SIZE];
    for (;;) {
        int r = Mapper_Result(0, 20, name, value, h);
        if (r <= 0) {
            EXPECT_EQ(r, 0);
            return false;
        }
        if (name[0] != '\0') {
            *pair = {name, value};
            return true;
        }
    }
}

// The next "Value" chunk; "(end)" when the call has ended.
std::string nextValue(intptr_t* h)
{
    std::pair<std::string, std::string> p;
    while (next(h, &p))
        if (p.first == "Value")
            return p.second;
    return "(end)";
}

// Waits up to 20 s for the session table to be empty: a worker whose call
// was cancelled gives its use of the session back when its pass ends.
bool sessionsEnd()
{
    for (int i = 0; i < 2000; i++) {
        if (AdminSession_Count() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Every pair of a call as handed out.
Pairs call(const std::string& url)
{
    intptr_t h = start(url);
    Pairs out;
    std::pair<std::string, std::string> p;
    while (next(&h, &p))
        out.push_back(p);
    return out;
}

// The values of one name joined by newlines, as the web server keeps them.
std::string joined(const Pairs& pairs, const std::string& name)
{
    std::string out;
    bool first = true;
    for (const auto& [n, v] : pairs)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            out += (first ? "" : "\n") + v;
            first = false;
        }
    return out;
}

bool has(const Pairs& pairs, const std::string& name)
{
    for (const auto& p : pairs)
        if (strcasecmp(p.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

const char* const CONFIG = R"({
    "users": {"admin": "pw"}, "mailbox_of": {"admin": "Admin@example"},
    "objects": {"mailbox a": {"Usernames": ["a", "C"]},
                "mailbox a@b@c": {"Usernames": [".x", "y"]}},
    "test": [[0, "Step one"], [0, "Step two"]],
    "test_result": "#ObjectAccessFailed At least one test failed",
    "log": [[0, ["Event: first"]], [0, ["Event: second"]]]})";

class MapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OwnLogsIn(root)); // "Errors" is written in the root's workspace
        Sock_Init(nullptr);
        ASSERT_EQ(AdminSession_Init(), 0);
    }
    void TearDown() override
    {
        AdminSession_Fini();
        AdminSession_SetTimeout(ADMINSESSION_TIMEOUT);
        ErrMsg_Clear();
        Log_Forget();
    }

    // The records of the "Errors" log so far.
    std::vector<LogRecord> errors() const { return ParseLogRecords(ReadLogText(root.workspace() + "/Logs/Errors")); }

    // Starts the server and logs in; the Sid.
    std::string login(const std::string& config = CONFIG)
    {
        server = std::make_unique<FakeAdmin>(root, config);
        Pairs out = call(std::string("login?Username=admin&Password=pw&Hostname=127.0.0.1"
                                     "&Method=Clear&") +
                         PROXY);
        EXPECT_EQ(joined(out, "ErrorMessage"), "");
        return joined(out, "Sid");
    }

    // A form of the session.
    Pairs form(const std::string& action, const std::string& fields)
    {
        return call(action + "?Sid=" + sid + "&" + fields + "&" + PROXY);
    }

    // The lines the server got on connection n since the last look.
    Lines sent(int n = 1)
    {
        Lines all = server->lines(n);
        Lines fresh(all.begin() + static_cast<long>(std::min(seen[n], all.size())), all.end());
        seen[n] = all.size();
        return fresh;
    }

    TempRoot root;
    std::unique_ptr<FakeAdmin> server;
    std::string sid;
    std::map<int, size_t> seen;
};

// The variables of a URL as Mapper_ParseUrl leaves them: the path, the
// inputs and the outputs, each "name=value".
struct Parsed {
    std::string path;
    Lines inputs, outputs;
};

Parsed parse(const char* url)
{
    MapperRequest r{};
    r.url = Str_Alloc(url);
    Parsed p;
    Mapper_ParseUrl(&r, &p.path);
    for (const HttpVarNode* n = r.input.first; n != nullptr; n = n->next)
        p.inputs.push_back(std::string(n->name) + "=" + n->value);
    for (const HttpVarNode* n = r.output.first; n != nullptr; n = n->next)
        p.outputs.push_back(std::string(n->name) + "=" + n->value);
    HttpVar_FreeAll(&r.input);
    HttpVar_FreeAll(&r.output);
    Str_Free(&r.url);
    return p;
}

TEST(MapperParseUrl, InputsAreEchoedButNoPassword)
{
    ErrMsg_InitThread();
    Parsed p = parse("set/mailbox?mailbox=a%40b&Password=s%20t&ConfirmPassword=s&x=1&Value=old");
    EXPECT_EQ(p.path, "set/mailbox");
    EXPECT_EQ(p.inputs, (Lines{"mailbox=a@b", "Password=s t", "ConfirmPassword=s", "x=1", "Value=old"}));
    EXPECT_EQ(p.outputs, (Lines{"mailbox=a@b", "x=1", "Value="}));
    // A query that does not decode gives no inputs; without a query the
    // whole URL is the path.
    p = parse("show/server?a=1&b=%G1");
    EXPECT_EQ(p.path, "show/server");
    EXPECT_EQ(p.inputs, Lines{});
    EXPECT_EQ(p.outputs, Lines{"Value="});
    EXPECT_EQ(ErrMsg_Count(), 0);
    p = parse("logout");
    EXPECT_EQ(p.path, "logout");
    EXPECT_EQ(p.outputs, Lines{"Value="});
}

TEST_F(MapperTest, LoginChecksAndEcho)
{
    struct Case {
        std::string query;
        const char* error;
    } cases[] = {
        {"Username=admin", "Login ProxyAddress not provided."},
        {"ProxyAddress=[1.2.3.4]&Hostname=h&Password=p&Method=Clear", "Login Username not provided."},
        {"ProxyAddress=[1.2.3.4]&Username=u&Password=p&Method=Clear", "Login Hostname not provided."},
        {"ProxyAddress=[1.2.3.4]&Username=u&Hostname=h&Method=Clear", "Login Password not provided."},
        {"ProxyAddress=[1.2.3.4]&Username=u&Hostname=h&Password=p", "Login Method (Clear/MD5) not provided."},
        {"ProxyAddress=[1.2.3.4]&Username=u&Hostname=h&Password=p&Method=Plain",
         "Login Method must be one of MD5 or Clear"},
        {"ProxyAddress=[1.2.3.4]&Username=u%0D%0Aquit&Hostname=h&Password=p&Method=Clear",
         "Invalid character in form field"},
        {"ProxyAddress=[1.2.3.4]&Username=u&Hostname=h&Password=p%0Ax&Method=Clear", "Invalid character in form field"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.query);
        Pairs out = call("login?" + k.query);
        EXPECT_EQ(joined(out, "ErrorMessage"), k.error);
        EXPECT_FALSE(has(out, "Sid"));
        EXPECT_FALSE(has(out, "Password"));
        EXPECT_EQ(has(out, "Username"), k.query.find("Username") != std::string::npos);
        EXPECT_EQ(joined(out, "Value"), "");
    }
    EXPECT_EQ(AdminSession_Count(), 0);
}

TEST_F(MapperTest, LoginGivesASessionThatEndsWithLogout)
{
    server = std::make_unique<FakeAdmin>(root, CONFIG);
    Pairs out = call(std::string("login?Username=admin&Password=pw&ConfirmPassword=pw"
                                 "&Hostname=127.0.0.1&Method=md5&") +
                     PROXY);
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    sid = joined(out, "Sid");
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_EQ(joined(out, "Username"), "admin");
    EXPECT_FALSE(has(out, "Password"));
    EXPECT_FALSE(has(out, "ConfirmPassword"));

    EXPECT_EQ(joined(form("session/invalid", "x=1"), "Value"), "");
    EXPECT_EQ(joined(form("session/mailbox", "x=1"), "Value"), "Admin@example");
    EXPECT_EQ(joined(form("session/other", "x=1"), "ErrorMessage"), "Invalid action in URL");
    EXPECT_EQ(joined(form("frobnicate/mailbox", "x=1"), "ErrorMessage"), "Invalid action in URL");
    // A create of anything but a mailbox does nothing and says nothing.
    out = form("create/domain", "domain=d");
    EXPECT_FALSE(has(out, "ErrorMessage"));
    EXPECT_EQ(joined(out, "Value"), "");
    EXPECT_EQ(joined(out, "domain"), "d");

    // The same Sid from another address finds nothing.
    out = call("show/server?Sid=" + sid + "&attributes=Usernames&ProxyAddress=[127.0.0.2]");
    EXPECT_EQ(joined(out, "ErrorMessage"), NO_SESSION);
    EXPECT_EQ(joined(call("session/invalid?Sid=" + sid + "&ProxyAddress=[127.0.0.2]"), "Value"), "1");

    EXPECT_EQ(joined(form("logout", "x=1"), "Value"), "1");
    EXPECT_EQ(joined(form("show/mailbox", "mailbox=a&attributes=Usernames"), "ErrorMessage"), NO_SESSION);
    EXPECT_EQ(joined(form("session/invalid", "x=1"), "Value"), "1");
    EXPECT_EQ(joined(form("logout", "x=1"), "Value"), "");
    EXPECT_EQ(server->linesWhenClosed(1).back(), "closed");
}

TEST_F(MapperTest, SetSendsEachAttributesValuesAsOneSetDialogue)
{
    sid = login();
    sent();
    Pairs out = form("set/mailbox", "mailbox=a&attributes=Usernames+Note"
                                    "&Usernames=A%0D%0Ab%0A%0Ac&Note=n");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    EXPECT_EQ(sent(), (Lines{"set mailbox a", "Usernames: A", "Usernames: b", "Usernames: c", ".", "set mailbox a",
                             "Note: n", "."}));
    EXPECT_EQ(joined(form("show/mailbox", "mailbox=a&attributes=Usernames"), "Value"), "A\nb\nc");
    // An empty field leaves the attribute no value.
    sent();
    out = form("set/mailbox", "mailbox=a&attributes=Usernames&Usernames=%0D%0A");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    EXPECT_EQ(sent(), (Lines{"set mailbox a", "Usernames", "."}));
    // Add never removes: it adds what is missing; the password is replaced
    // with its method.
    out = form("set/mailbox", "mailbox=a&attributes=Usernames&Usernames=a%0AC");
    sent();
    out = form("add/mailbox", "mailbox=a&attributes=Usernames+Password+ConfirmPassword"
                              "&Usernames=z%0Ac&Password=n%20w&ConfirmPassword=n%20w&Method=clear");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    EXPECT_EQ(sent(), (Lines{"show mailbox a", "Usernames", ".", "add mailbox a", "Usernames: z", ".", "set mailbox a",
                             "Password: Clear: n w", "."}));
    // A server setting: no object name.
    out = form("set/server", "attributes=Banner&Banner=Hello");
    EXPECT_EQ(sent(), (Lines{"set server ", "Banner: Hello", "."}));
}

TEST_F(MapperTest, RefusedLineEndsItsDialogueAndKeepsTheConnection)
{
    sid = login();
    sent();
    Pairs out = form("remove/mailbox", "mailbox=a&attributes=Locked&Locked=x");
    EXPECT_EQ(joined(out, "ErrorMessage"), "-InappropriateRequest Non-writable attribute");
    EXPECT_EQ(sent(), (Lines{"remove mailbox a", "Locked: x", "."}));
    out = form("delete/message", "Message=m1");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    EXPECT_EQ(sent(), (Lines{"delete message m1"}));
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(MapperTest, CreateAndDeleteMailbox)
{
    sid = login();
    sent();
    Pairs out = form("create/mailbox", "Mailbox=x&Superior=dom&attributes=Password%20ConfirmPassword%20Quota"
                                       "&Password=pw&ConfirmPassword=pw&Method=MD5&Quota=5");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    EXPECT_EQ(sent(), (Lines{"create mailbox x@dom", "add mailbox x@dom", "Password: MD5: pw", "Quota: 5",
                             "Usernames: x@dom", "."}));
    out = form("create/mailbox", "Mailbox=y&attributes=Usernames&Usernames=y1%0Ay2");
    EXPECT_EQ(sent(), (Lines{"create mailbox y", "add mailbox y", "Usernames: y1", "Usernames: y2", "."}));
    out = form("create/mailbox", "Mailbox=z&attributes=Usernames&Usernames=");
    EXPECT_EQ(sent(), (Lines{"create mailbox z", "add mailbox z", "Usernames: z", "."}));
    out = form("delete/mailbox", "Mailbox=y");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    EXPECT_EQ(sent(), (Lines{"delete mailbox y"}));
}

TEST_F(MapperTest, RefusedFormsSendNothing)
{
    sid = login();
    sent();
    struct Case {
        const char* action;
        const char* fields;
        const char* error;
    } cases[] = {
        {"create/mailbox", "Mailbox=", "Mailbox name must be given."},
        {"delete/mailbox", "x=1", "Mailbox name must be given."},
        {"create/mailbox", "Mailbox=m%0D%0Adelete%20mailbox%20a", "Invalid character in form field"},
        {"create/mailbox", "Mailbox=m&Superior=d%0A", "Invalid character in form field"},
        {"delete/mailbox", "Mailbox=m%0Dx", "Invalid character in form field"},
        {"set/mailbox", "mailbox=a%0Ab&attributes=Usernames&Usernames=x", "Invalid character in form field"},
        {"read/log", "Log=Errors&MaximumAge=1%0D%0Aquit", "Invalid character in form field"},
        {"create/mailbox", "Mailbox=m&attributes=Password+ConfirmPassword&Password=a&ConfirmPassword=b&Method=Clear",
         "Password and confirmation does not match."},
        {"set/mailbox", "mailbox=a&attributes=Password+ConfirmPassword&Password=a&ConfirmPassword=&Method=Clear",
         "Password and confirmation does not match."},
        {"create/mailbox", "Mailbox=m&attributes=Password&Password=a", "Password method must be one of MD5 or Clear"},
        {"set/mailbox", "mailbox=a&attributes=Password&Password=a&Method=Crypt",
         "Password method must be one of MD5 or Clear"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fields);
        Pairs out = form(k.action, k.fields);
        EXPECT_EQ(joined(out, "ErrorMessage"), k.error);
        EXPECT_FALSE(has(out, "Password"));
        EXPECT_EQ(sent(), Lines{});
    }
}

TEST_F(MapperTest, ShowGivesValuesAndSuperior)
{
    sid = login();
    Pairs out = form("show/mailbox", "mailbox=a@b@c&attributes=Superior%0D%0AUsernames");
    EXPECT_EQ(joined(out, "Value"), "b@c\n.x\ny"); // "..x" on the wire
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    out = form("show/domain", "domain=x.y.z&attributes=Superior");
    EXPECT_EQ(joined(out, "Value"), "y.z");
    // A show without attributes does nothing.
    sent();
    out = form("show/mailbox", "mailbox=a");
    EXPECT_EQ(joined(out, "Value"), "");
    EXPECT_EQ(sent(), Lines{});
}

TEST_F(MapperTest, NamesThatCannotBeAttributesAreRefusedAtOnce)
{
    // Sent, "." would end the dialogue (what follows it then runs as
    // commands), and blanks alone would be answered by the prompt: either
    // way the mapper would wait for values that never come.
    sid = login();
    sent();
    struct Case {
        const char* action;
        const char* fields;
    } cases[] = {
        {"show/mailbox", "mailbox=a&attributes=Usernames%0A.%0Adelete"},
        {"show/mailbox", "mailbox=a&attributes=Usernames%0D%0A%20.%20"},
        {"show/mailbox", "mailbox=a&attributes=Usernames%0A%20%09%0AUsernames"},
        {"show/server", "attributes=Note%3A%202"},
        {"set/mailbox", "mailbox=a&attributes=Note+.&Note=n&.="},
        {"add/mailbox", "mailbox=a&attributes=.&.=x"},
        {"remove/mailbox", "mailbox=a&attributes=Usernames%3Aa&Usernames%3Aa=x"},
        {"create/mailbox", "Mailbox=m&attributes=Usernames%20.&Usernames=m&.=x"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fields);
        Pairs out = form(k.action, k.fields);
        EXPECT_EQ(joined(out, "ErrorMessage"), "Invalid attribute name in form field");
        EXPECT_EQ(joined(out, "Value"), "");
        EXPECT_EQ(sent(), Lines{});
    }
    // Dots and blanks inside a name are a name's own; the connection goes
    // on serving.
    Pairs out = form("show/mailbox", "mailbox=a@b@c&attributes=.x%20y%0AUsernames");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    EXPECT_EQ(joined(out, "Value"), ".x\ny");
    EXPECT_EQ(sent(), (Lines{"show mailbox a@b@c", ".x y", "Usernames", "."}));
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(MapperTest, LongValuesComeInPieces)
{
    // Cut at the last blank of each piece (the blank is dropped), or at
    // the piece's length when there is none.
    std::string words;
    for (int i = 0; words.size() < 3000; i++)
        words += (i ? " w" : "w") + std::to_string(i);
    std::string solid(3000, 'q');
    struct Case {
        const std::string& text;
        const char* joint;
    } cases[] = {{words, " "}, {solid, ""}};
    for (const Case& k : cases) {
        std::string rebuilt;
        int pieces = 0;
        for (const auto& [n, v] : call("login?Note=" + k.text)) {
            if (n != "Note")
                continue;
            EXPECT_LE(v.size(), 1022u);
            rebuilt += (pieces++ ? k.joint : "") + v;
        }
        EXPECT_EQ(pieces, 3);
        EXPECT_EQ(rebuilt, k.text);
    }
}

TEST_F(MapperTest, TestStreamsItsReport)
{
    sid = login();
    Pairs out = form("test/server", "verbose=1");
    EXPECT_EQ(joined(out, "Value"), "Step one\n\nStep two\n\n");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    out = form("test/server", "x=1");
    EXPECT_EQ(joined(out, "Value"), "\n\n#ObjectAccessFailed At least one test failed");
    // The connection is reused after each report.
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(MapperTest, QuietStreamKeepsItsConnection)
{
    AdminSession_SetTimeout(1);
    sid = login(R"({"users": {"admin": "pw"}, "test": [[0, "a"], ["hold", "b"]]})");
    intptr_t h = start("test/server?Sid=" + sid + "&verbose=1&" + PROXY);
    EXPECT_EQ(nextValue(&h), "a\n");
    // The server holds "b": an empty chunk for a quiet second.
    EXPECT_EQ(nextValue(&h), "");
    server->release();
    // Then the rest: "b" (after any more quiet seconds) and the empty end.
    Lines rest;
    for (std::string v; (v = nextValue(&h)) != "(end)";)
        if (!v.empty() || !rest.empty())
            rest.push_back(v);
    EXPECT_EQ(rest, (Lines{"b\n", ""}));
    // The connection goes on serving forms.
    sent();
    EXPECT_EQ(joined(form("delete/message", "Message=m1"), "ErrorMessage"), "");
    EXPECT_EQ(sent(), (Lines{"delete message m1"}));
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(MapperTest, ReadLogStreamsRecordsUntilCancelled)
{
    AdminSession_SetTimeout(1);
    sid = login();
    // Without "Forever" a quiet log ends the command and its connection.
    Pairs out = form("read/log", "Log=Errors");
    EXPECT_EQ(joined(out, "Value"), "Event: first\n.\n\nEvent: second\n.\n\n");
    EXPECT_EQ(server->linesWhenClosed(1).back(), "closed");

    intptr_t h = start("read/log?Sid=" + sid + "&Log=Errors&Forever=1&" + PROXY);
    std::pair<std::string, std::string> p;
    std::string values;
    char name[HTTPAPI_BUFFER_SIZE], value[HTTPAPI_BUFFER_SIZE];
    int emptyChunks = 0;
    while (emptyChunks < 2) {
        ASSERT_EQ(Mapper_Result(0, 20, name, value, &h), 1);
        if (std::string(name) == "Value") {
            values += value;
            emptyChunks += value[0] == '\0' && !values.empty();
        }
    }
    EXPECT_EQ(values, "Event: first\n.\nEvent: second\n.\n");
    // The reader goes while a pass waits on the quiet log: the pass ends,
    // its connection with it, and so does its use of the session.
    EXPECT_EQ(Mapper_Result(0, 20, nullptr, nullptr, &h), 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(server->linesWhenClosed(2).back(), "closed");
    EXPECT_EQ(joined(form("logout", "x=1"), "Value"), "1");
    EXPECT_TRUE(sessionsEnd());
}

TEST_F(MapperTest, CancelsFreeTheirConnections)
{
    sid = login(R"({"users": {"admin": "pw"}, "held": ["test"], "test": [["hold", "late"]],
                    "log": [[0, ["Event: one"]]]})");
    const Lines opened = {"proxy address [127.0.0.1]", "login clear admin pw"};
    // While the worker waits for its command's reply, before its stream
    // holds the connection: the connection is shut as soon as the stream
    // gets it, and the report is not waited for (the worker would end it
    // with QUIT once it had read a line).
    intptr_t h = start("test/server?Sid=" + sid + "&verbose=1&" + PROXY);
    ASSERT_TRUE(server->waitReceived(1, "test server "));
    EXPECT_EQ(Mapper_Result(0, 20, nullptr, nullptr, &h), 0);
    EXPECT_EQ(h, 0);
    server->release(); // the reply
    server->release(); // the report
    Lines lines = opened;
    lines.insert(lines.end(), {"test server ", "closed"});
    EXPECT_EQ(server->linesWhenClosed(1), lines);

    // While a pass waits on a quiet log, ten times over: each stream's
    // connection is shut and leaves the pool at once, so the pool never
    // fills up.
    for (int i = 0; i < ADMINSESSION_POOLMAX; i++) {
        h = start("read/log?Sid=" + sid + "&Log=Errors&Forever=1&" + PROXY);
        std::string v;
        do
            v = nextValue(&h);
        while (v.empty());
        ASSERT_EQ(v, "Event: one\n.\n");
        EXPECT_EQ(Mapper_Result(0, 20, nullptr, nullptr, &h), 0);
    }
    Pairs out = form("show/mailbox", "mailbox=a&attributes=Usernames");
    EXPECT_EQ(joined(out, "ErrorMessage"), "");
    lines = opened;
    lines.insert(lines.end(), {"read log Errors ", "closed"});
    for (int n = 2; n <= ADMINSESSION_POOLMAX + 1; n++)
        EXPECT_EQ(server->linesWhenClosed(n), lines) << n;
    // Every cancelled worker gives its use of the session back, and the
    // connections the cancels shut leave no record.
    EXPECT_EQ(joined(form("logout", "x=1"), "Value"), "1");
    EXPECT_TRUE(sessionsEnd());
    EXPECT_EQ(errors(), std::vector<LogRecord>{});
}

TEST_F(MapperTest, StreamThatReadsAfterItsCancelEndsWithoutRecord)
{
    sid = login(R"({"users": {"admin": "pw"}, "held": ["test"], "test": [[0, "line"]]})");
    // The reader goes while the worker waits for the command's reply; the
    // reply then comes in one write with the report, so the stream, shut
    // as it gets its connection, still reads a line from what has arrived,
    // and its pass ends the stream on a connection it can no longer write.
    intptr_t h = start("test/server?Sid=" + sid + "&verbose=1&" + PROXY);
    ASSERT_TRUE(server->waitReceived(1, "test server "));
    EXPECT_EQ(Mapper_Result(0, 20, nullptr, nullptr, &h), 0);
    server->release();
    EXPECT_EQ(server->linesWhenClosed(1),
              (Lines{"proxy address [127.0.0.1]", "login clear admin pw", "test server ", "closed"}));
    // Once the session has ended, the cancelled pass is over.
    EXPECT_EQ(joined(form("logout", "x=1"), "Value"), "1");
    EXPECT_TRUE(sessionsEnd());
    EXPECT_EQ(errors(), std::vector<LogRecord>{});
}

TEST_F(MapperTest, CancelBetweenChunksEndsTheStreamAndTheUse)
{
    // The second line is longer than a piece: once the reader has its first
    // piece, the pass that made it has finished, and no pass starts before
    // the rest has been taken.
    const std::string wide(MAPPER_PIECEMAX + 100, 'b');
    sid = login(R"({"users": {"admin": "pw"}, "test": [[0, "a"], [0, ")" + wide + R"("], [0, "c"]]})");
    intptr_t h = start("test/server?Sid=" + sid + "&verbose=1&" + PROXY);
    EXPECT_EQ(nextValue(&h), "a\n");
    EXPECT_EQ(nextValue(&h), wide.substr(0, MAPPER_PIECEMAX));
    // The reader goes while nothing runs: the stream ends with QUIT...
    EXPECT_EQ(Mapper_Result(0, 20, nullptr, nullptr, &h), 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(server->linesWhenClosed(1),
              (Lines{"proxy address [127.0.0.1]", "login clear admin pw", "test server ", "QUIT", "closed"}));
    // ...and no use of the session is left behind: logging out frees it.
    EXPECT_EQ(joined(form("logout", "x=1"), "Value"), "1");
    EXPECT_EQ(AdminSession_Count(), 0);
    EXPECT_EQ(errors(), std::vector<LogRecord>{});
}

TEST_F(MapperTest, LostConnectionIsReported)
{
    sid = login(R"({"users": {"admin": "pw"}})");
    server.reset(); // the server goes away
    Pairs out = form("delete/message", "Message=m1");
    EXPECT_EQ(joined(out, "ErrorMessage"),
              "Administration connection to Quillon Mail server was unexpectedly termintated.");
    // The next form opens a new connection, which fails to log in.
    out = form("delete/message", "Message=m1");
    EXPECT_EQ(joined(out, "ErrorMessage"), "Login failed.");
}

// A page of the server's settings as the web server renders one: a show of
// the attribute list whose chunks are read as the page walks them, and for
// every name a show of its own values, made while the list's call is still
// open.  The text collected, one line per attribute.
std::string settingsPage(const std::string& sid)
{
    std::string page;
    intptr_t list = start("show/server?Sid=" + sid + "&attributes=Attributes&" + PROXY);
    std::pair<std::string, std::string> p;
    while (next(&list, &p)) {
        if (p.first == "Unanswered")
            page += "unanswered: " + p.second + "\n";
        if (p.first != "Value")
            continue;
        std::istringstream names(p.second);
        std::string name;
        while (std::getline(names, name)) {
            Pairs values = call("show/server?Sid=" + sid + "&attributes=" + name + "&" + PROXY);
            page += name + "=" + joined(values, "Value") + "|" + joined(values, "ErrorMessage") +
                    joined(values, "Unanswered") + "\n";
        }
    }
    return page;
}

// 32 pages at once, on one session and on a session each: every page is
// the page asked alone, none misses a value.
TEST_F(MapperTest, PagesAskedAtOnceAreThePagesAskedAlone)
{
    std::string config = R"({"users": {"admin": "pw"}, "objects": {"server ": {"Attributes": [)";
    std::string attributes;
    for (int i = 0; i < 40; i++) {
        std::string name = "SettingNumber" + std::to_string(i) + "WithALongerName";
        config += (i ? ", \"" : "\"") + name + "\"";
        attributes += ", \"" + name + "\": [\"value " + std::to_string(i) + "\"]";
    }
    config += "]" + attributes + "}}}";
    std::string first = login(config);
    const int pages = 32;
    std::vector<std::string> sids(pages, first);
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "a session each" : "one session");
        if (own)
            for (std::string& s : sids) {
                Pairs out = call(std::string("login?Username=admin&Password=pw&Hostname=127.0.0.1"
                                             "&Method=Clear&") +
                                 PROXY);
                s = joined(out, "Sid");
            }
        std::string alone = settingsPage(sids[0]);
        ASSERT_NE(alone.find("SettingNumber39WithALongerName=value 39|\n"), std::string::npos) << alone;
        std::vector<std::string> got(pages);
        std::vector<std::thread> threads;
        for (int t = 0; t < pages; t++)
            threads.emplace_back([&, t] {
                ErrMsg_InitThread();
                got[t] = settingsPage(sids[t]);
                ErrMsg_ExitThread();
            });
        for (auto& t : threads)
            t.join();
        int wrong = 0;
        for (int t = 0; t < pages; t++)
            if (got[t] != alone && wrong++ == 0)
                ADD_FAILURE() << "page " << t << ":\n" << got[t];
        EXPECT_EQ(wrong, 0);
    }
}

} // namespace
