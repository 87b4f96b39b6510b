// The SMTP receiver's session over loopback connections: which peers may
// send to a domain that is not local, and that "250" after the message is
// only sent for a file that is finished (flushed, renamed, its directory
// flushed): a failure of any of these is answered as a failed write and
// leaves no message for the router.
#include "Smtp.h"

#include "DnsServer.h"
#include "HostParams.h"
#include "Registry.h"
#include "qlmlib.h"

#include "LoopbackSession.h"
#include "ServerEnvironment.h"
#include "SyncRecorder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const writeFailed = "452 Failed to write message file";

class SmtpReceiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = ServerRoot()->workspace();
        RemoveTree(home + "/Router");
        WriteFile(home + "/" CONFIG_FILE, "SmtpRelayAddresses: 127.0.0.3\r\n");
        // A name server of the test's own that knows no domain: a domain
        // that is not one of the host's names is then not local.
        Dns_Forget();
        nameServer = std::make_unique<fakedns::TestServer>("127.0.0.1", 0, fakedns::Code(3));
        ASSERT_TRUE(nameServer->ok());
        WriteFile(ServerRoot()->file("services"), "domain\t\t" + std::to_string(nameServer->port()) + "/udp\n");
        ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "NameServer", "127.0.0.1"), 0);
    }
    void TearDown() override
    {
        Store_SetSyncHooks(nullptr, nullptr);
        nameServer.reset();
        Dns_Forget();
    }

    // The names of the message files waiting for the router.
    std::set<std::string> messages() const
    {
        std::vector<std::string> files = FilesIn(home + "/Router", ".821");
        return {files.begin(), files.end()};
    }
    std::string home;
    std::unique_ptr<fakedns::TestServer> nameServer;
};

} // namespace

// A peer that is neither one of the host's addresses nor listed in
// "SmtpRelayAddresses" may send only to local recipients.
TEST_F(SmtpReceiveTest, OnlyATrustedPeerMaySendToADomainThatIsNotLocal)
{
    struct Case {
        const char* peer;
        const char* recipient;
        const char* reply;
    } cases[] = {
        {"127.0.0.2", "<bob@example.org>", "550 Relaying denied"},
        {"127.0.0.2", "<@mx:bob@example.org>", "550 Relaying denied"}, // a source route
        {"127.0.0.2", "<bob@mx>", "250 OK"},
        {"127.0.0.2", "<bob>", "250 OK"},
        {"127.0.0.3", "<bob@example.org>", "250 OK"}, // listed
        {"127.0.0.1", "<bob@example.org>", "250 OK"}, // the host's own address
    };
    for (const Case& c : cases) {
        LoopbackSession s(Smtp_ReceiveSession, c.peer);
        ASSERT_EQ(s.greeting().substr(0, 4), "220 ") << c.peer;
        EXPECT_EQ(s.ask("HELO client.example").substr(0, 4), "250 ");
        EXPECT_EQ(s.ask("MAIL FROM:<ann@example.org>"), "250 OK");
        EXPECT_EQ(s.ask(std::string("RCPT TO:") + c.recipient), c.reply) << c.peer << " " << c.recipient;
        EXPECT_EQ(s.ask("QUIT").substr(0, 4), "221 ");
        EXPECT_EQ(s.finish(), 0);
    }
}

namespace {

// The store's flushes as a failing disk gives them: for files in the
// router's directory only (the logs and the rest go on as usual).
std::string routerPath;

bool inRouter(int fd)
{
    return SyncRecorder::pathOf(fd).compare(0, routerPath.size() + 1, routerPath + "/") == 0 ||
           SyncRecorder::pathOf(fd) == routerPath;
}

int failingDataFlush(int fd)
{
    if (!inRouter(fd))
        return fdatasync(fd);
    errno = EIO;
    return -1;
}

int failingDirectoryFlush(int fd)
{
    if (!inRouter(fd))
        return fsync(fd);
    errno = EIO;
    return -1;
}

// Takes the finished file's name away just before its rename (a file
// without a name yet: the directory it is to be named in, which holds
// nothing else), so that giving it its final name fails.
int renameFailsAfterThisFlush(int fd)
{
    std::string path = SyncRecorder::pathOf(fd);
    if (inRouter(fd) && EndsWith(path, ".tmp"))
        std::rename(path.c_str(), (path + ".gone").c_str());
    else if (inRouter(fd) && EndsWith(path, kUnnamedFile))
        rmdir(routerPath.c_str());
    return fdatasync(fd);
}

} // namespace

// A message whose file cannot be finished is refused as a failed write,
// whichever step failed; the session goes on and the next message is taken.
TEST_F(SmtpReceiveTest, NoOkForAMessageWhoseFileCouldNotBeFinished)
{
    routerPath = SyncRecorder::canonical(home) + "/Router";
    struct Case {
        const char* what;
        StoreSyncFn data;
        StoreSyncFn directory;
        bool fileRenamed; // the message file got its final name first
    } cases[] = {
        {"the data flush", failingDataFlush, nullptr, false},
        {"the rename", renameFailsAfterThisFlush, nullptr, false},
        {"the directory flush", nullptr, failingDirectoryFlush, true},
    };
    for (const Case& c : cases) {
        RemoveTree(home + "/Router");
        LoopbackSession s(Smtp_ReceiveSession);
        ASSERT_EQ(s.greeting().substr(0, 4), "220 ");
        EXPECT_EQ(s.ask("HELO client.example").substr(0, 4), "250 ");
        EXPECT_EQ(s.ask("MAIL FROM:<ann@example.org>"), "250 OK");
        EXPECT_EQ(s.ask("RCPT TO:<bob@example.net>"), "250 OK");
        EXPECT_EQ(s.ask("DATA").substr(0, 4), "354 ");
        Store_SetSyncHooks(c.data, c.directory);
        EXPECT_EQ(s.ask("Subject: lost\r\n\r\nbody\r\n."), writeFailed) << c.what;
        Store_SetSyncHooks(nullptr, nullptr);
        if (!c.fileRenamed) {
            EXPECT_EQ(messages(), std::set<std::string>{}) << c.what;
        }

        std::set<std::string> before = messages();
        EXPECT_EQ(s.ask("MAIL FROM:<ann@example.org>"), "250 OK") << c.what;
        EXPECT_EQ(s.ask("RCPT TO:<bob@example.net>"), "250 OK");
        EXPECT_EQ(s.ask("DATA").substr(0, 4), "354 ");
        EXPECT_EQ(s.ask("Subject: kept\r\n\r\nbody\r\n."), "250 OK") << c.what;
        EXPECT_EQ(messages().size(), before.size() + 1) << c.what;
        EXPECT_EQ(s.ask("QUIT").substr(0, 4), "221 ");
        EXPECT_EQ(s.finish(), 0);
    }
}
