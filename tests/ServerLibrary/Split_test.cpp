/*
 * Drives the splitting of one message into mailbox files, a re-queue file for recipients still to
 * be handled and a non-delivery report. A split is begun, given its recipients, switched to the
 * message text by Split_WriteData, fed line by line, and ended by Split_Commit or Split_Abort,
 * which leave the caller's pointer null. The cases read the files and log records back, and check
 * what stays unpublished after an abort or a failure. The last case covers Router_ExpandList,
 * which turns a member list into recipient lines.
 */
#include "RouterFixture.h"

namespace {

using namespace routertest;

class SplitTest : public RouterTest {
protected:
    // The one message file of a directory.
    std::string ReadOnly(const std::string& directory)
    {
        std::vector<std::string> files = Messages(directory);
        // A wrong count is recorded but does not stop the case, so the return below must cope with
        // an empty list instead of indexing it.
        EXPECT_EQ(files.size(), 1u) << directory;
        return files.empty() ? std::string() : files[0];
    }
    SplitOutputSpec MailboxSpec(const std::string& directory, const char* address, const char* mailbox)
    {
        SplitOutputSpec info{};
        info.kind = SPLIT_MAILBOX;
        // The spec borrows the characters of the caller's string, so that string must outlive the
        // spec and stay unchanged; a temporary passed here would leave a dangling pointer.
        info.directory = directory.c_str();
        info.address = address;
        info.mailbox = mailbox;
        return info;
    }
};

TEST_F(SplitTest, ReturnPathsAreNormalised)
{
    // Only the outermost pair of brackets goes, with the blanks around it and inside it, and so
    // does what follows the closing bracket, such as SIZE=100. A source route is kept here; it is
    // the report that leaves it out.
    const std::pair<const char*, const char*> cases[] = {
        {"<joe@example.org>", "joe@example.org"},
        {"  < joe@example.org >  ", "joe@example.org"},
        {"<joe@example.org> SIZE=100", "joe@example.org"},
        {"<<joe@example.org>>", "<joe@example.org>"},
        {"joe@example.org  ", "joe@example.org"},
        {"<>", ""},
        {"", ""},
        {"<@relay.example.org:joe@example.org>", "@relay.example.org:joe@example.org"},
    };
    for (const auto& [path, expected] : cases) {
        char* normalised = Split_NormaliseReturnPath(path);
        EXPECT_STREQ(normalised, expected) << path;
        // The result belongs to the caller, so it is released for each row after the comparison.
        Str_Free(&normalised);
    }
}

TEST_F(SplitTest, ReportHasItsFixedFormAndGoesToTheReturnPathWithoutItsRoute)
{
    SplitSet* split = nullptr;
    // "Too old" is the reason for the report as a whole: it opens the text and stands in for a
    // recipient that brings no reason of its own.
    ASSERT_EQ(Split_BeginReport("<@relay.example.org:joe@example.org>", "gate.example.org", "Too old", &split), 0);
    ASSERT_EQ(Split_ReportRecipient(&split, "<ann@nowhere.test>", "nowhere.test", "Domain does not exist"), 0);
    // With neither a term nor a reason the report shows the bare address, without the colon and
    // the indented lines that ann's entry gets.
    ASSERT_EQ(Split_ReportRecipient(&split, "bob@example.org", nullptr, nullptr), 0);
    ASSERT_EQ(Split_WriteData(&split), 0);
    ASSERT_EQ(Split_WriteLine(&split, "Subject: hi", 11, "\r\n"), 0);
    // The line ending is the caller's and is written as given: this bare LF turns up in the
    // expected text as "\r\n\n" before the dots.
    ASSERT_EQ(Split_WriteLine(&split, "", 0, "\n"), 0);
    // Lines go out as they stand, with no dot added or removed. The closing "." is an ordinary
    // line too, which the caller has to write itself.
    ASSERT_EQ(Split_WriteLine(&split, "..dots", 6, "\r\n"), 0);
    ASSERT_EQ(Split_WriteLine(&split, ".", 1, "\r\n"), 0);
    ASSERT_EQ(Split_Commit(&split, "orig_id"), 1);
    EXPECT_EQ(split, nullptr);

    std::string report = ReadOnly(home + "/Router");
    // The new identifier and the date: "\tid " ID ";" CR LF TAB DATE CR LF.
    size_t idAt = report.find("\tid ");
    // Fatal, since the offsets below are computed from this position and would be meaningless if
    // it were npos.
    ASSERT_NE(idAt, std::string::npos);
    size_t semicolon = report.find(";\r\n\t", idAt);
    ASSERT_NE(semicolon, std::string::npos);
    // The 4 skips "\tid ". With idAt at 100 and the semicolon at 112, the identifier is the 8
    // characters from 104 on. The date is cut out likewise, after the 4 characters ";\r\n\t".
    std::string id = report.substr(idAt + 4, semicolon - idAt - 4);
    std::string date = report.substr(semicolon + 4, report.find("\r\n", semicolon + 4) - semicolon - 4);
    // The identifier and the date differ from run to run, so they are taken from the report and
    // put back here; everything else is compared byte for byte. As the date is used twice, both
    // places must show the same one.
    std::string expected = "MAIL FROM:<>\r\nRCPT TO:<joe@example.org>\r\nDATA\r\n"
                           "Received: from " +
                           host + "\r\n\tby " + host + " (" + Version_Name() + " report generator)\r\n\tid " + id +
                           ";\r\n\t" + date +
                           "\r\n"
                           "Date: " +
                           date + "\r\nFrom: Postmaster@" + host +
                           "\r\nTo: joe@example.org\r\n"
                           "Subject: Undeliverable mail\r\n\r\n"
                           "Too old\r\n\r\n"
                           "gate.example.org unable to deliver mail to the following recipient(s):\r\n\r\n"
                           "ann@nowhere.test:\r\n\tnowhere.test:\r\n\tDomain does not exist\r\n"
                           "bob@example.org\r\n"
                           "\r\nThe rejected message follows:\r\n\r\n"
                           "Subject: hi\r\n\n..dots\r\n.\r\n";
    EXPECT_EQ(report, expected);
    // The comparison above would accept any text as the date, so it is parsed here as well.
    EXPECT_NE(TimeCnv_TimeTFromRfc821Time(date.c_str()), 0);

    std::vector<LogRecord> records = NewRecords("Recipient non-delivered");
    ASSERT_EQ(records.size(), 2u);
    // The latest recipient first.
    EXPECT_EQ(records[0]["Recipient"], "bob@example.org");
    EXPECT_EQ(records[0]["Reason"], "Too old");
    // Looks at the count, not the value, to tell a field that is absent from one that is present
    // but empty.
    EXPECT_EQ(records[0].count("Offending address term"), 0u);
    EXPECT_EQ(records[1]["Recipient"], "ann@nowhere.test");
    EXPECT_EQ(records[1]["Offending address term"], "nowhere.test");
    EXPECT_EQ(records[1]["Reason"], "Domain does not exist");
    EXPECT_EQ(records[1]["Rejecting host"], "gate.example.org");
    EXPECT_EQ(records[1]["Received-ID"], "orig_id");
    EXPECT_EQ(records[1]["New Received-ID"], id);
}

TEST_F(SplitTest, ReportToTheEmptyReturnPathGoesToDeadLetters)
{
    SplitSet* split = nullptr;
    // Begun without a host or a general reason, unlike the report above, so the text must name
    // this host as the one unable to deliver.
    Split_Begin("<>", &split);
    ASSERT_EQ(Split_ReportRecipient(&split, "<x@nowhere.test>", "nowhere.test", "Domain does not exist"), 0);
    ASSERT_EQ(Split_WriteData(&split), 0);
    ASSERT_EQ(Split_WriteLine(&split, ".", 1, "\r\n"), 0);
    ASSERT_EQ(Split_Commit(&split, "id1"), 1);
    // The return path is empty, so there is nobody to send the report to: it is filed under
    // DeadLetters instead of being queued for the router.
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
    std::string report = ReadOnly(home + "/Mailboxes/DeadLetters");
    // The 32 characters are the three lines with their CR LF: 14 for MAIL, 12 for RCPT and 6 for
    // DATA.
    EXPECT_EQ(report.substr(0, 32), "MAIL FROM:<>\r\nRCPT TO:<>\r\nDATA\r\n");
    EXPECT_NE(report.find(host + " unable to deliver"), std::string::npos);
    std::vector<LogRecord> records = NewRecords("Recipient sent to dead-letters");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["Recipient"], "x@nowhere.test");
    EXPECT_EQ(records[0].count("New Received-ID"), 0u);
}

TEST_F(SplitTest, ReportLinesNeverTakeLineBreaksFromTheirTexts)
{
    SplitSet* split = nullptr;
    Split_Begin("<joe@example.org>", &split);
    // One control character in each text: CR, TAB and 0x01 each become a blank. A CR or LF let
    // through could start a report line of its own.
    ASSERT_EQ(Split_ReportRecipient(&split, "a\rb@x", "t\nu", "r\x01s"), 0);
    ASSERT_EQ(Split_WriteData(&split), 0);
    ASSERT_EQ(Split_Commit(&split, ""), 1);
    std::string report = ReadOnly(home + "/Router");
    EXPECT_NE(report.find("a b@x:\r\n\tt u:\r\n\tr s\r\n"), std::string::npos);
}

TEST_F(SplitTest, OutputsAreInvisibleUntilCommittedAndAbortDeletesThem)
{
    std::string box = Mailbox("ann", "ann");
    SplitSet* split = nullptr;
    Split_Begin("<joe@example.org>", &split);
    SplitOutputSpec info = MailboxSpec(box, "ann@example.org", "ann");
    ASSERT_EQ(Split_OpenOutput(&split, &info, "<ann@example.org>"), 1);
    ASSERT_EQ(Split_RequeueRecipient(&split, "<later@example.org>"), 0);
    ASSERT_EQ(Split_ReportRecipient(&split, "x@y", nullptr, "No such user"), 0);
    ASSERT_EQ(Split_WriteData(&split), 0);
    // The files exist already, but under ".tmp", which the plain listing leaves out; a reader of
    // the directory can't pick up half a message.
    EXPECT_TRUE(FilesOf(box).empty());
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
    EXPECT_EQ(FilesOf(box, ".tmp").size(), 1u);
    EXPECT_EQ(Split_Abort(&split), 0);
    EXPECT_EQ(split, nullptr);
    EXPECT_TRUE(FilesOf(box, ".tmp").empty());
    EXPECT_TRUE(FilesOf(home + "/Router", ".tmp").empty());
    // A discarded split takes every operation as done.
    EXPECT_EQ(Split_WriteLine(&split, "x", 1, "\r\n"), 0);
    // 0 is also the answer when a commit publishes nothing, so a caller need not test for a null
    // split first.
    EXPECT_EQ(Split_Commit(&split, ""), 0);
}

TEST_F(SplitTest, ReQueueAloneIsDroppedAndBesideAnOutputPublished)
{
    SplitSet* split = nullptr;
    Split_Begin("<joe@example.org>", &split);
    // The blanks around the address matter: the re-queue file below carries them unchanged after
    // "RCPT TO:".
    ASSERT_EQ(Split_RequeueRecipient(&split, " <later@example.org> "), 0);
    ASSERT_EQ(Split_WriteData(&split), 0);
    // With only a re-queue there is nothing to publish beside it: the commit answers 0 and deletes
    // the temporary file.
    EXPECT_EQ(Split_Commit(&split, ""), 0);
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
    EXPECT_TRUE(FilesOf(home + "/Router", ".tmp").empty());

    std::string box = Mailbox("ann", "ann");
    Split_Begin("<joe@example.org>", &split);
    SplitOutputSpec info = MailboxSpec(box, "ann@example.org", "ann");
    ASSERT_EQ(Split_OpenOutput(&split, &info, "<ann@example.org>"), 1);
    ASSERT_EQ(Split_RequeueRecipient(&split, " <later@example.org> "), 0);
    ASSERT_EQ(Split_WriteData(&split), 0);
    ASSERT_EQ(Split_WriteLine(&split, "body", 4, "\r\n"), 0);
    ASSERT_EQ(Split_WriteLine(&split, ".", 1, "\r\n"), 0);
    EXPECT_EQ(Split_Commit(&split, ""), 1);
    // Both files get the same sender and text and differ only in their recipient line, since each
    // written line goes to every open file.
    EXPECT_EQ(ReadOnly(home + "/Router"),
              "MAIL FROM:<joe@example.org>\r\nRCPT TO: <later@example.org> \r\nDATA\r\nbody\r\n.\r\n");
    EXPECT_EQ(ReadOnly(box), "MAIL FROM:<joe@example.org>\r\nRCPT TO:<ann@example.org>\r\nDATA\r\nbody\r\n.\r\n");
}

TEST_F(SplitTest, OutputThatCannotBePublishedKeepsTheReQueueAndLaterFilesUnpublished)
{
    std::string first = Mailbox("first", "first");
    std::string second = Mailbox("second", "second");
    SplitSet* split = nullptr;
    Split_Begin("<joe@example.org>", &split);
    SplitOutputSpec a = MailboxSpec(first, "first@example.org", "first");
    SplitOutputSpec b = MailboxSpec(second, "second@example.org", "second");
    ASSERT_EQ(Split_OpenOutput(&split, &a, "<first@example.org>"), 1);
    ASSERT_EQ(Split_OpenOutput(&split, &b, "<second@example.org>"), 1);
    ASSERT_EQ(Split_RequeueRecipient(&split, "<later@example.org>"), 0);
    ASSERT_EQ(Split_ReportRecipient(&split, "x@y", nullptr, "No such user"), 0);
    ASSERT_EQ(Split_WriteData(&split), 0);
    ASSERT_EQ(Split_WriteLine(&split, ".", 1, "\r\n"), 0);
    // The first output's directory goes away: its file can't be published.
    RemoveTree(first);
    // Publishing stops at the first failure. The first output was opened first, so the second
    // output, the re-queue and the report are still unpublished, and their temporary files are
    // removed.
    EXPECT_EQ(Split_Commit(&split, "m1"), -1);
    EXPECT_EQ(split, nullptr);
    // Nothing after it is published, so the message file, which stays,
    // brings nobody the message twice.
    EXPECT_TRUE(FilesOf(second).empty());
    EXPECT_TRUE(FilesOf(second, ".tmp").empty());
    EXPECT_TRUE(FilesOf(home + "/Router").empty());
    EXPECT_TRUE(FilesOf(home + "/Router", ".tmp").empty());
    // The log must agree with the directories: a record here would tell of a queued recipient or a
    // report that does not exist.
    EXPECT_TRUE(NewRecords("Recipient queued for delivery").empty());
    EXPECT_TRUE(NewRecords("Recipient non-delivered").empty());
}

TEST_F(SplitTest, OutputsBeyondSixtyFourAreReQueued)
{
    SplitSet* split = nullptr;
    Split_Begin("<joe@example.org>", &split);
    std::string box = home + "/Mailboxes/many";
    for (int i = 0; i < SPLIT_MAXOUTPUTS; i++) {
        std::string address = "u" + std::to_string(i) + "@example.org";
        SplitOutputSpec info = MailboxSpec(box, address.c_str(), address.c_str());
        ASSERT_EQ(Split_OpenOutput(&split, &info, ("<" + address + ">").c_str()), 1);
    }
    // Filling the last place does not set the flag; only the next output, which finds no room,
    // does.
    EXPECT_EQ(split->full, 0);
    SplitOutputSpec info = MailboxSpec(box, "last@example.org", "last");
    // 0 means that no output was opened, yet the recipient is not lost: the split puts it into the
    // re-queue by itself, as the router's file shows below.
    EXPECT_EQ(Split_OpenOutput(&split, &info, "<last@example.org>"), 0);
    EXPECT_EQ(split->full, 1);
    ASSERT_EQ(Split_WriteData(&split), 0);
    ASSERT_EQ(Split_Commit(&split, ""), 1);
    // The literal 64 pins the limit: the loop follows SPLIT_MAXOUTPUTS, so a changed constant
    // would fail here.
    EXPECT_EQ(FilesOf(box).size(), 64u);
    EXPECT_EQ(ReadOnly(home + "/Router"), "MAIL FROM:<joe@example.org>\r\nRCPT TO:<last@example.org>\r\nDATA\r\n");
}

TEST_F(SplitTest, ListMembersEndAtTheirFirstColonOutsideQuotes)
{
    std::string box = home + "/Mailboxes/list";
    ASSERT_EQ(Store_CreateDirectory(box.c_str()), 0);
    // A colon inside quotes or after a backslash belongs to the address. Lines that begin with a
    // blank or a tab are passed over, and a line without a colon is an address as a whole.
    WriteFile(box + "/_Members.dat", "\"a:b\"@example.org: Quoted\r\n"
                                     " skipped@example.org\r\n"
                                     "\tskipped2@example.org\r\n"
                                     "c\\:d@example.org\r\n"
                                     "plain@example.org: Plain Person\r\n"
                                     "tail@example.org\r\n");
    BufIo* file = nullptr;
    ASSERT_EQ(Store_CreateFile(home.c_str(), "821", &file), 0);
    EXPECT_EQ(Router_ExpandList("list", box.c_str(), &file), 1);
    ASSERT_EQ(Store_CloseFile(&file), 0);
    EXPECT_EQ(ReadOnly(home), "RCPT TO:<\"a:b\"@example.org>\r\n"
                              "RCPT TO:<c\\:d@example.org>\r\n"
                              "RCPT TO:<plain@example.org>\r\n"
                              "RCPT TO:<tail@example.org>\r\n");
    // Clears the first result away, because ReadOnly expects exactly one file in the directory.
    for (const std::string& name : FilesOf(home))
        RemoveTree(home + "/" + name);
    // An empty or missing list writes nothing and is no failure.
    std::string empty = home + "/Mailboxes/empty";
    ASSERT_EQ(Store_CreateDirectory(empty.c_str()), 0);
    ASSERT_EQ(Store_CreateFile(home.c_str(), "821", &file), 0);
    // The directory has no _Members.dat yet, so this is the missing list; the call after the next
    // line meets the empty one.
    EXPECT_EQ(Router_ExpandList("empty", empty.c_str(), &file), 1);
    WriteFile(empty + "/_Members.dat", "");
    EXPECT_EQ(Router_ExpandList("empty", empty.c_str(), &file), 1);
    ASSERT_EQ(Store_CloseFile(&file), 0);
    // The file was still created: with none there, ReadOnly would also return "", but its count
    // check would fail.
    EXPECT_EQ(ReadOnly(home), "");
}

} // namespace
