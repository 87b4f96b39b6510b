#include "Services.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Case {
    const char* name;
    const char* protocol;
    int result;
    int port;
};

void expectLookups(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        int port = 0;
        std::string what = std::string(c.name) + "/" + (c.protocol != nullptr ? c.protocol : "any");
        EXPECT_EQ(Services_Lookup(c.name, c.protocol, &port), c.result) << what;
        EXPECT_EQ(port, c.port) << what;
    }
}

} // namespace

TEST(Services, OverrideFileIsReadBeforeTheSystemDatabase)
{
    TempRoot root;
    WriteFile(root.file("services"), "# local ports\n"
                                     "qlm-admin\t4100/tcp  admin-alias   # the administration port\n"
                                     "qlm-admin 4101/udp\n"
                                     "smtp 2525/tcp\r\n"
                                     "broken 99999/tcp\n"
                                     "noport tcp\n"
                                     "lonely\n"
                                     "\n");
    expectLookups({
        {"qlm-admin", "tcp", 1, 4100},
        {"qlm-admin", "udp", 1, 4101},
        {"qlm-admin", nullptr, 1, 4100}, // any protocol: the first line
        {"admin-alias", "tcp", 1, 4100},
        {"smtp", "tcp", 1, 2525}, // the system's port is not used
        {"broken", "tcp", 0, 0},
        {"noport", "tcp", 0, 0},
        {"lonely", "tcp", 0, 0},
        {"4100/tcp", "tcp", 0, 0},  // the port word is no name
        {"QLM-ADMIN", "tcp", 0, 0}, // names compare exactly, as the system's do
        {"qlm-no-such-service", "tcp", 0, 0},
        {"", "tcp", 0, 0},
    });
}

// The system's database is the test's own file: what the machine lists
// does not matter.
TEST(Services, ServiceMissingFromTheFileComesFromTheSystem)
{
    TempRoot root;
    std::remove(root.file("services").c_str());
    WriteFile(root.file("system-services"), "smtp\t\t25/tcp mail\n"
                                            "submission 587/tcp\n"
                                            "qlm-both 7000/udp\n");
    Services_SetSystemFile(root.file("system-services").c_str());
    expectLookups({
        {"smtp", "tcp", 1, 25},
        {"mail", "tcp", 1, 25},
        {"submission", nullptr, 1, 587},
        {"qlm-both", "tcp", 0, 0},
        {"qlm-no-such-service", "tcp", 0, 0},
    });
    // An override of another protocol only leaves the system's entry.
    WriteFile(root.file("services"), "smtp 2525/udp\nqlm-both 7001/tcp\n");
    expectLookups({
        {"smtp", "tcp", 1, 25},
        {"smtp", "udp", 1, 2525},
        {"qlm-both", "tcp", 1, 7001},
        {"qlm-both", "udp", 1, 7000},
    });
    Services_SetSystemFile(nullptr);
}

// Without the test's file the machine's own database answers, whatever it
// lists.
TEST(Services, WithoutATestFileTheSystemsLookUpAnswers)
{
    TempRoot root;
    // Without the services files that a test's root gives.
    std::remove(root.file("services").c_str());
    Services_SetSystemFile(nullptr);
    for (const char* name : {"smtp", "domain", "qlm-no-such-service"}) {
        servent entry{};
        servent* found = nullptr;
        char buffer[4096];
        int expected = 0;
        if (getservbyname_r(name, "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            expected = ntohs(static_cast<uint16_t>(found->s_port));
        int port = 0;
        EXPECT_EQ(Services_Lookup(name, "tcp", &port), expected != 0 ? 1 : 0) << name;
        EXPECT_EQ(port, expected) << name;
    }
}

TEST(Services, UnreadableOverrideFileFails)
{
    TempRoot root;
    std::remove(root.file("services").c_str());
    ASSERT_EQ(mkdir(root.file("services").c_str(), 0700), 0);
    int port = 0;
    errno = 0;
    EXPECT_EQ(Services_Lookup("smtp", "tcp", &port), -1);
    EXPECT_EQ(errno, EISDIR);
}
