// What a peer is told is kept is on disk first: the SMTP receiver's "250"
// after the message comes after the message file's data was flushed, the
// file renamed to its final name and the directory flushed, in that order;
// POP3's rewrites (the mailbox's "_Messages.idx", a bad file moved to the
// dead letters) go the same way, a moved file before its source goes.
#include "Pop3Mailbox.h"
#include "Smtp.h"

#include "LoopbackSession.h"
#include "ServerEnvironment.h"
#include "SyncRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

class SmtpDurability : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = ServerRoot()->workspace();
        RemoveTree(home + "/Router");
        WriteFile(home + "/" CONFIG_FILE, "SmtpRelayAddresses: 127.0.0.1\r\n");
    }
    std::string home;
};

} // namespace

TEST_F(SmtpDurability, TheMessageIsOnDiskBeforeThe250AfterItsData)
{
    SyncRecorder recorder;
    LoopbackSession s(Smtp_ReceiveSession);
    ASSERT_EQ(s.greeting().substr(0, 4), "220 ");
    // At each flush: had the session answered the message already?
    recorder.setProbe([&](const SyncEvent&) {
        int waiting = 0;
        ioctl(s.clientSocket(), FIONREAD, &waiting);
        return waiting > 0 ? std::string("answered") : std::string();
    });
    EXPECT_EQ(s.ask("HELO client.example").substr(0, 4), "250 ");
    EXPECT_EQ(s.ask("MAIL FROM:<ann@example.org>"), "250 OK");
    EXPECT_EQ(s.ask("RCPT TO:<bob@example.net>"), "250 OK");
    EXPECT_EQ(s.ask("DATA").substr(0, 4), "354 ");
    const std::string router = home + "/Router";
    EXPECT_TRUE(recorder.under(router).empty()) << "flushed before the message ended";
    s.send("Subject: kept\r\n\r\nbody\r\n.\r\n");
    // The reply is left unread until both flushes are seen, so that a reply
    // sent before either waits on the socket, where the probe finds it.
    ASSERT_TRUE(recorder.waitFor(router, 2)) << "the file's data or its directory was not flushed";
    EXPECT_EQ(s.line(), "250 OK");
    std::vector<SyncEvent> events = recorder.under(router);
    std::string kept = OnlyFile(router, ".821");
    // Written without a name, or under a ".tmp" one where the system can't
    // make a file without.
    ASSERT_FALSE(events.empty());
    ExpectFlushedRewrite(events, router, EndsWith(events[0].path, ".tmp") ? ".tmp" : kUnnamedFile, kept);
    for (const SyncEvent& e : events)
        EXPECT_EQ(e.probe, "") << "\"250\" sent before the flush of " << e.path;
    EXPECT_TRUE(EndsWith(ReadFile(router + "/" + kept), "\r\nbody\r\n.\r\n"));
    EXPECT_EQ(s.ask("QUIT").substr(0, 4), "221 ");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(recorder.under(router).size(), 2u);
}

namespace {

class Pop3Durability : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = ServerRoot()->workspace();
        dir = home + "/Mailboxes/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    }
    std::string home;
    std::string dir;
};

} // namespace

TEST_F(Pop3Durability, TheIndexIsOnDiskWhenTheHoldEnds)
{
    WriteFile(dir + "/A.821", "MAIL FROM:<a@b.c>\r\nRCPT TO:<u@d>\r\nDATA\r\nS: x\r\n\r\nbody\r\n.\r\n");
    SyncRecorder recorder;
    Pop3Hold* hold = nullptr;
    ASSERT_EQ(Pop3_LockMailbox("box", dir.c_str(), &hold), 1);
    ASSERT_EQ(Pop3_WaitForScan(hold), 0);
    Cv_Unlock(&hold->cv);
    ASSERT_EQ(Pop3_UnlockMailbox(&hold), 0);
    // The scanner's reference may be the last one: it writes the index then.
    ASSERT_TRUE(recorder.waitFor(dir, 2)) << "the index's data or its directory was not flushed";
    ExpectFlushedRewrite(recorder.under(dir), dir, "/_Messages.tmp", "_Messages.idx");
    EXPECT_NE(ReadFile(dir + "/_Messages.idx").find(": A.821: "), std::string::npos);
}

TEST_F(Pop3Durability, ABadFileIsOnDiskInTheDeadLettersBeforeItLeavesTheMailbox)
{
    const std::string dead = home + "/Mailboxes/DeadLetters";
    ASSERT_EQ(Store_CreateDirectory(dead.c_str()), 0);
    const std::string bad = dir + "/B.821";
    WriteFile(bad, "RCPT TO:<u@d>\r\nDATA\r\nno MAIL line\r\n.\r\n");
    SyncRecorder recorder([&](const SyncEvent&) {
        return access(bad.c_str(), F_OK) == 0 ? std::string("source there") : std::string("source gone");
    });
    char id[POP3_IDSIZE];
    EXPECT_EQ(Pop3_MeasureMessage(dir.c_str(), "B.821", id), 0);
    EXPECT_FALSE(FileExists(bad));
    std::vector<SyncEvent> events = recorder.under(dead);
    std::string kept = OnlyFile(dead, ".821");
    ExpectFlushedRewrite(events, dead, ".tmp", kept);
    for (const SyncEvent& e : events)
        EXPECT_EQ(e.probe, "source there") << e.path;
    EXPECT_NE(ReadFile(dead + "/" + kept).find("no MAIL line"), std::string::npos);
}
