/*
 * Runs the folder list operations (create, delete, rename, list, purge, delete all) against an
 * account on disk and checks the entries in memory, the result numbers and the files left behind.
 * The fixture's helpers fold each call's result and error into one number. Many tests end with a
 * reload: with the clean marker in place the list file is believed, and once "_clean.dat" is
 * removed or renamed the list is rebuilt from the folders' directories and their "_id.dat"
 * records. Such tests compare the state before and after, so changes have to reach the disk before
 * the reload.
 */
#include "FolderRecord.h"
#include "FolderTestSupport.h"

#include "ImapFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

class FolderListTest : public AccountTest {
protected:
    // The text carries Del, au, ru, directory and name of an entry, so comparing two dumps around
    // a reload checks all of these at once.
    std::string dump()
    {
        Capture c;
        Imap_DumpFolders(&account->list, c.out());
        return c.take();
    }
    // Gives 0 on success, else the number the list code put into error; the raw result only
    // decides between the two.
    int rename(const char* from, const char* to)
    {
        int error = 0;
        int r = FolderList_Rename(account->mailbox.c_str(), &account->list, from, to, &error);
        return r == 0 ? 0 : error;
    }
    // The count is handed out whatever the result was; it stays 0 if the call did not set it.
    int remove(const char* name, int* messages = nullptr)
    {
        int error = 0, count = 0;
        int r = FolderList_Delete(account->mailbox.c_str(), &account->list, name, &error, &count);
        if (messages != nullptr)
            *messages = count;
        return r == 0 ? 0 : error;
    }
    int create(const char* name) { return account->create(name) == 0 ? 0 : account->lastError; }
    // Sets \Deleted on message 1 of the view and gives the raw result, not the error number as the
    // helpers above do.
    int store(FolderView* view)
    {
        StoreItem s = Item("+FLAGS.SILENT", "(\\Deleted)");
        auto set = Set("1");
        int error = 0;
        return Mbx_Store(view, &s, set.data(), nullptr, &error);
    }
};

TEST_F(FolderListTest, CreateMakesEverySuperiorWithItsRecordAndUidValidity)
{
    ASSERT_EQ(create("a/b/c"), 0);
    // One create gives three folders: a and a/b are made on the way to a/b/c, each with a
    // directory nested in its parent's.
    EXPECT_EQ(dump(), "* Del=N, au=1, ru=0, Dir=INBOX, INBOX (INBOX)\r\n"
                      "* Del=N, au=1, ru=0, Dir=a, a (a)\r\n"
                      "* Del=N, au=1, ru=0, Dir=a/b, a/b (b)\r\n"
                      "* Del=N, au=1, ru=0, Dir=a/b/c, a/b/c (c)\r\n");
    // The Uidvalidity line in the record agrees with the ru=0 of the dump, not with its au=1. The
    // Mailbox line has just the last part of the name.
    EXPECT_EQ(ReadFile(account->root + "/a/b/c/_id.dat"), "1 _id\r\nMailbox:c:\r\nUidvalidity:0:\r\nState:Normal:\r\n");
    EXPECT_TRUE(FileExists(account->root + "/_clean.dat"));
    EXPECT_FALSE(FileExists(account->root + "/_dirty.dat"));
    // A name used before gets a higher UIDVALIDITY while its tombstone lasts.
    ASSERT_EQ(remove("a/b/c"), 0);
    ASSERT_EQ(create("a/b/c"), 0);
    EXPECT_EQ(account->entry("a/b/c")->au, 2u);
    EXPECT_EQ(account->entry("a/b/c")->ru, 1u);
}

TEST_F(FolderListTest, DirectoryNamesAreStorableAndUniqueIgnoringCase)
{
    // The order of the cases matters, as a suffix depends on the names made before. "x*y" takes
    // x_y, so "x?y" gets x_y-1 and "x-y" gets x_y-2, its own hyphen being replaced too. A leading
    // dot or underscore becomes 0, and the two bytes of the accented letter give a single
    // underscore.
    struct Case {
        const char* name;
        const char* directory;
    } cases[] = {
        {"Work", "Work"}, {"work", "work-1"}, {"x*y", "x_y"}, {"x?y", "x_y-1"},        {"x-y", "x_y-2"},
        {".x", "0x"},     {"_x", "0x-1"},     {"..", "0."},   {"caf\xc3\xa9", "caf_"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(create(c.name), 0) << c.name;
        EXPECT_EQ(account->entry(c.name)->directory, c.directory) << c.name;
    }
    // Every one of them comes back from the directories alone.
    ::unlink((account->root + "/_clean.dat").c_str());
    ::unlink((account->root + "/_folders.idx").c_str());
    // With both the marker and the list file gone, the names can't be derived from directories
    // such as x_y-2; they have to come from what is stored inside them.
    account->reload();
    for (const Case& c : cases)
        ASSERT_NE(account->entry(c.name), nullptr) << c.name;
}

TEST_F(FolderListTest, RefusalsCarryTheirResultNumbers)
{
    ASSERT_EQ(create("a/b"), 0);
    // The operations run here, while the array is filled, from top to bottom. Each is refused, so
    // every case still meets the same folders: INBOX, a and a/b.
    struct Case {
        const char* what;
        int result;
    } cases[] = {
        {"delete a", remove("a")},
        {"delete INBOX", remove("inbox")},
        {"create Inbox", create("Inbox")},
        {"create a", create("a")},
        {"create #news", create("#news")},
        {"delete none", remove("none")},
        {"rename a a/b/x", rename("a", "a/b/x")},
        {"rename a/b a", rename("a/b", "a")},
        {"rename a INBOX", rename("a", "INBOX")},
        {"rename none x", rename("none", "x")},
        {"rename a/b a/b", rename("a/b", "a/b")},
    };
    // Matched to the cases by position, so a new case needs its number at the same place. 42 is a
    // folder with one below it, 35 a move into its own subtree, 8 a missing source. 9 is a target
    // that exists already, which covers INBOX and renaming a/b to itself.
    const int expected[] = {42, 11, 12, 9, 7, 8, 35, 9, 9, 8, 9};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(cases[i].result, expected[i]) << cases[i].what;
}

TEST_F(FolderListTest, ListShowsLiveFoldersAndFindNeverInbox)
{
    ASSERT_EQ(create("Sent"), 0);
    ASSERT_EQ(create("Old"), 0);
    ASSERT_EQ(remove("Old"), 0);
    ASSERT_EQ(create("My Work/x"), 0);
    EXPECT_EQ(account->listing("*"), "* LIST () \"/\" INBOX\r\n"
                                     "* LIST () \"/\" \"My Work\"\r\n"
                                     "* LIST () \"/\" \"My Work/x\"\r\n"
                                     "* LIST () \"/\" Sent\r\n");
    // "%" stops at the "/" separator, so "My Work/x" drops out while its parent stays.
    EXPECT_EQ(account->listing("%"), "* LIST () \"/\" INBOX\r\n"
                                     "* LIST () \"/\" \"My Work\"\r\n"
                                     "* LIST () \"/\" Sent\r\n");
    Capture c;
    // The same "*" that lists INBOX above leaves it out here.
    Imap_FindFolders(&account->list, "*", c.out(), "");
    EXPECT_EQ(c.take(), "* MAILBOX \"My Work\"\r\n* MAILBOX \"My Work/x\"\r\n* MAILBOX Sent\r\n");
}

TEST_F(FolderListTest, RenameMovesTheTreeAndRaisesUidValidityAboveOldNames)
{
    ASSERT_EQ(create("b"), 0);
    ASSERT_EQ(remove("b"), 0); // a tombstone of b with au 1
    ASSERT_EQ(create("a/sub"), 0);
    // The message sits in the subfolder, so finding it later under b/sub shows that the tree below
    // moved along.
    ASSERT_NE(account->append("a/sub", MessageText(1)), 0u);
    ASSERT_EQ(rename("a", "b"), 0);
    FolderEntry* b = account->entry("b");
    FolderEntry* sub = account->entry("b/sub");
    ASSERT_TRUE(b && sub);
    // The tombstone of b stood at 1, so the folder that takes the name gets 2. Its subfolder gets
    // 2 as well, although no b/sub had existed.
    EXPECT_EQ(b->au, 2u);
    EXPECT_EQ(sub->au, 2u);
    EXPECT_EQ(account->entry("a"), nullptr);
    EXPECT_EQ(ReadFile(account->folderDirectory("b/sub") + "D0000001.822"), MessageText(1));
    EXPECT_EQ(ReadFile(account->folderDirectory("b") + "_id.dat"),
              "1 _id\r\nMailbox:b:\r\nUidvalidity:1:\r\nState:Normal:\r\n");
    // INBOX moves its messages and is made again, empty.
    ASSERT_NE(account->append("INBOX", MessageText(2)), 0u);
    ASSERT_EQ(rename("INBOX", "Saved"), 0);
    EXPECT_EQ(ReadFile(account->folderDirectory("Saved") + "D0000001.822"), MessageText(2));
    FolderView* inbox = account->open("INBOX", false);
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(inbox->count, 0u);
    account->close(&inbox);
    // The same after a rebuild.
    ::unlink((account->root + "/_clean.dat").c_str());
    account->reload();
    EXPECT_EQ(account->entry("b/sub")->au, 2u);
    EXPECT_NE(account->entry("Saved"), nullptr);
    EXPECT_NE(account->entry("INBOX"), nullptr);
}

TEST_F(FolderListTest, ACrashInsideRenameIsCompletedOrUndoneByTheRebuild)
{
    // Round 0 leaves the directory where it was, and the rebuild must keep from0. Round 1 moves it
    // first, and the rebuild must finish as to1.
    for (int moved = 0; moved < 2; moved++) {
        std::string from = "from" + std::to_string(moved), to = "to" + std::to_string(moved);
        ASSERT_EQ(create(from.c_str()), 0);
        ASSERT_NE(account->append(from.c_str(), MessageText(moved)), 0u);
        // The record says where the folder was going; the move itself may
        // or may not have happened.
        std::string dir = account->folderDirectory(from.c_str());
        // Written straight to the record, past FolderList_Rename, so the list in memory knows
        // nothing of the pending target.
        ASSERT_EQ(FolderRecord_Write(dir, from, 0, 0, to, 0), 0);
        if (moved) {
            ASSERT_EQ(::rename((account->root + "/" + from).c_str(), (account->root + "/" + to).c_str()), 0);
        }
        ::rename((account->root + "/_clean.dat").c_str(), (account->root + "/_dirty.dat").c_str());
        account->reload();
        const std::string& name = moved ? to : from;
        ASSERT_NE(account->entry(name.c_str()), nullptr) << name;
        EXPECT_EQ(account->entry((moved ? from : to).c_str()), nullptr);
        EXPECT_EQ(ReadFile(account->folderDirectory(name.c_str()) + "D0000001.822"), MessageText(moved));
        // Either way the pending target must be gone from the record, or it would still describe a
        // rename that is already settled.
        EXPECT_EQ(ReadFile(account->folderDirectory(name.c_str()) + "_id.dat").find("RenameTo"), std::string::npos);
    }
}

TEST_F(FolderListTest, ALostCleanMarkerRebuildsTheSameList)
{
    ASSERT_EQ(create("Sent"), 0);
    ASSERT_EQ(create("Old"), 0);
    int session = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_NE(account->append("Sent", MessageText(i)), 0u);
    // Opening with a session moves the boundary past the three messages, to 4. That value has to
    // survive both the rename and the rebuild checked at the end.
    FolderView* view = account->open("Sent", true, &session);
    account->close(&view);
    ASSERT_EQ(remove("Old"), 0);
    ASSERT_EQ(rename("Sent", "Archive"), 0);
    std::string before = dump();
    ::unlink((account->root + "/_clean.dat").c_str());
    account->reload();
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(account->entry("Archive")->nextUid, 4u);
}

// The records that DELETE and RENAME write carry the entries' ru as a load
// of the trusted list file worked it out: a rebuild from them gives the
// same UIDVALIDITY values, at the top and below.
TEST_F(FolderListTest, ARebuildAfterATrustedLoadKeepsEveryUidValidity)
{
    for (const char* name : {"Old", "Sent", "Top/Old", "Top/Sent"})
        ASSERT_EQ(create(name), 0) << name;
    // The clean marker is still there, so this load takes the list file as it stands. Only the
    // second reload, after the marker is removed, rebuilds.
    account->reload();
    ASSERT_EQ(remove("Old"), 0);
    ASSERT_EQ(remove("Top/Old"), 0);
    ASSERT_EQ(rename("Sent", "Archive"), 0);
    ASSERT_EQ(rename("Top/Sent", "Top/Archive"), 0);
    std::string before = dump();
    ::unlink((account->root + "/_clean.dat").c_str());
    account->reload();
    EXPECT_EQ(dump(), before);
}

TEST_F(FolderListTest, ViewsOfADeletedOrRenamedFolderFailWith34)
{
    ASSERT_EQ(create("Gone"), 0);
    ASSERT_EQ(create("Moved"), 0);
    ASSERT_NE(account->append("Gone", MessageText(1)), 0u);
    ASSERT_NE(account->append("Gone", MessageText(2)), 0u);
    int session = 0;
    // Both views are opened before the delete and the rename, so they still refer to folders that
    // are about to go or change their name.
    FolderView* gone = account->open("Gone", true, &session);
    FolderView* moved = account->open("Moved", true, &session);
    ASSERT_TRUE(gone && moved);
    int messages = 0;
    ASSERT_EQ(remove("Gone", &messages), 0);
    EXPECT_EQ(messages, 2);
    ASSERT_EQ(rename("Moved", "Elsewhere"), 0);
    for (FolderView* v : {gone, moved}) {
        uint32_t uid = 0, validity = 0, highest = 0, count = 0;
        int error = 0;
        EXPECT_EQ(Mbx_Append(v, nullptr, nullptr, "x", nullptr, 1, &error, &uid, &validity, 0), -1);
        EXPECT_EQ(error, 34);
        // This call has no error argument, so -1 is all it can report.
        EXPECT_EQ(Mbx_GetCounts(v, &highest, &count), -1);
        StoreItem s = Item("+FLAGS", "(\\Seen)");
        auto set = Set("1");
        EXPECT_EQ(Mbx_Store(v, &s, set.data(), nullptr, &error), -1);
        EXPECT_EQ(error, 34);
    }
    account->close(&gone, true);
    account->close(&moved, true);
    // The cleanup purges the deleted folder once no view holds it.
    FolderList_CloseIdle(&account->list);
    int all = 0;
    FolderList_Purge(&account->list, account->mailbox.c_str(), &all);
    EXPECT_EQ(all, 1);
    EXPECT_FALSE(FileExists(account->root + "/Gone/D0000001.822"));
    EXPECT_EQ(account->listing(), "* LIST () \"/\" Elsewhere\r\n* LIST () \"/\" INBOX\r\n");
    EXPECT_EQ(FolderList_Unload(&account->list), 1);
}

TEST_F(FolderListTest, DeleteAllLeavesOpenViewsHarmless)
{
    ASSERT_NE(account->append("INBOX", MessageText(1)), 0u);
    int session = 0;
    FolderView* view = account->open("INBOX", true, &session);
    ASSERT_NE(view, nullptr);
    // Gives the old view's folder a change of its own before everything is deleted, so that its
    // later close has a flag that could end up in the wrong INBOX.
    ASSERT_EQ(store(view), 0);
    ASSERT_EQ(FolderList_DeleteAll(account->mailbox.c_str(), &account->list), 0);
    EXPECT_EQ(account->listing(), "");
    // After the delete not even INBOX is listed, so it has to be made again before the append.
    ASSERT_EQ(FolderList_EnsureInbox(&account->list, account->mailbox.c_str()), 0);
    ASSERT_NE(account->append("INBOX", MessageText(2)), 0u);
    std::string directory = account->folderDirectory("INBOX");
    // Both files are read after the new append and before the old view closes; any difference
    // afterwards comes from that close.
    std::string index = ReadFile(directory + "_imap.idx");
    std::string log = ReadFile(directory + "_imaplog.jnl");
    // The old view's close writes nothing into the new INBOX.
    account->close(&view, true);
    EXPECT_EQ(ReadFile(directory + "_imap.idx"), index);
    EXPECT_EQ(ReadFile(directory + "_imaplog.jnl"), log);
    FolderList_CloseIdle(&account->list);
    // The new message has UID 1 again, the same as the one flagged \Deleted through the old view.
    // Flags of 0 show that the old change did not land on it.
    EXPECT_EQ(DiskFlags(directory), (std::map<uint32_t, FlagWord>{{1, 0}}));
    EXPECT_EQ(ReadFile(account->folderDirectory("INBOX") + "D0000001.822"), MessageText(2));
    EXPECT_EQ(FolderList_Unload(&account->list), 1);
}

} // namespace
