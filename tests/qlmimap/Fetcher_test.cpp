// The new-mail fetcher's pass: every waiting message file of the mail store
// arrives in INBOX once, byte for byte (large ones and small ones), and the
// store is emptied; a store file whose message INBOX already holds (a stop
// came between the delivery and the end in the store) is ended, not
// delivered again; one that INBOX remembers but the store no longer holds
// is forgotten.
#include "FolderTestSupport.h"

#include "Account.h"
#include "Config.h"
#include "Fetcher.h"
#include "HeldWriter.h"
#include "ImapFile.h"
#include "Store.h"
#include "Wake.h"
#include "qlmapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

void Fetcher_Thread(void* argument);

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

const char* const SENDER = "<sender@example.org>";

// A message's data as the store holds it after DATA (lines beginning with
// a dot doubled), and what INBOX must hold for it.
struct Mail {
    std::string stored;
    std::string delivered;
};

Mail MailOf(int n, size_t size)
{
    std::string text = "Subject: message " + std::to_string(n) + "\r\nFrom: a@b\r\n\r\n";
    std::string body;
    for (int line = 0; text.size() + body.size() < size; line++) {
        // Long lines (beyond a read piece), a line that is a single dot, and
        // lines that begin with one.
        if (line % 7 == 3)
            body += std::string(1500 + static_cast<size_t>(line), 'L') + "\r\n";
        else if (line % 11 == 5)
            body += ".\r\n";
        else if (line % 5 == 1)
            body += ".dotted line " + std::to_string(line) + "\r\n";
        else
            body += "line " + std::to_string(line) + " of message " + std::to_string(n) + "\r\n";
    }
    std::string content = text + body;
    std::string stuffed;
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find("\r\n", at) + 2;
        if (content[at] == '.')
            stuffed += '.';
        stuffed += content.substr(at, end - at);
        at = end;
    }
    return {std::string("MAIL FROM:") + SENDER + "\r\nRCPT TO:<fetch>\r\nDATA\r\n" + stuffed + ".\r\n",
            std::string("Return-Path: ") + SENDER + "\r\n" + content};
}

class FetcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(Store_Init(), 0);
        ImapFile_SetSyncHook([](int) { return 0; });
        mailbox = FreshDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
        mailbox.pop_back();
        account.name = "fetch";
        Str_Copy(account.mailboxDirectory, sizeof account.mailboxDirectory, mailbox.c_str());
        FolderList_Init(&account.folders);
        SubscriptionList_Init(&account.subscriptions);
        ASSERT_EQ(FolderList_Load(mailbox.c_str(), &account.folders), 0);
        ASSERT_EQ(FolderList_EnsureInbox(&account.folders, mailbox.c_str()), 0);
    }
    void TearDown() override
    {
        FolderList_CloseIdle(&account.folders);
        FolderList_Free(&account.folders);
        SubscriptionList_Free(&account.subscriptions);
        ImapFile_SetSyncHook(nullptr);
    }

    // The texts of INBOX's messages, each with the number of times it is there.
    std::map<std::string, int> inbox()
    {
        std::map<std::string, int> texts;
        FolderView* view = nullptr;
        int code = 0;
        uint32_t validity = 0;
        EXPECT_EQ(ImapAccount_OpenFolder(&account, nullptr, MBX_READONLY, "INBOX", &view, nullptr, &code, &validity),
                  0);
        if (view == nullptr)
            return texts;
        for (const ViewEntry& e : Entries(view)) {
            char name[MESSAGE_NAMESIZE];
            FolderMessage_FileName(e.uid, name);
            texts[ReadFile(std::string(view->folder->directory) + name)]++;
            FolderMessage* m = ImapFolder_FindUid(view->folder, e.uid);
            EXPECT_EQ(m->size, static_cast<long long>(ReadFile(std::string(view->folder->directory) + name).size()));
        }
        int count = 0;
        Mbx_CloseView(view, 0, &count, &code);
        Mbx_FreeView(&view);
        return texts;
    }

    // The Received-ID of a store file, read as a pass reads it.
    std::string receivedIdOf(const char* fileName)
    {
        ApiMessage* message = nullptr;
        char sender[QLM_BUFSIZE], receivedId[QLM_BUFSIZE];
        EXPECT_EQ(Qlm_GetMessage("IMAP", "Internet Message Access Protocol", mailbox.c_str(), nullptr, fileName,
                                 &message, sender, receivedId),
                  1);
        Qlm_AbortMessage(&message);
        return receivedId;
    }
    // The message appended to INBOX as a pass appends it, remembering the
    // store file source ("<file name>/<Received-ID>") it came from.
    void appendFetched(const Mail& mail, const std::string& source)
    {
        std::string spool = mailbox + "/@folders/_fetch.msg";
        WriteFile(spool, mail.delivered);
        int code = 0;
        uint32_t uid = 0;
        EXPECT_EQ(ImapAccount_AppendFetched(&account, spool.c_str(), static_cast<long long>(mail.delivered.size()),
                                            source.c_str(), &code, 1, &uid),
                  0);
    }

    // The texts of INBOX's messages in the order of their UIDs.
    std::vector<std::string> inboxByUid()
    {
        std::vector<std::string> texts;
        FolderView* view = nullptr;
        int code = 0;
        uint32_t validity = 0;
        EXPECT_EQ(ImapAccount_OpenFolder(&account, nullptr, MBX_READONLY, "INBOX", &view, nullptr, &code, &validity),
                  0);
        if (view == nullptr)
            return texts;
        std::vector<ViewEntry> entries = Entries(view);
        std::sort(entries.begin(), entries.end(), [](const ViewEntry& a, const ViewEntry& b) { return a.uid < b.uid; });
        for (const ViewEntry& e : entries) {
            char name[MESSAGE_NAMESIZE];
            FolderMessage_FileName(e.uid, name);
            texts.push_back(ReadFile(std::string(view->folder->directory) + name));
        }
        int count = 0;
        Mbx_CloseView(view, 0, &count, &code);
        Mbx_FreeView(&view);
        return texts;
    }

    std::string mailbox;
    ImapAccount account;
};

TEST_F(FetcherTest, EveryMessageArrivesOnceWholeAndTheStoreIsEmptied)
{
    const size_t sizes[] = {60, 200, 4095, 4096, 4097, 5000, 8193, 20000, 300000};
    std::map<std::string, int> expected;
    int n = 0;
    for (size_t size : sizes) {
        Mail mail = MailOf(++n, size);
        char name[32];
        std::snprintf(name, sizeof name, "FETCH%03d.821", n);
        WriteFile(mailbox + "/" + name, mail.stored);
        expected[mail.delivered]++;
    }
    EXPECT_EQ(Fetcher_FetchNewMail(&account), n);
    EXPECT_EQ(FilesIn(mailbox, ".821"), std::vector<std::string>{});
    EXPECT_EQ(inbox(), expected);
    // The pass is logged with the number and the size of what it moved.
    long long total = 0;
    for (const auto& [text, count] : expected)
        total += static_cast<long long>(text.size()) * count;
    std::vector<LogRecord> logged =
        ParseLogRecords(ReadLogText(SharedRoot()->workspace() + "/Logs/ImapOperations"), "New mail");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back()["Mailbox"], "fetch");
    EXPECT_EQ(logged.back()["Number of fetched messages"], std::to_string(n));
    EXPECT_EQ(logged.back()["Total size of fetched messages"], std::to_string(total));
    // INBOX remembers no store file once it is ended.
    EXPECT_EQ(ImapAccount_FetchedSources(&account), std::vector<std::string>{});
    // Nothing is left to fetch: a second pass delivers nothing.
    EXPECT_EQ(Fetcher_FetchNewMail(&account), 0);
    EXPECT_EQ(inbox(), expected);
}

TEST_F(FetcherTest, AStoreFileAlreadyInInboxIsEndedNotDeliveredAgain)
{
    Mail mail = MailOf(1, 6000);
    WriteFile(mailbox + "/FETCH001.821", mail.stored);
    // The first delivery of it, as a pass makes it, with the stop before the
    // end in the store: the store file stays.
    appendFetched(mail, "FETCH001.821/" + receivedIdOf("FETCH001.821"));
    // A new process finds INBOX as the stop left it.
    FolderList_CloseIdle(&account.folders);
    FolderList_Free(&account.folders);
    account.folders.loaded = 0;
    account.folders.marker = MARKER_UNKNOWN;
    ASSERT_EQ(FolderList_Load(mailbox.c_str(), &account.folders), 0);
    EXPECT_EQ(Fetcher_FetchNewMail(&account), 0);
    EXPECT_EQ(FilesIn(mailbox, ".821"), std::vector<std::string>{});
    EXPECT_EQ(inbox(), (std::map<std::string, int>{{mail.delivered, 1}}));
    EXPECT_EQ(ImapAccount_FetchedSources(&account), std::vector<std::string>{});
    // A store file of the same name that comes later (another Received-ID)
    // is a new message.
    Mail later = MailOf(2, 100);
    WriteFile(mailbox + "/FETCH001.821", later.stored);
    EXPECT_EQ(Fetcher_FetchNewMail(&account), 1);
    EXPECT_EQ(inbox(), (std::map<std::string, int>{{mail.delivered, 1}, {later.delivered, 1}}));
}

TEST_F(FetcherTest, AStoreFileInboxRemembersThatIsGoneIsForgotten)
{
    // The stop came after the end in the store, before INBOX forgot the
    // file: INBOX remembers a store file that is no longer there.
    Mail mail = MailOf(1, 100);
    const std::string gone = "GONE0001.821/<gone@example.org>";
    appendFetched(mail, gone);
    ASSERT_EQ(ImapAccount_FetchedSources(&account), std::vector<std::string>{gone});
    // Beside it, one that is still there stays remembered until it is ended.
    Mail waiting = MailOf(2, 5000);
    WriteFile(mailbox + "/WAIT0001.821", waiting.stored);
    appendFetched(waiting, "WAIT0001.821/" + receivedIdOf("WAIT0001.821"));
    EXPECT_EQ(Fetcher_FetchNewMail(&account), 0);
    EXPECT_EQ(ImapAccount_FetchedSources(&account), std::vector<std::string>{});
    EXPECT_EQ(FilesIn(mailbox, ".821"), std::vector<std::string>{});
    EXPECT_EQ(inbox(), (std::map<std::string, int>{{mail.delivered, 1}, {waiting.delivered, 1}}));
}

// A store file that another taker holds (a router or a second fetcher in
// that instant) is left for a later pass: the files after it arrive in this
// one, and it arrives in the pass after it was let go.
TEST_F(FetcherTest, AFileHeldElsewhereIsPassedOverAndFetchedOnceLetGo)
{
    std::vector<Mail> mails;
    for (int n = 1; n <= 3; n++) {
        mails.push_back(MailOf(n, 200));
        WriteFile(mailbox + "/FETCH00" + std::to_string(n) + ".821", mails.back().stored);
    }
    // The held one is the oldest: the first the pass comes to.
    timeval hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimes((mailbox + "/FETCH001.821").c_str(), hourAgo), 0);
    BufIo* held = nullptr;
    ASSERT_EQ(Store_OpenFile(mailbox.c_str(), "FETCH001.821", &held), 1);
    EXPECT_EQ(Fetcher_FetchNewMail(&account), 2);
    EXPECT_EQ(FilesIn(mailbox, ".821"), std::vector<std::string>{"FETCH001.821"});
    EXPECT_EQ(inbox(), (std::map<std::string, int>{{mails[1].delivered, 1}, {mails[2].delivered, 1}}));
    ASSERT_EQ(Store_CloseFile(&held), 0);
    EXPECT_EQ(Fetcher_FetchNewMail(&account), 1);
    EXPECT_EQ(FilesIn(mailbox, ".821"), std::vector<std::string>{});
    EXPECT_EQ(inbox(),
              (std::map<std::string, int>{{mails[0].delivered, 1}, {mails[1].delivered, 1}, {mails[2].delivered, 1}}));
}

} // namespace

TEST_F(FetcherTest, MessagesArriveInInboxInTheOrderTheyCame)
{
    // Store names written out of their order ("Z" is 21 and "0" is 22 in
    // the store alphabet): INBOX's UIDs follow the order they stand for.
    time_t now = time(nullptr);
    const unsigned counters[] = {3, 21, 22, 40, 700, 8000};
    std::vector<std::string> expected;
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(counters); i++) {
        char name[16];
        Store_FormatName(now - 1, counters[i], name);
        names.push_back(std::string(name) + ".821");
        expected.push_back(MailOf(static_cast<int>(i), 100).delivered);
    }
    for (size_t i : {4, 1, 5, 0, 3, 2})
        WriteFile(mailbox + "/" + names[i], MailOf(static_cast<int>(i), 100).stored);
    EXPECT_EQ(Fetcher_FetchNewMail(&account), 6);
    EXPECT_EQ(inboxByUid(), expected);
}

// The fetcher's longest rest is "WorkPollInterval" (180 s unset): a
// message put into the mailbox by another process within the minute the
// test waits reaches INBOX only by the mailbox's watch.
TEST_F(FetcherTest, AMessagePutIntoTheMailboxWakesTheRestingFetcher)
{
    ASSERT_EQ(AccountRegistry_Init(), 0);
    account.sessionCount = 1;
    account.fetcherRunning = 1;
    int watches = Wake_WatchCount();
    std::thread fetcher(Fetcher_Thread, &account);
    // A pass done after the watch was set up: the fetcher rests now.
    for (int i = 0; i < 6000 && Wake_WatchCount() == watches; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Wake_WatchCount(), watches + 1);
    ImapAccount_AwaitFetch(&account, 60);

    Mail mail = MailOf(1, 3000);
    std::string stored = mail.stored;
    std::string directory = mailbox;
    pid_t child = fork();
    if (child == 0) {
        // As a writer of another process: written under a temporary name,
        // then renamed while still open.
        std::string tmp = directory + "/WAKEFILE.tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        bool ok = fd >= 0 && write(fd, stored.data(), stored.size()) == static_cast<ssize_t>(stored.size()) &&
                  rename(tmp.c_str(), (directory + "/WAKEFILE.821").c_str()) == 0;
        _exit(ok && close(fd) == 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < 6000 && !FilesIn(mailbox, ".821").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(FilesIn(mailbox, ".821"), std::vector<std::string>{});

    // The last session gone, the fetcher ends and its watch with it.
    ImapAccount_EndSession(&account);
    ImapAccount_AwaitFetch(&account, 0);
    fetcher.join();
    EXPECT_EQ(Wake_WatchCount(), watches);
    EXPECT_EQ(inbox(), (std::map<std::string, int>{{mail.delivered, 1}}));
}

// A message file that the mail server has just linked into the mailbox and
// still holds as the session's fetcher starts: the fetcher's watch began
// after it came, and its first pass passes over it.  Its writer's letting
// go wakes the fetcher.  Its rests are an hour long here ("WorkPollInterval"):
// only the wake-up brings the message to INBOX within the minute waited.
TEST_F(FetcherTest, AMessageHeldAsTheFetcherStartsArrivesOnceItsWriterLetsItGo)
{
    ASSERT_EQ(AccountRegistry_Init(), 0);
    std::string settings = SharedRoot()->workspace() + "/" CONFIG_FILE;
    WriteFile(settings, "WorkPollInterval: 3600\r\n");
    Mail mail = MailOf(1, 3000);
    std::string directory = mailbox;
    HeldWriter writer([&](const HeldWriter::Hold& hold) {
        return HeldWriter::Publish(directory, "HELDMAIL", mail.stored, HeldWriter::LINKED, hold);
    });
    ASSERT_TRUE(writer.held());
    account.sessionCount = 1;
    account.fetcherRunning = 1;
    std::thread fetcher(Fetcher_Thread, &account);
    // A pass begun after the fetcher started (its watch first) is done.
    ImapAccount_AwaitFetch(&account, 60);
    {
        std::lock_guard<std::mutex> guard(account.passes.lock);
        EXPECT_GT(account.passes.done, 0u) << "no pass";
    }
    EXPECT_EQ(FilesIn(mailbox, ".821"), std::vector<std::string>{"HELDMAIL.821"}) << "taken while held";

    writer.letGo();
    EXPECT_TRUE(writer.ended());
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(mailbox, ".821").empty(); }, std::chrono::minutes(1)))
        << "not fetched once let go";

    ImapAccount_EndSession(&account);
    ImapAccount_AwaitFetch(&account, 0);
    fetcher.join();
    unlink(settings.c_str());
    EXPECT_EQ(inbox(), (std::map<std::string, int>{{mail.delivered, 1}}));
}
