// The platform root's "hosts" file answers the look-ups of host names
// alone, so that a test or a site keeps them off the network's name
// servers.
#include "HostParams.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <string>

namespace {

uint32_t address(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(HostParams, TheRootsHostsFileAloneAnswersLookUps)
{
    TempRoot root;
    WriteFile(root.file("hosts"), "# the test's hosts\n"
                                  "127.0.0.9\tqlm-nine.example qlm-nine  # two names\n"
                                  "127.0.0.10 qlm-ten\n"
                                  "127.0.0.11 qlm-ten\n"
                                  "not-an-address qlm-bad\n"
                                  "127.0.0.12\n");
    HostLookup found;
    ASSERT_EQ(HostParams_LookupHost("QLM-NINE", &found), 0);
    EXPECT_EQ(found.officialName, "qlm-nine.example");
    EXPECT_EQ(found.addresses, std::vector<uint32_t>{address("127.0.0.9")});
    found = HostLookup{};
    ASSERT_EQ(HostParams_LookupHost("qlm-ten", &found), 0);
    EXPECT_EQ(found.addresses, (std::vector<uint32_t>{address("127.0.0.10"), address("127.0.0.11")}));
    found = HostLookup{};
    ASSERT_EQ(HostParams_LookupHost("192.0.2.7", &found), 0); // a literal stands for itself
    EXPECT_EQ(found.addresses, std::vector<uint32_t>{address("192.0.2.7")});
    for (const char* unlisted : {"qlm-bad", "localhost", "no-such-host.invalid"}) {
        found = HostLookup{};
        EXPECT_EQ(HostParams_LookupHost(unlisted, &found), EAI_NONAME) << unlisted;
        EXPECT_TRUE(HostParams_IsUnknownHost(EAI_NONAME));
    }
    std::string name;
    ASSERT_EQ(HostParams_LookupAddress(address("127.0.0.11"), &name), 0);
    EXPECT_EQ(name, "qlm-ten");
    EXPECT_EQ(HostParams_LookupAddress(address("127.0.0.12"), &name), EAI_NONAME);
    EXPECT_EQ(HostParams_LookupAddress(address("127.0.0.1"), &name), EAI_NONAME);
    // Without the file the system's resolver answers (here from its own
    // files: localhost).
    std::remove(root.file("hosts").c_str());
    found = HostLookup{};
    EXPECT_EQ(HostParams_LookupHost("localhost", &found), 0);
}

} // namespace
