// The folder store's change log: every acknowledged change is on disk
// before the index is rewritten, the index is rewritten in a bounded share
// of the changes, a reader that knows only the index finds the whole folder
// after an orderly stop, and the directory is listed only after a stop that
// was not clean.
#include "FolderTestSupport.h"

#include "Account.h"
#include "ImapFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

struct Kept {
    FlagWord flags; // without \Recent
    long long size;
    std::string date;
    std::string token;
    bool operator==(const Kept& o) const
    {
        return flags == o.flags && size == o.size && date == o.date && token == o.token;
    }
};

std::ostream& operator<<(std::ostream& out, const Kept& k)
{
    return out << "{" << k.flags << " " << k.size << " " << k.date << " " << k.token << "}";
}

using Messages = std::map<uint32_t, Kept>;

Kept keptOf(const FolderMessage* m)
{
    return {m->flags.word & ~MSGFLAG_RECENT, m->size, m->date, m->token};
}

// What a new process finds (index and log read afresh, as after a crash).
Messages OnDisk(const std::string& directory, uint32_t* nextUid = nullptr)
{
    ImapFolder folder;
    ImapFolder_Construct(&folder, directory.c_str(), 1);
    Messages out;
    {
        ImapLockHold hold(&folder.lock);
        EXPECT_EQ(ImapFolder_ReadIndex(&folder), FOLDER_OK) << directory;
        for (FolderMessage* m : Records(&folder))
            out[m->uid] = keptOf(m);
        if (nextUid != nullptr)
            *nextUid = folder.nextUid;
    }
    ImapFolder_Destruct(&folder);
    return out;
}

Messages InMemory(ImapFolder* folder)
{
    Messages out;
    for (FolderMessage* m : Records(folder))
        out[m->uid] = keptOf(m);
    return out;
}

// The folder as a reader that knows only the index's format finds it in
// "_imap.idx" alone: the version line, header lines "word : number" (SYSTEM
// and PERUSER taken and nothing read for them), MESSAGES and that many
// record lines, EOF.  *problem tells what did not read.
Messages IndexOnly(const std::string& directory, uint32_t* nextUid, std::string* problem)
{
    Messages out;
    std::string text = ReadFile(directory + "_imap.idx");
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            *problem = "a line without CR LF";
            return out;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    if (lines.empty() || lines[0] != "1 _imap") {
        *problem = "no version line";
        return out;
    }
    for (size_t i = 1; i < lines.size(); i++) {
        char word[64] = {};
        long long number = 0;
        if (std::sscanf(lines[i].c_str(), "%63s : %lld", word, &number) != 2) {
            *problem = "a header line that does not parse: " + lines[i];
            return out;
        }
        std::string w = word;
        if (w == "EOF")
            return out;
        if (w == "NEXTUID") {
            *nextUid = static_cast<uint32_t>(number);
        } else if (w == "MESSAGES") {
            for (long long n = 0; n < number; n++) {
                FolderMessage m;
                if (++i >= lines.size() || FolderMessage_ParseIndexLine(&m, lines[i].c_str()) != FOLDER_OK) {
                    *problem = "a record that does not parse";
                    return out;
                }
                out[m.uid] = keptOf(&m);
            }
        } else if (w != "KEYWORDS" && w != "SYSTEM" && w != "PERUSER") {
            *problem = "an unknown header word " + w;
            return out;
        }
    }
    *problem = "no EOF";
    return out;
}

// Counts the flushes to disk: of directories, and of files.
std::atomic<int> directorySyncs{0}, fileSyncs{0};
int countingSync(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        directorySyncs++;
    else
        fileSyncs++;
    return 0;
}

std::vector<int> steps;
void recordStep(int step)
{
    steps.push_back(step);
}

class FolderLogTest : public AccountTest {
protected:
    void TearDown() override
    {
        ImapFolder_SetCheckpointSize(0);
        ImapFolder_SetStepHook(nullptr);
        AccountTest::TearDown();
    }
    int store(FolderView* view, const char* set, const char* item, const char* flags)
    {
        StoreItem s = Item(item, flags);
        auto ranges = Set(set);
        int error = 0;
        return Mbx_Store(view, &s, ranges.data(), nullptr, &error) == 0 ? 0 : error;
    }
    int copy(FolderView* from, const char* set, FolderView* to)
    {
        auto ranges = Set(set);
        int count = 0, error = 0;
        long long size = 0;
        uint32_t validity = 0;
        return Mbx_Copy(from, ranges.data(), to, &count, &size, &error, &validity, nullptr, nullptr) == 0 ? count
                                                                                                          : -error;
    }
};

TEST_F(FolderLogTest, EveryAcknowledgedChangeIsOnDiskBeforeTheIndexIsWritten)
{
    ASSERT_EQ(account->create("Target"), 0);
    std::string inbox = account->folderDirectory("INBOX");
    std::string target = account->folderDirectory("Target");
    ASSERT_EQ(account->append("INBOX", MessageText(1)), 1u);
    std::string index = ReadFile(inbox + "_imap.idx");
    FolderView* temporary = account->open("INBOX", true);
    uint32_t uid = 0, validity = 0;
    int error = 0;
    std::string text = MessageText(2);
    ASSERT_EQ(Mbx_Append(temporary, "(\\Seen \\Draft)", "17-Jul-1996 02:44:25 -0700", text.data(), nullptr,
                         static_cast<long long>(text.size()), &error, &uid, &validity, 0),
              0);
    account->close(&temporary);
    ASSERT_EQ(account->append("INBOX", MessageText(3)), 3u);
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(store(view, "1", "+FLAGS.SILENT", "(\\Flagged \\Deleted)"), 0);
    ASSERT_EQ(store(view, "2", "-FLAGS.SILENT", "(\\Draft)"), 0);
    Capture c;
    int count = 0;
    ASSERT_EQ(Fetch_Run(view, Set("3").data(), "BODY[TEXT]", c.out(), &error), 0);
    FolderView* to = account->open("Target", true);
    ASSERT_EQ(copy(view, "2:3", to), 2);
    ASSERT_EQ(Mbx_Expunge(view, nullptr, c.report(), &count, &error), 0);
    ASSERT_EQ(count, 1);
    // None of it rewrote the index; all of it is what a restart finds.
    EXPECT_EQ(ReadFile(inbox + "_imap.idx"), index);
    Messages inboxNow = InMemory(view->folder), targetNow = InMemory(to->folder);
    EXPECT_EQ(inboxNow[1].flags, MSGFLAG_FLAGGED | MSGFLAG_EXPUNGED);
    EXPECT_EQ(inboxNow[2].flags, MSGFLAG_SEEN);
    EXPECT_EQ(inboxNow[2].date, "17-Jul-1996 02:44:25 -0700");
    EXPECT_EQ(inboxNow[3].flags, MSGFLAG_SEEN);
    EXPECT_EQ(OnDisk(inbox), inboxNow);
    EXPECT_EQ(OnDisk(target), targetNow);
    EXPECT_EQ(targetNow.size(), 2u);
    account->close(&to);
    account->close(&view);
    // The removal at idle: the record first, then the file; the log is
    // folded into the index and goes.
    FolderList_CloseIdle(&account->list);
    EXPECT_FALSE(FileExists(inbox + "D0000001.822"));
    EXPECT_FALSE(FileExists(inbox + "_imaplog.jnl"));
    inboxNow.erase(1);
    EXPECT_EQ(OnDisk(inbox), inboxNow);
}

TEST_F(FolderLogTest, TheIndexIsRewrittenInABoundedShareOfTheChanges)
{
    ImapFolder_SetCheckpointSize(4096);
    std::string inbox = account->folderDirectory("INBOX");
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    ASSERT_NE(view, nullptr);
    steps.clear();
    ImapFolder_SetStepHook(recordStep);
    long long indexBytes = 0, records = 0;
    const int appends = 1500;
    for (int i = 1; i <= appends; i++) {
        size_t before = steps.size();
        ASSERT_EQ(account->append("INBOX", MessageText(i)), static_cast<uint32_t>(i));
        records++;
        for (size_t s = before; s < steps.size(); s++)
            if (steps[s] == FOLDER_STEP_CHECKPOINTED)
                indexBytes += static_cast<long long>(ReadFile(inbox + "_imap.idx").size());
        if (i % 100 == 0) {
            Mbx_CheckNew(view, nullptr);
            ASSERT_EQ(store(view, "1:*", "+FLAGS.SILENT", "(\\Answered)"), 0);
            ASSERT_EQ(store(view, "1:*", "-FLAGS.SILENT", "(\\Answered)"), 0);
        }
    }
    ImapFolder_SetStepHook(nullptr);
    int checkpoints = 0;
    for (int s : steps)
        checkpoints += s == FOLDER_STEP_CHECKPOINTED ? 1 : 0;
    long long logBytes = records * 120; // an append's record is about this long
    EXPECT_GE(checkpoints, 3);
    EXPECT_LE(indexBytes, 3 * logBytes) << checkpoints << " checkpoints";
    // The index names the last record it includes; the log holds only what
    // came after it.
    std::string index = ReadFile(inbox + "_imap.idx");
    size_t at = index.find("SYSTEM : ");
    ASSERT_NE(at, std::string::npos);
    unsigned long long position = std::strtoull(index.c_str() + at + 9, nullptr, 10);
    EXPECT_EQ(position, view->folder->checkpointSequence);
    std::string log = ReadFile(inbox + "_imaplog.jnl");
    size_t first = log.find("\r\n") + 2;
    if (first < log.size()) {
        EXPECT_EQ(std::strtoull(log.c_str() + first, nullptr, 10), position + 1);
    }
    EXPECT_EQ(OnDisk(inbox), InMemory(view->folder));
    account->close(&view);
}

TEST_F(FolderLogTest, AReaderOfTheIndexAloneFindsTheFolderAfterAnOrderlyStop)
{
    ASSERT_EQ(account->create("Work"), 0);
    for (int i = 1; i <= 6; i++)
        ASSERT_NE(account->append(i % 2 ? "INBOX" : "Work", MessageText(i), i % 3 ? "(\\Seen)" : nullptr), 0u);
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    FolderView* work = account->open("Work", true);
    ASSERT_TRUE(view && work);
    ASSERT_EQ(store(view, "2", "+FLAGS.SILENT", "(\\Deleted \\Flagged)"), 0);
    int count = 0, error = 0;
    ASSERT_EQ(Mbx_Expunge(view, nullptr, nullptr, &count, &error), 0);
    ASSERT_EQ(copy(view, "1:*", work), 2);
    ASSERT_EQ(account->append("INBOX", MessageText(7)), 4u);
    uint32_t boundary = account->entry("INBOX")->nextUid;
    EXPECT_EQ(boundary, 4u); // moved by this session's SELECT
    // The orderly stop, with the sessions still there.
    FolderList_Checkpoint(&account->list, account->mailbox.c_str());
    for (FolderView* v : {view, work}) {
        std::string directory = v->folder->directory;
        std::string problem;
        uint32_t next = 0;
        EXPECT_EQ(IndexOnly(directory, &next, &problem), InMemory(v->folder)) << directory;
        EXPECT_EQ(problem, "") << directory;
        EXPECT_EQ(next, v->folder->nextUid);
        EXPECT_FALSE(FileExists(directory + "_imaplog.jnl")) << directory;
    }
    // The folder list names the boundary the SELECT moved, in field 5.
    std::string list = ReadFile(account->root + "/_folders.idx");
    EXPECT_NE(list.find("N:INBOX:INBOX:1:4:\r\n"), std::string::npos) << list;
    EXPECT_FALSE(FileExists(account->root + "/_folderlog.jnl"));
    account->close(&work);
    account->close(&view);
}

TEST_F(FolderLogTest, OnlyAStopThatWasNotCleanListsTheDirectory)
{
    std::string inbox = account->folderDirectory("INBOX");
    ASSERT_EQ(account->append("INBOX", MessageText(1)), 1u);
    ASSERT_EQ(account->append("INBOX", MessageText(2)), 2u);
    FolderList_CloseIdle(&account->list); // a clean close
    ASSERT_FALSE(FileExists(inbox + "_imaplog.jnl"));
    // Files a crashed append might have left (this clean stop had none).
    WriteFile(inbox + "D0000009.822", "left over");
    uint32_t next = 0;
    OnDisk(inbox, &next);
    EXPECT_EQ(next, 3u); // no listing of the directory
    // A file under the next UID itself is passed over, never replaced.
    WriteFile(inbox + "D0000003.822", "left over");
    EXPECT_EQ(account->append("INBOX", MessageText(3)), 4u);
    EXPECT_EQ(ReadFile(inbox + "D0000003.822"), "left over");
    // The folder is in use: its log says so, and a new process that finds
    // it lists the directory.
    ASSERT_TRUE(FileExists(inbox + "_imaplog.jnl"));
    OnDisk(inbox, &next);
    EXPECT_EQ(next, 10u);
}

TEST_F(FolderLogTest, ALogThatDoesNotGoOnFromTheIndexLosesNoMessage)
{
    ImapFolder_SetCheckpointSize(2048);
    std::string inbox = account->folderDirectory("INBOX");
    ASSERT_EQ(account->append("INBOX", MessageText(1), "(\\Seen)"), 1u);
    std::string old = ReadFile(inbox + "_imap.idx");
    for (int i = 2; i <= 40; i++)
        ASSERT_EQ(account->append("INBOX", MessageText(i), "(\\Flagged)"), static_cast<uint32_t>(i));
    // The index put back from before the checkpoints: the log starts beyond
    // it, so the messages come from their files and the log's records.
    ASSERT_NE(ReadFile(inbox + "_imap.idx"), old);
    WriteFile(inbox + "_imap.idx", old);
    Messages found = OnDisk(inbox);
    ASSERT_EQ(found.size(), 40u);
    EXPECT_EQ(found.rbegin()->second.flags, MSGFLAG_FLAGGED);
    // A damaged record in the middle of the log is no cut end: the same.
    ImapFolder_SetCheckpointSize(1 << 20);
    FolderList_CloseIdle(&account->list);
    for (int i = 41; i <= 45; i++)
        ASSERT_EQ(account->append("INBOX", MessageText(i)), static_cast<uint32_t>(i));
    std::string log = ReadFile(inbox + "_imaplog.jnl");
    size_t middle = log.find("(43 ");
    ASSERT_NE(middle, std::string::npos);
    log[middle + 1] = '9';
    WriteFile(inbox + "_imaplog.jnl", log);
    found = OnDisk(inbox);
    EXPECT_EQ(found.size(), 45u);
    EXPECT_EQ(found[1].flags, MSGFLAG_SEEN);
}

TEST_F(FolderLogTest, CopyLinksTheFilesAndFlushesOnceForTheSet)
{
    ASSERT_EQ(account->create("Target"), 0);
    for (int i = 1; i <= 50; i++)
        ASSERT_NE(account->append("INBOX", MessageText(i)), 0u);
    ASSERT_EQ(account->append("Target", MessageText(0)), 1u); // its log exists already
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    FolderView* to = account->open("Target", true);
    ASSERT_TRUE(view && to);
    directorySyncs = 0;
    fileSyncs = 0;
    ImapFile_SetSyncHook(countingSync);
    ASSERT_EQ(copy(view, "1:*", to), 50);
    ImapFile_SetSyncHook([](int) { return 0; });
    EXPECT_EQ(directorySyncs.load(), 1); // the target directory, once
    EXPECT_EQ(fileSyncs.load(), 1);      // the log; no message file is copied
    struct stat a, b;
    ASSERT_EQ(::stat((account->folderDirectory("INBOX") + "D0000007.822").c_str(), &a), 0);
    ASSERT_EQ(::stat((account->folderDirectory("Target") + "D0000008.822").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(ReadFile(account->folderDirectory("Target") + "D0000008.822"), MessageText(7));
    EXPECT_EQ(OnDisk(account->folderDirectory("Target")).size(), 51u);
    account->close(&to);
    account->close(&view);
}

TEST_F(FolderLogTest, AFetchedStoreFileIsKnownUntilItIsForgotten)
{
    ImapFolder_SetCheckpointSize(1024);
    std::string inbox = account->folderDirectory("INBOX");
    std::string spool = account->root + "/_fetch.msg";
    auto fetched = [&](const char* source) {
        ImapFolder folder;
        ImapFolder_Construct(&folder, inbox.c_str(), 1);
        uint32_t uid = 0;
        {
            ImapLockHold hold(&folder.lock);
            if (ImapFolder_ReadIndex(&folder) == FOLDER_OK)
                uid = ImapFolder_FetchedUid(&folder, source);
        }
        ImapFolder_Destruct(&folder);
        return uid;
    };
    FolderView* view = account->open("INBOX", true);
    ASSERT_NE(view, nullptr);
    WriteFile(spool, MessageText(1));
    int error = 0;
    uint32_t uid = 0, validity = 0;
    ASSERT_EQ(Mbx_AppendFetched(view, spool.c_str(), static_cast<long long>(MessageText(1).size()), "S1.821/<1@x> id",
                                &error, &uid, &validity, 1),
              0);
    EXPECT_EQ(uid, 1u);
    EXPECT_EQ(fetched("S1.821/<1@x> id"), 1u);
    EXPECT_EQ(fetched("S1.821/<other>"), 0u);
    // Through checkpoints and a clean close the source stays known.
    for (int i = 2; i <= 30; i++)
        ASSERT_NE(account->append("INBOX", MessageText(i)), 0u);
    EXPECT_EQ(fetched("S1.821/<1@x> id"), 1u);
    account->close(&view);
    FolderList_CloseIdle(&account->list);
    EXPECT_EQ(fetched("S1.821/<1@x> id"), 1u);
    view = account->open("INBOX", true);
    EXPECT_EQ(Mbx_FetchedSources(view), (std::vector<std::string>{"S1.821/<1@x> id"}));
    Mbx_ForgetFetched(view, "S1.821/<1@x> id");
    EXPECT_EQ(fetched("S1.821/<1@x> id"), 0u);
    account->close(&view);
    FolderList_CloseIdle(&account->list);
    EXPECT_FALSE(FileExists(inbox + "_imaplog.jnl")); // nothing pending: a clean close
}

TEST_F(FolderLogTest, TheRecentBoundaryGoesToTheListLog)
{
    ASSERT_EQ(account->append("INBOX", MessageText(1)), 1u);
    ASSERT_EQ(account->append("INBOX", MessageText(2)), 2u);
    std::string list = ReadFile(account->root + "/_folders.idx");
    int session = 0;
    Capture c;
    FolderView* view = account->open("INBOX", true, &session, c.out());
    ASSERT_NE(view, nullptr);
    EXPECT_NE(c.take().find("* 2 RECENT\r\n"), std::string::npos);
    account->close(&view);
    EXPECT_EQ(ReadFile(account->root + "/_folders.idx"), list); // not rewritten
    EXPECT_NE(ReadFile(account->root + "/_folderlog.jnl").find(" B 1 3 INBOX "), std::string::npos);
    // A new process (the list loaded again without the cleanup) keeps it.
    FolderList_Free(&account->list);
    account->list.loaded = 0;
    account->list.marker = MARKER_UNKNOWN;
    ASSERT_EQ(account->load(), 0);
    EXPECT_EQ(account->entry("INBOX")->nextUid, 3u);
    int other = 0;
    view = account->open("INBOX", true, &other, c.out());
    ASSERT_NE(view, nullptr);
    EXPECT_NE(c.take().find("* 0 RECENT\r\n"), std::string::npos);
    account->close(&view);
    // The cleanup folds the log into the list file.
    FolderList_CloseIdle(&account->list);
    EXPECT_NE(ReadFile(account->root + "/_folders.idx").find("N:INBOX:INBOX:1:3:"), std::string::npos);
    EXPECT_FALSE(FileExists(account->root + "/_folderlog.jnl"));
}

} // namespace
