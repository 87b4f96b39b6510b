/*
 * Checks four decisions about SMTP peers and recipients: whether a domain is local, whether a
 * recipient needs a trusted sender, whether a peer's name leads back to its address, and whether a
 * peer may relay. Three of the cases write CONFIG_FILE in the shared workspace before they ask, so
 * none of these leans on what another left there. The last case repeats its table from eight
 * threads.
 */
#include "Smtp.h"

#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE();

// Uses EXPECT_EQ rather than ASSERT_EQ, because a fatal assertion can only leave a function that
// returns void.
std::string shortName()
{
    char name[ENVMT_BUFSIZE];
    EXPECT_EQ(Envmt_Read("Hostname", 0, name), 1);
    return name;
}

} // namespace

TEST(SmtpIsLocalDomain, HostNamesAddressesAndTheRelayHost)
{
    // The host is configured in mixed case and asked for in lower case below, so the comparison
    // has to ignore case.
    WriteFile(SharedRoot()->workspace() + "/" CONFIG_FILE, "MailServerHost: Relay.Example.NET\r\n");
    std::string fqdn = Sock_HostName();
    std::vector<std::pair<std::string, int>> cases = {
        {"", 1},
        {shortName(), 1},
        {"[127.0.0.1]", 1},
        {"relay.example.net", 1},
        {"example.org", 0},
        {"[127.0.0.2]", 0},
        {"127.0.0.1", 0},
        {shortName() + ".", 0},
    };
    // Without a full host name these rows would ask about "" again and about a bare "x.", so they
    // are left out. With one, a name below the host's own is not local.
    if (!fqdn.empty()) {
        cases.push_back({fqdn, 1});
        cases.push_back({"x." + fqdn, 0});
    }
    for (const auto& [domain, expected] : cases)
        EXPECT_EQ(Smtp_IsLocalDomain(domain.c_str()), expected) << domain;
}

TEST(SmtpExamineRecipient, RemoteDomainsAndSourceRoutesNeedTrust)
{
    WriteFile(SharedRoot()->workspace() + "/" CONFIG_FILE, "MailServerHost: Relay.Example.NET\r\n");
    std::string me = shortName();
    const std::vector<std::pair<std::string, int>> cases = {
        {"<bob@" + me + ">", 0},
        {"  < <bob@" + me + ">  ", 0},
        {"bob", 0},
        {"<bob>", 0},
        {"", 0},
        {"<bob@>", 0}, // the empty domain is local
        {"<bob@[127.0.0.1]>", 0},
        {"<\"bob@example.org\"@" + me + ">", 0}, // "@" inside quotes
        {"<bob\\@example.org@" + me + ">", 0},   // "\" takes "@" as it is
        {"<bob@relay.example.net>", 0},
        {"<bob@example.org>", 1},
        {"<bob@example.org> NOTIFY=NEVER", 1},
        {"<\"bob@" + me + "\"@example.org>", 1},
        {"<bob@" + me + "@example.org>", 1}, // the text after the first "@"
        {"<@" + me + ":bob@" + me + ">", 1}, // a source route
        {"@" + me + ",@b.example:bob@" + me, 1},
        {"<bob@" + me + ">@example.org", 1},
    };
    for (const auto& [text, expected] : cases) {
        // Starts at neither answer, so a call that succeeds without setting it fails the check on
        // its value.
        int needsTrust = -1;
        EXPECT_EQ(Smtp_ExamineRecipient(text.c_str(), &needsTrust), 1) << text;
        EXPECT_EQ(needsTrust, expected) << text;
    }
}

TEST(SmtpIsConfirmedName, ForwardLookUpMustGiveThePeerAddress)
{
    EXPECT_EQ(Smtp_IsConfirmedName("localhost", "127.0.0.1"), 1);
    EXPECT_EQ(Smtp_IsConfirmedName("LOCALHOST", "127.0.0.1"), 1);
    EXPECT_EQ(Smtp_IsConfirmedName("localhost", "127.0.0.2"), 0);
    EXPECT_EQ(Smtp_IsConfirmedName("", "127.0.0.1"), 0);
    EXPECT_EQ(Smtp_IsConfirmedName("no-such-host.invalid", "127.0.0.1"), 0);
}

// Receivers check their peers at the same time: every thread must get its
// own decision whatever the others scan.
TEST(SmtpIsTrustedPeer, RelayDecisionsFromManyThreadsAtOnce)
{
    WriteFile(SharedRoot()->workspace() + "/" CONFIG_FILE,
              "SmtpRelayAddresses: 192.0.2.1 192.0.2.2\t192.0.2.3 192.0.2.4 192.0.2.5 192.0.2.6\r\n");
    const std::vector<std::pair<std::string, int>> cases = {
        {"192.0.2.1", 1}, {"192.0.2.6", 1}, {"192.0.2.3", 1}, {"192.0.2.9", 0}, {"198.51.100.7", 0},
    };
    // Checked on one thread first, and fatally: a wrong count further down then points at the
    // threads, not at the configuration.
    for (const auto& [peer, expected] : cases)
        ASSERT_EQ(Smtp_IsTrustedPeer(peer.c_str()), expected) << peer;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                // Thread t starts at row t modulo 5: at i = 0 threads 0 to 4 ask about five
                // different peers, while thread 5 shares row 0.
                const auto& [peer, expected] = cases[(t + i) % cases.size()];
                if (Smtp_IsTrustedPeer(peer.c_str()) != expected)
                    wrong++;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
