// "*" in the message sets of the commands of a selected session: the
// highest sequence number (the message count) in a FETCH or STORE, the
// highest UID in a UID FETCH or UID STORE; in a folder where the two differ.
#include "Commands.h"
#include "Session.h"

#include "FolderTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// Provides a selected session on a folder where sequence numbers and UIDs differ, so that a "*"
// resolved the wrong way gives a visibly wrong reply.
class SetStarTest : public ViewTest {
protected:
    void SetUp() override
    {
        ViewTest::SetUp();
        std::vector<std::string> messages;
        for (int n = 1; n <= 5; n++)
            messages.push_back(MessageText(n));
        openWith(messages);
        // UIDs 2 and 3 expunged: sequence numbers 1 to 3 are UIDs 1, 4, 5.
        StoreItem deleted = Item("+FLAGS.SILENT", "(\\Deleted)");
        auto two = Set("2:3");
        int error = 0, count = 0;
        ASSERT_EQ(Mbx_Store(view, &deleted, two.data(), nullptr, &error), 0);
        ASSERT_EQ(Mbx_Expunge(view, nullptr, capture.report(), &count, &error), 0);
        // The expected replies depend on exactly these two messages being gone, so the setup stops
        // here otherwise.
        ASSERT_EQ(count, 2);
        capture.take();
        session.client = channel.open();
        // The session only borrows the view; ViewTest closes it.
        session.view = view;
        session.state = STATE_SELECTED;
    }
    void TearDown() override
    {
        // The session's client is closed here, before the base class takes down the view.
        BufIo_Close(&session.client);
        ViewTest::TearDown();
    }
    // What the command wrote, then its completion.
    std::string run(bool uid, const char* command, std::vector<std::string> args)
    {
        std::vector<char*> argv;
        // args is a copy, so the command gets writable strings and the test table stays unchanged.
        for (std::string& a : args)
            argv.push_back(a.data());
        // Decides whether the numbers in the set, and "*" with them, mean UIDs or sequence
        // numbers.
        session.uidMode = uid ? 1 : 0;
        // The command finds the tag in session.line and appends its completion there, so "T"
        // becomes "T OK completed". It must be set again for every run.
        Str_Copy(session.line, sizeof session.line, "T");
        int argc = static_cast<int>(argv.size());
        ImapCmdReport report;
        if (std::string(command) == "FETCH")
            ImapCmd_Fetch(&session, argc, argv.data(), &report);
        else
            ImapCmd_Store(&session, argc, argv.data(), &report);
        BufIo_Flush(&session.client);
        // The completion is never sent by the command itself, so it is joined to the channel's
        // output here.
        std::string out = channel.output + session.line;
        channel.output.clear();
        return out;
    }

    MemChannel channel;
    ImapSession session;
};

} // namespace

TEST_F(SetStarTest, StarIsTheCountBySequenceAndTheHighestUidByUid)
{
    // The rows share one folder and must stay in this order: the last one expects \Flagged, set by
    // the row before it. UID "3:*" begins at a UID that is gone and so starts with UID 4. A UID
    // STORE also adds the UID to its reply, which a plain STORE does not.
    struct Case {
        bool uid;
        const char* command;
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {false, "FETCH", {"*", "(UID)"}, "* 3 FETCH (UID 5)\r\nT OK completed"},
        {false, "FETCH", {"2:*", "(UID)"}, "* 2 FETCH (UID 4)\r\n* 3 FETCH (UID 5)\r\nT OK completed"},
        {false, "FETCH", {"*:3", "(UID)"}, "* 3 FETCH (UID 5)\r\nT OK completed"},
        {true, "FETCH", {"*", "(UID)"}, "* 3 FETCH (UID 5)\r\nT OK completed"},
        {true, "FETCH", {"4:*", "(UID)"}, "* 2 FETCH (UID 4)\r\n* 3 FETCH (UID 5)\r\nT OK completed"},
        {true, "FETCH", {"3:*", "(UID)"}, "* 2 FETCH (UID 4)\r\n* 3 FETCH (UID 5)\r\nT OK completed"},
        {true, "FETCH", {"1,*", "(UID)"}, "* 1 FETCH (UID 1)\r\n* 3 FETCH (UID 5)\r\nT OK completed"},
        {false, "STORE", {"*", "+FLAGS", "(\\Flagged)"}, "* 3 FETCH (FLAGS (\\Flagged \\Recent))\r\nT OK completed"},
        {true,
         "STORE",
         {"*", "+FLAGS", "(\\Answered)"},
         "* 3 FETCH (FLAGS (\\Answered \\Flagged \\Recent) UID 5)\r\nT OK completed"},
    };
    for (const Case& c : cases) {
        std::string what = std::string(c.uid ? "UID " : "") + c.command + " " + c.args[0];
        EXPECT_EQ(run(c.uid, c.command, c.args), c.reply) << what;
    }
}
