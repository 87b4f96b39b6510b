/*
 * Checks a mail folder through the views that sessions open on it: opening, status, appending,
 * storing flags, copying and expunging, together with the index, journal and message files
 * beneath. Several tests hold two or more views of INBOX at once, because the views share one
 * folder while each keeps its own numbering until it is updated. Results are compared as the exact
 * response text captured from the call, and often also with the files or with a list loaded anew.
 * Failures are produced with damaged indexes, missing message files and a limit on file sizes;
 * then memory and disk must still agree.
 */
#include "FolderTestSupport.h"

#include "ErrMsg.h"
#include "ImapFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// Creates the file or replaces its contents completely; a short write counts as a failure too.
void WriteText(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

class FolderTest : public AccountTest {
protected:
    // Appends n messages to INBOX.
    void fill(int n)
    {
        for (int i = 1; i <= n; i++)
            ASSERT_NE(account->append("INBOX", MessageText(i)), 0u);
    }
    std::string status(FolderView* view, int items)
    {
        Capture c;
        int error = 0;
        EXPECT_EQ(Status_Write(view, items, c.out(), &error), 0);
        return c.take();
    }
    // Returns the error number of a failed store, so that tests can compare a single value; 0
    // means success. With uid set to 1 the set holds UIDs instead of sequence numbers, and without
    // a writer no response is collected.
    int store(FolderView* view, const char* set, const char* item, const char* flags, ResponseWriter* out = nullptr,
              int uid = 0)
    {
        StoreItem s = Item(item, flags);
        auto ranges = Set(set, uid);
        int error = 0;
        ResponseReport report(out);
        int r = Mbx_Store(view, &s, ranges.data(), &report, &error);
        return r == 0 ? 0 : error;
    }
    // The UIDs in the order of the view, so the position in the result plus one is the session's
    // sequence number.
    std::vector<uint32_t> uids(FolderView* view)
    {
        std::vector<uint32_t> out;
        for (const ViewEntry& e : Entries(view))
            out.push_back(e.uid);
        return out;
    }
};

// Opening is enough to have an index on disk, even when there is no message to record.
TEST_F(FolderTest, AnEmptyFolderHasAFiveLineIndex)
{
    FolderView* view = account->open("INBOX");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(ReadFile(account->folderDirectory("INBOX") + "_imap.idx"),
              "1 _imap\r\nNEXTUID : 1\r\nKEYWORDS : 0\r\nMESSAGES : 0\r\nEOF : 0\r\n");
    account->close(&view);
}

TEST_F(FolderTest, SelectAndExamineData)
{
    fill(3);
    Capture rw, ro;
    int a = 0;
    // The read-write view has to be opened first: it takes the \Recent of all three messages,
    // which is why the read-only view after it counts 0.
    FolderView* one = account->open("INBOX", true, &a, rw.out());
    FolderView* two = account->open("INBOX", false, &a, ro.out());
    ASSERT_TRUE(one && two);
    // Each status response carries a text after its code; PERMANENTFLAGS
    // names what the store keeps, nothing for a read-only view.
    EXPECT_EQ(rw.take(), "* 3 EXISTS\r\n* 3 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                         "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 4] Predicted next UID\r\n"
                         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                         "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] "
                         "Flags permitted\r\n");
    EXPECT_EQ(ro.take(), "* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 1] First unseen\r\n"
                         "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 4] Predicted next UID\r\n"
                         "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
                         "* OK [PERMANENTFLAGS ()] Read-only folder\r\n");
    account->close(&two);
    account->close(&one);
}

// RFC 3501 §2.3.2: a message is \Recent in the first read-write session
// told of it, by its SELECT or by an update, and in no later one; FETCH
// FLAGS, SEARCH RECENT, NEW and OLD and STATUS agree.
class RecentTest : public FolderTest {
protected:
    // The key is passed as an argument vector of one entry, as a SEARCH with a single word would
    // be.
    std::string search(FolderView* view, const char* key)
    {
        Capture c;
        int error = 0;
        char* argv[] = {const_cast<char*>(key)};
        EXPECT_EQ(Search_Folder(view, 1, argv, 0, c.out(), &error), 0) << key;
        return c.take();
    }
    std::string flags(FolderView* view, const char* set)
    {
        Capture c;
        auto ranges = Set(set);
        int error = 0;
        EXPECT_EQ(Fetch_Run(view, ranges.data(), "FLAGS", c.out(), &error), 0);
        return c.take();
    }
    // Counts through a read-only view, which takes no \Recent, so asking doesn't change the answer
    // to the next question.
    std::string recentStatus()
    {
        FolderView* view = account->open("INBOX", false, nullptr);
        std::string out = status(view, STATUS_RECENT);
        account->close(&view);
        return out;
    }
    // Gives what the session is told when it is brought up to date, and makes the view current as
    // a side effect; the order of these calls decides which session gets a new message's \Recent.
    std::string update(FolderView* view)
    {
        Capture c;
        Mbx_CheckNew(view, c.report());
        return c.take();
    }
};

TEST_F(RecentTest, BelongsToTheFirstReadWriteSessionToldOfIt)
{
    fill(2);
    int a = 0, b = 0;
    Capture ignored;
    // Appends through temporary views take no message's \Recent.
    EXPECT_EQ(recentStatus(), "(RECENT 2)");
    // The order of these two opens decides the result: the first is told of both messages and
    // takes their \Recent, the second finds it gone.
    FolderView* one = account->open("INBOX", true, &a, ignored.out());
    FolderView* two = account->open("INBOX", true, &b, ignored.out());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(flags(one, "1:2"), "* 1 FETCH (FLAGS (\\Recent))\r\n* 2 FETCH (FLAGS (\\Recent))\r\n");
    EXPECT_EQ(flags(two, "1:2"), "* 1 FETCH (FLAGS ())\r\n* 2 FETCH (FLAGS ())\r\n");
    // NEW is RECENT without \Seen, and OLD is the opposite of RECENT. Nothing has been read yet,
    // so NEW equals RECENT in both sessions.
    const struct {
        const char* key;
        const char* one;
        const char* two;
    } keys[] = {
        {"RECENT", "* SEARCH 1 2\r\n", "* SEARCH\r\n"},
        {"NEW", "* SEARCH 1 2\r\n", "* SEARCH\r\n"},
        {"OLD", "* SEARCH\r\n", "* SEARCH 1 2\r\n"},
    };
    for (const auto& k : keys) {
        EXPECT_EQ(search(one, k.key), k.one) << k.key;
        EXPECT_EQ(search(two, k.key), k.two) << k.key;
    }
    EXPECT_EQ(recentStatus(), "(RECENT 0)");

    // A message that arrives later goes to whichever session hears first.
    ASSERT_EQ(account->append("INBOX", MessageText(3)), 3u);
    EXPECT_EQ(recentStatus(), "(RECENT 1)");
    // The second session updates first and so gets message 3. The first is told of the same
    // message afterwards, without a RECENT line, and keeps the two it had.
    EXPECT_EQ(update(two), "* 3 EXISTS\r\n* 1 RECENT\r\n");
    EXPECT_EQ(update(one), "* 3 EXISTS\r\n");
    EXPECT_EQ(recentStatus(), "(RECENT 0)");
    EXPECT_EQ(search(one, "RECENT"), "* SEARCH 1 2\r\n");
    EXPECT_EQ(search(two, "RECENT"), "* SEARCH 3\r\n");
    // A flag change keeps the session's \Recent in what it is told.
    ignored.take();
    EXPECT_EQ(store(two, "3", "+FLAGS", "(\\Seen)", ignored.out()), 0);
    EXPECT_EQ(ignored.take(), "* 3 FETCH (FLAGS (\\Seen \\Recent))\r\n");
    EXPECT_EQ(update(one), "* 3 FETCH (FLAGS (\\Seen))\r\n");
    // Message 3 is still \Recent in this session, but it has \Seen since the store above and so is
    // no longer NEW.
    EXPECT_EQ(search(two, "NEW"), "* SEARCH\r\n");

    // A read-only session sees \Recent without taking it.
    ASSERT_EQ(account->append("INBOX", MessageText(4)), 4u);
    int c = 0;
    FolderView* examined = account->open("INBOX", false, &c, ignored.out());
    EXPECT_EQ(search(examined, "RECENT"), "* SEARCH 4\r\n");
    // The first session now has 1, 2 and 4, hence 3 RECENT. The examining view saw message 4
    // before it and left it to be taken.
    EXPECT_EQ(update(one), "* 4 EXISTS\r\n* 3 RECENT\r\n");
    EXPECT_EQ(update(two), "* 4 EXISTS\r\n");
    account->close(&examined);
    account->close(&two);
    account->close(&one);

    // A later session, also after the cleanup closed the folder and the
    // list was read again from disk, counts none of them.
    FolderList_CloseIdle(&account->list);
    int purged = 0;
    FolderList_Purge(&account->list, account->mailbox.c_str(), &purged);
    // Makes the next open depend on what is on disk, so the zero below proves that the taking of
    // \Recent was recorded there.
    account->reload();
    EXPECT_EQ(recentStatus(), "(RECENT 0)");
    FolderView* later = account->open("INBOX", true, &a, ignored.out());
    EXPECT_NE(ignored.take().find("* 4 EXISTS\r\n* 0 RECENT\r\n"), std::string::npos);
    account->close(&later);
}

TEST_F(RecentTest, ExpungedRecentMessagesBringNoRecentResponse)
{
    // The client counts what it is told is expunged; RECENT comes only with
    // new messages (fetchmail takes a RECENT among FETCH responses for a
    // fault).
    fill(3);
    int a = 0;
    Capture c;
    FolderView* view = account->open("INBOX", true, &a, c.out());
    c.take();
    // The silent form keeps the store from adding a FETCH response, so the text captured next is
    // that of the expunge alone.
    ASSERT_EQ(store(view, "2", "+FLAGS.SILENT", "(\\Deleted)"), 0);
    int count = 0, error = 0;
    ASSERT_EQ(Mbx_Expunge(view, nullptr, c.report(), &count, &error), 0);
    EXPECT_EQ(c.take(), "* 2 EXPUNGE\r\n");
    EXPECT_EQ(update(view), "");
    ASSERT_EQ(account->append("INBOX", MessageText(4)), 4u);
    // Messages 1 and 3 are still \Recent in this view and 4 joins them, so both counts are 3.
    EXPECT_EQ(update(view), "* 3 EXISTS\r\n* 3 RECENT\r\n");
    account->close(&view);
}

TEST_F(FolderTest, StatusGivesEachItemItsOwnCount)
{
    // Counts that all differ, so that no item can stand in for another:
    // 4 messages, 1 seen, 2 still \Recent after a read-write session
    // was told of the first two.
    ASSERT_NE(account->append("INBOX", MessageText(1), "(\\Seen)"), 0u);
    ASSERT_NE(account->append("INBOX", MessageText(2)), 0u);
    // Opened and closed just to take the \Recent of the two messages present so far; the two
    // appended afterwards keep theirs.
    FolderView* selected = account->open("INBOX", true);
    ASSERT_NE(selected, nullptr);
    account->close(&selected);
    ASSERT_NE(account->append("INBOX", MessageText(3)), 0u);
    ASSERT_NE(account->append("INBOX", MessageText(4)), 0u);
    // Read-only, because a read-write view would take the two remaining \Recent and the count
    // would be 0.
    FolderView* view = account->open("INBOX", false, nullptr);
    ASSERT_NE(view, nullptr);
    std::string validity = std::to_string(view->folder->uidValidity);
    EXPECT_EQ(status(view, STATUS_MESSAGES | STATUS_RECENT | STATUS_UIDNEXT | STATUS_UIDVALIDITY | STATUS_UNSEEN),
              "(MESSAGES 4 RECENT 2 UIDNEXT 5 UIDVALIDITY " + validity + " UNSEEN 3)");
    // The items form a bit mask, so the order in which they are named has no effect: the reply
    // keeps its own fixed order. Without any item the parentheses stay, with nothing between them.
    EXPECT_EQ(status(view, STATUS_UNSEEN | STATUS_MESSAGES), "(MESSAGES 4 UNSEEN 3)");
    EXPECT_EQ(status(view, 0), "()");
    account->close(&view);
}

// Flags a client may not set and unknown keywords are passed over, while an unknown flag with a
// backslash refuses the whole append, so no message arrives without a flag its sender asked for.
TEST_F(FolderTest, AppendFlagsAreTheClientFlagsOnly)
{
    struct Case {
        const char* flags;
        uint32_t expected; // 0: refused with 23
    } cases[] = {
        {"(\\Seen \\Recent X-Expunged \\*)", MSGFLAG_SEEN},
        {"(\\Seen unknown)", MSGFLAG_SEEN},
        {"(\\Draft \\Answered)", MSGFLAG_DRAFT | MSGFLAG_ANSWERED},
        {"(\\Seen \\Bogus)", 0},
    };
    for (const Case& c : cases) {
        uint32_t uid = account->append("INBOX", MessageText(1), c.flags);
        if (c.expected == 0) {
            EXPECT_EQ(uid, 0u) << c.flags;
            EXPECT_EQ(account->lastError, 23) << c.flags;
            continue;
        }
        ASSERT_NE(uid, 0u) << c.flags;
        FolderView* view = account->open("INBOX", false);
        ASSERT_NE(view, nullptr);
        // The newest message has the highest UID and stands last. \Recent is masked out, as it
        // comes from the folder and not from the append.
        EXPECT_EQ(Entries(view).back().word & ~MSGFLAG_RECENT, c.expected) << c.flags;
        account->close(&view);
    }
}

TEST_F(FolderTest, RebuildTakesOnlyMessageFilesInUidOrderAndNeverLowersTheNextUid)
{
    std::string dir = account->folderDirectory("INBOX");
    std::vector<std::string> names = {"D0000004.822", "D0000009.822", "D0000007.822"};
    // Each name misses the pattern of a D, seven digits and ".822" in one way, such as eight
    // digits, letters or another extension; the first fits the pattern, but 0 is no UID.
    const char* junk[] = {"D0000000.822", "D00000005.822", "Dabc.822",   "D0000003.txt",
                          "x0000002.822", ".D0000001.822", "_imap.cache"};
    // A fixed seed, so a failure can be repeated. The files are created in a changing order so
    // that UID order can't come from the order of the directory by luck.
    std::mt19937 random(7);
    for (int round = 0; round < 3; round++) {
        for (const char* j : junk)
            WriteText(dir + j, "junk");
        std::shuffle(names.begin(), names.end(), random);
        for (const std::string& n : names)
            WriteText(dir + n, "mail " + n);
        timeval times[2] = {{1710504000, 0}, {1710504000, 0}};
        // Sets the file's time after its last write, because a write would change it again. The
        // rebuilt record takes its date from there, as the check on UID 4 shows.
        ASSERT_EQ(utimes((dir + "D0000004.822").c_str(), times), 0);
        ::unlink((dir + "_imap.idx").c_str());
        ::unlink((dir + "_imap.old").c_str());
        // The folder list remembers a next UID of its own. With 0 there, the highest file decides
        // and 9 gives 10; with 20 the remembered number is higher and stays, so that no UID is
        // given twice. Both the index and its ".old" had to go first, or one of them would be read
        // instead of the directory.
        account->entry("INBOX")->nextUid = round == 2 ? 20 : 0;
        FolderView* view = account->open("INBOX", false);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(uids(view), (std::vector<uint32_t>{4, 7, 9}));
        for (const ViewEntry& e : Entries(view))
            EXPECT_EQ(e.word & ~MSGFLAG_RECENT, 0u);
        EXPECT_EQ(status(view, STATUS_UIDNEXT), round == 2 ? "(UIDNEXT 20)" : "(UIDNEXT 10)");
        FolderMessage* m = ImapFolder_FindUid(view->folder, 7);
        ASSERT_NE(m, nullptr);
        // "mail " and the name "D0000007.822" are 5 and 12 characters.
        EXPECT_EQ(m->size, 17);
        char date[64];
        Time_InternalDate(1710504000, date);
        EXPECT_STREQ(ImapFolder_FindUid(view->folder, 4)->date, date);
        account->close(&view);
        // Closes the folder in memory too, so the next round has to read the directory again.
        FolderList_CloseIdle(&account->list);
        for (const std::string& n : names)
            ::unlink((dir + n).c_str());
    }
}

// Damage leads to a rebuild from the message files, but an index with a higher version number is
// refused with 29 and left as it is, since a rebuild would throw away what a newer format
// recorded. The first row shows descending UIDs, 2 before 1, and the third a missing EOF line.
TEST_F(FolderTest, DamagedIndexesAreRebuiltAndNewerVersionsRefused)
{
    fill(2);
    std::string index = account->folderDirectory("INBOX") + "_imap.idx";
    struct Case {
        const char* text;
        bool opens;
        const char* uids;
    } cases[] = {
        // UIDs that don't ascend: rebuilt from the two message files.
        {"1 _imap\r\nNEXTUID : 3\r\nKEYWORDS : 0\r\nMESSAGES : 2\r\n"
         "(2 1 0 a () () 10 \"01-Jan-2020 00:00:00 +0000\")\r\n"
         "(1 2 0 a () () 10 \"01-Jan-2020 00:00:00 +0000\")\r\nEOF : 0\r\n",
         true, "1 2"},
        // A lower NEXTUID than a record, SYSTEM with a count: accepted.
        {"1 _imap\r\nNEXTUID : 1\r\nSYSTEM : 3\r\nMESSAGES : 1\r\n"
         "(2 1 0 a (\\Seen) () 10 \"01-Jan-2020 00:00:00 +0000\")\r\nEOF : 0\r\n",
         true, "2"},
        // Cut before EOF: rebuilt.
        {"1 _imap\r\nNEXTUID : 3\r\nMESSAGES : 2\r\n", true, "1 2"},
        {"2 _imap\r\nNEXTUID : 3\r\nEOF : 0\r\n", false, ""},
    };
    for (const Case& c : cases) {
        FolderList_CloseIdle(&account->list); // a clean close: no log stays beside the index
        WriteText(index, c.text);
        FolderView* view = account->open("INBOX", true);
        if (!c.opens) {
            // A refused folder must not be touched: no view, and the index still byte for byte as
            // written.
            EXPECT_EQ(view, nullptr);
            EXPECT_EQ(account->lastError, 29);
            EXPECT_EQ(ReadFile(index), c.text);
            continue;
        }
        ASSERT_NE(view, nullptr) << c.text;
        std::string got;
        for (uint32_t u : uids(view))
            got += (got.empty() ? "" : " ") + std::to_string(u);
        EXPECT_EQ(got, c.uids) << c.text;
        account->close(&view);
        // Whatever the index said, the next UID is above every message file.
        uint32_t uid = account->append("INBOX", MessageText(9));
        // In the second row the index names 1 as the next UID while message 2 exists, so trusting
        // it would give a UID twice and overwrite a message file.
        EXPECT_GE(uid, 3u) << c.text;
        // Removes the appended message's file, so that a rebuild in the next row finds just the
        // first two. The number is padded to seven digits: UID 3 gives "D0000003.822".
        ASSERT_EQ(::unlink((account->folderDirectory("INBOX") + "D" + std::string(7 - std::to_string(uid).size(), '0') +
                            std::to_string(uid) + ".822")
                               .c_str()),
                  0);
    }
}

// The copies land in the very folder the set is taken from, and the set reaches to the highest
// possible number. It must still cover just the messages present at the start, or the copying
// would feed on its own results. The first round copies 1:3 to 4:6, the second, by UID, 1:6 to
// 7:12.
TEST_F(FolderTest, CopyIntoTheSameFolderCopiesEachMessageOnce)
{
    fill(3);
    int session = 0;
    for (int uidMode = 0; uidMode < 2; uidMode++) {
        FolderView* view = account->open("INBOX", true, &session);
        FolderView* target = account->open("INBOX", true);
        ASSERT_TRUE(view && target);
        auto set = Set("1:4294967295", uidMode);
        int count = 0, error = 0;
        long long size = 0;
        uint32_t validity = 0;
        char* sourceUids = nullptr;
        char* targetUids = nullptr;
        // Taken before the copy, as the numbers expected afterwards all derive from it.
        uint32_t before = view->count;
        ASSERT_EQ(Mbx_Copy(view, set.data(), target, &count, &size, &error, &validity, &sourceUids, &targetUids), 0);
        EXPECT_EQ(count, static_cast<int>(before));
        std::string expectSource = "1:" + std::to_string(before);
        std::string expectTarget = std::to_string(before + 1) + ":" + std::to_string(2 * before);
        EXPECT_EQ(std::string(sourceUids), expectSource);
        EXPECT_EQ(std::string(targetUids), expectTarget);
        // The two UID lists are handed to the caller, who has to free them.
        Str_Free(&sourceUids);
        Str_Free(&targetUids);
        account->close(&target);
        Capture c;
        // The session's own view learns of the copies by its update, as it would of any other new
        // message.
        Mbx_CheckNew(view, c.report());
        EXPECT_NE(c.take().find("* " + std::to_string(2 * before) + " EXISTS\r\n"), std::string::npos);
        // The first UID after the old ones belongs to the copy of message 1, in the second round
        // as well, so the text must be that of message 1.
        FolderMessage* copy = ImapFolder_FindUid(view->folder, before + 1);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(ReadFile(account->folderDirectory("INBOX") + "D000000" + std::to_string(before + 1) + ".822"),
                  MessageText(1));
        account->close(&view);
    }
}

TEST_F(FolderTest, ExpungeReportsInTheSessionsOwnNumbering)
{
    fill(4);
    Capture a, b;
    int sa = 0, sb = 0;
    FolderView* one = account->open("INBOX", true, &sa);
    FolderView* two = account->open("INBOX", true, &sb);
    ASSERT_TRUE(one && two);
    ASSERT_EQ(store(one, "2:3", "+FLAGS.SILENT", "(\\Deleted)"), 0);
    int count = 0, error = 0;
    ASSERT_EQ(Mbx_Expunge(one, nullptr, a.report(), &count, &error), 0);
    // Each number counts after the removals before it: once message 2 is gone, the old message 3
    // is number 2.
    EXPECT_EQ(a.take(), "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n");
    EXPECT_EQ(count, 2);
    // Until its update the second session still addresses them; they can't
    // be stored.
    EXPECT_EQ(FlagRepository_UidOfSequence(two->repository, 3), 3u);
    // The second session's numbers 2 and 3 still mean the expunged messages, so the store finds
    // nothing it may change and fails with 10 instead of hitting message 4.
    EXPECT_EQ(store(two, "2:3", "+FLAGS", "(\\Seen)"), 10);
    Mbx_ReportExpunged(two, b.report());
    EXPECT_EQ(b.take(), "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\n");
    EXPECT_EQ(uids(two), (std::vector<uint32_t>{1, 4}));

    // The second session expunges UID 1 while the first has not updated:
    // the first's own EXPUNGE of UID 4 is told in its numbering.
    ASSERT_EQ(store(two, "1", "+FLAGS.SILENT", "(\\Deleted)"), 0);
    ASSERT_EQ(Mbx_Expunge(two, nullptr, b.report(), &count, &error), 0);
    EXPECT_EQ(b.take(), "* 1 EXPUNGE\r\n");
    // In the first session's numbering UID 1 is still number 1, so UID 4 is number 2.
    ASSERT_EQ(store(one, "2", "+FLAGS.SILENT", "(\\Deleted)"), 0);
    ASSERT_EQ(Mbx_Expunge(one, nullptr, a.report(), &count, &error), 0);
    // The first line tells of UID 1, removed by the other session; after it UID 4 has moved up to
    // number 1. The count of 1 covers just what this call expunged itself.
    EXPECT_EQ(a.take(), "* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n");
    EXPECT_EQ(count, 1);
    account->close(&two);
    account->close(&one);
    // Once the folder is idle the expunged messages go, files included.
    FolderList_CloseIdle(&account->list);
    std::string dir = account->folderDirectory("INBOX");
    for (int uid = 1; uid <= 4; uid++)
        EXPECT_FALSE(FileExists(dir + "D000000" + std::to_string(uid) + ".822")) << uid;
}

// All three messages are marked \Deleted, but the set names UID 2 alone; the others stay, with
// their mark.
TEST_F(FolderTest, UidExpungeRemovesOnlyItsSet)
{
    fill(3);
    FolderView* view = account->open("INBOX");
    ASSERT_EQ(store(view, "1:3", "+FLAGS.SILENT", "(\\Deleted)"), 0);
    Capture c;
    auto set = Set("2", 1);
    int count = 0, error = 0;
    ASSERT_EQ(Mbx_Expunge(view, set.data(), c.report(), &count, &error), 0);
    EXPECT_EQ(c.take(), "* 2 EXPUNGE\r\n");
    EXPECT_EQ(uids(view), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(Entries(view)[0].word & MSGFLAG_DELETED);
    account->close(&view);
}

TEST_F(FolderTest, StoreAnswersOnceAndRefusesEmptySets)
{
    fill(3);
    Capture c;
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    // The answer lists the flags in a fixed order, not in the order of the command. The update
    // after it has to be silent, as the session already knows its own change.
    ASSERT_EQ(store(view, "2", "+FLAGS", "(\\Seen \\Answered)", c.out()), 0);
    EXPECT_EQ(c.take(), "* 2 FETCH (FLAGS (\\Answered \\Seen \\Recent))\r\n");
    Mbx_CheckNew(view, c.report());
    EXPECT_EQ(c.take(), "");
    // Flags it already has still answer, and so does a keyword, which the
    // store does not keep; by UID the answer carries the UID.
    ASSERT_EQ(store(view, "2", "+FLAGS", "(\\Seen)", c.out()), 0);
    EXPECT_EQ(c.take(), "* 2 FETCH (FLAGS (\\Answered \\Seen \\Recent))\r\n");
    ASSERT_EQ(store(view, "1:2", "+FLAGS", "($Forwarded)", c.out()), 0);
    EXPECT_EQ(c.take(), "* 1 FETCH (FLAGS (\\Recent))\r\n* 2 FETCH (FLAGS (\\Answered \\Seen \\Recent))\r\n");
    ASSERT_EQ(store(view, "3", "-FLAGS", "(\\Draft)", c.out(), 1), 0);
    EXPECT_EQ(c.take(), "* 3 FETCH (FLAGS (\\Recent) UID 3)\r\n");
    ASSERT_EQ(store(view, "3", "+FLAGS.SILENT", "(\\Draft)", c.out(), 1), 0);
    EXPECT_EQ(c.take(), "");
    // None of these UIDs exists, so the set is empty and the store fails with 10.
    EXPECT_EQ(store(view, "7:9", "+FLAGS", "(\\Seen)", nullptr, 1), 10);
    FolderView* readOnly = account->open("INBOX", false);
    // A read-only view refuses to store, with an error number of its own.
    EXPECT_EQ(store(readOnly, "1", "+FLAGS", "(\\Seen)"), 31);
    account->close(&readOnly);
    account->close(&view);
    // The flags are on disk.
    account->reload();
    view = account->open("INBOX", false);
    EXPECT_EQ(Entries(view)[1].word & ~MSGFLAG_RECENT, MSGFLAG_SEEN | MSGFLAG_ANSWERED);
    account->close(&view);
}

// Runs body with files limited to limit bytes (writes beyond fail as on a
// full file system), then lifts the limit.
template <typename Body> void WithFileLimit(rlim_t limit, Body body)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Without ignoring the signal, a write beyond the limit would end the test program instead of
    // returning an error.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit and keeps the hard one, because a process without privileges couldn't
    // raise the hard one again.
    rlimit small{limit, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    body();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
}

// Three commands fail for want of room: an append with 25, a store and an expunge with 28. Each
// must leave the files, the flags in memory and the session's numbers as they were and send no
// response.
TEST_F(FolderTest, OnAFullFileSystemMemoryDiskAndNumberingAgree)
{
    fill(12);
    Capture c;
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    ASSERT_EQ(store(view, "3:4", "+FLAGS.SILENT", "(\\Deleted)"), 0);
    std::string directory = account->folderDirectory("INBOX");
    std::string index = directory + "_imaplog.jnl"; // the changes since the index was written
    std::string before = ReadFile(index);
    // The journal has to be longer than the limit set below already, so that adding even one
    // record to it fails.
    ASSERT_GT(before.size(), 600u);
    std::map<uint32_t, FlagWord> onDisk = DiskFlags(directory);
    WithFileLimit(600, [&] {
        FolderView* temporary = account->open("INBOX", true);
        ASSERT_NE(temporary, nullptr);
        // Longer than the limit of 600 by itself, so the message file can't be written in full.
        std::string big(2000, 'x');
        uint32_t uid = 0, validity = 0;
        int error = 0;
        EXPECT_EQ(Mbx_Append(temporary, nullptr, nullptr, big.data(), nullptr, 2000, &error, &uid, &validity, 0), -1);
        EXPECT_EQ(error, 25);
        account->close(&temporary);
        EXPECT_EQ(store(view, "1", "+FLAGS", "(\\Flagged)", c.out()), 28);
        int count = 0;
        EXPECT_EQ(Mbx_Expunge(view, nullptr, c.report(), &count, &error), -1);
        EXPECT_EQ(error, 28);
    });
    // Nothing may be told of a change that didn't reach the disk, since the client would go on
    // with numbers or flags that don't hold.
    EXPECT_EQ(c.take(), "");
    EXPECT_EQ(ReadFile(index), before);
    EXPECT_EQ(DiskFlags(directory), onDisk);
    EXPECT_FALSE(FileExists(account->folderDirectory("INBOX") + "D0000013.822"));
    // Memory kept the old state: the session's numbers still hold.
    EXPECT_EQ(view->count, 12u);
    EXPECT_EQ(Entries(view)[0].word & MSGFLAG_FLAGGED, 0u);
    FolderMessage* third = ImapFolder_FindUid(view->folder, 3);
    // Message 3 keeps the \Deleted it had before, but the failed expunge must not have marked it
    // as expunged.
    EXPECT_EQ(third->flags.word & (MSGFLAG_EXPUNGED | MSGFLAG_DELETED), MSGFLAG_DELETED);
    // With room again the same commands work, and a new append takes UID 13.
    int count = 0, error = 0;
    ASSERT_EQ(Mbx_Expunge(view, nullptr, c.report(), &count, &error), 0);
    EXPECT_EQ(c.take(), "* 3 EXPUNGE\r\n* 3 EXPUNGE\r\n");
    // The append that failed has not used up a UID.
    EXPECT_EQ(account->append("INBOX", MessageText(13)), 13u);
    std::map<uint32_t, FlagWord> now = DiskFlags(directory);
    // The two expunged messages still have their records, so the twelve old ones and the new one
    // make 13.
    EXPECT_EQ(now.size(), 13u);
    EXPECT_EQ(now[3], MSGFLAG_EXPUNGED);
    account->close(&view);
}

// A copy is done completely or not at all. Message 1 is copied, then the file of message 2 turns
// out to be missing: the copy fails with 24, and the file and record already made in the target
// are removed.
TEST_F(FolderTest, FailedCopyLeavesNothingInTheTarget)
{
    fill(3);
    int error = 0;
    ASSERT_EQ(account->create("Target"), 0);
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    FolderView* target = account->open("Target", true);
    ASSERT_TRUE(view && target);
    // The second copy finds its source gone: the first copy goes again.
    std::string targetDir = account->folderDirectory("Target");
    std::string second = account->folderDirectory("INBOX") + "D0000002.822";
    std::string kept = ReadFile(second);
    ::unlink(second.c_str());
    auto set = Set("1:3");
    int count = 0;
    long long size = 0;
    uint32_t validity = 0;
    EXPECT_EQ(Mbx_Copy(view, set.data(), target, &count, &size, &error, &validity, nullptr, nullptr), -1);
    EXPECT_EQ(error, 24);
    EXPECT_FALSE(FileExists(targetDir + "D0000001.822"));
    EXPECT_EQ(Records(target->folder).size(), 0u);
    // With the source file back in place, the same command has to succeed on the same two views.
    WriteText(second, kept);
    // The UIDs it used are not given again.
    ASSERT_EQ(Mbx_Copy(view, set.data(), target, &count, &size, &error, &validity, nullptr, nullptr), 0);
    // UID 1 went to the copy that was taken back, so the first message that stays gets 2. A UID
    // once given out must not come to mean another message.
    EXPECT_EQ(Records(target->folder).front()->uid, 2u);
    account->close(&target);
    account->close(&view);
}

// One thread appends 40 messages while this one updates, stores and expunges through an open view.
// What matters is the state at the end: results of the single stores and expunges are not checked,
// since they depend on timing.
TEST_F(FolderTest, DeliveriesAndASelectedSessionShareTheFolder)
{
    fill(5);
    int session = 0;
    Capture c;
    FolderView* view = account->open("INBOX", true, &session, c.out());
    ASSERT_NE(view, nullptr);
    std::thread delivery([&] {
        // The delivery thread sets up and ends its own use of the error messages; the calls have
        // to stand around all its appends.
        ErrMsg_InitThread();
        for (int i = 0; i < 40; i++)
            EXPECT_NE(account->append("INBOX", MessageText(100 + i)), 0u);
        ErrMsg_ExitThread();
    });
    for (int i = 0; i < 40; i++) {
        Mbx_CheckNew(view, c.report());
        store(view, "1:*", "+FLAGS.SILENT", "(\\Seen)");
        // In four of the 40 rounds the first message is marked and expunged, so at most four of
        // the oldest messages go and the newest always stays.
        if (i % 10 == 0) {
            store(view, "1", "+FLAGS.SILENT", "(\\Deleted)");
            int count = 0, error = 0;
            Mbx_Expunge(view, nullptr, c.report(), &count, &error);
        }
    }
    delivery.join();
    // The last update has to come after the join, when no append is left to come, or the view
    // might miss the final messages.
    Mbx_CheckNew(view, c.report());
    // Every message the session sees is in the folder, in UID order.
    std::vector<uint32_t> seen = uids(view);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // 5 messages from the start and 40 delivered: the last UID is 45, as UIDs freed by the
    // expunges aren't used again.
    EXPECT_EQ(seen.back(), 45u);
    // The number of messages the client was last told must equal the number the view holds, after
    // all the removals and arrivals in between.
    EXPECT_EQ(view->reportedExists, static_cast<uint32_t>(seen.size()));
    account->close(&view);
}

} // namespace
