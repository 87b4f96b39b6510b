/*
 * Checks what Envmt_Read answers for the host name, domain, full name, addresses and DNS servers,
 * and what Envmt_Test reports about them. The fixture swaps the system's host name, its look-up
 * and the path of resolv.conf for hooks fed from one global FakeHost, while registry values are
 * set for real under HOSTPARAMS_KEY. A test fills in the fake, the registry and resolv.conf first,
 * and then goes through read() or runReport(). SystemAddressesIncludeTheLoopback is the exception:
 * it takes the hooks out and asks the machine itself.
 */
#include "HostParams.h"
#include "Registry.h"
#include "TempRoot.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The system as the tests see it: the host name (or its failure), and the
// answer of the host-name look-up (or its failure).
struct FakeHost {
    std::optional<std::string> name;
    int lookupFailure = 0;
    std::string officialName;
    std::vector<std::string> addresses;
} fake;

// Fails as gethostname does, with -1 and errno set, when the fake has no name. That is how a fresh
// FakeHost starts out.
int fakeHostName(std::string* name)
{
    if (!fake.name) {
        errno = EINVAL;
        return -1;
    }
    *name = *fake.name;
    return 0;
}

// Hands back the EAI_ code as it stands and leaves the result untouched on failure. The name asked
// for is ignored, so a test can't tell from the answer which name was looked up.
int fakeLookup(const char*, HostLookup* result)
{
    if (fake.lookupFailure != 0)
        return fake.lookupFailure;
    result->officialName = fake.officialName;
    for (const std::string& a : fake.addresses) {
        // inet_pton writes network byte order, and s_addr is passed on in that order without
        // conversion.
        in_addr addr{};
        inet_pton(AF_INET, a.c_str(), &addr);
        result->addresses.push_back(addr.s_addr);
    }
    return 0;
}

// Reads one value and checks the return code along with it, so a bare call such as
// read("Workspace", 0, 0) is a complete check. The codes used here are 1 for a value, 0 for none
// and -1 for a failure.
std::string read(const char* name, int instance = 0, int expected = 1)
{
    // The buffer starts out non-empty so that the check below proves Envmt_Read clears it when it
    // has no value to give.
    char out[ENVMT_BUFSIZE] = "junk";
    int r = Envmt_Read(name, instance, out);
    EXPECT_EQ(r, expected) << name << " " << instance;
    if (r != 1) {
        EXPECT_STREQ(out, "") << name;
    }
    return out;
}

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class EnvmtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_InitThread();
        ErrMsg_Clear();
        // The fake is global, so what the last test put there has to go. The fresh one has no host
        // name and a look-up that succeeds with nothing in it.
        fake = FakeHost{};
        resolvConf = root.file("resolv.conf");
        hooks.systemHostName = fakeHostName;
        hooks.lookupHost = fakeLookup;
        // This points into the fixture's own string, so resolvConf must keep its value while the
        // hooks are in place. TearDown takes them out before the members are destroyed.
        hooks.resolvConf = resolvConf.c_str();
        HostParams_SetHooks(&hooks);
    }
    void TearDown() override { HostParams_SetHooks(nullptr); }

    // A failed ASSERT here leaves only this helper; the test that called it runs on.
    void setRegistry(const char* name, const char* value) { ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, name, value), 0); }

    TempRoot root;
    std::string resolvConf;
    HostParamsHooks hooks{};
};

// Each row gives the sources and the three names expected from them. In "registry fills in",
// Hostname stays the system's "solo" and Domain is the registry's "reg.example" rather than
// resolv.conf's "other.example", yet the full name is built on the registry's host name:
// "reghost.reg.example". In "failed host name", Hostname is cut at the first dot to "reghost",
// while the full name keeps "reghost.sub" whole.
TEST_F(EnvmtTest, NamesFromTheSystemTheLookUpTheRegistryAndResolvConf)
{
    struct Case {
        const char* what;
        std::optional<std::string> systemName;
        int lookupFailure;
        const char* officialName;
        const char* regHostname; // null: not set
        // Null and "" differ: null leaves the value out, so resolv.conf may supply the domain,
        // while "" stores an empty value that keeps "first.example" from being used.
        const char* regDomain;
        // The first name on the search line is the one taken, and in the "resolv.conf fills in"
        // row it wins over the domain line above it.
        const char* resolv;
        // An empty expected text, here and in the next two fields, also means that Envmt_Read has
        // to return 0.
        const char* hostname;
        const char* domain;
        const char* fullName;
    };
    const Case cases[] = {
        {"official name has the domain", "mailhost", 0, "mailhost.corp.example", nullptr, nullptr, "", "mailhost",
         "corp.example", "mailhost.corp.example"},
        {"system name has the domain", "a.b.example", EAI_NONAME, "", nullptr, nullptr, "", "a", "b.example",
         "a.b.example"},
        {"registry fills in", "solo", 0, "solo", "reghost", "reg.example", "search other.example\n", "solo",
         "reg.example", "reghost.reg.example"},
        {"resolv.conf fills in", "solo", 0, "solo", nullptr, nullptr,
         "domain old.example\nsearch first.example second.example\nnameserver 10.0.0.1\n", "solo", "first.example",
         "solo.first.example"},
        {"empty registry domain", "solo", 0, "solo", nullptr, "", "search first.example\n", "solo", "", ""},
        {"failed look-up", "solo", EAI_AGAIN, "", nullptr, "reg.example", "", "solo", "reg.example",
         "solo.reg.example"},
        {"failed host name", std::nullopt, 0, "", "reghost.sub", "reg.example", "", "reghost", "reg.example",
         "reghost.sub.reg.example"},
        {"nothing known", std::nullopt, 0, "", nullptr, nullptr, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one registry key, so a value set by an earlier row would otherwise count
        // in a later one that leaves it null.
        Reg_DeleteKey(HOSTPARAMS_KEY);
        fake.name = c.systemName;
        fake.lookupFailure = c.lookupFailure;
        fake.officialName = c.officialName;
        if (c.regHostname != nullptr)
            setRegistry("Hostname", c.regHostname);
        if (c.regDomain != nullptr)
            setRegistry("Domain", c.regDomain);
        WriteFile(resolvConf, c.resolv);
        EXPECT_EQ(read("Hostname", 0, c.hostname[0] ? 1 : 0), c.hostname);
        // The lower-case name and instance 1 are deliberate: names match whatever their case, and
        // a single value answers to instance 1 as well as 0.
        EXPECT_EQ(read("domain", 1, c.domain[0] ? 1 : 0), c.domain);
        EXPECT_EQ(read("FullyQualifiedDomainName", 0, c.fullName[0] ? 1 : 0), c.fullName);
    }
}

// A value that exists once is found as instance 0 or 1. Other instances and unknown names give 0
// with an empty buffer, which read() checks.
TEST_F(EnvmtTest, SingleValuesHaveOneInstanceAndUnknownNamesNone)
{
    fake.name = "mailhost.corp.example";
    EXPECT_EQ(read("HOSTNAME", 1), "mailhost");
    read("Hostname", 2, 0);
    read("Hostname", -1, 0);
    read("Workspace", 0, 0);
    EXPECT_EQ(Envmt_Read("Domain", 0, nullptr), 1); // the existence test
}

TEST_F(EnvmtTest, AddressesAreTheLookUpsThenTheInterfacesWithoutRepeats)
{
    fake.name = "mailhost";
    fake.addresses = {"10.9.8.7", "127.0.0.1"};
    std::vector<std::string> all = words(read("Addresses"));
    // The machine's own interfaces may add more, so only a lower bound holds. It has to be an
    // ASSERT, as all[1] is read below.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], "[10.9.8.7]");
    EXPECT_EQ(all[1], "[127.0.0.1]");
    EXPECT_EQ(std::count(all.begin(), all.end(), "[127.0.0.1]"), 1);
    EXPECT_EQ(read("Addresses", 2), "[127.0.0.1]");
    read("Addresses", static_cast<int>(all.size()) + 1, 0);

    fake.addresses = {"10.9.8.7"}; // the loopback interface is added
    all = words(read("Addresses"));
    EXPECT_EQ(all[0], "[10.9.8.7]");
    // The place isn't checked, because other interfaces of the machine may come before the
    // loopback.
    EXPECT_NE(std::find(all.begin(), all.end(), "[127.0.0.1]"), all.end());

    fake.lookupFailure = EAI_NONAME;
    read("Addresses", 0, -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't read local host information");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Failure text"), "HOST_NOT_FOUND");
    // The look-up is still set to fail, so this also shows that a missing host name is the failure
    // reported when both go wrong.
    fake.name.reset();
    read("Addresses", 1, -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't discover local hostname");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Failed service"), "gethostname");
}

// Without hooks the answer depends on the machine running the test, so the loopback address is all
// that is looked for.
TEST_F(EnvmtTest, SystemAddressesIncludeTheLoopback)
{
    HostParams_SetHooks(nullptr);
    std::vector<std::string> all = words(read("Addresses"));
    EXPECT_NE(std::find(all.begin(), all.end(), "[127.0.0.1]"), all.end());
}

TEST_F(EnvmtTest, DnsAddressesKeepOnlyAddresses)
{
    setRegistry("NameServer", " 10.0.0.1 nonsense\t10.0.0.2 ");
    EXPECT_EQ(read("DnsAddresses"), "[10.0.0.1] [10.0.0.2]");
    EXPECT_EQ(read("DnsAddresses", 2), "[10.0.0.2]");
    read("DnsAddresses", 3, 0);

    Reg_DeleteValue(HOSTPARAMS_KEY, "NameServer"); // from resolv.conf now
    // The IPv6 server is left out and the remark after the last address is ignored, which leaves
    // two entries.
    WriteFile(resolvConf, "# resolver\nnameserver 192.0.2.53\nnameserver ::1\nnameserver 192.0.2.54 # second\n"
                          "options ndots:2\n");
    EXPECT_EQ(read("DnsAddresses"), "[192.0.2.53] [192.0.2.54]");
    // An empty registry value still overrides resolv.conf, so the two servers above are no longer
    // reported.
    setRegistry("NameServer", "");
    read("DnsAddresses", 0, 0);
}

// A BufIo that collects what is written.
int collect(IoChannel channel, const char* data, int n)
{
    // The channel is the address of runReport's string. Returning n tells BufIo that everything
    // was taken.
    static_cast<std::string*>(channel)->append(data, static_cast<size_t>(n));
    return n;
}

// Runs Envmt_Test inside a top-level test of its own and hands its result to Test_End, which
// closes the report with the outer verdict. The text is returned only after BufIo_Close, so that
// nothing is left behind in the buffer.
std::string runReport(int* result)
{
    std::string text;
    BufIo* out = nullptr;
    BufIo_Open(&text, collect, nullptr, nullptr, nullptr, &out);
    TestStep* top = nullptr;
    Test_Begin(nullptr, &out, "Self-test", &top);
    *result = Envmt_Test(top);
    Test_End(&top, *result);
    BufIo_Close(&out);
    return text;
}

// Each level is indented by four blanks, and a verdict stands one level deeper than the title it
// belongs to: "Checking hostname" is at 8 and its PASS at 12.
TEST_F(EnvmtTest, ReportForAHostWithADomain)
{
    fake.name = "mailhost";
    fake.officialName = "mailhost.corp.example";
    int result = 0;
    EXPECT_EQ(runReport(&result), "Self-test\r\n"
                                  "    Checking host environment\r\n"
                                  "        Checking hostname\r\n"
                                  "            PASS\r\n"
                                  "        Checking domain name\r\n"
                                  "            Fully-qualified domain name: mailhost.corp.example\r\n"
                                  "            PASS\r\n"
                                  "        PASS\r\n"
                                  "    PASS\r\n");
    EXPECT_EQ(result, 1);
}

TEST_F(EnvmtTest, ReportForAHostWithoutADomain)
{
    fake.name = "solo";
    fake.officialName = "solo";
    // The empty value settles that there is no domain, whatever resolv.conf might offer.
    setRegistry("Domain", "");
    int result = 0;
    EXPECT_EQ(runReport(&result), "Self-test\r\n"
                                  "    Checking host environment\r\n"
                                  "        Checking hostname\r\n"
                                  "            PASS\r\n"
                                  "        Checking domain name\r\n"
                                  "            The local hostname has no domain name component - it takes\r\n"
                                  "            the form 'host' rather than 'host.domain.name'.  Although\r\n"
                                  "            a hostname in this form can successfully use the TCP/IP\r\n"
                                  "            network protocols, it cannot participate in an SMTP mail\r\n"
                                  "            network.  Please check the local TCP/IP and DNS\r\n"
                                  "            configuration.  If you don't know what your domain name\r\n"
                                  "            should be, please consult your network administrator\r\n"
                                  "            or Internet service provider.\r\n"
                                  "            FAIL\r\n"
                                  "        FAIL\r\n"
                                  "    FAIL\r\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ErrMsg_Count(), 0); // the problem went to the "Errors" log
}

// SetUp leaves the fake without a name, and the empty registry value offers none either. The
// report then stops after the host name check: no domain check follows, and the failure passes up
// to both outer levels.
TEST_F(EnvmtTest, ReportForAHostWithoutAName)
{
    setRegistry("Hostname", "");
    int result = 0;
    EXPECT_EQ(runReport(&result), "Self-test\r\n"
                                  "    Checking host environment\r\n"
                                  "        Checking hostname\r\n"
                                  "            The local hostname has not been set up.  Please check the\r\n"
                                  "            local TCP/IP configuration.\r\n"
                                  "            FAIL\r\n"
                                  "        FAIL\r\n"
                                  "    FAIL\r\n");
    EXPECT_EQ(result, -1);
}

} // namespace
