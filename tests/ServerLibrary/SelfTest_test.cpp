#include "DnsServer.h"
#include "HostParams.h"
#include "Listener.h"
#include "LogRecords.h"
#include "OpenDescriptors.h"
#include "Registry.h"
#include "Retry.h"
#include "Router.h"
#include "Scm.h"
#include "ScriptedSmtp.h"
#include "SelfTest.h"
#include "ServerEnvironment.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include "../Utilities/MemChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fakedns;

const char* const kLocal = "mx.example.test";

std::string errorsText()
{
    std::string text;
    std::string directory = ServerRoot()->workspace() + "/Logs/Errors";
    for (const std::string& name : FilesIn(directory, ".log"))
        text += ReadFile(directory + "/" + name);
    return text;
}

std::vector<LogRecord> errorRecords()
{
    return ParseLogRecords(errorsText());
}

// The descriptors of this process once the scripted servers, which run in
// it, have closed their side of the probes' connections: at most the
// expected count, or what is open after two seconds.  The count before a
// probe may still hold a connection of the one before it, so callers
// check that no more than that count is left.
int openDescriptorsSettled(int expected)
{
    int n = OpenDescriptors();
    for (int i = 0; i < 200 && n > expected; ++i) {
        usleep(10000);
        n = OpenDescriptors();
    }
    return n;
}

std::vector<std::string> hostAddresses()
{
    std::vector<std::string> out;
    char address[ENVMT_BUFSIZE];
    for (int n = 1; Envmt_Read("Addresses", n, address) == 1; n++)
        out.push_back(address);
    return out;
}

// A zone: MX and A answers by name; names outside it do not exist.
struct Zone {
    std::vector<std::pair<std::string, std::string>> mx; // name, exchange
    std::vector<std::pair<std::string, std::vector<int>>> a;
};

Responder zoneResponder(Zone zone)
{
    return [zone](const Query& q) {
        std::vector<std::function<void(Msg&)>> records;
        bool known = false;
        for (const auto& [name, exchange] : zone.mx)
            if (strcasecmp(name.c_str(), q.name.c_str()) == 0) {
                known = true;
                if (q.type == TYPE_MX)
                    records.push_back([exchange](Msg& m) { Mx(m, 10, exchange); });
            }
        for (const auto& [name, ip] : zone.a)
            if (strcasecmp(name.c_str(), q.name.c_str()) == 0) {
                known = true;
                if (q.type == TYPE_A)
                    records.push_back([ip](Msg& m) { A(m, ip[0], ip[1], ip[2], ip[3]); });
            }
        Msg m = Reply(q, known ? static_cast<int>(records.size()) : 0, known ? 0 : 3);
        for (auto& r : records)
            r(m);
        return std::vector<Datagram>{{m.b}};
    };
}

scripted::Script greeting(const std::string& line)
{
    scripted::Script s;
    s.greeting = line + "\r\n";
    return s;
}

class SelfTestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
        Dns_Forget();
        DnsTiming fast = {5, 20, 150, 300, 500};
        Dns_SetTiming(&fast);
        dns_ = std::make_unique<TestServer>("127.0.0.1", 0, zoneResponder(zone()));
        ASSERT_TRUE(dns_->ok());
        ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "NameServer", "127.0.0.1"), 0);
        services_ = {{"domain", std::to_string(dns_->port()) + "/udp"}};
        writeServices();
        Configure("");
        Scm_Delete("QLM-IMAP");
    }
    void TearDown() override
    {
        dns_.reset();
        Dns_SetTiming(nullptr);
        Dns_Forget();
        Router_ForgetConfiguration();
    }

    virtual Zone zone() { return Zone{{{kLocal, kLocal}, {"remote.test", "[127.0.0.2]"}}, {{kLocal, {127, 0, 0, 1}}}}; }

    void Configure(const std::string& settings)
    {
        WriteFile(ServerRoot()->workspace() + "/" CONFIG_FILE, settings);
        Router_ForgetConfiguration();
    }
    void Service(const std::string& name, int port)
    {
        services_.emplace_back(name, std::to_string(port) + "/tcp");
        writeServices();
    }
    void writeServices()
    {
        std::string text;
        for (const auto& [name, port] : services_)
            text += name + "\t" + port + "\n";
        WriteFile(ServerRoot()->file("services"), text);
    }

    // The report of the test run inside a top step "T".
    std::string Report(const std::function<int(TestStep*)>& test, int* result = nullptr)
    {
        MemChannel channel;
        BufIo* output = nullptr;
        BufIo_Open(&channel, MemChannel::write, MemChannel::read, nullptr, nullptr, &output);
        TestStep* top = nullptr;
        Test_Begin(nullptr, &output, "T", &top);
        int r = test(top);
        if (result != nullptr)
            *result = r;
        Test_End(&top, 0);
        BufIo_Close(&output);
        return channel.output;
    }

    // The probe's lines for each host address, at the given depth.
    static std::string PerAddress(int depth, const std::function<std::string(const std::string&)>& body)
    {
        std::string text, indent(static_cast<size_t>(depth) * 4, ' ');
        for (const std::string& a : hostAddresses())
            text += indent + "Trying connection to " + a + "...\r\n" + body(indent + "    ");
        return text;
    }

    std::unique_ptr<TestServer> dns_;
    std::vector<std::pair<std::string, std::string>> services_;
};

// ---------------------------------------------------------------------------
// The listener probes.

struct ProbeCase {
    const char* name;
    std::function<int(TestStep*)> test;
    const char* title;
    const char* okGreeting;
    const char* closing;
    // How the probe finds the port: a setting, else a service name.
    const char* setting;
    const char* service;
};

const ProbeCase kProbes[] = {
    {"pop3", SelfTest_Pop3, "Checking Quillon Mail POP3 service", "+OK ready", "QUIT", "Pop3InboundPort", nullptr},
    {"pop3 service", SelfTest_Pop3, "Checking Quillon Mail POP3 service", "+OK ready", "QUIT", nullptr, "pop3"},
    {"imap", SelfTest_Imap, "Checking Quillon Mail IMAP service", "* OK IMAP4rev1 ready", "LOGOUT", "ImapInboundPort",
     "imap4"},
    {"imap service", SelfTest_Imap, "Checking Quillon Mail IMAP service", "* OK IMAP4rev1 ready", "LOGOUT", nullptr,
     "imap4"},
    {"admin", SelfTest_Admin, "Checking Quillon Mail administration service", "+OK Admin ready", "QUIT", nullptr,
     "nwd-mbadmin"},
};

TEST_F(SelfTestTest, EachListenerIsProbedOnEveryAddressAndLeftPolitely)
{
    for (const ProbeCase& p : kProbes) {
        SCOPED_TRACE(p.name);
        scripted::Server server("0.0.0.0", 0, greeting(p.okGreeting));
        ASSERT_TRUE(server.ok());
        if (p.setting != nullptr)
            Configure(std::string(p.setting) + ": " + std::to_string(server.port()) + "\r\n");
        else
            Service(p.service, server.port());
        int result = 0;
        std::string report = Report(p.test, &result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(report, std::string("T\r\n    ") + p.title + "\r\n" + PerAddress(2, [](const std::string& in) {
                              return in + "PASS\r\n";
                          }) + "        PASS\r\n    PASS\r\n");
        size_t addresses = hostAddresses().size();
        scripted::Server* s = &server;
        for (int wait = 0; wait < 200 && s->lines().size() < addresses; wait++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.lines(), std::vector<std::string>(addresses, p.closing));
        Configure("");
    }
}

TEST_F(SelfTestTest, ProbeFailuresAreReportedAndCloseTheirConnections)
{
    // A port that nobody listens on.
    int closedPort = 0;
    {
        scripted::Server gone("127.0.0.1", 0, greeting("+OK"));
        closedPort = gone.port();
    }
    struct Case {
        const char* name;
        const char* greeting; // null: nothing listens
        std::vector<std::string> comments;
        bool logged;
    } cases[] = {
        {"busy", "-ERR busy", {"Server rejected connection.  Response was:", "    '-ERR busy'"}, false},
        {"refused", nullptr, {"Unable to connect to server:", "please see the Errors log for details."}, true},
        {"hang-up",
         "<close>",
         {"Unable to read response from server:", "please see the Errors log for details."},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<scripted::Server> server;
        int port = closedPort;
        if (c.greeting != nullptr) {
            scripted::Script s;
            s.greeting = c.greeting == std::string("<close>") ? scripted::kClose : std::string(c.greeting) + "\r\n";
            server = std::make_unique<scripted::Server>("0.0.0.0", 0, s);
            port = server->port();
        }
        Configure("Pop3InboundPort: " + std::to_string(port) + "\r\n");
        Report(SelfTest_Pop3); // the logs open their files once
        size_t before = errorRecords().size();
        int descriptors = OpenDescriptors();
        int result = 0;
        std::string report = Report(SelfTest_Pop3, &result);
        EXPECT_LE(openDescriptorsSettled(descriptors), descriptors);
        EXPECT_LT(result, 0);
        std::string expected = "T\r\n    Checking Quillon Mail POP3 service\r\n" +
                               PerAddress(2,
                                          [&](const std::string& in) {
                                              std::string t;
                                              for (const std::string& line : c.comments)
                                                  t += in + line + "\r\n";
                                              return t + in + "FAIL\r\n";
                                          }) +
                               "        FAIL\r\n    FAIL\r\n";
        EXPECT_EQ(report, expected);
        std::vector<LogRecord> records = errorRecords();
        if (c.logged) {
            ASSERT_EQ(records.size(), before + hostAddresses().size());
            EXPECT_NE(records.back()["Error"], "");
        } else {
            EXPECT_EQ(records.size(), before);
        }
    }
}

// A listener of this process that wants port but can't listen there, as
// while another program holds it: it keeps trying, its pauses cut short,
// until the holder ends.
class TryingListener {
public:
    explicit TryingListener(int port)
    {
        Listener_SetHooks(pause, nullptr, nullptr);
        info_.defaultPort = port;
        info_.bindFailure = "Can't listen for connections: will try again later";
        info_.receiverName = "Test Receiver";
        info_.threadFailure = "Can't create receiver";
        info_.session = [](BufIo** connection, const char*) { return Sock_Disconnect(connection); };
        info_.stop = &stop_;
        thread_ = std::thread([this] { Listener_Run(&info_); });
    }
    ~TryingListener()
    {
        stop_ = true;
        thread_.join();
        Listener_SetHooks(nullptr, nullptr, nullptr);
    }
    TryingListener(const TryingListener&) = delete;
    TryingListener& operator=(const TryingListener&) = delete;

private:
    static void pause(int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
    std::atomic<bool> stop_{false};
    ListenerSpec info_{};
    std::thread thread_;
};

TEST_F(SelfTestTest, AnotherProgramOnThePortOfThisServersListenerFailsTheProbe)
{
    const struct {
        const char* name;
        std::function<int(TestStep*)> test;
        const char* setting;
        std::string prefix; // the report down to the per-address steps
        std::string suffix;
    } cases[] = {
        {"smtp", SelfTest_Smtp, "SmtpInboundPort",
         "T\r\n    Checking Quillon Mail SMTP service\r\n        Checking response from local server\r\n",
         "            FAIL\r\n        FAIL\r\n    FAIL\r\n"},
        {"pop3", SelfTest_Pop3, "Pop3InboundPort", "T\r\n    Checking Quillon Mail POP3 service\r\n",
         "        FAIL\r\n    FAIL\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other program, which greets as a mail server does.
        scripted::Server other("0.0.0.0", 0,
                               greeting(c.name == std::string("smtp") ? "220 other.example ESMTP" : "+OK"));
        ASSERT_TRUE(other.ok());
        int port = other.port();
        Configure(std::string(c.setting) + ": " + std::to_string(port) + "\r\n");
        // Without a listener of this process on the port, whoever answers
        // there passes.
        int result = 0;
        EXPECT_EQ(Listener_PortState(port), LISTENER_PORT_NONE);
        EXPECT_EQ(Report(c.test, &result).find("FAIL"), std::string::npos);
        {
            TryingListener ours(port);
            ASSERT_TRUE(WaitUntil([port] { return Listener_PortState(port) == LISTENER_PORT_TRYING; },
                                  std::chrono::seconds(30)));
            int connections = other.connections();
            std::string report = Report(c.test, &result);
            std::string held = "Another program holds port " + std::to_string(port) + ":";
            int depth = c.name == std::string("smtp") ? 3 : 2;
            EXPECT_EQ(report, c.prefix + PerAddress(depth, [&](const std::string& in) {
                                  return in + held + "\r\n" + in +
                                         "this server can't listen there; it tries again until the port is free.\r\n" +
                                         in + "FAIL\r\n";
                              }) + c.suffix);
            EXPECT_LT(result, 0);
            // Each address was reached, and left without a word.
            EXPECT_TRUE(
                WaitUntil([&] { return other.connections() >= connections + static_cast<int>(hostAddresses().size()); },
                          std::chrono::seconds(30)));
        }
        EXPECT_EQ(Listener_PortState(port), LISTENER_PORT_NONE);
    }
    Configure("");
}

TEST_F(SelfTestTest, ImapProbeFollowsTheServiceStartType)
{
    ScmConfig config;
    config.name = "QLM-IMAP";
    config.program = "/bin/true";
    config.startType = SCM_START_DISABLED;
    ASSERT_EQ(Scm_Create(config, nullptr), 1);
    EXPECT_TRUE(Service_IsDisabled("qlm-imap"));
    EXPECT_FALSE(Service_IsDisabled("No Such Service"));

    scripted::Server server("0.0.0.0", 0, greeting("* OK ready"));
    Configure("ImapInboundPort: " + std::to_string(server.port()) + "\r\n");
    int result = 0;
    EXPECT_EQ(Report(SelfTest_Imap, &result),
              "T\r\n    Checking Quillon Mail IMAP service\r\n"
              "        IMAP service is disabled - to re-enable, use Control Panel|Services\r\n"
              "        PASS\r\n    PASS\r\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(server.connections(), 0);

    ScmChange enable;
    enable.startType = SCM_START_MANUAL;
    ASSERT_EQ(Scm_ChangeConfig("QLM-IMAP", enable), 1);
    EXPECT_FALSE(Service_IsDisabled("QLM-IMAP"));
    EXPECT_NE(Report(SelfTest_Imap).find("Trying connection to"), std::string::npos);
    EXPECT_GT(server.connections(), 0);
}

// ---------------------------------------------------------------------------
// The SMTP probes.

TEST_F(SelfTestTest, SmtpHostProbeOutcomes)
{
    struct Case {
        const char* name;
        scripted::Script script;
        std::vector<std::string> lines; // the step's inner lines
    };
    scripted::Script helloRefused;
    helloRefused.reply = [](const std::string& line) {
        return line.compare(0, 4, "HELO") == 0 ? std::string("501 go away\r\n") : scripted::DefaultReply(line);
    };
    Case cases[] = {
        {"accepted", scripted::Script{}, {"PASS"}},
        {"greeting refused",
         greeting("554 busy now"),
         {"Server rejected connection.  Response was:", "    '554 busy now'", "FAIL"}},
        {"hello refused", helloRefused, {"Server rejected connection.  Response was:", "    'go away'", "FAIL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted::Server server("127.0.0.2", 0, c.script);
        ASSERT_TRUE(server.ok());
        services_.resize(1);
        Service("smtp", server.port());
        // A failure waiting in the retry state of the host.
        char directory[STORE_PATHSIZE];
        ASSERT_EQ(Target_NameDirectory("[127.0.0.2]", 1, directory), 1);
        ASSERT_EQ(Retry_RecordOutcome("[127.0.0.2]", -1), 0);
        int result = 0;
        std::string report = Report([](TestStep* t) { return SelfTest_SmtpHost("[127.0.0.2]", t); }, &result);
        std::string expected = "T\r\n    Trying connection to [127.0.0.2]...\r\n";
        for (const std::string& line : c.lines)
            expected += "        " + line + "\r\n";
        EXPECT_EQ(report, expected + "    " + c.lines.back() + "\r\n");
        char value[VOLATTR_BUFSIZE];
        bool passed = c.lines.back() == "PASS";
        EXPECT_EQ(result, passed ? 1 : -1);
        // A success clears the host's retry state.
        EXPECT_EQ(VolAttr_Read(directory, RETRY_TIME, 1, value), passed ? 0 : 1);
        std::vector<std::string> seen = server.lines();
        if (passed) {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0], "HELO " + std::string(Sock_HostName()));
            EXPECT_EQ(seen[1], "QUIT");
        }
    }
}

TEST_F(SelfTestTest, MailServerHostIsProbedButNeverFailsTheSmtpTest)
{
    scripted::Server local("0.0.0.0", 0, scripted::Script{});
    int gone = 0;
    {
        scripted::Server closed("127.0.0.3", 0, scripted::Script{});
        gone = closed.port();
    }
    services_.resize(1);
    Service("smtp", gone);
    Configure("SmtpInboundPort: " + std::to_string(local.port()) + "\r\nMailServerHost: [127.0.0.3]\r\n");
    int result = 0;
    std::string report = Report(SelfTest_Smtp, &result);
    EXPECT_EQ(result, 1);
    std::string expected = "T\r\n    Checking Quillon Mail SMTP service\r\n"
                           "        Checking response from local server\r\n" +
                           PerAddress(3, [](const std::string& in) { return in + "PASS\r\n"; }) +
                           "            PASS\r\n"
                           "        Checking access to your mail server host\r\n"
                           "            Trying connection to [127.0.0.3]...\r\n"
                           "                Unable to connect to server:\r\n"
                           "                please see the Errors log for details.\r\n"
                           "                FAIL\r\n"
                           "            Unable to contact your mail server ([127.0.0.3]).\r\n"
                           "            If your computer is not currently connected\r\n"
                           "            to the Internet, this is to be expected,\r\n"
                           "            so this test will not be reported as a failure.\r\n"
                           "            If you believe your computer should currently\r\n"
                           "            be connected to the Internet, you should\r\n"
                           "            find out why your mail server is inaccessible.\r\n"
                           "            PASS\r\n"
                           "        PASS\r\n"
                           "    PASS\r\n";
    EXPECT_EQ(report, expected);
}

// ---------------------------------------------------------------------------
// The router test.

TEST_F(SelfTestTest, RouterPassesAtOnceWithAMailServerHost)
{
    Configure("MailServerHost: relay.example.test\r\n");
    int result = 0;
    EXPECT_EQ(Report(SelfTest_Router, &result), "T\r\n    Checking router environment\r\n        PASS\r\n    PASS\r\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dns_->queries(), 0);
}

TEST_F(SelfTestTest, RouterWithoutNameServersExplainsAndLogs)
{
    ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "NameServer", ""), 0);
    int result = 0;
    EXPECT_EQ(Report(SelfTest_Router, &result),
              "T\r\n    Checking router environment\r\n"
              "        Checking local host's DNS server addresses\r\n"
              "            The local host does not appear to be using DNS (the\r\n"
              "            Domain Name Service).  If this is intentional, please\r\n"
              "            run Quillon Mail server setup and change the routing method\r\n"
              "            to use a remote mail server host, not DNS.  Otherwise,\r\n"
              "            please check the local TCP/IP and DNS configuration.\r\n"
              "            FAIL\r\n"
              "        FAIL\r\n"
              "    FAIL\r\n");
    EXPECT_LT(result, 0);
    LogRecord last = errorRecords().back();
    EXPECT_EQ(last["Error"], "DNS server addresses are not set up");
    EXPECT_EQ(last["Suggestion"], "Check TCP/IP and DNS configuration");
}

TEST_F(SelfTestTest, RouterChecksServersMxRecordsAndTheFirewall)
{
    Configure("FirewallHost: wall.example.test\r\n");
    int result = 0;
    std::string report = Report(SelfTest_Router, &result);
    EXPECT_EQ(report, "T\r\n    Checking router environment\r\n"
                      "        Checking local host's DNS server addresses\r\n"
                      "            PASS\r\n"
                      "        Checking DNS servers\r\n"
                      "            Checking DNS server [127.0.0.1]...\r\n"
                      "                PASS\r\n"
                      "            PASS\r\n"
                      "        Checking local host's MX records\r\n"
                      "            PASS\r\n"
                      "        Checking the firewall domain\r\n"
                      "            DNS contains no MX records (mail routing instructions)\r\n"
                      "            or A records (addresses) for your firewall.  This means\r\n"
                      "            that mail cannot be sent via your firewall, and\r\n"
                      "            communication outside your organization may not be\r\n"
                      "            possible.  Please check that you do actually need a\r\n"
                      "            firewall and check that you have given the right name for\r\n"
                      "            it: the name you've given is 'wall.example.test'.\r\n"
                      "            If you are not sure of your firewall's name, please\r\n"
                      "            consult your network administrator or Internet service\r\n"
                      "            provider.\r\n"
                      "            FAIL\r\n"
                      "        FAIL\r\n"
                      "    FAIL\r\n");
    EXPECT_LT(result, 0);
    LogRecord last = errorRecords().back();
    EXPECT_EQ(last["Error"], "DNS contains no MX or A records for firewall");
    EXPECT_EQ(last["Firewall name"], "wall.example.test");
    EXPECT_EQ(last["Suggestion"], "Check name, consult network manager or Internet provider");
}

class ForwardedSelfTestTest : public SelfTestTest {
protected:
    Zone zone() override { return Zone{{{kLocal, "relay.example.test"}}, {{"relay.example.test", {127, 0, 0, 5}}}}; }
};

TEST_F(ForwardedSelfTestTest, MxRecordsThatSendTheMailElsewhereAreListed)
{
    std::string report = Report(SelfTest_Router);
    EXPECT_NE(report.find("        Checking local host's MX records\r\n"
                          "            DNS contains MX records (mail routing instructions) that\r\n"
                          "            forward all the local host's mail elsewhere.  Here is\r\n"
                          "            where your mail will be sent:\r\n"
                          "                    relay.example.test\r\n"
                          "            If this is unexpected, please consult your network\r\n"
                          "            administrator or Internet service provider.\r\n"
                          "            PASS\r\n"),
              std::string::npos)
        << report;
}

// ---------------------------------------------------------------------------
// TEST DOMAIN.

TEST_F(SelfTestTest, DomainReports)
{
    scripted::Server remote("127.0.0.2", 0, scripted::Script{});
    scripted::Server local("0.0.0.0", 0, scripted::Script{});
    Service("smtp", remote.port());
    Configure("SmtpInboundPort: " + std::to_string(local.port()) + "\r\n");
    struct Case {
        const char* domain;
        std::string expected;
        int result;
    } cases[] = {
        {"remote.test",
         "Checking access to domain remote.test\r\n"
         "    Trying connection to [127.0.0.2]...\r\n"
         "        PASS\r\n"
         "    At least one serving host responded.\r\n"
         "    PASS\r\n",
         1},
        {"nowhere.test",
         "Checking access to domain nowhere.test\r\n"
         "    Domain does not exist.\r\n"
         "    FAIL\r\n",
         -1},
        {kLocal,
         std::string("Checking access to domain ") + kLocal +
             "\r\n"
             "    Domain is served by the local host.\r\n"
             "    Checking Quillon Mail SMTP service\r\n"
             "        Checking response from local server\r\n" +
             PerAddress(3, [](const std::string& in) { return in + "PASS\r\n"; }) +
             "            PASS\r\n"
             "        PASS\r\n"
             "    PASS\r\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        MemChannel channel;
        BufIo* output = nullptr;
        BufIo_Open(&channel, MemChannel::write, MemChannel::read, nullptr, nullptr, &output);
        EXPECT_EQ(SelfTest_Domain(c.domain, &output), c.result);
        BufIo_Close(&output);
        EXPECT_EQ(channel.output, c.expected);
    }
}

} // namespace
