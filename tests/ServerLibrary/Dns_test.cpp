/*
 * Runs the DNS client against small name servers on loopback addresses, which answer with messages
 * built byte by byte. Start publishes their port in a services file and their addresses in the
 * registry, so the client finds them through its normal configuration. The tests then compare the
 * decoded lists, the parameters of the error messages and the number of queries that reached each
 * server. Penalties and host settings carry over from one query to the next, so SetUp forgets
 * them; the counts hold only from that fresh start.
 */
#include "Dns.h"

#include "DnsServer.h"

#include "Registry.h"
#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The key whose "Domain" and "NameServer" values the client takes its host settings from.
const char* const kTcpip = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

using namespace fakedns;

// The newest message on the error stack with the given text, or -1.
int FindMessage(const char* text)
{
    for (int i = 0; i < ErrMsg_Count(); i++)
        if (std::string(ErrMsg_Text(i)) == text)
            return i;
    return -1;
}

// Gives "(none)" both when the message is missing and when it lacks the parameter, so a failed
// comparison prints something readable and no string is made from null.
std::string Parameter(const char* message, const char* name)
{
    int i = FindMessage(message);
    const char* value = i < 0 ? nullptr : ErrMsg_Parameter(i, name);
    return value != nullptr ? value : "(none)";
}

// The value of a parameter on any message of the stack, the newest first.
std::string AnyParameter(const char* name)
{
    for (int i = 0; i < ErrMsg_Count(); i++)
        if (const char* value = ErrMsg_Parameter(i, name))
            return value;
    return "(none)";
}

// Joins preference and name, as in "10 a.example.test", so that one comparison covers order,
// number and host. A null list gives an empty vector.
std::vector<std::string> Hosts(const ServerList* list)
{
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(std::to_string(list->preference) + " " + list->hostName);
    return out;
}

std::vector<std::string> Addresses(const AddressList* list)
{
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->address);
    return out;
}

QLM_SHARED_WORKSPACE();

class DnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Leaving and entering again gives the thread an empty error stack, so FindMessage can't
        // find a message of an earlier test.
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
        Dns_Forget();
        // Short timings, so that tests with silent servers don't wait long for their time-outs.
        DnsTiming fast = {5, 20, 150, 300, 500};
        Dns_SetTiming(&fast);
        ASSERT_EQ(Reg_SetString(kTcpip, "Domain", "example.test"), 0);
        // Clears the servers of the test before; those that need some call Start.
        ASSERT_EQ(Reg_SetString(kTcpip, "NameServer", ""), 0);
        // An old services file would send queries to the port of a server that has stopped.
        RemoveTree(SharedRoot()->file("services"));
        Configure("");
    }

    void Configure(const std::string& settings) { WriteFile(SharedRoot()->workspace() + "/" CONFIG_FILE, settings); }
    void TearDown() override
    {
        // Stops the servers first, while the client's timing and settings are still those of the
        // test.
        servers_.clear();
        Dns_SetTiming(nullptr);
        Dns_Forget();
    }

    // Starts name servers on 127.0.0.1, 127.0.0.2, ... sharing one port,
    // which the services database gives as "domain".
    void Start(std::vector<Responder> responders)
    {
        // Port 0 lets the system choose for the first server; the others must then get the same
        // number on their own addresses. If one of them can't, all are dropped and a new port is
        // tried, up to 20 times.
        for (int attempt = 0; attempt < 20 && servers_.empty(); attempt++) {
            int port = 0;
            for (size_t i = 0; i < responders.size(); i++) {
                std::string address = "127.0.0." + std::to_string(i + 1);
                auto server = std::make_unique<TestServer>(address.c_str(), port, responders[i]);
                if (!server->ok()) {
                    servers_.clear();
                    break;
                }
                // From the second server on, this is the port asked for instead of 0.
                port = server->port();
                servers_.push_back(std::move(server));
            }
        }
        // Fails here if no common port was found, before `servers_[0]` is used.
        ASSERT_EQ(servers_.size(), responders.size());
        std::string list;
        for (size_t i = 0; i < servers_.size(); i++)
            list += (i > 0 ? " " : "") + std::string("127.0.0.") + std::to_string(i + 1);
        WriteFile(SharedRoot()->file("services"), "domain\t\t" + std::to_string(servers_[0]->port()) + "/udp\n");
        ASSERT_EQ(Reg_SetString(kTcpip, "NameServer", list.c_str()), 0);
    }

    TestServer& server(size_t i) { return *servers_[i]; }

    // Checks the result against `expected`, copies the list into strings and frees it. Freeing
    // must also work on the null list of a failed look-up and must leave the pointer null.
    std::vector<std::string> LookupMx(const char* domain, int expected = 1)
    {
        ServerList* list = nullptr;
        EXPECT_EQ(Dns_LookupMx(domain, &list), expected);
        std::vector<std::string> hosts = Hosts(list);
        Dns_FreeServerList(&list);
        EXPECT_EQ(list, nullptr);
        return hosts;
    }

    std::vector<std::unique_ptr<TestServer>> servers_;
};

TEST_F(DnsTest, MxRecordsComeInPreferenceOrderWithEqualOnesInEitherOrder)
{
    // The count of 5 has to match the records added below. They are sent out of order, so the
    // client must sort them. Read as a signed 16-bit number, 40000 would be -25536 and come first.
    Start({Answer([](const Query& q) {
        Msg m = Reply(q, 5);
        Mx(m, 20, "c.example.test");
        Mx(m, 10, "a.example.test");
        A(m, 10, 0, 0, 1);              // other types are skipped
        Mx(m, 40000, "z.example.test"); // unsigned: after 20
        return Mx(m, 10, "b.example.test");
    })});
    std::set<std::string> firstSeen;
    // One look-up can't show that equal preferences are shuffled. If both orders are equally
    // likely, 40 rounds giving the same one have a chance of 2 in 2^40.
    for (int i = 0; i < 40; i++) {
        std::vector<std::string> hosts = LookupMx("example.test");
        ASSERT_EQ(hosts.size(), 4u);
        // The first two are compared as a set, since either order is right; the places of the
        // other two are fixed.
        EXPECT_EQ((std::set<std::string>{hosts[0], hosts[1]}),
                  (std::set<std::string>{"10 a.example.test", "10 b.example.test"}));
        EXPECT_EQ(hosts[2], "20 c.example.test");
        EXPECT_EQ(hosts[3], "40000 z.example.test");
        firstSeen.insert(hosts[0]);
    }
    EXPECT_EQ(firstSeen.size(), 2u) << "equal preferences never swapped";
    // A name that already has dots is sent as it stands, without the host's domain.
    EXPECT_EQ(server(0).names()[0], "example.test");
}

TEST_F(DnsTest, NoMxRecordsGiveAnEmptyListAndLongExchangeNamesAreKept)
{
    const std::string label(63, 'x');
    // Four labels of 63 characters and three dots: 4 * 63 + 3 = 255.
    const std::string longest = label + "." + label + "." + label + "." + label; // 255
    Start({Answer([longest](const Query& q) {
        if (q.name == "empty.example.test")
            return Reply(q, 0);
        Msg m = Reply(q, 1);
        return Mx(m, 5, longest);
    })});
    // A name without MX records is still a success (1) with an empty list, unlike a name that
    // doesn't exist, which gives 0.
    EXPECT_TRUE(LookupMx("empty.example.test").empty());
    EXPECT_EQ(LookupMx("long.example.test"), (std::vector<std::string>{"5 " + longest}));
}

TEST_F(DnsTest, SingleLabelNamesGetTheHostsDomain)
{
    Start({MxAnswer("mx.example.test")});
    char domain[ENVMT_BUFSIZE];
    // Takes the domain from the same settings call the library offers, so the expected name
    // follows what it really returns.
    ASSERT_EQ(Envmt_Read("Domain", 1, domain), 1);
    LookupMx("mailhost");
    LookupMx("mailhost.example.test."); // a trailing dot adds no empty label
    // Only the names that arrived matter here. "mailhost" gets the domain added; the full name
    // loses its trailing dot and gets nothing.
    EXPECT_EQ(server(0).names(),
              (std::vector<std::string>{"mailhost." + std::string(domain), "mailhost.example.test"}));
}

TEST_F(DnsTest, HostSettingsAreReadAgainAfterThePollInterval)
{
    // The two servers answer with different hosts, so the result tells which one was asked.
    Start({MxAnswer("first.example.test"), MxAnswer("second.example.test")});
    EXPECT_EQ(LookupMx("example.test"), (std::vector<std::string>{"10 first.example.test"}));
    ASSERT_EQ(Reg_SetString(kTcpip, "NameServer", "127.0.0.2"), 0);
    // Within the default interval (420 s) the list read first stays.
    EXPECT_EQ(LookupMx("example.test"), (std::vector<std::string>{"10 first.example.test"}));

    Configure("ConfigurationPollInterval: 0\r\n");
    // The new interval is itself a setting read from the file. Without forgetting, the old 420 s
    // would still be running and the change would go unseen.
    Dns_Forget();
    EXPECT_EQ(LookupMx("example.test"), (std::vector<std::string>{"10 second.example.test"}));
    // No Dns_Forget this time: with an interval of 0 the next query alone must notice the change.
    ASSERT_EQ(Reg_SetString(kTcpip, "NameServer", "127.0.0.1"), 0);
    EXPECT_EQ(LookupMx("example.test"), (std::vector<std::string>{"10 first.example.test"}));
}

TEST_F(DnsTest, SilentFirstServerIsPenalisedAndSkippedUntilAgedDown)
{
    Start({Silent, MxAnswer("mx.example.test")});
    unsigned char answer[DNS_ANSWERSIZE];
    char asked[DNS_ADDRESSSIZE];
    // First the least-penalised (the first), then every server in order.
    ASSERT_GT(Dns_Query(nullptr, 0, "example.test", DNS_CLASS_IN, DNS_TYPE_MX, answer, sizeof answer, asked), 0);
    EXPECT_STREQ(asked, "127.0.0.2");
    // Asked once as the least penalised and once more as the first in order, before the second
    // server answered.
    EXPECT_EQ(server(0).queries(), 2);
    EXPECT_EQ(server(1).queries(), 1);
    // Penalty 128, aged by one at each query: 127 more queries skip it.
    for (int i = 0; i < 127; i++)
        ASSERT_EQ(LookupMx("example.test").size(), 1u);
    EXPECT_EQ(server(0).queries(), 2);
    EXPECT_EQ(server(1).queries(), 128);
    // The penalty has now run out, so the first server is tried again. It is still silent and
    // costs two more queries (2 + 2 = 4), and the second server answers its 129th.
    LookupMx("example.test");
    EXPECT_EQ(server(0).queries(), 4);
    EXPECT_EQ(server(1).queries(), 129);
}

// Turns the label into the test's name. GoogleTest accepts only letters, digits and underscores
// there and needs each name once in a suite, so labels must keep to that.
template <typename T> std::string CaseName(const ::testing::TestParamInfo<T>& param)
{
    return param.param.label;
}

struct FailureCase {
    const char* label;
    int rcode;
};

// Without this GoogleTest would print the struct as raw bytes in its messages.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.label;
}

class DnsServerFailureTest : public DnsTest, public ::testing::WithParamInterface<FailureCase> {};

// Every code but 0 and 3 is a failure of that server: the next one is
// asked, and the failing one is penalised.
TEST_P(DnsServerFailureTest, TriesTheNextServer)
{
    Start({Code(GetParam().rcode), MxAnswer("mx.example.test")});
    EXPECT_EQ(LookupMx("example.test"), (std::vector<std::string>{"10 mx.example.test"}));
    // The same pattern as for a silent server: a failure code makes the client go on just as a
    // time-out does.
    EXPECT_EQ(server(0).queries(), 2);
    EXPECT_EQ(server(1).queries(), 1);
    // The failing server now has a penalty, so this look-up goes straight to the second: its count
    // rises to 2 and the first stays at 2.
    LookupMx("example.test");
    EXPECT_EQ(server(0).queries(), 2);
    EXPECT_EQ(server(1).queries(), 2);
}

INSTANTIATE_TEST_SUITE_P(Codes, DnsServerFailureTest,
                         ::testing::Values(FailureCase{"FormatError", 1}, FailureCase{"ServerFailure", 2},
                                           FailureCase{"NotImplemented", 4}, FailureCase{"Refused", 5},
                                           FailureCase{"Other", 9}),
                         CaseName<FailureCase>);

TEST_F(DnsTest, WhenEveryServerFailsQueriesFailAtOnceUntilThePenaltiesAge)
{
    // Two servers, one silent and one failing: one round asks the first
    // choice and then each in order; then the query gives up at once.
    Start({Silent, Code(2)});
    // A failure (-1), not "doesn't exist" (0): no server has said anything about the name.
    EXPECT_TRUE(LookupMx("example.test", -1).empty());
    EXPECT_EQ(Parameter("Can't submit DNS query", "Problem"), "No DNS server is answering");
    EXPECT_EQ(Parameter("Can't submit DNS query", "Domain name"), "example.test");
    EXPECT_EQ(Parameter("Can't submit DNS query", "Query type"), "MX");
    EXPECT_EQ(server(0).queries(), 2);
    EXPECT_EQ(server(1).queries(), 1);
    // Later queries ask nobody and take no time, until the penalties
    // (128, aged by one per query, the first query's second round
    // included) have run out.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 127; i++)
        EXPECT_TRUE(LookupMx("example.test", -1).empty());
    // Less than 2 s for 127 look-ups is under 16 ms each on average, which shows that they give up
    // without waiting for the silent server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(server(0).queries() + server(1).queries(), 3);
    // One query later the penalties no longer hold the servers back, so at least one of them is
    // asked again.
    LookupMx("example.test", -1);
    EXPECT_GT(server(0).queries() + server(1).queries(), 3);
}

TEST_F(DnsTest, NameErrorMeansDoesNotExist)
{
    // Code 3 is a valid answer about the name, so the second server must not be asked for another
    // opinion.
    Start({Code(3), MxAnswer("mx.example.test")});
    EXPECT_TRUE(LookupMx("nowhere.example.test", 0).empty());
    AddressList* addresses = nullptr;
    EXPECT_EQ(Dns_LookupAddresses("nowhere.example.test", &addresses), 0);
    EXPECT_EQ(addresses, nullptr);
    char cname[DNS_NAMESIZE];
    EXPECT_EQ(Dns_LookupCname("nowhere.example.test", cname), 0);
    // One query for each of the three look-ups: no repeat, and no penalty that would send the next
    // one to the other server.
    EXPECT_EQ(server(0).queries(), 3);
    EXPECT_EQ(server(1).queries(), 0);
}

// One malformed reply with the error it must cause: `message` is the text to find on the error
// stack and `problem` its "Problem" parameter.
struct BadAnswer {
    const char* label;
    int type; // the look-up: MX or A
    std::function<Msg(const Query&)> build;
    const char* message;
    const char* problem;
};

void PrintTo(const BadAnswer& c, std::ostream* os)
{
    *os << c.label;
}

class DnsBadAnswerTest : public DnsTest, public ::testing::WithParamInterface<BadAnswer> {};

// Answers that cannot be read fail the look-up at once, without reading
// outside the datagram.
TEST_P(DnsBadAnswerTest, FailsCleanly)
{
    Start({Answer(GetParam().build), MxAnswer("mx.example.test")});
    int rc;
    if (GetParam().type == DNS_TYPE_MX) {
        ServerList* list = nullptr;
        rc = Dns_LookupMx("example.test", &list);
        // A failed look-up must hand back no partial list, which the caller would not know to
        // free.
        EXPECT_EQ(list, nullptr);
    } else {
        AddressList* list = nullptr;
        rc = Dns_LookupAddresses("example.test", &list);
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Parameter(GetParam().message, "Problem"), GetParam().problem);
    // The address may be on another message of the stack than the problem, so the whole stack is
    // searched.
    EXPECT_EQ(AnyParameter("DNS server's address"), "127.0.0.1");
    // A reply that can't be read ends the look-up. The working second server isn't asked, unlike
    // after a failure code.
    EXPECT_EQ(server(0).queries(), 1);
    EXPECT_EQ(server(1).queries(), 0);
}

// Which of the two texts appears shows where decoding stopped: within a name, or at a field or
// record that doesn't fit.
const char* const kIllegalName = "Illegal format for compressed domain name";
const char* const kIllegalResponse = "Illegal format for DNS response";
const char* const kCantRead = "Can't read DNS response";

// An MX record whose exchange name is the given raw bytes (rdlength as
// given, or the bytes' size).
Msg MxRaw(const Query& q, const Bytes& name, int rdlength = -1)
{
    Msg m = Reply(q, 1);
    // 0xC00C is a compression pointer to offset 12, the question's name right after the 12-byte
    // header. Type, class 1 and a time to live of 300 s, written as two halves, follow.
    m.u16(0xC00C).u16(DNS_TYPE_MX).u16(1).u16(0).u16(300);
    // The record's data is the 2-byte preference (10) and then the name, hence the 2 added to its
    // size. A given `rdlength` is written unchanged, so it can contradict the data.
    m.u16(rdlength >= 0 ? rdlength : static_cast<int>(name.size()) + 2).u16(10);
    return m.bytes(name);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DnsBadAnswerTest,
    ::testing::Values(BadAnswer{"Truncated", DNS_TYPE_MX,
                                [](const Query& q) {
                                    Msg m = Reply(q, 1);
                                    // Sets the truncation bit in the third header byte. The record
                                    // after it is in order, so this bit alone must cause the
                                    // failure.
                                    m.b[2] |= 0x02;
                                    return Mx(m, 10, "mx.example.test");
                                },
                                kCantRead, "Response truncated"},
                      BadAnswer{"PointerPastTheEnd", DNS_TYPE_MX,
                                [](const Query& q) {
                                    // The two top bits mark a pointer; the rest is offset 0x3FF =
                                    // 1023, far beyond this short message.
                                    return MxRaw(q, {0xC3, 0xFF});
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"PointerCutByTheEnd", DNS_TYPE_MX,
                                [](const Query& q) {
                                    Msg m = MxRaw(q, {0xC0, 0x0C});
                                    // Drops the pointer's second byte while the record's length
                                    // still counts it, so the record reaches one byte past the
                                    // datagram and the response is blamed, not the name.
                                    m.b.pop_back();
                                    return m;
                                },
                                kCantRead, kIllegalResponse},
                      BadAnswer{"PointerToItself", DNS_TYPE_MX,
                                [](const Query& q) {
                                    Msg m = Reply(q, 1);
                                    // Where the name will start: after the 12 bytes from owner to
                                    // data length and the 2 of the preference. For "example.test"
                                    // the header and question take 30 bytes, so `at` is 44 and the
                                    // pointer is C0 2C, pointing at itself.
                                    int at = m.size() + 12 + 2;
                                    return MxRaw(q, {uint8_t(0xC0 | (at >> 8)), uint8_t(at)});
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"LoopThroughLabels", DNS_TYPE_MX,
                                [](const Query& q) {
                                    Msg m = Reply(q, 1);
                                    // Here the name also grows by a label at each turn, so a
                                    // decoder without a limit would overrun its output as well as
                                    // run on.
                                    int at = m.size() + 12 + 2; // "a" then a pointer back to it
                                    return MxRaw(q, {1, 'a', uint8_t(0xC0 | (at >> 8)), uint8_t(at)});
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"OwnerPointerLoop", DNS_TYPE_MX,
                                [](const Query& q) {
                                    Msg m = Reply(q, 1);
                                    // The loop is in the owner name this time, which has to be
                                    // passed over before the record's type can be read. It lies
                                    // where the question ends, so the pointer names its own place.
                                    int at = m.size();
                                    return m.u16(0xC000 | at);
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"LabelPastTheEnd", DNS_TYPE_MX,
                                [](const Query& q) {
                                    // The record claims 55 bytes but just 5 are there, so it is
                                    // refused as a record before its name is looked at.
                                    return MxRaw(q, {50, 'a', 'b'}, 55);
                                },
                                kCantRead, kIllegalResponse},
                      BadAnswer{"LabelPastTheEndOfTheDatagram", DNS_TYPE_MX,
                                [](const Query& q) {
                                    // The same bytes with a length that fits (5). The record
                                    // passes, and it is now the label of 50 bytes that runs past
                                    // the end.
                                    return MxRaw(q, {50, 'a', 'b'});
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"ReservedLabelType", DNS_TYPE_MX,
                                [](const Query& q) {
                                    // The top bits 01 are neither a plain label (00) nor a pointer
                                    // (11).
                                    return MxRaw(q, {0x40, 'a', 0});
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"ZeroByteInLabel", DNS_TYPE_MX,
                                [](const Query& q) {
                                    // The length byte is right, but the zero inside the label
                                    // would end a C string early and leave a different, shorter
                                    // name.
                                    return MxRaw(q, {3, 'a', 0, 'b', 0});
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"NameOver255Characters", DNS_TYPE_MX,
                                [](const Query& q) {
                                    // Four labels of 63 with their dots are 255 characters, which
                                    // another test shows to be accepted; ".y" makes it 257.
                                    std::string label(63, 'x');
                                    return MxRaw(q,
                                                 Msg::Encode(label + "." + label + "." + label + "." + label + ".y"));
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"ExchangeNameLeavesTheRecord", DNS_TYPE_MX,
                                [](const Query& q) { return MxRaw(q, Msg::Encode("mx.example.test"), 4); }, kCantRead,
                                kIllegalResponse},
                      BadAnswer{"MxDataTooShort", DNS_TYPE_MX,
                                [](const Query& q) {
                                    // One byte of data can't hold even the 2-byte preference.
                                    Msg m = Reply(q, 1);
                                    return Record(m, DNS_TYPE_MX, {0});
                                },
                                kCantRead, kIllegalResponse},
                      BadAnswer{"RdlengthPastTheEnd", DNS_TYPE_A,
                                [](const Query& q) {
                                    Msg m = Reply(q, 1);
                                    A(m, 1, 2, 3, 4);
                                    // The last six bytes are the data length and the 4-byte
                                    // address, so this changes the length from 4 to 200.
                                    m.set16(m.size() - 6, 200);
                                    return m;
                                },
                                kCantRead, kIllegalResponse},
                      BadAnswer{"RecordHeaderCut", DNS_TYPE_A,
                                [](const Query& q) { return Reply(q, 1).u16(0xC00C).u16(1).u16(1); }, kCantRead,
                                kIllegalResponse},
                      BadAnswer{"MoreAnswersCountedThanSent", DNS_TYPE_A,
                                [](const Query& q) {
                                    // Three records are announced and one is sent. The second
                                    // would begin exactly at the end of the datagram, so reading
                                    // its owner name fails.
                                    Msg m = Reply(q, 3);
                                    return A(m, 1, 2, 3, 4);
                                },
                                kCantRead, kIllegalName},
                      BadAnswer{"AddressOfThreeBytes", DNS_TYPE_A,
                                [](const Query& q) {
                                    // An IPv4 address needs four bytes; taking four here would
                                    // read one past the record.
                                    Msg m = Reply(q, 1);
                                    return Record(m, DNS_TYPE_A, {1, 2, 3});
                                },
                                kCantRead, kIllegalResponse},
                      BadAnswer{"DatagramCutAtTheBuffer", DNS_TYPE_A,
                                [](const Query& q) {
                                    // The count is true in what the server sends. With a
                                    // compressed owner name an address record takes 16 bytes, so
                                    // 80 of them take 1280, and the part that is received ends
                                    // within the records.
                                    Msg m = Reply(q, 80);
                                    for (int i = 0; i < 80; i++)
                                        A(m, 10, 0, 0, i);
                                    return m;
                                },
                                kCantRead, kIllegalResponse}),
    CaseName<BadAnswer>);

// A datagram to be ignored, sent ahead of the real reply. `fromOtherPort` has the server send it
// from a port that wasn't asked.
struct Stray {
    const char* label;
    std::function<Msg(const Query&)> build;
    bool fromOtherPort;
};

void PrintTo(const Stray& c, std::ostream* os)
{
    *os << c.label;
}

class DnsStrayTest : public DnsTest, public ::testing::WithParamInterface<Stray> {};

// A complete MX reply with a host name and preference of its own, so that accepting it by mistake
// shows in the result. Most cases below spoil one thing in it.
Msg SpoofMx(const Query& q)
{
    Msg m = Reply(q, 1);
    return Mx(m, 1, "spoof.example.test");
}

// A datagram that is not the server's reply to the query is ignored, and
// the real reply after it is still taken.
TEST_P(DnsStrayTest, IsIgnored)
{
    Stray c = GetParam();
    Start({[c](const Query& q) {
        Msg real = Reply(q, 1);
        Mx(real, 10, "real.example.test");
        // The stray goes first, when the client is waiting and would take it if it could. The real
        // reply leaves out the second member, which is then false: sent from the right port.
        return std::vector<Datagram>{{c.build(q).b, c.fromOtherPort}, {real.b}};
    }});
    EXPECT_EQ(LookupMx("example.test"), (std::vector<std::string>{"10 real.example.test"}));
    // One query is enough: after a stray the client goes on waiting for the same reply and doesn't
    // ask again.
    EXPECT_EQ(server(0).queries(), 1);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, DnsStrayTest,
                         ::testing::Values(Stray{"OtherSourcePort", SpoofMx, true},
                                           Stray{"WrongIdentifierHighByte",
                                                 [](const Query& q) {
                                                     Msg m = SpoofMx(q);
                                                     // The identifier is the first two bytes. Its halves
                                                     // are tested apart, so a comparison of just one byte
                                                     // would fail one of the two cases.
                                                     m.b[0] ^= 0x01;
                                                     return m;
                                                 },
                                                 false},
                                           Stray{"WrongIdentifierLowByte",
                                                 [](const Query& q) {
                                                     Msg m = SpoofMx(q);
                                                     m.b[1] ^= 0x01;
                                                     return m;
                                                 },
                                                 false},
                                           Stray{"ReplyBitClear",
                                                 [](const Query& q) {
                                                     Msg m = SpoofMx(q);
                                                     // Clears the top bit of the third byte, which makes
                                                     // the message a query instead of a reply.
                                                     m.b[2] &= 0x7F;
                                                     return m;
                                                 },
                                                 false},
                                           Stray{"OtherQuestionName",
                                                 [](const Query& q) {
                                                     Query other = q;
                                                     // Byte 12 is the first label's length and byte 13
                                                     // its first letter, so "example" is echoed as
                                                     // "dxample" with all lengths intact.
                                                     other.bytes[13] ^= 0x01;
                                                     return SpoofMx(other);
                                                 },
                                                 false},
                                           Stray{"OtherQuestionType",
                                                 [](const Query& q) {
                                                     Query other = q;
                                                     // A question ends with two bytes of type and two of
                                                     // class; the third byte from the end is the type's
                                                     // low half, changed here from MX to A.
                                                     other.bytes[other.bytes.size() - 3] = DNS_TYPE_A;
                                                     return SpoofMx(other);
                                                 },
                                                 false},
                                           Stray{"OtherQuestionClass",
                                                 [](const Query& q) {
                                                     Query other = q;
                                                     // The last byte is the class's low half: 3 in place
                                                     // of 1.
                                                     other.bytes.back() = 3;
                                                     return SpoofMx(other);
                                                 },
                                                 false},
                                           Stray{"NoQuestion",
                                                 [](const Query& q) {
                                                     Msg m = SpoofMx(q);
                                                     // Sets the question count to 0 but leaves the
                                                     // question's bytes in place, so the count itself
                                                     // must be checked.
                                                     m.set16(4, 0);
                                                     return m;
                                                 },
                                                 false},
                                           Stray{"QuestionCut",
                                                 [](const Query& q) {
                                                     Msg m = Reply(q, 0);
                                                     // Leaves one of the four bytes after the name.
                                                     // Comparing type and class without checking the
                                                     // length would read past the datagram.
                                                     m.b.resize(m.b.size() - 3);
                                                     return m;
                                                 },
                                                 false},
                                           Stray{"HeaderOnly",
                                                 [](const Query& q) {
                                                     Msg m = Reply(q, 0);
                                                     // Half of the 12-byte header: the identifier and
                                                     // flags are right, but the later counts are missing.
                                                     m.b.resize(6);
                                                     return m;
                                                 },
                                                 false}),
                         CaseName<Stray>);

TEST_F(DnsTest, OnlyStrayDatagramsTimeOut)
{
    // With no real reply behind them, strays must not prolong the wait without end: the server
    // counts as silent and the look-up fails.
    Start({[](const Query& q) { return std::vector<Datagram>{{SpoofMx(q).b, true}}; }});
    EXPECT_TRUE(LookupMx("example.test", -1).empty());
    EXPECT_EQ(Parameter("Can't submit DNS query", "Problem"), "No DNS server is answering");
}

TEST_F(DnsTest, QuestionEchoedInOtherCaseMatches)
{
    Start({Answer([](const Query& q) {
        Query echoed = q;
        // Covers the name only, from the end of the header up to the 4 bytes of type and class.
        // The length bytes pass through toupper unchanged, since they are at most 63 and the small
        // letters start at 97.
        for (size_t i = 12; i < echoed.bytes.size() - 4; i++)
            echoed.bytes[i] = static_cast<uint8_t>(std::toupper(echoed.bytes[i]));
        return Reply(echoed, 0);
    })});
    char cname[DNS_NAMESIZE];
    // A name without a CNAME record is its own canonical name, so the result is 1 and not 0.
    EXPECT_EQ(Dns_LookupCname("Alias.example.test", cname), 1);
    EXPECT_STREQ(cname, "ALIAS.EXAMPLE.TEST"); // no CNAME: the answer's question
    EXPECT_EQ(server(0).names()[0], "Alias.example.test");
}

TEST_F(DnsTest, CnameAndAddressLookups)
{
    Start({Answer([](const Query& q) {
        if (q.type == DNS_TYPE_CNAME) {
            // The count of 2 covers the address and the first CNAME: the look-up must skip the
            // address, which is of another type, and take "target". The third record lies beyond
            // the count.
            Msg m = Reply(q, 2);
            A(m, 9, 9, 9, 9);
            Cname(m, "target.example.test");
            return Cname(m, "second.example.test");
        }
        Msg m = Reply(q, 3);
        A(m, 1, 2, 3, 4);
        Cname(m, "ignored.example.test");
        return A(m, 5, 6, 7, 8);
    })});
    char cname[DNS_NAMESIZE];
    EXPECT_EQ(Dns_LookupCname("alias.example.test", cname), 1);
    EXPECT_STREQ(cname, "target.example.test");
    AddressList* list = nullptr;
    EXPECT_EQ(Dns_LookupAddresses("host.example.test", &list), 1);
    // The list runs opposite to the answer, so the address sent last comes first. The CNAME
    // between them is skipped, and each address is put in brackets.
    EXPECT_EQ(Addresses(list), (std::vector<std::string>{"[5.6.7.8]", "[1.2.3.4]"}));
    Dns_FreeAddressList(&list);
    EXPECT_EQ(list, nullptr);
    // One query per look-up: the CNAME in the address answer isn't followed by another query.
    EXPECT_EQ(server(0).queries(), 2);
}

TEST_F(DnsTest, AddressLiteralsAskNoServer)
{
    Start({MxAnswer("mx.example.test")});
    AddressList* list = nullptr;
    EXPECT_EQ(Dns_LookupAddresses("[10.1.2.3]", &list), 1);
    EXPECT_EQ(Addresses(list), (std::vector<std::string>{"[10.1.2.3]"}));
    Dns_FreeAddressList(&list);
    // An address has no mail exchangers, so the MX look-up succeeds with an empty list.
    EXPECT_TRUE(LookupMx("[10.1.2.3]").empty());
    EXPECT_EQ(server(0).queries(), 0);
}

TEST_F(DnsTest, NamedServerIsTheOnlyOneAsked)
{
    Start({MxAnswer("first.example.test"), MxAnswer("second.example.test")});
    unsigned char answer[DNS_ANSWERSIZE];
    char asked[DNS_ADDRESSSIZE];
    // The server may be given in brackets, but `asked` gets the bare address. With a named server
    // neither the configured order nor the first server plays a part.
    EXPECT_GT(Dns_Query("[127.0.0.2]", 0, "example.test", DNS_CLASS_IN, DNS_TYPE_MX, answer, sizeof answer, asked), 0);
    EXPECT_STREQ(asked, "127.0.0.2");
    EXPECT_EQ(server(0).queries(), 0);
    EXPECT_EQ(server(1).queries(), 1);

    EXPECT_EQ(Dns_Query("not-an-address", 0, "example.test", DNS_CLASS_IN, DNS_TYPE_MX, answer, sizeof answer, asked),
              -1);
    // `asked` is emptied when no server could be asked, so the address from the call before
    // doesn't stay in it.
    EXPECT_STREQ(asked, "");
    // A failed query to a named server has its own text, different from the "No DNS server is
    // answering" of the configured ones.
    EXPECT_EQ(Parameter("Can't submit DNS query", "Problem"), "Query timed out");
}

TEST_F(DnsTest, IllegalNamesAreRefusedWithoutAQuery)
{
    Start({MxAnswer("mx.example.test")});
    // A label may have 63 characters, so 64 is the shortest that must be refused.
    const std::string longLabel = std::string(64, 'x') + ".example.test";
    std::string longName;
    // Every label is legal here, but five times 60 letters and a dot make 305 characters, too long
    // as a whole.
    for (int i = 0; i < 5; i++)
        longName += std::string(60, 'x') + ".";
    for (const std::string& name :
         {longLabel, std::string("a..example.test"), std::string(".example.test"), longName}) {
        // Otherwise Parameter could find the message of the name before and hide that this one
        // left none.
        ErrMsg_Clear();
        EXPECT_TRUE(LookupMx(name.c_str(), -1).empty()) << name;
        EXPECT_EQ(Parameter("Can't submit DNS query", "Problem"), "Illegal domain name") << name;
    }
    EXPECT_EQ(server(0).queries(), 0);
}

TEST_F(DnsTest, NoNameServersConfigured)
{
    // An entry that is no address is passed over, which leaves the list without a server. The
    // message then points to the configuration and not to servers that don't answer.
    ASSERT_EQ(Reg_SetString(kTcpip, "NameServer", "not-an-address"), 0);
    EXPECT_TRUE(LookupMx("example.test", -1).empty());
    EXPECT_EQ(Parameter("Can't submit DNS query", "Problem"), "Local host's DNS server addresses are not set up");
    EXPECT_EQ(Parameter("Can't submit DNS query", "Suggestion"), "Please check TCP/IP and DNS configuration");
}

TEST_F(DnsTest, ConcurrentQueries)
{
    // Both servers give the same answer, so it doesn't matter which one a thread's query goes to.
    Start({MxAnswer("a.example.test"), MxAnswer("a.example.test")});
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&good] {
            ErrMsg_InitThread();
            for (int i = 0; i < 20; i++) {
                ServerList* list = nullptr;
                // Alternates a full name with a single label, so the host's domain is also read
                // while other threads are working.
                if (Dns_LookupMx(i % 2 ? "example.test" : "host", &list) == 1 && list != nullptr &&
                    std::string(list->hostName) == "a.example.test")
                    good++;
                Dns_FreeServerList(&list);
                // Drops the shared settings and penalties while the other threads may be in the
                // middle of a query; theirs must still succeed.
                if (i == 10)
                    Dns_Forget(); // a refresh in between
            }
            ErrMsg_ExitThread();
        });
    for (std::thread& t : threads)
        t.join();
    // Six threads with 20 look-ups each: a single failed or mixed-up answer lowers the count.
    EXPECT_EQ(good, 120);
}

} // namespace
