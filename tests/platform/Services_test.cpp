#include "Services.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace {

struct Case {
    const char* name;
    const char* protocol;
    int result;
    int port;
};

} // namespace

TEST(Services, OverrideFileIsReadBeforeTheSystemDatabase)
{
    TempRoot root;
    WriteFile(root.file("services"),
              "# local ports\n"
              "qlm-admin\t4100/tcp  admin-alias   # the administration port\n"
              "qlm-admin 4101/udp\n"
              "smtp 2525/tcp\r\n"
              "broken 99999/tcp\n"
              "noport tcp\n"
              "lonely\n"
              "\n");
    const Case cases[] = {
        {"qlm-admin", "tcp", 1, 4100},
        {"qlm-admin", "udp", 1, 4101},
        {"qlm-admin", nullptr, 1, 4100},   // any protocol: the first line
        {"admin-alias", "tcp", 1, 4100},
        {"smtp", "tcp", 1, 2525},          // the system's port is not used
        {"broken", "tcp", 0, 0},
        {"noport", "tcp", 0, 0},
        {"lonely", "tcp", 0, 0},
        {"4100/tcp", "tcp", 0, 0},         // the port word is no name
        {"QLM-ADMIN", "tcp", 0, 0},        // names compare exactly, as the system's do
        {"qlm-no-such-service", "tcp", 0, 0},
        {"", "tcp", 0, 0},
    };
    for (const Case& c : cases) {
        int port = 0;
        EXPECT_EQ(Services_Lookup(c.name, c.protocol, &port), c.result) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
}

TEST(Services, ServiceMissingFromTheFileComesFromTheSystem)
{
    TempRoot root;
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (getservbyname_r("smtp", "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        GTEST_SKIP() << "the system's services database has no smtp";
    int expected = ntohs(static_cast<uint16_t>(found->s_port));

    int port = 0;
    EXPECT_EQ(Services_Lookup("smtp", "tcp", &port), 1);   // no override file
    EXPECT_EQ(port, expected);
    WriteFile(root.file("services"), "smtp 2525/udp\n");    // another protocol only
    port = 0;
    EXPECT_EQ(Services_Lookup("smtp", "tcp", &port), 1);
    EXPECT_EQ(port, expected);
}

TEST(Services, UnreadableOverrideFileFails)
{
    TempRoot root;
    ASSERT_EQ(mkdir(root.file("services").c_str(), 0700), 0);
    int port = 0;
    errno = 0;
    EXPECT_EQ(Services_Lookup("smtp", "tcp", &port), -1);
    EXPECT_EQ(errno, EISDIR);
}
