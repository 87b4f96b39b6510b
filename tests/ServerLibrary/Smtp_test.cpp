#include "Smtp.h"

#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QLM_SHARED_WORKSPACE();

std::string shortName()
{
    char name[ENVMT_BUFSIZE];
    EXPECT_EQ(Envmt_Read("Hostname", 0, name), 1);
    return name;
}

} // namespace

TEST(SmtpIsLocalDomain, HostNamesAddressesAndTheRelayHost)
{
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
        {"<bob@>", 0},                                   // the empty domain is local
        {"<bob@[127.0.0.1]>", 0},
        {"<\"bob@example.org\"@" + me + ">", 0},         // "@" inside quotes
        {"<bob\\@example.org@" + me + ">", 0},           // "\" takes "@" as it is
        {"<bob@relay.example.net>", 0},
        {"<bob@example.org>", 1},
        {"<bob@example.org> NOTIFY=NEVER", 1},
        {"<\"bob@" + me + "\"@example.org>", 1},
        {"<bob@" + me + "@example.org>", 1},             // the text after the first "@"
        {"<@" + me + ":bob@" + me + ">", 1},             // a source route
        {"@" + me + ",@b.example:bob@" + me, 1},
        {"<bob@" + me + ">@example.org", 1},
    };
    for (const auto& [text, expected] : cases) {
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
