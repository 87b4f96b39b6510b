/*
 * Probes the host's DNS set-up and its mail listeners over real connections and records the
 * findings in a tree of TestStep objects. A test begins a step under its parent, adds comments,
 * and ends it with -1 for failed, 1 for passed, or 0 to let the steps inside decide. SelfTest_Run
 * and SelfTest_Domain open the top step, which alone is given the output; the other tests hang
 * below it. A helper that ends a step has finished with it, so its caller must return without
 * using that step again.
 */
#include "SelfTest.h"

#include "Attr.h"
#include "Config.h"
#include "Dns.h"
#include "Envmt.h"
#include "ErrMsg.h"
#include "Http.h"
#include "Listener.h"
#include "Log.h"
#include "Retry.h"
#include "Route.h"
#include "Scm.h"
#include "SmtpClient.h"
#include "Sock.h"
#include "Version.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>

namespace {

const char* const kSeeErrors = "please see the Errors log for details.";
const char* const kSeeErrorsLog = "please see Errors log for details.";
const char* const kReadConfiguration = "Unable to read Quillon Mail configuration information:";
const char* const kRejected = "Server rejected connection.  Response was:";
const char* const kReadAddresses = "Unable to read local host's addresses:";

enum { PROBE_TIMEOUT = 60 };

void comment(TestStep* step, std::initializer_list<const char*> lines)
{
    for (const char* line : lines)
        Test_Comment(step, line);
}

// Ends the step as failed after its comments.
int fail(TestStep** step, std::initializer_list<const char*> lines)
{
    comment(*step, lines);
    // The -1 is the step's own verdict, and callers return the result of this call straight on as
    // theirs.
    return Test_End(step, -1);
}

// Closes a probe's connection, whatever the outcome; the verdict is made
// already, so a failure to close changes nothing.
void closeProbe(BufIo** connection)
{
    if (Sock_Disconnect(connection) < 0)
        ErrMsg_Clear();
}

// The failure on the error stack goes to "Errors"; the probe's connection
// (when given) is closed and the step fails with the comment and the
// pointer to the log.
int failLogged(TestStep** step, const char* text, BufIo** connection = nullptr, const char* pointer = kSeeErrors)
{
    // Posting comes first because closeProbe may clear the error stack, and the reason for the
    // failure would be lost with it.
    Log_PostError();
    if (connection != nullptr)
        closeProbe(connection);
    return fail(step, {text, pointer});
}

// For a server that answered, but not as hoped: nothing is on the error stack then, so the reply
// itself is quoted in the report and no log is mentioned.
int failRejected(TestStep** step, const std::string& response)
{
    // Kept in a variable because the list passed to fail holds bare pointers, which must stay
    // valid until the comments are written.
    std::string quoted = "    '" + response + "'";
    return fail(step, {kRejected, quoted.c_str()});
}

int sendLine(BufIo** connection, const char* text)
{
    if (BufIo_WriteLine(connection, text) < 0)
        return -1;
    // The line may still sit in the buffer after the write; without the flush the server would not
    // see it, and the read that follows would wait for a reply to nothing.
    return BufIo_Flush(connection);
}

// A listener of the host: its step title, where it listens, what it greets
// with and how a client leaves.
struct Listener {
    const char* title;
    const char* portSetting;
    const char* service;
    int defaultPort;
    const char* greeting;
    const char* closing;
};

const Listener kPop3 = {"Checking Quillon Mail POP3 service", "Pop3InboundPort", "pop3", 110, "+OK", "QUIT"};
const Listener kImap = {"Checking Quillon Mail IMAP service", "ImapInboundPort", "imap4", 143, "* OK", "LOGOUT"};
// Unlike the other two it has no port setting, so portSetting is null and the port comes from the
// service name or the default.
const Listener kAdmin = {"Checking Quillon Mail administration service", nullptr, "nwd-mbadmin", 1655, "+OK", "QUIT"};

// One address of the host: connect, read the greeting, leave.
int probeAddress(const Listener& l, const char* address, const char* service, int port, TestStep* parent)
{
    TestStep* step = nullptr;
    std::string title = std::string("Trying connection to ") + address + "...";
    Test_Begin(parent, nullptr, title.c_str(), &step);
    BufIo* connection = nullptr;
    if (Sock_Connect(address, service, port, &connection) != 0) {
        Log_PostError();
        return fail(&step, {"Unable to connect to server:", kSeeErrors});
    }
    // On 1 the step has been failed and ended already, so neither the step nor the connection is
    // touched again here.
    if (Listener_FailHeldElsewhere(&step, service, port, &connection) == 1)
        return -1;
    Sock_SetTimeout(&connection, PROBE_TIMEOUT, PROBE_TIMEOUT);
    if (BufIo_Flush(&connection) < 0) {
        return failLogged(&step, "Unable to write to server:", &connection);
    }
    char greeting[BUFIO_LINESIZE];
    // The end of input is a read failure of the channel too.
    if (BufIo_ReadLine(&connection, greeting, nullptr) < 0)
        return failLogged(&step, "Unable to read response from server:", &connection);
    // Only the start of the line has to match, in either case: "+OK ready" passes for "+OK", while
    // "-ERR busy" is quoted back as a rejection.
    if (strncasecmp(greeting, l.greeting, std::strlen(l.greeting)) != 0) {
        closeProbe(&connection);
        return failRejected(&step, greeting);
    }
    // The closing command is sent so that the server sees an orderly end; its answer is not waited
    // for, as the greeting has already settled the matter.
    if (sendLine(&connection, l.closing) < 0) {
        return failLogged(&step, "Unable to write to server:", &connection);
    }
    closeProbe(&connection);
    return Test_End(&step, 1);
}

// The listener probe: one inner step per address of the host.
int probeListener(const Listener& l, TestStep* parent)
{
    TestStep* step = nullptr;
    Test_Begin(parent, nullptr, l.title, &step);
    const char* service = nullptr;
    int port = 0;
    // The choice is made once, so that all addresses are tried on the same service and port.
    Listener_ChoosePort(l.portSetting, l.service, l.defaultPort, &service, &port);
    for (int n = 1;; n++) {
        char address[ENVMT_BUFSIZE];
        int r = Envmt_Read("Addresses", n, address);
        // Not being able to list the addresses fails the whole listener step, whereas running out
        // of them (0) is the normal end of the loop.
        if (r < 0)
            return failLogged(&step, kReadAddresses);
        if (r == 0)
            break;
        // The result can be dropped: the inner step hangs below this one, and ending this one with
        // 0 lets a failed address count.
        probeAddress(l, address, service, port, step);
    }
    return Test_End(&step, 0);
}

// The reply line as the server sent it: the code, then its text.
std::string replyLine(const SmtpReply& reply)
{
    // Takes exactly three characters, so digit need not end in a null. Digits 220 with the text
    // "ready" give "220 ready"; without a text the code stands alone, with no trailing space.
    std::string line(reply.digit, 3);
    if (reply.text[0] != '\0')
        line += std::string(" ") + reply.text;
    return line;
}

// One SMTP server at service and port; local: one of the host's own
// addresses, where this server's own listener is to answer.
int probeSmtp(const char* host, const char* service, int port, TestStep* parent, bool local)
{
    TestStep* step = nullptr;
    std::string title = std::string("Trying connection to ") + host + "...";
    Test_Begin(parent, nullptr, title.c_str(), &step);
    BufIo* connection = nullptr;
    int r = Sock_Connect(host, service, port, &connection);
    if (r != 0) {
        // Only -1 is a failure with an error worth logging. The other non-zero results mean that
        // the name does not exist, which the report says in plain words, so the error stack is
        // just cleared.
        if (r == -1) {
            Log_PostError();
            return fail(&step, {"Unable to connect to server:", kSeeErrors});
        }
        ErrMsg_Clear();
        return fail(&step, {"Unable to connect to server:", "domain does not exist."});
    }
    // Asked only for the host's own addresses, where another program might hold the port; for a
    // remote host the question makes no sense.
    if (local && Listener_FailHeldElsewhere(&step, service, port, &connection) == 1)
        return -1;
    SmtpReply reply;
    if (Smtp_ReadReply(&connection, Smtp_Timeout(SMTP_TIMEOUT_INITIAL220), &reply) < 0) {
        return failLogged(&step, "Unable to read response from server:", &connection);
    }
    // The first two digits decide: 220 passes, while 421 or 554 is reported as a rejection with
    // the full reply line.
    if (reply.digit[0] != '2' || reply.digit[1] != '2') {
        closeProbe(&connection);
        return failRejected(&step, replyLine(reply));
    }
    // The name is asked for on the open connection, so this has to come after the connect.
    char name[SOCK_NAMESIZE];
    Sock_HeloName(&connection, name);
    std::string helo = std::string("HELO ") + name;
    if (sendLine(&connection, helo.c_str()) < 0 ||
        Smtp_ReadReply(&connection, Smtp_Timeout(SMTP_TIMEOUT_ACK), &reply) < 0) {
        return failLogged(&step, "Unable to read response from server:", &connection);
    }
    // Here any 25x reply will do, 250 being the usual one.
    if (reply.digit[0] != '2' || reply.digit[1] != '5') {
        closeProbe(&connection);
        return failRejected(&step, reply.text);
    }
    // A separate reply, since the answer to QUIT has no bearing on the verdict.
    SmtpReply bye;
    if (sendLine(&connection, "QUIT") < 0 || Smtp_ReadReply(&connection, Smtp_Timeout(SMTP_TIMEOUT_ACK), &bye) < 0)
        ErrMsg_Clear(); // the server has answered HELO: the probe passed
    closeProbe(&connection);
    // Reached only after HELO was accepted. The failing paths above record nothing, so a failed
    // probe does not touch the host's retry state.
    if (Retry_RecordOutcome(host, 0) < 0)
        Log_PostError();
    return Test_End(&step, 1);
}

// Ends outer as well as its own step when it fails, since without name servers the rest of the
// router test has nothing to work with. After a result below 0 the caller must return at once and
// leave outer alone.
int testDnsServers(TestStep* outer)
{
    TestStep* step = nullptr;
    Test_Begin(outer, nullptr, "Checking local host's DNS server addresses", &step);
    // Index 0 and no buffer: only the answer whether there are such addresses is wanted here, and
    // the addresses themselves are read one by one in testEachDnsServer.
    int r = Envmt_Read("DnsAddresses", 0, nullptr);
    if (r < 0) {
        Log_PostError();
        fail(&step, {"Unable to discover addresses of local host's DNS servers:"});
        return fail(&outer, {kSeeErrors});
    }
    if (r == 0) {
        // Finding none is not an error of the call, so a message is posted by hand to give the
        // Errors log an entry with a suggestion.
        ErrMsg_PostMessage("DNS server addresses are not set up");
        ErrMsg_PostParameter("Suggestion", "Check TCP/IP and DNS configuration");
        Log_PostError();
        fail(&step, {"The local host does not appear to be using DNS (the",
                     "Domain Name Service).  If this is intentional, please",
                     "run Quillon Mail server setup and change the routing method",
                     "to use a remote mail server host, not DNS.  Otherwise,",
                     "please check the local TCP/IP and DNS configuration."});
        return Test_End(&outer, -1);
    }
    return Test_End(&step, 1);
}

// Each name server answers an MX query for the local host.  Below 0 when
// the whole router test ends here.
int testEachDnsServer(const char* hostName, TestStep* outer)
{
    TestStep* inner = nullptr;
    Test_Begin(outer, nullptr, "Checking DNS servers", &inner);
    for (int n = 1;; n++) {
        char address[ENVMT_BUFSIZE];
        int r = Envmt_Read("DnsAddresses", n, address);
        if (r < 0) {
            failLogged(&inner, "Unable to read address of DNS server:", nullptr, kSeeErrorsLog);
            // inner has been ended by failLogged, but outer has not; that is left to
            // SelfTest_Router.
            return -1;
        }
        if (r == 0)
            break;
        TestStep* step = nullptr;
        std::string title = std::string("Checking DNS server ") + address + "...";
        Test_Begin(inner, nullptr, title.c_str(), &step);
        unsigned char answer[DNS_ANSWERSIZE];
        // What the answer says is not looked at. The query only has to succeed for the server to
        // count as working.
        if (Dns_Query(address, 0, hostName, DNS_CLASS_IN, DNS_TYPE_MX, answer, sizeof answer, nullptr) < 0) {
            failLogged(&step, "No response from DNS server:", nullptr, kSeeErrorsLog);
            // The first server that fails ends the walk, so those after it are not asked. The
            // function still returns 0, and the router test goes on to the MX records.
            break;
        }
        Test_End(&step, 1);
    }
    Test_End(&inner, 0);
    return 0;
}

// Whether the name has MX (type DNS_TYPE_MX) or A records: 1 some, 0 none
// (a name error included), -1 posted.
int hasRecords(const char* name, int type)
{
    int r;
    bool found;
    if (type == DNS_TYPE_MX) {
        ServerList* list = nullptr;
        r = Dns_LookupMx(name, &list);
        // Noted before the list is freed. An empty list without a failure is what turns into the
        // result 0.
        found = list != nullptr;
        Dns_FreeServerList(&list);
    } else {
        AddressList* list = nullptr;
        r = Dns_LookupAddresses(name, &list);
        found = list != nullptr;
        Dns_FreeAddressList(&list);
    }
    return r < 0 ? -1 : found ? 1 : 0;
}

const std::initializer_list<const char*> kLocalMxFailure = {
    "Unable to read the local host's MX records (mail routing",
    "instructions) from the local DNS servers.  Please see the",
    "Errors log for details.",
};

// Tells three cases apart. A failed lookup fails the step; no MX records passes with advice,
// because mail can work without them; and when there are records, Route_FindServers shows whether
// they lead away from this host.
void testLocalMx(const char* hostName, TestStep* outer)
{
    TestStep* step = nullptr;
    Test_Begin(outer, nullptr, "Checking local host's MX records", &step);
    int r = hasRecords(hostName, DNS_TYPE_MX);
    bool none = r == 0;
    if (r < 0) {
        Log_PostError();
        fail(&step, kLocalMxFailure);
        return;
    }
    if (none) {
        comment(step, {"DNS contains no MX records (mail routing instructions)",
                       "for the local host.  This will not stop the mail system",
                       "working, but it may cause distant parts of the Internet",
                       "to experience problems contacting your host.  Please consult",
                       "your network administrator or Internet service provider."});
        Test_End(&step, 1);
        return;
    }
    ServerList* servers = nullptr;
    // On failure the list is freed all the same, in case part of it was built.
    if (Route_FindServers(hostName, &servers) < 0) {
        Dns_FreeServerList(&servers);
        Log_PostError();
        fail(&step, kLocalMxFailure);
        return;
    }
    // A null list means that the local host serves its own name, which needs no comment. Otherwise
    // the mail goes elsewhere; that may be intended, so the hosts are listed and the step still
    // passes.
    if (servers != nullptr) {
        comment(step, {"DNS contains MX records (mail routing instructions) that",
                       "forward all the local host's mail elsewhere.  Here is", "where your mail will be sent:"});
        for (ServerList* s = servers; s != nullptr; s = s->next) {
            std::string line = std::string("        ") + s->hostName;
            Test_Comment(step, line.c_str());
        }
        comment(step,
                {"If this is unexpected, please consult your network", "administrator or Internet service provider."});
    }
    Dns_FreeServerList(&servers);
    Test_End(&step, 1);
}

void testFirewall(const char* name, TestStep* outer)
{
    TestStep* step = nullptr;
    Test_Begin(outer, nullptr, "Checking the firewall domain", &step);
    static const std::initializer_list<const char*> failure = {
        "Unable to read the firewall host's MX records (mail routing",
        "instructions) from the local DNS servers.  Please see the",
        "Errors log for details.",
    };
    // MX records are tried first and A records only when there are none; either kind is enough to
    // reach the firewall, so the first hit passes the step.
    for (int type : {DNS_TYPE_MX, DNS_TYPE_A}) {
        int r = hasRecords(name, type);
        if (r < 0) {
            Log_PostError();
            fail(&step, failure);
            return;
        }
        if (r > 0) {
            Test_End(&step, 1);
            return;
        }
    }
    ErrMsg_PostMessage("DNS contains no MX or A records for firewall");
    ErrMsg_PostParameter("Firewall name", name);
    ErrMsg_PostParameter("Suggestion", "Check name, consult network manager or Internet provider");
    Log_PostError();
    // Must outlive the call to fail below, which is handed a pointer to its text.
    std::string given = std::string("it: the name you've given is '") + name + "'.";
    fail(&step,
         {"DNS contains no MX records (mail routing instructions)",
          "or A records (addresses) for your firewall.  This means", "that mail cannot be sent via your firewall, and",
          "communication outside your organization may not be", "possible.  Please check that you do actually need a",
          "firewall and check that you have given the right name for", given.c_str(),
          "If you are not sure of your firewall's name, please",
          "consult your network administrator or Internet service", "provider."});
}

} // namespace

bool Service_IsDisabled(const char* name)
{
    ScmConfig config;
    // The start type is looked at only when the query returned 1, as config may not be filled in
    // otherwise.
    return Scm_QueryConfig(name, &config) == 1 && config.startType == SCM_START_DISABLED;
}

int SelfTest_SmtpHost(const char* host, TestStep* parent)
{
    return probeSmtp(host, "smtp", 25, parent, false);
}

int SelfTest_Pop3(TestStep* parent)
{
    return probeListener(kPop3, parent);
}

int SelfTest_Imap(TestStep* parent)
{
    if (!Service_IsDisabled("QLM-IMAP"))
        return probeListener(kImap, parent);
    // A service switched off on purpose is no fault, so the step appears under its usual title,
    // says how to turn the service on again, and passes.
    TestStep* step = nullptr;
    Test_Begin(parent, nullptr, kImap.title, &step);
    Test_Comment(step, "IMAP service is disabled - to re-enable, use Control Panel|Services");
    return Test_End(&step, 1);
}

int SelfTest_Admin(TestStep* parent)
{
    return probeListener(kAdmin, parent);
}

int SelfTest_Smtp(TestStep* parent)
{
    // Done before any probe, because probeSmtp takes its waiting times from Smtp_Timeout.
    if (Smtp_ReadTimeouts() < 0)
        Log_PostError(); // the time-outs held stay
    TestStep* outer = nullptr;
    Test_Begin(parent, nullptr, "Checking Quillon Mail SMTP service", &outer);

    // The host's own listener, on each of its addresses.
    TestStep* step = nullptr;
    Test_Begin(outer, nullptr, "Checking response from local server", &step);
    const char* service = nullptr;
    int port = 0;
    Listener_ChoosePort("SmtpInboundPort", "smtp", 25, &service, &port);
    for (int n = 1;; n++) {
        char address[ENVMT_BUFSIZE];
        int r = Envmt_Read("Addresses", n, address);
        if (r < 0) {
            failLogged(&step, kReadAddresses);
            // The failed inner step already counts against outer, so 0 is enough here; the relay
            // host is not tried.
            return Test_End(&outer, 0);
        }
        if (r == 0)
            break;
        probeSmtp(address, service, port, step, true);
    }
    Test_End(&step, 0);

    char host[ATTR_BUFSIZE];
    int r = Config_ReadString("MailServerHost", host);
    if (r < 0) {
        Log_PostError();
        return fail(&outer, {"Unable to read local configuration information:", kSeeErrors});
    }
    // Without a relay host there is nothing more to reach, and the local listener alone decides
    // the result.
    if (r == 0 || host[0] == '\0')
        return Test_End(&outer, 0);

    // The relay host may well be out of reach: that never fails the test.
    Test_Begin(outer, nullptr, "Checking access to your mail server host", &step);
    if (SelfTest_SmtpHost(host, step) < 0) {
        std::string unable = std::string("Unable to contact your mail server (") + host + ").";
        comment(step, {unable.c_str(), "If your computer is not currently connected",
                       "to the Internet, this is to be expected,", "so this test will not be reported as a failure.",
                       "If you believe your computer should currently", "be connected to the Internet, you should",
                       "find out why your mail server is inaccessible."});
    }
    // Ended with its own verdict, so that an inner failure stops here.
    Test_End(&step, 1);
    return Test_End(&outer, 0);
}

// Runs from the general to the particular, and each stage decides whether the next makes sense: a
// relay host makes DNS unnecessary, DNS servers must be set up before they are queried, and the
// firewall is checked only when one is named.
int SelfTest_Router(TestStep* parent)
{
    TestStep* outer = nullptr;
    Test_Begin(parent, nullptr, "Checking router environment", &outer);
    char value[ATTR_BUFSIZE];
    int r = Config_ReadString("MailServerHost", value);
    if (r < 0) {
        Log_PostError();
        return fail(&outer, {kReadConfiguration, kSeeErrors});
    }
    if (r > 0 && value[0] != '\0')
        return Test_End(&outer, 1); // mail goes to that host

    // outer was ended in there, so it must not be ended a second time.
    if (testDnsServers(outer) < 0)
        return -1;

    char hostName[ENVMT_BUFSIZE];
    r = Envmt_Read("FullyQualifiedDomainName", 0, hostName);
    if (r < 0) {
        Log_PostError();
        return fail(&outer, {"Unable to discover the local hostname:", kSeeErrors});
    }
    if (testEachDnsServer(hostName, outer) < 0)
        return Test_End(&outer, -1);
    // Has no result to check: a failure is held by its step and comes out when outer is ended with
    // 0.
    testLocalMx(hostName, outer);

    r = Config_ReadString("FirewallHost", value);
    if (r < 0) {
        Log_PostError();
        return fail(&outer, {kReadConfiguration, kSeeErrors});
    }
    if (r > 0 && value[0] != '\0')
        testFirewall(value, outer);
    return Test_End(&outer, 0);
}

int SelfTest_Run(BufIo** output)
{
    TestStep* top = nullptr;
    std::string title = std::string("Checking ") + Version_Name();
    Test_Begin(nullptr, output, title.c_str(), &top);
    // The results of the single tests are ignored on purpose, so that one failure does not keep
    // the others from running; the last line gathers them.
    Envmt_Test(top);
    SelfTest_Router(top);
    SelfTest_Smtp(top);
    SelfTest_Pop3(top);
    SelfTest_Imap(top);
    SelfTest_Admin(top);
    Http_Test(top);
    return Test_End(&top, 0);
}

int SelfTest_Domain(const char* name, BufIo** output)
{
    TestStep* top = nullptr;
    std::string title = std::string("Checking access to domain ") + name;
    Test_Begin(nullptr, output, title.c_str(), &top);
    ServerList* servers = nullptr;
    // Three answers matter: below 0 is a failed lookup, 0 an unknown domain, and otherwise a null
    // list means this host serves the domain itself.
    int r = Route_FindServers(name, &servers);
    if (r < 0) {
        Dns_FreeServerList(&servers);
        return failLogged(&top, "Unable to discover which hosts serve the domain:");
    }
    if (r == 0)
        return fail(&top, {"Domain does not exist."});
    if (servers == nullptr) {
        Test_Comment(top, "Domain is served by the local host.");
        SelfTest_Smtp(top);
        return Test_End(&top, 0);
    }
    bool reached = false;
    // Goes through the hosts in list order and stops at the first that answers, so later ones stay
    // untested.
    for (ServerList* s = servers; s != nullptr && !reached; s = s->next)
        reached = SelfTest_SmtpHost(s->hostName, top) >= 0;
    Dns_FreeServerList(&servers);
    if (!reached)
        return fail(&top, {"Unable to contact any host serving the domain."});
    Test_Comment(top, "At least one serving host responded.");
    // Ends with 1 and not 0, so that hosts which failed before one answered do not fail the
    // domain.
    return Test_End(&top, 1);
}
