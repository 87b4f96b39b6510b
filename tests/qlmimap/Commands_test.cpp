// Commands of logged-in sessions run as the session runs them, through
// the command table: LIST and LSUB with a reference, STATUS of the folder a
// session has selected, and what EXAMINE promises (nothing changes).
#include "Account.h"
#include "CommandTable.h"
#include "Session.h"

#include "FolderTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// One client's session on the test's account.
struct Client {
    MemChannel channel;
    ImapSession session;
};

class SessionCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImapFile_SetSyncHook([](int) { return 0; });
        ErrMsg_InitThread();
        std::string directory = FreshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        directory.pop_back();
        account.name = "user";
        Str_Copy(account.mailboxDirectory, sizeof account.mailboxDirectory, directory.c_str());
        FolderList_Init(&account.folders);
        SubscriptionList_Init(&account.subscriptions);
        ASSERT_EQ(FolderList_Load(account.mailboxDirectory, &account.folders), 0);
        ASSERT_EQ(SubscriptionList_Load(&account.subscriptions, account.mailboxDirectory), 0);
        ASSERT_EQ(FolderList_EnsureInbox(&account.folders, account.mailboxDirectory), 0);
    }
    void TearDown() override
    {
        for (auto& c : clients) {
            ImapSession_CloseView(&c->session);
            BufIo_Close(&c->session.client);
        }
        clients.clear();
        FolderList_CloseIdle(&account.folders);
        FolderList_Free(&account.folders);
        SubscriptionList_Free(&account.subscriptions);
        ImapFile_SetSyncHook(nullptr);
    }
    Client* client()
    {
        clients.push_back(std::make_unique<Client>());
        Client* c = clients.back().get();
        c->session.client = c->channel.open();
        c->session.account = &account;
        c->session.state = STATE_AUTHENTICATED;
        c->session.peerNameDone = 1; // the log records name no peer: the channel is no socket
        return c;
    }
    // What one command (its word, then its arguments as the reader gives
    // them) wrote, its tagged line included.
    static std::string run(Client* c, std::vector<std::string> words)
    {
        std::vector<char*> argv;
        for (size_t i = 1; i < words.size(); i++)
            argv.push_back(Str_Alloc(words[i].c_str()));
        Str_Copy(c->session.line, sizeof c->session.line, "T");
        ImapCommand_Run(&c->session, Imap_CommandFromKeyword(words[0].c_str()), static_cast<int>(argv.size()),
                        argv.data());
        for (char*& a : argv)
            Str_Free(&a);
        BufIo_Flush(&c->session.client);
        std::string out = c->channel.output;
        c->channel.output.clear();
        return out;
    }
    // The untagged lines of a command that must succeed, in order.
    static std::vector<std::string> untagged(Client* c, const std::vector<std::string>& words)
    {
        std::string out = run(c, words);
        std::vector<std::string> lines;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find("\r\n", at);
            lines.push_back(out.substr(at, end - at));
            at = end == std::string::npos ? out.size() : end + 2;
        }
        EXPECT_FALSE(lines.empty());
        if (lines.empty())
            return lines;
        EXPECT_EQ(lines.back().rfind("T OK", 0), 0u) << words[0] << ": " << lines.back();
        lines.pop_back();
        return lines;
    }
    static bool holds(const std::vector<std::string>& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void append(Client* c, const char* folder, const char* flags, int n)
    {
        std::vector<std::string> words = {"APPEND", folder};
        if (flags != nullptr)
            words.emplace_back(flags);
        words.push_back(MessageText(n));
        untagged(c, words);
    }

    ImapAccount account;
    std::vector<std::unique_ptr<Client>> clients;
};

// RFC 3501 §6.3.8: the reference and the mailbox name make one pattern;
// a reference that ends with the delimiter is the level below it.
TEST_F(SessionCommandTest, ListAndLsubJoinTheReferenceAndThePattern)
{
    Client* a = client();
    for (const char* name : {"tbox", "tbox/sub1", "tbox/sub2", "tboxes"}) {
        untagged(a, {"CREATE", name});
        untagged(a, {"SUBSCRIBE", name});
    }
    struct Case {
        const char* reference;
        const char* pattern;
        std::vector<std::string> names; // as sent
    } cases[] = {
        {"\"tbox/\"", "\"*\"", {"tbox/sub1", "tbox/sub2"}},
        {"tbox/", "%", {"tbox/sub1", "tbox/sub2"}},
        {"\"tbox/\"", "sub1", {"tbox/sub1"}},
        {"\"\"", "tbox/*", {"tbox/sub1", "tbox/sub2"}},
        {"tbox", "*", {"tbox", "tbox/sub1", "tbox/sub2", "tboxes"}},
        {"tbox", "%", {"tbox", "tboxes"}},
        {"tbox", "/%", {"tbox/sub1", "tbox/sub2"}},
        {"\"~/tbox/\"", "%", {"\"~/tbox/sub1\"", "\"~/tbox/sub2\""}},
    };
    for (const Case& c : cases) {
        for (const char* command : {"LIST", "LSUB"}) {
            std::vector<std::string> want;
            for (const std::string& name : c.names)
                want.push_back(std::string("* ") + command + " () \"/\" " + name);
            std::vector<std::string> got = untagged(a, {command, c.reference, c.pattern});
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want) << command << " " << c.reference << " " << c.pattern;
        }
    }
}

// RFC 3501 §6.3.10 and §2.3.2: the \Recent messages of the selected
// folder are held by the session that selected it; its STATUS counts them,
// as its SELECT did, and another session's STATUS does not.
TEST_F(SessionCommandTest, StatusOfTheSelectedFolderAgreesWithTheSession)
{
    Client* a = client();
    Client* b = client();
    append(b, "INBOX", nullptr, 1);
    append(b, "INBOX", nullptr, 2);
    const std::vector<std::string> status = {"STATUS", "INBOX", "(MESSAGES RECENT UNSEEN)"};
    EXPECT_EQ(untagged(b, status), std::vector<std::string>{"* STATUS INBOX (MESSAGES 2 RECENT 2 UNSEEN 2)"});

    std::vector<std::string> select = untagged(a, {"SELECT", "INBOX"});
    EXPECT_TRUE(holds(select, "* 2 RECENT")) << select.size();
    EXPECT_EQ(untagged(a, status), std::vector<std::string>{"* STATUS INBOX (MESSAGES 2 RECENT 2 UNSEEN 2)"});
    EXPECT_EQ(untagged(b, status), std::vector<std::string>{"* STATUS INBOX (MESSAGES 2 RECENT 0 UNSEEN 2)"});

    // A message seen, one more arrived: the session is told of it first,
    // then counts it as its own.
    untagged(a, {"STORE", "1", "+FLAGS.SILENT", "(\\Seen)"});
    append(b, "INBOX", nullptr, 3);
    EXPECT_EQ(untagged(a, status),
              (std::vector<std::string>{"* 3 EXISTS", "* 3 RECENT", "* STATUS INBOX (MESSAGES 3 RECENT 3 UNSEEN 2)"}));
    EXPECT_EQ(untagged(b, status), std::vector<std::string>{"* STATUS INBOX (MESSAGES 3 RECENT 0 UNSEEN 2)"});

    // Another folder is counted as it is.
    untagged(b, {"CREATE", "Other"});
    append(b, "Other", nullptr, 4);
    EXPECT_EQ(untagged(a, {"STATUS", "Other", "(MESSAGES RECENT UNSEEN)"}),
              std::vector<std::string>{"* STATUS Other (MESSAGES 1 RECENT 1 UNSEEN 1)"});

    // Selected again, the folder has no \Recent left for the session: its
    // STATUS says so too.
    select = untagged(a, {"EXAMINE", "INBOX"});
    EXPECT_TRUE(holds(select, "* 0 RECENT")) << select.size();
    EXPECT_EQ(untagged(a, status), std::vector<std::string>{"* STATUS INBOX (MESSAGES 3 RECENT 0 UNSEEN 2)"});
}

// EXAMINE opens the folder read-only: no command of the session changes a
// message, marks one seen, expunges one or takes \Recent from the next
// session to select the folder.
TEST_F(SessionCommandTest, ExamineChangesNothing)
{
    Client* a = client();
    Client* b = client();
    append(b, "INBOX", nullptr, 1);
    append(b, "INBOX", "(\\Deleted)", 2);

    std::string out = run(a, {"EXAMINE", "INBOX"});
    EXPECT_NE(out.find("* 2 RECENT\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("T OK [READ-ONLY]"), std::string::npos) << out;
    EXPECT_EQ(run(a, {"STORE", "1", "+FLAGS", "(\\Flagged)"}), "T NO -NoRight Cannot modify read-only folder\r\n");
    EXPECT_EQ(run(a, {"UID", "STORE", "1", "FLAGS", "(\\Seen)"}), "T NO -NoRight Cannot modify read-only folder\r\n");
    EXPECT_EQ(run(a, {"EXPUNGE"}), "T NO -NoRight Cannot modify read-only folder\r\n");
    // Reading a message does not mark it seen.
    untagged(a, {"FETCH", "1", "BODY[]"});
    EXPECT_EQ(untagged(a, {"FETCH", "1:2", "FLAGS"}),
              (std::vector<std::string>{"* 1 FETCH (FLAGS (\\Recent))", "* 2 FETCH (FLAGS (\\Deleted \\Recent))"}));
    // CLOSE expunges nothing.
    untagged(a, {"CLOSE"});

    std::vector<std::string> select = untagged(b, {"SELECT", "INBOX"});
    EXPECT_TRUE(holds(select, "* 2 EXISTS")) << select.size();
    EXPECT_TRUE(holds(select, "* 2 RECENT")) << select.size();
    EXPECT_EQ(untagged(b, {"FETCH", "1:2", "FLAGS"}),
              (std::vector<std::string>{"* 1 FETCH (FLAGS (\\Recent))", "* 2 FETCH (FLAGS (\\Deleted \\Recent))"}));
}

} // namespace
