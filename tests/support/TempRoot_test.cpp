// A test's platform root keeps it away from the host's own servers: every
// service of the suite has a loopback port of the test program where
// nothing answers, also where a test's own services file leaves one out.
#include "Services.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

struct Service {
    const char* name;
    const char* protocol;
    int type;
    int standard; // the host's port, never given
};

const Service SERVICES[] = {
    {"smtp", "tcp", SOCK_STREAM, 25},
    {"pop3", "tcp", SOCK_STREAM, 110},
    {"imap4", "tcp", SOCK_STREAM, 143},
    {"nwd-mbadmin", "tcp", SOCK_STREAM, 1655},
    {"nwd-mbadmin-h", "tcp", SOCK_STREAM, 1656},
    {"domain", "udp", SOCK_DGRAM, 53},
};

// Whether a client on loopback is refused at the port (TCP: the connect;
// UDP: the answer to a datagram, refused by the system).
bool refused(int port, int type)
{
    int c = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool no = false;
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        no = errno == ECONNREFUSED;
    } else if (type == SOCK_DGRAM) {
        timeval wait{20, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char b = 'q';
        (void)!send(c, &b, 1, 0);
        no = recv(c, &b, 1, 0) < 0 && errno == ECONNREFUSED;
    }
    close(c);
    return no;
}

// A port of its own, outside the host's standard ones, where nothing answers
// and that no server can take.
void expectSandboxed(const char* when)
{
    std::set<int> ports;
    for (const Service& s : SERVICES) {
        int port = 0;
        ASSERT_EQ(Services_Lookup(s.name, s.protocol, &port), 1) << when << s.name;
        EXPECT_NE(port, s.standard) << when << s.name;
        EXPECT_TRUE(ports.insert(port).second) << when << s.name;
        EXPECT_TRUE(refused(port, s.type)) << when << s.name;
        int server = socket(AF_INET, s.type | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_NE(bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << when << s.name;
        close(server);
    }
}

TEST(TempRootTest, EveryServiceHasAPortWhereNothingAnswers)
{
    TempRoot root;
    expectSandboxed("a fresh root: ");
    // A test's own file that gives one service its server's port: the
    // others stay where nothing answers.
    WriteFile(root.file("services"), "qlm-own\t20001/tcp\n");
    expectSandboxed("a test's own file: ");
    TempRoot nested;
    expectSandboxed("a second root: ");
}

TEST(TempRootTest, ADirectorysEntriesAreListedByNameInOrder)
{
    TempRoot root;
    std::string dir = root.file("listed");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const char* name : {"B.821", "a.821", "C.tmp", ".hidden.821", ".821"})
        WriteFile(dir + "/" + name, "x");
    ASSERT_EQ(mkdir((dir + "/sub.821").c_str(), 0700), 0);
    WriteFile(dir + "/sub.821/inner.821", "x");
    // Every entry but "." and "..", a directory too, none of the one below.
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{".821", ".hidden.821", "B.821", "C.tmp", "a.821", "sub.821"}));
    // Those ending with the suffix, a name that is only the suffix not.
    EXPECT_EQ(FilesIn(dir, ".821"), (std::vector<std::string>{".hidden.821", "B.821", "a.821", "sub.821"}));
    EXPECT_EQ(FilesIn(dir, ".tmp"), std::vector<std::string>{"C.tmp"});
    EXPECT_EQ(PathsIn(dir, ".tmp"), std::vector<std::string>{dir + "/C.tmp"});
    EXPECT_TRUE(FilesIn(dir, ".log").empty());
    // A directory that is not there, or a file, has none.
    EXPECT_TRUE(FilesIn(root.file("absent")).empty());
    EXPECT_TRUE(PathsIn(root.file("absent")).empty());
    EXPECT_TRUE(FilesIn(dir + "/a.821").empty());
}

} // namespace
