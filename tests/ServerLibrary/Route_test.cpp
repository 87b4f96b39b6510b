/*
 * Checks how a recipient's text becomes either a local mailbox or a remote target, and which
 * servers that target gets. Route_ParseRecipient splits the text and decides between local, remote
 * and refused; for a remote target, Route_FindServers lists the servers by MX preference and stops
 * where the local host appears. The answers come from zones set up by the tests, and Configure
 * adds relay, firewall or alias settings that change the path. Several tests compare Queries()
 * before and after a call to prove that a decision was made without asking a name server.
 */
#include "RouterFixture.h"

namespace {

using namespace routertest;

class RouteTest : public RouterTest {
protected:
    // Gives each test two remote domains with one mail server each. No test makes a zone for
    // "nowhere.test", and the cases for domains that do not exist rely on that.
    void SetUp() override
    {
        RouterTest::SetUp();
        Zone("remote.test", {{10, "mx.remote.test"}});
        Zone("mx.remote.test", {}, {{198, 51, 100, 1}});
        Zone("far.test", {{10, "mx.far.test"}});
        Zone("mx.far.test", {}, {{198, 51, 100, 2}});
    }

    // A result of 1 means that the recipient is decided, even if it is refused; 0 means that it
    // has to be tried again later. A refusal is recognised by a reason that is not empty, and a
    // local recipient by its local part.
    struct Parsed {
        int result;
        std::string address, domain, localPart, reason, term;
    };
    Parsed Parse(const std::string& recipient)
    {
        char address[ROUTE_TEXTSIZE], domain[ROUTE_TEXTSIZE], local[ROUTE_TEXTSIZE];
        char reason[ROUTE_TEXTSIZE], term[ROUTE_TEXTSIZE];
        // All five buffers are turned into strings whatever the result, so the function has to
        // fill each of them even when it refuses or gives up.
        int r = Route_ParseRecipient(recipient.c_str(), address, domain, local, reason, term);
        return {r, address, domain, local, reason, term};
    }

    // An empty list has two meanings, told apart by the result: with 1 the domain is served by
    // this host, with 0 it does not exist.
    std::vector<std::string> Servers(const std::string& target, int expected = 1)
    {
        ServerList* list = nullptr;
        EXPECT_EQ(Route_FindServers(target.c_str(), &list), expected) << target;
        std::vector<std::string> out;
        for (ServerList* s = list; s != nullptr; s = s->next)
            out.push_back(std::to_string(s->preference) + " " + s->hostName);
        // The names have been copied into strings by now, so the list can go.
        Dns_FreeServerList(&list);
        return out;
    }
};

// "%" in a case stands for the local host's name.
std::string WithHost(std::string text, const std::string& host)
{
    // The search goes on behind the inserted name, so a "%" within the host name could not be
    // replaced again and again.
    for (size_t at = 0; (at = text.find('%', at)) != std::string::npos; at += host.size())
        text.replace(at, 1, host);
    return text;
}

TEST_F(RouteTest, RecipientsAreParsedIntoAddressDomainAndLocalPart)
{
    struct Case {
        const char* recipient;
        const char* address;
        const char* domain;
        const char* localPart;
        const char* reason;
        const char* term;
    };
    // Some rows differ in small ways that callers can see. If the recipient's own domain does not
    // exist, it is still given as the domain, but for a missing hop of a source route the domain
    // stays empty. An empty quoted local part is refused with address and domain kept, while "<>"
    // leaves everything empty. The path ends at the first ">" outside quotes, so "a>b" in quotes
    // stays whole although parameters follow.
    const Case cases[] = {
        // Local recipients, with quoting resolved in the local part only.
        {"<joe@%>", "joe@%", "%", "joe", "", ""},
        {"  << joe@%>  \t", "joe@%", "%", "joe", "", ""},
        {"<\"joe smith\"@%>", "\"joe smith\"@%", "%", "joe smith", "", ""},
        {"<\"a@b\"@%>", "\"a@b\"@%", "%", "a@b", "", ""},
        {"<j\\@oe@%>", "j\\@oe@%", "%", "j@oe", "", ""},
        {"<\"x\\\"y\"@%>", "\"x\\\"y\"@%", "%", "x\"y", "", ""},
        // Bare names get the local host's name.
        {"<joe>", "joe@%", "", "joe", "", ""},
        {"joe@", "joe@%", "", "joe", "", ""},
        {"Postmaster", "Postmaster@%", "", "Postmaster", "", ""},
        // Remote recipients: no local part; the domain is the target.
        {"<joe@remote.test>", "joe@remote.test", "remote.test", "", "", ""},
        {"<JOE@Remote.Test>", "JOE@Remote.Test", "Remote.Test", "", "", ""},
        // Source routes: local hops are stepped over, the first remote hop
        // is the target and the route is kept from there.
        {"<@%:joe@%>", "joe@%", "%", "joe", "", ""},
        {"<@%,@remote.test:joe@far.test>", "@remote.test:joe@far.test", "remote.test", "", "", ""},
        {"<@remote.test,@far.test:joe@%>", "@remote.test,@far.test:joe@%", "remote.test", "", "", ""},
        {"<@%,@%:joe@far.test>", "joe@far.test", "far.test", "", "", ""},
        // Non-existent domains and invalid syntax.
        {"<joe@nowhere.test>", "joe@nowhere.test", "nowhere.test", "", "Domain does not exist", "nowhere.test"},
        {"<@nowhere.test:joe@%>", "@nowhere.test:joe@%", "", "", "Domain does not exist", "nowhere.test"},
        {"<>", "", "", "", "Invalid address syntax", ""},
        {"<@%:>", "", "", "", "Invalid address syntax", ""},
        {"<@%>", "", "", "", "Invalid address syntax", ""},
        {"<\"\"@%>", "\"\"@%", "%", "", "Invalid address syntax", ""},
        // Parameters after the path are not part of the address.
        {"<joe@%> NOTIFY=NEVER", "joe@%", "%", "joe", "", ""},
        {"<joe@remote.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;joe@remote.test", "joe@remote.test", "remote.test", "",
         "", ""},
        {"<\"a>b\"@%> X=1", "\"a>b\"@%", "%", "a>b", "", ""},
        {"<joe> NOTIFY=NEVER", "joe@%", "", "joe", "", ""},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(WithHost(c.recipient, host));
        SCOPED_TRACE(c.recipient);
        // Holds for the refused recipients too, as a refusal is a final answer.
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.address, WithHost(c.address, host));
        EXPECT_EQ(p.domain, WithHost(c.domain, host));
        EXPECT_EQ(p.localPart, c.localPart);
        EXPECT_EQ(p.reason, c.reason);
        EXPECT_EQ(p.term, c.term);
    }
}

TEST_F(RouteTest, AddressTooLongForItsOutputIsInvalidNotCut)
{
    // The local part alone has 1100 characters. Cutting it to fit could turn it into the name of
    // another mailbox, so the test wants a refusal and an empty local part.
    Parsed p = Parse("<" + std::string(1100, 'a') + "@" + host + ">");
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.reason, "Invalid address syntax");
    EXPECT_EQ(p.localPart, "");
}

TEST_F(RouteTest, DnsFailureMeansTryLaterAndIsLogged)
{
    Reg_SetString(HOSTPARAMS_KEY, "NameServer", "127.0.0.1");
    // Moves the name service to a port without a server, so that the query fails instead of
    // reporting a missing domain. Dns_Forget is called after both the server and the port have
    // been changed.
    WriteFile(shared->file("services"), "domain\t\t1/udp\n"); // nobody answers there
    Dns_Forget();
    Parsed p = Parse("<joe@remote.test>");
    // The result of 0 with an empty reason keeps the recipient for a later attempt; a reason here
    // would refuse mail just because the name server is down.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.reason, "");
    EXPECT_FALSE(ErrorText().empty());
}

TEST_F(RouteTest, WithRelayEveryRemoteRecipientGoesToItAndNoQueryIsMade)
{
    Configure("MailServerHost: relay.example.org\r\nAliases: other.example.org\r\n"
              "Aliases: [198.51.100.99]\r\n");
    // Taken after the configuration, so that the comparison at the end covers just the calls of
    // this test.
    int before = Queries();
    EXPECT_EQ(Parse("<joe@remote.test>").domain, "relay.example.org");
    EXPECT_EQ(Parse("<joe@remote.test>").localPart, "");
    // Without a query the host cannot know that this domain is missing, so the recipient is
    // accepted and passed to the relay.
    EXPECT_EQ(Parse("<joe@nowhere.test>").domain, "relay.example.org");
    EXPECT_EQ(Parse("<@far.test:joe@remote.test>").domain, "relay.example.org");
    // Only the target changes to the relay; the address keeps its source route from the first
    // remote hop on.
    EXPECT_EQ(Parse("<@far.test:joe@remote.test>").address, "@far.test:joe@remote.test");
    // The relay does not take over local mail: the host's own name, its aliases in any case and
    // its address literals still give a local part.
    EXPECT_EQ(Parse("<joe@" + host + ">").localPart, "joe");
    EXPECT_EQ(Parse("<joe@OTHER.example.org>").localPart, "joe");
    EXPECT_EQ(Parse("<joe@[198.51.100.99]>").localPart, "joe");
    EXPECT_EQ(Parse("<joe@[127.0.0.1]>").localPart, "joe");
    EXPECT_EQ(Servers("remote.test"), (std::vector<std::string>{"0 relay.example.org"}));
    // For the local host the list is empty even with a relay, so mail for it is not sent out.
    EXPECT_TRUE(Servers(host).empty());
    EXPECT_EQ(Queries(), before);
}

TEST_F(RouteTest, ServerListsFollowMxPreferencesAndStopAtTheLocalHost)
{
    // The local host by name at 10: only more preferred servers stay.
    Zone("backup.test", {{5, "a.backup.test"}, {10, host}, {10, "b.backup.test"}});
    Zone("a.backup.test", {}, {{198, 51, 100, 5}});
    Zone("b.backup.test", {}, {{198, 51, 100, 6}});
    // The local host stands at 10, so everything at 10 or above goes, including "b.backup.test"
    // with the same preference. Passing mail to a server that is no better placed than this host
    // could send it round in a loop.
    EXPECT_EQ(Servers("backup.test"), (std::vector<std::string>{"5 a.backup.test"}));
    // The result of 2 marks a domain for which this host is only a backup: it is among the servers
    // but not the best. A domain that is really local gives 1.
    EXPECT_EQ(Route_IsLocalDomain("backup.test"), 2);
    // The local host as the best server: the domain is local.
    Zone("served.test", {{10, host}, {20, "b.backup.test"}});
    EXPECT_TRUE(Servers("served.test").empty());
    EXPECT_EQ(Route_IsLocalDomain("served.test"), 1);
    // The local host found by one of its addresses.
    Zone("byaddress.test", {{10, "self.byaddress.test"}, {20, "a.backup.test"}});
    // The name is not one of the host's own, so only the loopback address behind it shows that the
    // server is this host.
    Zone("self.byaddress.test", {}, {{127, 0, 0, 1}});
    EXPECT_TRUE(Servers("byaddress.test").empty());
    // No MX records: the domain itself.
    Zone("plain.test", {}, {{198, 51, 100, 7}});
    // The domain stands in for its own mail server, with preference 0.
    EXPECT_EQ(Servers("plain.test"), (std::vector<std::string>{"0 plain.test"}));
    // Address literals.
    EXPECT_TRUE(Servers("[127.0.0.1]").empty());
    EXPECT_EQ(Servers("[198.51.100.8]"), (std::vector<std::string>{"0 [198.51.100.8]"}));
    // A domain that does not exist.
    EXPECT_TRUE(Servers("nowhere.test", 0).empty());
    EXPECT_EQ(Route_IsLocalDomain("nowhere.test"), 0);
    // An empty domain counts as local, which fits the parser: it leaves the domain empty for a
    // bare name such as "joe".
    EXPECT_EQ(Route_IsLocalDomain(""), 1);
    // Local names from "Aliases".
    Configure("Aliases: alias.test\r\n");
    Zone("alias.test", {{10, "ALIAS.TEST"}});
    EXPECT_EQ(Route_IsLocalDomain("alias.test"), 1);
}

TEST_F(RouteTest, FirewallServersComeAfterTheTargetsOwnAndTakeUnknownDomains)
{
    Configure("FirewallHost: fw.test\r\n");
    // "mx.remote.test" is a server of the firewall as well as of "remote.test", which tests how
    // duplicates are treated.
    Zone("fw.test", {{10, "gate.fw.test"}, {20, "mx.remote.test"}});
    Zone("gate.fw.test", {}, {{198, 51, 100, 9}});
    // The firewall's servers are appended behind the target's own. "mx.remote.test" would come
    // again with 20, but it is already in the list and appears once.
    EXPECT_EQ(Servers("remote.test"), (std::vector<std::string>{"10 mx.remote.test", "10 gate.fw.test"}));
    EXPECT_EQ(Servers("nowhere.test"), (std::vector<std::string>{"10 gate.fw.test", "20 mx.remote.test"}));
    Parsed p = Parse("<joe@nowhere.test>");
    // Without a firewall this recipient is refused because the domain does not exist. With one it
    // is accepted and the domain stays the target.
    EXPECT_EQ(p.reason, "");
    EXPECT_EQ(p.domain, "nowhere.test");
    // A domain this host serves stays local whatever the firewall.
    Zone("served.test", {{10, host}});
    EXPECT_EQ(Route_IsLocalDomain("served.test"), 1);
    // A firewall without MX records is the host itself; when it is this
    // host, it adds nothing.
    Configure("FirewallHost: " + host + "\r\n");
    // The firewall contributes no server here, so the result is 0 again, as for any unknown domain
    // without a firewall.
    EXPECT_TRUE(Servers("nowhere.test", 0).empty());
    Configure("FirewallHost: plainfw.test\r\n");
    Zone("plainfw.test", {}, {{198, 51, 100, 10}});
    EXPECT_EQ(Servers("nowhere.test"), (std::vector<std::string>{"0 plainfw.test"}));
}

TEST_F(RouteTest, CutServerListDropsThePreferenceAndAbove)
{
    ServerList* list = nullptr;
    // Points to the link that the next node goes into, first the head and then the last node's
    // next, so the nodes keep the order 5, 10, 10, 20.
    ServerList** end = &list;
    for (int preference : {5, 10, 10, 20}) {
        *end = static_cast<ServerList*>(Vm_Alloc(sizeof(ServerList)));
        (*end)->hostName = Str_Alloc(("h" + std::to_string(preference)).c_str());
        (*end)->preference = static_cast<uint16_t>(preference);
        end = &(*end)->next;
    }
    // The limit itself is removed too: both nodes with 10 and the one with 20 go, and 5 stays.
    Route_CutServerList(&list, 10);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->preference, 5);
    EXPECT_EQ(list->next, nullptr);
    // Cutting at the first node's preference empties the list. The head has to become null, which
    // is why its address is passed, and no node is left for the test to free.
    Route_CutServerList(&list, 5);
    EXPECT_EQ(list, nullptr);
}

TEST_F(RouteTest, EnvelopeAddressesAreAtomsOrOneQuotedString)
{
    // A name without a domain is accepted, but once there is an "@" both sides must be filled.
    // Spaces are allowed only within quotes, and brackets and quotes must be closed. A line break
    // is refused because it would end the SMTP command in the middle of the address and start
    // another one.
    const std::pair<const char*, int> cases[] = {
        {"joe@example.org", 1},
        {"<joe@example.org>", 1},
        {"JOE.SMITH+tag@mail-1.example.org", 1},
        {"!#$%&'*+-/=?^_`{|}~.@example.org", 1},
        {"postmaster", 1},
        {"\"joe smith\"@example.org", 1},
        {"joe@[198.51.100.1]", 1},
        {"@relay.example.org,@b.example.org:joe@example.org", 1},
        {"JOE SMITH@example.org", 0},
        {"JOE>@example.org", 0},
        {"JOE<X@example.org", 0},
        {"JO\"E@example.org", 0},
        {"JOE\r\nRCPT TO:<x@y>@example.org", 0},
        {"JOE,X@example.org", 0},
        {"JOE(X)@example.org", 0},
        {"joe@exa mple.org", 0},
        {"joe@", 0},
        {"@example.org", 0},
        {"\"unterminated@example.org", 0},
        {"", 0},
        {"joe@[198.51.100.1", 0},
        {"@relay:", 0},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(Route_IsEnvelopeAddress(address), expected) << address;
}

} // namespace

TEST_F(RouteTest, HostsOwnNamesAndAddressesAreLocalWithoutAQuery)
{
    // Nothing in the zone knows these names: no name server need answer.
    Configure("Aliases: mail.elsewhere.test\r\nAliases: [198.51.100.77]\r\n");
    // The host name up to its first dot; a name without a dot is taken whole.
    std::string first = host.substr(0, host.find('.'));
    int before = Queries();
    for (const std::string& domain : {host, first, std::string("MAIL.elsewhere.test"), std::string("[198.51.100.77]"),
                                      std::string("[127.0.0.1]")}) {
        EXPECT_EQ(Route_IsLocalDomain(domain.c_str()), 1) << domain;
        Parsed p = Parse("<joe@" + domain + ">");
        EXPECT_EQ(p.localPart, "joe") << domain;
        EXPECT_EQ(p.reason, "") << domain;
    }
    // Covers both calls for each of the five names, so neither the local test nor the parser may
    // have asked.
    EXPECT_EQ(Queries(), before);
    // Any other domain still goes by its MX records.
    EXPECT_EQ(Servers("remote.test"), (std::vector<std::string>{"10 mx.remote.test"}));
    // Also shows that the counter does move when a query is made, so the equality above means
    // something.
    EXPECT_GT(Queries(), before);
}

// Route_NeedsLookup asks no name server and tells exactly the recipients
// whose parse asks one.
TEST_F(RouteTest, RecipientsThatNeedALookUpAreToldApartWithoutAQuery)
{
    struct Case {
        const char* settings;
        const char* recipient; // "%" for the local host's name
        int needs;
    };
    // A foreign address literal needs no query because it names its server itself, and a malformed
    // domain needs none because it is refused first. With a relay, remote recipients need none
    // either. In a source route the first hop that is not this host decides.
    const Case cases[] = {
        {"", "<joe>", 0},
        {"", "<joe@%>", 0},
        {"", "<joe@[127.0.0.1]>", 0},
        {"", "<joe@[198.51.100.5]>", 0}, // a server of its own
        {"", "<x@a..b>", 0},             // refused at once
        {"", "<joe@remote.test>", 1},
        {"", "<joe@nowhere.test>", 1},
        {"", "<@%:joe@remote.test>", 1},
        {"", "<@remote.test:joe@%>", 1},
        {"Aliases: other.example.org\r\n", "<joe@other.example.org>", 0},
        {"MailServerHost: relay.example.org\r\n", "<joe@remote.test>", 0},
        {"MailServerHost: relay.example.org\r\n", "<@far.test:joe@remote.test>", 0},
    };
    for (const Case& c : cases) {
        // Set anew for each case, so a relay or alias does not carry over to the next one.
        Configure(c.settings);
        std::string recipient = WithHost(c.recipient, host);
        int before = Queries();
        EXPECT_EQ(Route_NeedsLookup(recipient.c_str()), c.needs) << recipient << " " << c.settings;
        EXPECT_EQ(Queries(), before) << recipient;
        Parse(recipient);
        // Checks the prediction against a real parse. Three of the cases expect a query for
        // "remote.test", so an answer kept from an earlier case would fail here.
        EXPECT_EQ(Queries() > before, c.needs == 1) << recipient << " " << c.settings;
    }
}

TEST_F(RouteTest, DomainsNoLookUpCouldAnswerAreRefusedAtOnce)
{
    struct Case {
        std::string recipient, reason, term;
    };
    // DNS allows 63 characters in a label and 255 in a whole name; 64 and 300 lie beyond these
    // limits.
    std::string longName(300, 'a');
    std::string longLabel = std::string(64, 'b') + ".test";
    // Two kinds of refusal are kept apart. An empty label, a space or a number of 300 in an
    // address literal is wrong syntax, while a well-formed name that is too long is reported as a
    // domain that does not exist. The term is the domain as written, not the whole address.
    std::vector<Case> cases = {
        {"<x@a..b>", "Invalid address syntax", "a..b"},
        {"<.@.>", "Invalid address syntax", "."},
        {"<alice@.>", "Invalid address syntax", "."},
        {"<@..:x>", "Invalid address syntax", ".."},
        {"<x@bad domain.test>", "Invalid address syntax", "bad domain.test"},
        {"<x@[300.1.2.3]>", "Invalid address syntax", "[300.1.2.3]"},
        {"<x@" + longName + ">", "Domain does not exist", longName},
        {"<x@" + longLabel + ">", "Domain does not exist", longLabel},
    };
    int before = Queries();
    for (const Case& c : cases) {
        Parsed p = Parse(c.recipient);
        // Must be 1: with 0 the recipient would be tried again and again, though no later answer
        // could differ.
        EXPECT_EQ(p.result, 1) << c.recipient;
        EXPECT_EQ(p.reason, c.reason) << c.recipient;
        EXPECT_EQ(p.term, c.term) << c.recipient;
    }
    EXPECT_EQ(Queries(), before);
    // A bad address is the sender's mistake and not a failure of the name service, so nothing is
    // written to the error log.
    EXPECT_EQ(ErrorText(), "");
    // A trailing dot is the root, not an empty label.
    EXPECT_EQ(Parse("<joe@remote.test.>").reason, "");
}
