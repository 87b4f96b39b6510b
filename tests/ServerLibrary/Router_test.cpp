#include "HeldWriter.h"
#include "RouterFixture.h"
#include "RowName.h"
#include "WaitUntil.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace routertest;

const char kBody[] = "Received: from client [127.0.0.1]\r\n\tby mx (listener)\r\n\tid first_id;\r\n"
                     "\tMon, 1 Jan 2024 00:00:00 +0000\r\n"
                     "Subject: hello\r\n"
                     "\r\n"
                     "line one\r\n"
                     "..dotted\n"
                     "last\r\n";

std::string Envelope(const std::string& from, const std::vector<std::string>& to)
{
    std::string text = "MAIL FROM:" + from + "\r\n";
    for (const std::string& r : to)
        text += "RCPT TO:" + r + "\r\n";
    return text + "DATA\r\n";
}

std::string Message(const std::string& from, const std::vector<std::string>& to, const std::string& body = kBody)
{
    return Envelope(from, to) + body + ".\r\n";
}

class RouterFlowTest : public RouterTest {
protected:
    std::string Only(const std::string& directory)
    {
        std::vector<std::string> files = Messages(directory);
        EXPECT_EQ(files.size(), 1u) << directory;
        return files.empty() ? std::string() : files[0];
    }
    // Routes one file of "Router" as a pass does, without taking up the
    // files it makes there.
    void ProcessOne(const std::string& file, int expected = 1)
    {
        BufIo* handle = nullptr;
        ASSERT_EQ(Store_OpenFile((home + "/Router").c_str(), file.c_str(), &handle), 1);
        EXPECT_EQ(Router_ProcessMessage(file.c_str(), &handle, nullptr), expected) << file;
        if (expected == 1)
            ASSERT_EQ(Store_DeleteFile(&handle), 0);
        else
            ASSERT_EQ(Store_CloseFile(&handle), 0);
    }
};

TEST(Checksum, RotatesSignedBytesAndMixesInTheCount)
{
    uint32_t c = 0;
    Checksum_Update(&c, "abc", 3);
    EXPECT_EQ(c, 0x616260u);
    c = 0;
    Checksum_Update(&c, "\x80", 1); // a byte above 127 sets the upper bits
    EXPECT_EQ(c, 0xFFFFFF81u);
    c = 0;
    Checksum_Update(&c, "", 0);
    EXPECT_EQ(c, 0u);
}

TEST_F(RouterFlowTest, LocalRecipientsOfOneMailboxShareOneByteExactCopy)
{
    std::string box = Mailbox("ann", "ann@" + host);
    {
        std::lock_guard<std::mutex> guard(usersLock);
        users["ANNIE"] = users[Upper("ann@" + host)];
        users["A B"] = users[Upper("ann@" + host)];
    }
    std::string file = Queue(Message(
        "<joe@example.org>", {"<ann@" + host + ">", "<annie>", "<\"a b\"@" + host + ">", "<ANN@" + host + ">"}));
    EXPECT_EQ(Pass(), 1);
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
    EXPECT_EQ(Only(box), "MAIL FROM:<joe@example.org>\r\n"
                         "RCPT TO:<ann@" +
                             host +
                             ">\r\n"
                             "RCPT TO:<annie@" +
                             host +
                             ">\r\n"
                             "RCPT TO:<\"a b\"@" +
                             host +
                             ">\r\n"
                             "RCPT TO:<ANN@" +
                             host +
                             ">\r\n"
                             "DATA\r\n" +
                             std::string(kBody) + ".\r\n");
    // Looked up by the local part without quotes and the domain.
    EXPECT_EQ(std::count(lookups.begin(), lookups.end(), "a b@" + host), 1);
    EXPECT_EQ(std::count(lookups.begin(), lookups.end(), "annie@" + host), 1);
    std::vector<LogRecord> queued = NewRecords("Recipient queued for delivery");
    ASSERT_EQ(queued.size(), 4u);
    EXPECT_EQ(queued[0]["Recipient"], "ANN@" + host); // the latest first
    EXPECT_EQ(queued[0]["Mailbox"], "ann");
    EXPECT_EQ(queued[0]["Received-ID"], "first_id");
    std::vector<LogRecord> processed = NewRecords("Message processed");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0]["Return-Path"], "<joe@example.org>");
    EXPECT_EQ(processed[0]["Received-ID"], "first_id");
    EXPECT_EQ(processed[0]["Header-Received"], "from client [127.0.0.1]");
    EXPECT_EQ(processed[0]["Header-Subject"], "hello");
    // The checksum and the size count the message without its "Received:"
    // field and with one dot of "..dotted".
    uint32_t sum = 0;
    int size = 0;
    for (const char* line : {"Subject: hello", "", "line one", ".dotted", "last"}) {
        Checksum_Update(&sum, line, static_cast<int>(std::strlen(line)));
        Checksum_Update(&sum, "\r\n", 2);
        size += static_cast<int>(std::strlen(line)) + 2;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%08x", sum);
    EXPECT_EQ(processed[0]["Message checksum"], text);
    EXPECT_EQ(processed[0]["Message size"], std::to_string(size));
    uint32_t envelope = 0;
    std::string env = Envelope("<joe@example.org>",
                               {"<ann@" + host + ">", "<annie>", "<\"a b\"@" + host + ">", "<ANN@" + host + ">"});
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find("\r\n", at);
        std::string line = env.substr(at, end - at);
        at = end + 2;
        if (line == "DATA")
            break;
        Checksum_Update(&envelope, line.c_str(), static_cast<int>(line.size()));
        Checksum_Update(&envelope, "\r\n", 2);
    }
    std::snprintf(text, sizeof text, "%08x", envelope);
    EXPECT_EQ(processed[0]["Envelope checksum"], text);
}

namespace {

ino_t InodeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

// A file whose one output would hold its bytes exactly is handed on itself
// (the same file, no copy written); any other is copied, and a copy holds
// what the split writes, whatever part of it matched the file.
TEST_F(RouterFlowTest, AFileThatIsItsOwnOutputIsHandedOnAndAnyOtherIsCopied)
{
    std::string box = Mailbox("ann", "ann@" + host);
    Mailbox("bob", "bob@" + host);
    std::string ann = "<ann@" + host + ">";
    std::string annOut = "MAIL FROM:<joe@example.org>\r\nRCPT TO:" + ann + "\r\nDATA\r\n";
    // A body long enough to pass through the writer's buffer in pieces.
    std::string longBody = "Subject: long\r\n\r\n";
    while (longBody.size() < 70000)
        longBody += "a line of the body that is much like the one before it\r\n";
    struct Case {
        const char* what;
        std::string text;     // the file in "Router"
        std::string expected; // the mailbox's file
        bool handedOn;
    } cases[] = {
        {"exact", Message("<joe@example.org>", {ann}), Message("<joe@example.org>", {ann}), true},
        {"exact, long", Message("<joe@example.org>", {ann}, longBody), Message("<joe@example.org>", {ann}, longBody),
         true},
        {"two names of one mailbox", Message("<joe@example.org>", {ann, ann}), Message("<joe@example.org>", {ann, ann}),
         true},
        {"a bare local name", Message("<joe@example.org>", {"<ann>"}), annOut + kBody + ".\r\n", false},
        {"a return path in other words", Message(" <joe@example.org> ", {ann}), annOut + kBody + ".\r\n", false},
        {"another file beside it", Message("<joe@example.org>", {ann, "<nobody@" + host + ">"}),
         annOut + kBody + ".\r\n", false},
        {"another mailbox beside it", Message("<joe@example.org>", {ann, "<bob@" + host + ">"}),
         annOut + kBody + ".\r\n", false},
        {"bytes after the end", Message("<joe@example.org>", {ann}) + "trailing\r\n", annOut + kBody + ".\r\n", false},
        {"no final dot", Envelope("<joe@example.org>", {ann}) + "Subject: x\r\n\r\nlast",
         annOut + "Subject: x\r\n\r\nlast\r\n.\r\n", false},
        // Differences found after more than a buffer's worth matched.
        {"a long one without its final dot", Envelope("<joe@example.org>", {ann}) + longBody + "last",
         annOut + longBody + "last\r\n.\r\n", false},
        {"a long one with bytes after the end", Message("<joe@example.org>", {ann}, longBody) + "trailing\r\n",
         annOut + longBody + ".\r\n", false},
    };
    std::string router = home + "/Router";
    for (const Case& c : cases) {
        for (const std::string& d : {box, router}) {
            RemoveTree(d);
            ASSERT_EQ(Store_CreateDirectory(d.c_str()), 0);
        }
        std::string file = Queue(c.text);
        ino_t queued = InodeOf(router + "/" + file);
        EXPECT_GE(Pass(), 1) << c.what;
        EXPECT_FALSE(FileExists(router + "/" + file)) << c.what;
        std::vector<std::string> names = FilesOf(box);
        ASSERT_EQ(names.size(), 1u) << c.what;
        EXPECT_EQ(ReadFile(box + "/" + names[0]), c.expected) << c.what;
        EXPECT_EQ(InodeOf(box + "/" + names[0]) == queued, c.handedOn) << c.what;
        EXPECT_TRUE(FilesOf(box, ".tmp").empty()) << c.what;
        struct stat st {};
        ASSERT_EQ(stat((box + "/" + names[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        int toAnn = 0;
        for (LogRecord& record : NewRecords("Recipient queued for delivery"))
            toAnn += record["Mailbox"] == "ann" ? 1 : 0;
        EXPECT_GE(toAnn, 1) << c.what;
        EXPECT_TRUE(FilesOf(router, ".tmp").empty()) << c.what;
        logStart = LogRecords("MessageOperations").size();
    }
}

// A pass that stopped after the file's new name was made and before its
// old one went leaves one file under two names: the next pass takes the
// old name away and delivers nothing twice.
TEST_F(RouterFlowTest, AFileLeftUnderItsOldNameBesideItsNewOneIsNotRoutedAgain)
{
    std::string box = Mailbox("ann", "ann@" + host);
    std::string file = Queue(Message("<joe@example.org>", {"<ann@" + host + ">"}));
    std::string linked = box + "/AAAAAAAA.821";
    ASSERT_EQ(link((home + "/Router/" + file).c_str(), linked.c_str()), 0);
    EXPECT_EQ(Pass(), 0);
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
    EXPECT_EQ(FilesOf(box), std::vector<std::string>{"AAAAAAAA.821"});
    EXPECT_TRUE(NewRecords("Recipient queued for delivery").empty());
    // A file with one name is routed as ever.
    Queue(Message("<joe@example.org>", {"<ann@" + host + ">"}));
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(FilesOf(box).size(), 2u);
}

TEST_F(RouterFlowTest, RemoteRecipientsOfOneTargetShareOneOutputInItsDirectory)
{
    Zone("remote.test", {{10, "mx.remote.test"}});
    Zone("mx.remote.test", {}, {{198, 51, 100, 1}});
    Queue(Message("<joe@example.org>", {"<a@remote.test>", "<b@REMOTE.test>"}));
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Only(home + "/Domains/test/remote"),
              "MAIL FROM:<joe@example.org>\r\nRCPT TO:<a@remote.test>\r\nRCPT TO:<b@REMOTE.test>\r\n"
              "DATA\r\n" +
                  std::string(kBody) + ".\r\n");
    std::vector<LogRecord> records = NewRecords("Recipient queued for transmission");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["Recipient"], "a@remote.test");
    EXPECT_EQ(records[1]["Target domain"], "remote.test");
}

TEST_F(RouterFlowTest, SeventyRemoteDomainsGiveSixtyFourTargetsAndOneReQueue)
{
    std::vector<std::string> to;
    for (int i = 0; i < 70; i++) {
        std::string domain = "d" + std::to_string(i) + ".test";
        Zone(domain, {{10, "mx." + domain}});
        Zone("mx." + domain, {}, {{198, 51, 100, 1}});
        to.push_back("<u@" + domain + ">");
    }
    ProcessOne(Queue(Message("<joe@example.org>", to)));
    int targets = 0;
    for (int i = 0; i < 70; i++)
        targets += static_cast<int>(FilesOf(home + "/Domains/test/d" + std::to_string(i)).size());
    EXPECT_EQ(targets, 64);
    std::string requeue = Only(home + "/Router");
    std::string expected = "MAIL FROM:<joe@example.org>\r\n";
    for (int i = 64; i < 70; i++)
        expected += "RCPT TO:<u@d" + std::to_string(i) + ".test>\r\n";
    EXPECT_EQ(requeue, expected + "DATA\r\n" + kBody + ".\r\n");
}

TEST_F(RouterFlowTest, UnknownUsersAndDomainsComeBackAsOneReport)
{
    ProcessOne(Queue(Message("<joe@example.org>", {"<nobody@" + host + ">", "<x@nowhere.test>"})));
    std::vector<std::string> reports = Messages(home + "/Router");
    ASSERT_EQ(reports.size(), 1u);
    const std::string& report = reports[0];
    EXPECT_EQ(report.find("MAIL FROM:<>\r\nRCPT TO:<joe@example.org>\r\nDATA\r\n"), 0u);
    EXPECT_NE(report.find("nobody@" + host +
                          ":\r\n\tnobody:\r\n\tNo such user\r\n"
                          "x@nowhere.test:\r\n\tnowhere.test:\r\n\tDomain does not exist\r\n"
                          "\r\nThe rejected message follows:\r\n\r\n" +
                          std::string(kBody) + ".\r\n"),
              std::string::npos);
    std::vector<LogRecord> records = NewRecords("Recipient non-delivered");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["Reason"], "No such user");
    EXPECT_EQ(records[1]["Offending address term"], "nobody");
}

TEST_F(RouterFlowTest, RedirectionMakesANewMessageWithItsReceivedField)
{
    Mailbox("fwd", "fwd", "target@remote.test");
    Mailbox("owned", "owned", "other@remote.test", "ReportTarget: <owner@example.org>\r\n");
    ProcessOne(Queue(Message("<joe@example.org>", {"<fwd>", "<owned>"})));
    std::vector<LogRecord> redirected = NewRecords("Recipient redirected");
    ASSERT_EQ(redirected.size(), 2u);
    std::string fwdCopy, ownedCopy;
    for (const std::string& text : Messages(home + "/Router")) {
        if (text.find("RCPT TO:<target@remote.test>") != std::string::npos)
            fwdCopy = text;
        if (text.find("RCPT TO:<other@remote.test>") != std::string::npos)
            ownedCopy = text;
    }
    std::string fwdId = redirected[0]["Recipient"] == "fwd@" + host ? redirected[0]["New Received-ID"]
                                                                    : redirected[1]["New Received-ID"];
    EXPECT_EQ(fwdCopy.find("MAIL FROM:<joe@example.org>\r\nRCPT TO:<target@remote.test>\r\nDATA\r\n"
                           "Received: from " +
                           host + "\r\n\tby " + host + " (" + Version_Name() + " redirector)\r\n\tid " + fwdId +
                           "\r\n\tfor fwd@" + host + ";\r\n\t"),
              0u);
    EXPECT_NE(fwdCopy.find("\r\n" + std::string(kBody) + ".\r\n"), std::string::npos);
    EXPECT_EQ(ownedCopy.find("MAIL FROM:<owner@example.org>\r\nRCPT TO:<other@remote.test>\r\n"), 0u);
    EXPECT_NE(ownedCopy.find("\tfor owned@" + host + "\r\n\t(Return-Path: joe@example.org);\r\n"), std::string::npos);
}

TEST_F(RouterFlowTest, RedirectedCopyIsRoutedToItsTargetMailbox)
{
    Mailbox("fwd", "fwd", "ann@" + host);
    std::string box = Mailbox("ann", "ann");
    Queue(Message("<>", {"<fwd@" + host + ">"}));
    while (Pass() > 0) {
    }
    std::string copy = Only(box);
    EXPECT_EQ(copy.find("MAIL FROM:<>\r\nRCPT TO:<ann@" + host + ">\r\nDATA\r\nReceived: from " + host), 0u);
    EXPECT_NE(copy.find(" redirector)"), std::string::npos);
    EXPECT_EQ(copy.find("(Return-Path:"), std::string::npos);
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
}

TEST_F(RouterFlowTest, ReportTargetIsNotUsedForTheEmptyReturnPath)
{
    Mailbox("owned", "owned", "other@" + host, "ReportTarget: owner@example.org\r\n");
    ProcessOne(Queue(Message("<>", {"<owned>"})));
    std::string copy = Only(home + "/Router");
    EXPECT_EQ(copy.find("MAIL FROM:<>\r\nRCPT TO:<other@" + host + ">\r\n"), 0u);
    EXPECT_EQ(copy.find("(Return-Path:"), std::string::npos);
}

TEST_F(RouterFlowTest, SubstitutedRedirectionWithOtherThanAtomsIsUndeliverable)
{
    Mailbox("catch", "*@" + host, "*@remote.test");
    ProcessOne(Queue(
        Message("<joe@example.org>", {"<\"a b\"@" + host + ">", "<\"x>y\"@" + host + ">", "<good.one@" + host + ">"})));
    std::vector<LogRecord> redirected = NewRecords("Recipient redirected");
    ASSERT_EQ(redirected.size(), 1u);
    EXPECT_EQ(redirected[0]["Recipient"], "good.one@" + host);
    std::vector<LogRecord> failed = NewRecords("Recipient non-delivered");
    ASSERT_EQ(failed.size(), 2u);
    for (LogRecord& r : failed)
        EXPECT_EQ(r["Reason"], "Invalid address syntax");
    for (const std::string& text : Messages(home + "/Router")) {
        EXPECT_EQ(text.find("RCPT TO:<X>Y@"), std::string::npos);
        EXPECT_EQ(text.find("RCPT TO:<A B@"), std::string::npos);
    }
}

TEST_F(RouterFlowTest, ListIsExpandedOnceAndReachesEveryMember)
{
    std::string list = Mailbox("list", "list", "", "ClientType: List: manually maintained mailing list\r\n");
    {
        std::lock_guard<std::mutex> guard(usersLock);
        users["LIST2"] = users["LIST"];
    }
    WriteFile(list + "/_Members.dat", "ann@" + host + ": Ann\r\nbob\r\n");
    std::string ann = Mailbox("ann", "ann");
    std::string bob = Mailbox("bob", "bob");
    ProcessOne(Queue(Message("<joe@example.org>", {"<list>", "<list2>"})));
    std::string copy = Only(home + "/Router");
    EXPECT_EQ(copy.find("MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@" + host +
                        ">\r\nRCPT TO:<bob>\r\n"
                        "DATA\r\nReceived: from " +
                        host + "\r\n\tby " + host + " (" + Version_Name() + " list expander)\r\n\tid "),
              0u);
    EXPECT_NE(copy.find("\r\n\tfor list2@" + host + "\r\n\tfor list@" + host + ";\r\n"), std::string::npos);
    EXPECT_EQ(NewRecords("Recipient expanded").size(), 2u);
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Messages(ann).size(), 1u);
    EXPECT_EQ(Messages(bob).size(), 1u);
}

TEST_F(RouterFlowTest, EmptyListCopyDisappearsWithoutReport)
{
    Mailbox("list", "list", "", "ClientType: list: x\r\n");
    Queue(Message("<joe@example.org>", {"<list>"}));
    while (Pass() > 0) {
    }
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
    EXPECT_TRUE(NewRecords("Recipient non-delivered").empty());
    EXPECT_EQ(NewRecords("Recipient expanded").size(), 1u);
}

TEST_F(RouterFlowTest, HopLimitIsTheSettingDoubledForTheEmptyReturnPath)
{
    Mailbox("ann", "ann");
    auto withHops = [](int n) {
        std::string body;
        for (int i = 0; i < n; i++)
            body += "Received: from a\r\n\tby b; x\r\n";
        return body + "\r\nbody\r\n";
    };
    struct Case {
        const char* setting; // "RouterMaximumHops", or null for none
        const char* from;
        int hops;
        bool routed;
    } cases[] = {
        {nullptr, "<joe@example.org>", 32, true},
        {nullptr, "<joe@example.org>", 33, false},
        {nullptr, "<>", 40, true},
        {nullptr, "<>", 64, true},
        {nullptr, "<>", 65, false},
        {nullptr, "<@@x:joe@example.org>", 64, true},
        {"5", "<joe@example.org>", 5, true},
        {"5", "<joe@example.org>", 6, false},
        {"5", "<>", 10, true},
        {"5", "<>", 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting != nullptr ? c.setting : "default") + " " + c.from + " " +
                     std::to_string(c.hops));
        Configure(std::string("WorkPollInterval: 1\r\n") +
                  (c.setting != nullptr ? std::string("RouterMaximumHops: ") + c.setting + "\r\n" : ""));
        RemoveTree(home + "/Mailboxes/ann");
        Mailbox("ann", "ann");
        RemoveTree(home + "/Mailboxes/DeadLetters");
        size_t before =
            NewRecords("Recipient non-delivered").size() + NewRecords("Recipient sent to dead-letters").size();
        ProcessOne(Queue(Message(c.from, {"<ann>"}, withHops(c.hops))));
        EXPECT_EQ(FilesOf(home + "/Mailboxes/ann").size(), c.routed ? 1u : 0u);
        size_t after =
            NewRecords("Recipient non-delivered").size() + NewRecords("Recipient sent to dead-letters").size();
        EXPECT_EQ(after - before, c.routed ? 0u : 1u);
        for (const std::string& name : FilesOf(home + "/Router"))
            RemoveTree(home + "/Router/" + name);
    }
}

TEST_F(RouterFlowTest, RoutingLoopReportCarriesTheReason)
{
    Mailbox("ann", "ann");
    std::string body;
    for (int i = 0; i < 33; i++)
        body += "Received: x\r\n";
    ProcessOne(Queue(Message("<joe@example.org>", {"<ann>"}, body + "\r\nbody\r\n")));
    std::string report = Only(home + "/Router");
    EXPECT_NE(report.find("\r\nMessage rejected as number of Received: fields suggests a routing loop"
                          "\r\n\r\n" +
                          host +
                          " unable to deliver mail to the following recipient(s):"
                          "\r\n\r\nann\r\n\r\nThe rejected message follows:\r\n\r\nReceived: x\r\n"),
              std::string::npos);
    EXPECT_TRUE(FilesOf(home + "/Mailboxes/ann").empty());
    EXPECT_TRUE(NewRecords("Message processed").empty());
}

TEST_F(RouterFlowTest, ReceivedIdIsTheFirstFieldsThatCarriesOne)
{
    Mailbox("ann", "ann");
    Queue(Message("<joe@example.org>", {"<ann>"},
                  "Received: from a\r\n\tby b;\r\nReceived: from c id second;\r\n"
                  "Received: from d\r\n\tid third;\r\n\r\nbody\r\n"));
    EXPECT_EQ(Pass(), 1);
    std::vector<LogRecord> processed = NewRecords("Message processed");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0]["Received-ID"], "second");
}

TEST_F(RouterFlowTest, BadFilesGoToDeadLettersAndNoDataIsReported)
{
    Mailbox("ann", "ann");
    ProcessOne(Queue("RCPT TO:<ann>\r\nDATA\r\nbody\r\n.\r\n"));
    ProcessOne(Queue(""));
    ProcessOne(Queue("MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann>\r\nRCPT TO:<bob>\r\n"
                     "Subject: x\r\n\r\nbody\r\n.\r\n"));
    std::vector<std::string> dead = Messages(home + "/Mailboxes/DeadLetters");
    ASSERT_EQ(dead.size(), 2u);
    EXPECT_TRUE(dead[0] == "RCPT TO:<ann>\r\nDATA\r\nbody\r\n.\r\n" ||
                dead[1] == "RCPT TO:<ann>\r\nDATA\r\nbody\r\n.\r\n");
    EXPECT_TRUE(Logged("Bad message found in store"));
    EXPECT_EQ(NewRecords("Bad message moved to DeadLetters directory").size(), 2u);
    std::string report = Only(home + "/Router");
    EXPECT_EQ(report.find("MAIL FROM:<>\r\nRCPT TO:<joe@example.org>\r\n"), 0u);
    EXPECT_NE(report.find("\r\nBad message: no DATA command\r\n\r\n"), std::string::npos);
    EXPECT_NE(report.find("\r\n\r\nann\r\nbob\r\n\r\nThe rejected message follows:\r\n\r\n"
                          "Subject: x\r\n\r\nbody\r\n.\r\n"),
              std::string::npos);
    EXPECT_TRUE(FilesOf(home + "/Mailboxes/ann").empty());
}

TEST_F(RouterFlowTest, FileWithoutItsFinalDotIsRoutedAsAPartialSplit)
{
    std::string box = Mailbox("ann", "ann");
    Queue(Envelope("<joe@example.org>", {"<ann>"}) + "Subject: x\r\n\r\nno end");
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Only(box), Envelope("<joe@example.org>", {"<ann@" + host + ">"}) + "Subject: x\r\n\r\nno end\r\n.\r\n");
    EXPECT_TRUE(Logged("Incomplete message file; partial split"));
    EXPECT_EQ(NewRecords("Message processed").size(), 1u);
}

TEST_F(RouterFlowTest, MalformedDomainsLeaveTheQueueInOnePassWithAReport)
{
    // Each once alone and once beside a local recipient, who gets the copy.
    std::string box = Mailbox("ann", "ann");
    std::vector<std::string> poison = {"<x@a..b>", "<.@.>", "<alice@.>", "<@..:x>",
                                       "<x@" + std::string(300, 'd') + ">"};
    for (const std::string& recipient : poison) {
        for (bool withAnn : {false, true}) {
            RemoveTree(home + "/Router");
            ASSERT_EQ(Store_CreateDirectory((home + "/Router").c_str()), 0);
            size_t errorsBefore = ParseLogRecords(ErrorText()).size();
            size_t copiesBefore = Messages(box).size();
            std::vector<std::string> to = {recipient};
            if (withAnn)
                to.push_back("<ann>");
            std::string file = Queue(Message("<joe@example.org>", to));
            EXPECT_GE(Pass(), 0) << recipient;
            std::vector<std::string> left = FilesOf(home + "/Router");
            EXPECT_EQ(std::count(left.begin(), left.end(), file), 0) << recipient;
            // What is left is the report to the sender, and no retry.
            std::vector<std::string> reports = Messages(home + "/Router");
            ASSERT_EQ(reports.size(), 1u) << recipient;
            EXPECT_EQ(reports[0].find("MAIL FROM:<>\r\nRCPT TO:<joe@example.org>\r\n"), 0u);
            EXPECT_TRUE(reports[0].find("Invalid address syntax") != std::string::npos ||
                        reports[0].find("Domain does not exist") != std::string::npos)
                << recipient;
            EXPECT_LE(ParseLogRecords(ErrorText()).size() - errorsBefore, 1u) << recipient;
            EXPECT_EQ(Messages(box).size(), copiesBefore + (withAnn ? 1 : 0)) << recipient;
        }
    }
}

TEST_F(RouterFlowTest, RecipientsTriedLaterLeaveTheFileAndWriteNoRecord)
{
    Mailbox("ann", "ann");
    {
        std::lock_guard<std::mutex> guard(usersLock);
        lookupFailure = 1;
    }
    std::string file = Queue(Message("<joe@example.org>", {"<ann>", "<bob>"}));
    EXPECT_EQ(Pass(), 0);
    EXPECT_EQ(FilesOf(home + "/Router"), std::vector<std::string>{file});
    EXPECT_TRUE(FilesOf(home + "/Router", ".tmp").empty());
    EXPECT_TRUE(NewRecords("Message processed").empty());
    EXPECT_TRUE(NewRecords("Recipient non-delivered").empty());
    {
        std::lock_guard<std::mutex> guard(usersLock);
        lookupFailure = 0;
    }
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Messages(home + "/Mailboxes/ann").size(), 1u);
}

TEST_F(RouterFlowTest, NoLineBreakOrNulFromTheFileReachesAnEnvelopeLine)
{
    std::string box = Mailbox("ann", "ann");
    std::string nul = std::string("RCPT TO:<ann\0@evil>", 20);
    ProcessOne(Queue("MAIL FROM:<joe@example.org>\r\n" + nul + "\r\nRCPT TO:<ann>\r\nDATA\r\nbody\r\n.\r\n"));
    std::string copy = Only(box);
    EXPECT_EQ(copy, "MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@" + host + ">\r\nDATA\r\nbody\r\n.\r\n");
    std::vector<LogRecord> failed = NewRecords("Recipient non-delivered");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["Reason"], "Invalid address syntax");
}

TEST_F(RouterFlowTest, PoisonFileStaysAndTheOthersAreRouted)
{
    std::string box = Mailbox("ann", "ann");
    WriteFile(home + "/blocker", "a file where a directory should be");
    {
        std::lock_guard<std::mutex> guard(usersLock);
        users["POISON"] = User{"poison", home + "/blocker/poison", ""};
    }
    std::string poison = Queue(Message("<joe@example.org>", {"<poison>"}), "AAAAAAAA.821");
    Queue(Message("<joe@example.org>", {"<ann>"}), "ZZZZZZZZ.821");
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(FilesOf(home + "/Router"), std::vector<std::string>{poison});
    EXPECT_TRUE(FilesOf(home + "/Router", ".tmp").empty());
    EXPECT_EQ(Messages(box).size(), 1u);
    EXPECT_TRUE(Logged("Can't split message"));
    // Again and again: it never holds the queue.
    Queue(Message("<joe@example.org>", {"<ann>"}));
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Messages(box).size(), 2u);
    RemoveTree(home + "/blocker");
}

// ---------------------------------------------------------------------------
// The module's servers.

std::mutex startedLock;
std::vector<int> started;

int RecordStart(int slot)
{
    std::lock_guard<std::mutex> guard(startedLock);
    started.push_back(slot);
    return 1;
}

class RouterServersTest : public RouterTest {
protected:
    void SetUp() override
    {
        RouterTest::SetUp();
        started.clear();
        Router_SetServerStarter(RecordStart);
        base_ = time(nullptr);
        VolAttr_SetTestClock(base_);
        dir_ = home + "/Router";
    }
    void TearDown() override
    {
        VolAttr_SetTestClock(0);
        RouterTest::TearDown();
    }
    void Fill(int n)
    {
        for (int i = 0; i < n; i++)
            Queue("MAIL FROM:<>\r\nDATA\r\n.\r\n");
    }
    std::vector<int> Round()
    {
        started.clear();
        EXPECT_GE(Router_StartServers(dir_.c_str()), 0);
        std::vector<int> s = started;
        std::sort(s.begin(), s.end());
        return s;
    }
    time_t base_ = 0;
    std::string dir_;
};

TEST_F(RouterServersTest, OneServerForEverySlotsWorthOfFilesUpToTheLimit)
{
    const int per = ROUTER_FILESPERSLOT;
    EXPECT_TRUE(Round().empty());
    Fill(1);
    EXPECT_EQ(Round(), (std::vector<int>{1}));
    // Stamped at once: the next round starts no second server.
    EXPECT_TRUE(Round().empty());
    Fill(per - 1);
    EXPECT_TRUE(Round().empty()); // a slot's worth of files: still one slot
    Fill(1);
    EXPECT_EQ(Round(), (std::vector<int>{2})); // one file more
    Fill(per * 2);
    EXPECT_EQ(Round(), (std::vector<int>{3, 4})); // three slots' worth and one file
    // Far more files than the slots take: every slot up to the limit.
    Fill(per * (ROUTER_SLOTS + 4));
    std::vector<int> rest;
    for (int slot = 5; slot <= ROUTER_SLOTS; slot++)
        rest.push_back(slot);
    EXPECT_EQ(Round(), rest);
    Fill(per * 4);
    EXPECT_TRUE(Round().empty()); // never more than the limit
}

// The module's whole rounds come an hour apart here ("WorkPollInterval"):
// a start within the minute the test waits is a wake-up's.
TEST_F(RouterServersTest, AnArrivingFileWakesTheModuleForTheFirstServer)
{
    Configure("WorkPollInterval: 3600\r\n");
    auto startsOf = [] {
        std::lock_guard<std::mutex> guard(startedLock);
        return started.size();
    };
    auto publish = [this] {
        BufIo* file = nullptr;
        ASSERT_EQ(Store_CreateFile(dir_.c_str(), "821", &file), 0);
        EXPECT_GE(BufIo_Write(&file, "MAIL FROM:<>\r\nDATA\r\n.\r\n", 22), 0);
        EXPECT_EQ(Store_CloseFile(&file), 0);
    };
    auto awaitStarts = [&](size_t n) {
        for (int i = 0; i < 6000 && startsOf() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return startsOf();
    };
    Fill(1);
    std::atomic<bool> stop{false};
    std::thread module([&] { Router_Watch(dir_.c_str(), &stop); });
    EXPECT_EQ(awaitStarts(1), 1u); // the first whole round
    // The server's lease lives: a file that comes starts nothing.
    publish();
    // Once the lease is dead (the server ended), the next file starts one.
    VolAttr_SetTestClock(base_ + 121);
    publish();
    EXPECT_EQ(awaitStarts(2), 2u);
    {
        std::lock_guard<std::mutex> guard(startedLock);
        EXPECT_EQ(started, (std::vector<int>{1, 1}));
    }
    stop = true;
    Wake_Raise(Wake_Signal(dir_.c_str(), 0));
    module.join();
}

// A server starter that runs the pass at once, on the module's thread.
std::atomic<int> passesDone{0};

int PassHere(int slot)
{
    if (Router_ServePass(slot) < 0)
        Log_PostError();
    ++passesDone;
    return 1;
}

struct HeldCase {
    HeldWriter::Way way;
    const char* name;
};

class RouterStartTest : public RouterServersTest, public ::testing::WithParamInterface<HeldCase> {};

// The module started while another process (the client API's writer)
// holds a file it has just linked into "Router": the first round's pass
// passes over it, and its writer's letting go wakes the module for the
// next pass, although the module's watch began after the file came.  Its
// whole rounds come an hour apart: only the wake-up routes the file within
// the minute waited.
TEST_P(RouterStartTest, AFileHeldAsTheModuleStartsIsRoutedOnceItsWriterLetsItGo)
{
    Configure("WorkPollInterval: 3600\r\n");
    std::string box = Mailbox("ann", "ann");
    std::string text = Message("<joe@example.org>", {"<ann>"});
    Router_SetServerStarter(PassHere);
    passesDone = 0;
    std::string router = dir_;
    HeldWriter writer([&](const HeldWriter::Hold& hold) {
        return HeldWriter::Publish(router, "HELDFILE", text, GetParam().way, hold);
    });
    ASSERT_TRUE(writer.held());
    std::atomic<bool> stop{false};
    std::thread module([&] { Router_Watch(dir_.c_str(), &stop); });
    EXPECT_TRUE(WaitUntil([] { return passesDone.load() > 0; }, std::chrono::minutes(1))) << "no first pass";
    EXPECT_EQ(FilesOf(dir_), std::vector<std::string>{"HELDFILE.821"}) << "taken while its writer held it";
    EXPECT_TRUE(Messages(box).empty());
    writer.letGo();
    EXPECT_TRUE(writer.ended());
    // Routed: its copy in the mailbox, then the file gone from "Router".
    EXPECT_TRUE(WaitUntil([&] { return Messages(box).size() == 1 && FilesOf(dir_).empty(); }, std::chrono::minutes(1)))
        << "not routed after its writer let it go";
    stop = true;
    Wake_Raise(Wake_Signal(dir_.c_str(), 0));
    module.join();
}

INSTANTIATE_TEST_SUITE_P(Ways, RouterStartTest,
                         ::testing::Values(HeldCase{HeldWriter::RENAMED, "renamed"},
                                           HeldCase{HeldWriter::LINKED, "linked"}),
                         QLM_ROW_NAMES(HeldCase, name));

TEST_F(RouterServersTest, FilesThatCameDuringAPassWakeTheModuleAsItEnds)
{
    // The module may have seen the pass's lease when such a file came: as
    // the pass ends, it asks for a whole look at the directory.
    Mailbox("ann", "ann");
    Mailbox("fwd", "fwd", "ann");
    WakeSignal* arrivals = Wake_Signal(dir_.c_str(), 0);
    std::vector<std::string> places;
    Queue(Message("<joe@example.org>", {"<ann>"}));
    Wake_TakePlaces(arrivals, &places);
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Wake_TakePlaces(arrivals, &places), 1); // nothing came: no request
    EXPECT_TRUE(places.empty());
    // The pass itself publishes the redirected copy into "Router".
    Queue(Message("<joe@example.org>", {"<fwd>"}));
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Wake_TakePlaces(arrivals, &places), 0);
    EXPECT_EQ(Messages(dir_).size(), 1u); // the copy, for the next pass
    EXPECT_EQ(Pass(), 1);
    EXPECT_EQ(Messages(home + "/Mailboxes/ann").size(), 2u);
}

TEST_F(RouterServersTest, FreshWorkspaceWithManyFilesStartsEveryServerItNeeds)
{
    const int per = ROUTER_FILESPERSLOT;
    std::vector<int> all;
    for (int slot = 1; slot <= ROUTER_SLOTS; slot++)
        all.push_back(slot);
    struct Case {
        int files;
        std::vector<int> slots;
    } cases[] = {{1, {1}}, {per + 1, {1, 2}}, {per * (ROUTER_SLOTS + 2), all}};
    for (const Case& c : cases) {
        RemoveTree(dir_);
        ASSERT_EQ(Store_CreateDirectory(dir_.c_str()), 0);
        for (int slot = 1; slot <= ROUTER_SLOTS; slot++)
            VolAttr_Write(dir_.c_str(), ("LastServer" + std::to_string(slot) + "Checkin").c_str(), 0, 300, nullptr);
        Fill(c.files);
        EXPECT_EQ(Round(), c.slots) << c.files;
    }
}

TEST_F(RouterServersTest, DeadServersLeaseIsTakenOverAfterTwoPeriods)
{
    Fill(1);
    EXPECT_EQ(Round(), (std::vector<int>{1}));
    VolAttr_SetTestClock(base_ + 120);
    EXPECT_TRUE(Round().empty());
    VolAttr_SetTestClock(base_ + 121);
    EXPECT_EQ(Round(), (std::vector<int>{1}));
}

TEST_F(RouterServersTest, PassTakesEveryFileItCanAndDropsItsLease)
{
    Mailbox("ann", "ann");
    for (int i = 0; i < 5; i++)
        Queue(Message("<joe@example.org>", {"<ann>"}));
    // A file another holder has is skipped.
    std::string held = Queue(Message("<joe@example.org>", {"<ann>"}));
    BufIo* handle = nullptr;
    ASSERT_EQ(Store_OpenFile(dir_.c_str(), held.c_str(), &handle), 1);
    EXPECT_EQ(Router_ServePass(3), 5);
    EXPECT_EQ(FilesOf(dir_), std::vector<std::string>{held});
    EXPECT_EQ(Checkin_IsAlive(dir_.c_str(), ROUTER_LEASEPERIOD, 3), 0);
    ASSERT_EQ(Store_CloseFile(&handle), 0);
    EXPECT_EQ(Messages(home + "/Mailboxes/ann").size(), 5u);
}

// A file whose routing waits for a name server holds no pass and no other
// file: the files after it reach their mailbox, or their target when its
// name server answers, while the look-up still waits; and the first is
// routed once its answer comes.
TEST_F(RouterServersTest, AFileWaitingForALookUpHoldsNoPassAndNoOtherFile)
{
    std::string box = Mailbox("ann", "ann");
    for (std::string domain : {"slow.test", "remote.test"}) {
        Zone(domain, {{10, "mx." + domain}});
        Zone("mx." + domain, {}, {{198, 51, 100, 1}});
    }
    DnsTiming patient = {5, 20, 60000, 60000, 120000};
    Dns_SetTiming(&patient);
    HoldAnswers("slow.test");
    Router_SetLookupStarter(ServeLookupsOnThread);
    // Published in this order, oldest first; the oldest also has a local
    // recipient, ahead of the one that waits.
    auto publish = [this](const std::string& text) {
        BufIo* file = nullptr;
        EXPECT_EQ(Store_CreateFile(dir_.c_str(), "821", &file), 0);
        EXPECT_GE(BufIo_Write(&file, text.data(), static_cast<int>(text.size())), 0);
        EXPECT_EQ(Store_CloseFile(&file), 0);
    };
    publish(Message("<joe@example.org>", {"<ann>", "<u@slow.test>"}));
    std::vector<std::string> slow = FilesOf(dir_);
    publish(Message("<joe@example.org>", {"<v@remote.test>"}));
    publish(Message("<joe@example.org>", {"<ann>"}));
    std::atomic<int> passed{-2};
    std::thread pass([&] {
        ErrMsg_InitThread();
        passed = Router_ServePass(1);
        ErrMsg_ExitThread();
    });
    // The answer is held until released below, however long the machine
    // takes for the rest.
    using std::chrono::seconds;
    EXPECT_TRUE(WaitUntil([&] { return HeldAsked(); }, seconds(30))) << "the look-up was never asked";
    EXPECT_TRUE(WaitUntil([&] { return FilesOf(box).size() == 1; }, seconds(30)))
        << "the local file waited for the other's look-up";
    EXPECT_TRUE(WaitUntil([&] { return FilesOf(dir_) == slow; }, seconds(30)))
        << "the answered look-up waited for the held one";
    EXPECT_EQ(Messages(home + "/Domains/test/remote").size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return passed.load() != -2; }, seconds(30))) << "the pass waits for the look-up";
    EXPECT_EQ(passed.load(), 1);
    ReleaseAnswers();
    pass.join();
    JoinLookupServers();
    EXPECT_TRUE(FilesOf(dir_).empty());
    EXPECT_EQ(Messages(home + "/Domains/test/slow").size(), 1u);
    EXPECT_EQ(Messages(box).size(), 2u);
}

int deferredStarts = 0;

int DeferStart()
{
    deferredStarts++;
    return 1;
}

// A file that its look-up server finds held by another holder is the
// passes' again: the module is woken for it, and the next pass routes it.
TEST_F(RouterServersTest, AFileItsLookUpServerFindsHeldGoesBackToThePasses)
{
    Zone("remote.test", {{10, "mx.remote.test"}});
    Zone("mx.remote.test", {}, {{198, 51, 100, 1}});
    deferredStarts = 0;
    Router_SetLookupStarter(DeferStart);
    std::string file = Queue(Message("<joe@example.org>", {"<v@remote.test>"}));
    EXPECT_EQ(Router_ServePass(1), 0);
    EXPECT_EQ(deferredStarts, 1);
    EXPECT_EQ(Router_ServePass(1), 0); // left already: no second server
    EXPECT_EQ(deferredStarts, 1);
    BufIo* held = nullptr;
    ASSERT_EQ(Store_OpenFile(dir_.c_str(), file.c_str(), &held), 1);
    WakeSignal* arrivals = Wake_Signal(dir_.c_str(), 0);
    unsigned long long before = Wake_Count(arrivals);
    EXPECT_EQ(Router_ServeLookups(), 0);
    EXPECT_GT(Wake_Count(arrivals), before);
    ASSERT_EQ(Store_CloseFile(&held), 0);
    Router_SetLookupStarter(ServeLookupsHere);
    EXPECT_EQ(Pass(), 1);
    EXPECT_TRUE(FilesOf(dir_).empty());
    EXPECT_EQ(Messages(home + "/Domains/test/remote").size(), 1u);
}

// A file handed on as it is, and one whose hand-on a restart settled (its
// name in "Router" taken away beside the one in the target directory), tell
// the target directory's waiters, and the sender's wait over "Domains", that
// a file is there for them.
TEST_F(RouterFlowTest, AFileHandedOnOrSettledWakesItsTargetDirectory)
{
    Zone("remote.test", {{10, "mx.remote.test"}});
    Zone("mx.remote.test", {}, {{198, 51, 100, 1}});
    std::string target = home + "/Domains/test/remote";
    WakeSignal* own = Wake_Signal(target.c_str(), 0);
    WakeSignal* sender = Wake_Signal((home + "/Domains").c_str(), 1);
    std::string text = Message("<joe@example.org>", {"<a@remote.test>"});
    for (bool settled : {false, true}) {
        RemoveTree(home + "/Domains");
        ASSERT_EQ(Store_CreateDirectory(target.c_str()), 0);
        std::string file = Queue(text);
        ino_t queued = InodeOf(home + "/Router/" + file);
        if (settled) {
            ASSERT_EQ(link((home + "/Router/" + file).c_str(), (target + "/AAAAAAAA.821").c_str()), 0);
        }
        std::vector<std::string> places;
        Wake_TakePlaces(sender, &places);
        unsigned long long before = Wake_Count(own);
        EXPECT_EQ(Pass(), settled ? 0 : 1) << settled;
        std::vector<std::string> names = FilesOf(target);
        ASSERT_EQ(names.size(), 1u) << settled;
        EXPECT_EQ(InodeOf(target + "/" + names[0]), queued) << settled;
        EXPECT_TRUE(FilesOf(home + "/Router").empty()) << settled;
        EXPECT_GT(Wake_Count(own), before) << settled;
        EXPECT_EQ(Wake_TakePlaces(sender, &places), 1) << settled;
        EXPECT_EQ(places, std::vector<std::string>{target}) << settled;
    }
}

} // namespace
