// STORE of each system flag a client may set, added, taken away or put in
// place of the others: what FETCH FLAGS reads back in the view that stored
// it, what the folder's files on disk keep, and what a view opened after a
// new login reads from them.
#include "FolderTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// The table serves both ways: one test stores each name in turn, and indexed() uses the names to
// turn the bits on disk back into flags. A bit whose name is absent here would go unnoticed by
// indexed().
const char* const clientFlags[] = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};

// Reads the same flags back in three ways that the tests compare with one expected set: fetched()
// through an open view, indexed() from the files, and afterReload() through a view on a reloaded
// list. The tests close the view that stored the flags before they use the last two.
class FolderFlagsTest : public AccountTest {
protected:
    // The item name picks the operation: "+FLAGS" adds, "-FLAGS" takes away and plain "FLAGS"
    // replaces the whole set. The flags come as a parenthesised list, and "()" is a valid empty
    // one.
    int store(FolderView* view, uint32_t uid, const char* item, const std::string& flags)
    {
        StoreItem s = Item(item, flags.c_str());
        auto ranges = Set(std::to_string(uid).c_str(), 1);
        int error = 0;
        return Mbx_Store(view, &s, ranges.data(), nullptr, &error) == 0 ? 0 : error;
    }
    // The flags FETCH FLAGS gives for a UID, \Recent left out.
    std::set<std::string> fetched(FolderView* view, uint32_t uid)
    {
        Capture c;
        auto ranges = Set(std::to_string(uid).c_str(), 1);
        int error = 0;
        EXPECT_EQ(Fetch_Run(view, ranges.data(), "FLAGS", c.out(), &error), 0) << error;
        return flagsAfter(c.take(), "FLAGS (");
    }
    // The flags of a UID as the folder's files on disk hold them (index and
    // change log, read afresh as by a new process).
    std::set<std::string> indexed(uint32_t uid)
    {
        std::map<uint32_t, FlagWord> disk = DiskFlags(account->folderDirectory("INBOX"));
        auto found = disk.find(uid);
        // A missing record has to fail here, because an empty set is also the right answer for a
        // message whose flags were all taken away.
        if (found == disk.end()) {
            ADD_FAILURE() << "no record of UID " << uid << " on disk";
            return {};
        }
        std::set<std::string> out;
        for (const char* name : clientFlags) {
            FlagWord bit = 0;
            // Only names that parse are tested against the stored word, so other bits in it do not
            // disturb the comparison.
            if (FlagWord_ParseWord(name, &bit) == 0 && (found->second & bit) != 0)
                out.insert(name);
        }
        return out;
    }
    // Takes the words between the opening and the next ')', so "FLAGS (\Seen \Recent)" gives just
    // \Seen. The result is a set, so the order of the flags in the answer does not matter. Only
    // the first match of the opening is read.
    static std::set<std::string> flagsAfter(const std::string& text, const std::string& opening)
    {
        size_t start = text.find(opening);
        // Tells an answer without a flag list from one with an empty list, which gives an empty
        // set without a failure.
        if (start == std::string::npos) {
            ADD_FAILURE() << "no flag list in " << text;
            return {};
        }
        start += opening.size();
        std::istringstream words(text.substr(start, text.find(')', start) - start));
        std::set<std::string> out;
        std::string w;
        while (words >> w)
            if (w != "\\Recent")
                out.insert(w);
        return out;
    }
    // The flags a view opened after a new login reads for the UID.
    std::set<std::string> afterReload(uint32_t uid)
    {
        FolderList_CloseIdle(&account->list);
        account->reload();
        FolderView* view = account->open("INBOX", false);
        EXPECT_NE(view, nullptr);
        // EXPECT_NE lets the function run on, and ASSERT_NE cannot be used in a function that
        // returns a value, so a null view is turned away by hand.
        if (view == nullptr)
            return {};
        std::set<std::string> flags = fetched(view, uid);
        account->close(&view);
        return flags;
    }
};

} // namespace

// Each flag gets its own new message, so nothing left from the flag before can show up. Comparing
// whole sets also catches a STORE that sets a second flag.
TEST_F(FolderFlagsTest, EachFlagIsKeptAndReadBackAndTakenAwayAgain)
{
    for (const char* flag : clientFlags) {
        uint32_t uid = account->append("INBOX", MessageText(1));
        ASSERT_NE(uid, 0u) << flag;
        FolderView* view = account->open("INBOX");
        ASSERT_NE(view, nullptr) << flag;
        EXPECT_EQ(store(view, uid, "+FLAGS.SILENT", std::string("(") + flag + ")"), 0) << flag;
        EXPECT_EQ(fetched(view, uid), std::set<std::string>{flag}) << flag;
        account->close(&view);
        EXPECT_EQ(indexed(uid), std::set<std::string>{flag}) << flag;
        EXPECT_EQ(afterReload(uid), std::set<std::string>{flag}) << flag;

        // This view comes from the reloaded list, so the flag is taken away from a state that was
        // read back, not from the one the first STORE left in memory.
        view = account->open("INBOX");
        ASSERT_NE(view, nullptr) << flag;
        EXPECT_EQ(store(view, uid, "-FLAGS.SILENT", std::string("(") + flag + ")"), 0) << flag;
        EXPECT_EQ(fetched(view, uid), std::set<std::string>{}) << flag;
        account->close(&view);
        EXPECT_EQ(indexed(uid), std::set<std::string>{}) << flag;
        EXPECT_EQ(afterReload(uid), std::set<std::string>{}) << flag;
    }
}

TEST_F(FolderFlagsTest, AllFiveAtOnceAndReplacedByOne)
{
    uint32_t uid = account->append("INBOX", MessageText(1));
    ASSERT_NE(uid, 0u);
    const std::set<std::string> all(std::begin(clientFlags), std::end(clientFlags));
    FolderView* view = account->open("INBOX");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(store(view, uid, "FLAGS.SILENT", "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)"), 0);
    EXPECT_EQ(fetched(view, uid), all);
    account->close(&view);
    EXPECT_EQ(indexed(uid), all);
    EXPECT_EQ(afterReload(uid), all);

    view = account->open("INBOX");
    ASSERT_NE(view, nullptr);
    // \Flagged is already set: the replacement must keep it while it drops the other four.
    EXPECT_EQ(store(view, uid, "FLAGS", "(\\Flagged)"), 0);
    EXPECT_EQ(fetched(view, uid), std::set<std::string>{"\\Flagged"});
    account->close(&view);
    EXPECT_EQ(indexed(uid), std::set<std::string>{"\\Flagged"});
    EXPECT_EQ(afterReload(uid), std::set<std::string>{"\\Flagged"});
}

// Every case starts on a new message with three flags set and \Flagged and \Deleted clear, so that
// a row can name flags that are present, absent or both.
TEST_F(FolderFlagsTest, AddingRemovingAndReplacingTouchOnlyTheFlagsNamed)
{
    const std::string start = "(\\Answered \\Seen \\Draft)";
    struct Case {
        const char* item;
        const char* flags;
        std::set<std::string> expected;
    };
    // Adding (\Seen \Deleted) to the three starting flags gives four, as \Seen was there already.
    // Taking away (\Flagged \Deleted) changes nothing, since neither was set.
    const Case cases[] = {
        {"+FLAGS.SILENT", "(\\Flagged)", {"\\Answered", "\\Seen", "\\Draft", "\\Flagged"}},
        {"+FLAGS", "(\\Seen \\Deleted)", {"\\Answered", "\\Seen", "\\Draft", "\\Deleted"}},
        {"+FLAGS.SILENT", "(\\Seen)", {"\\Answered", "\\Seen", "\\Draft"}},
        {"-FLAGS.SILENT", "(\\Seen)", {"\\Answered", "\\Draft"}},
        {"-FLAGS", "(\\Answered \\Draft)", {"\\Seen"}},
        {"-FLAGS.SILENT", "(\\Flagged \\Deleted)", {"\\Answered", "\\Seen", "\\Draft"}},
        {"FLAGS.SILENT", "(\\Deleted)", {"\\Deleted"}},
        {"FLAGS", "(\\Seen \\Flagged)", {"\\Seen", "\\Flagged"}},
        {"FLAGS.SILENT", "()", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " " + c.flags);
        uint32_t uid = account->append("INBOX", MessageText(1));
        ASSERT_NE(uid, 0u);
        FolderView* view = account->open("INBOX");
        ASSERT_NE(view, nullptr);
        // Stops the test on failure, because the expected sets hold only if the starting flags are
        // in place.
        ASSERT_EQ(store(view, uid, "FLAGS.SILENT", start), 0);
        EXPECT_EQ(store(view, uid, c.item, c.flags), 0);
        EXPECT_EQ(fetched(view, uid), c.expected);
        account->close(&view);
        EXPECT_EQ(indexed(uid), c.expected);
        EXPECT_EQ(afterReload(uid), c.expected);
    }
}
