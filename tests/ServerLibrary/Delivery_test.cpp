/*
 * Builds mailbox directories in a temporary workspace, has Delivery_RebuildIndex or
 * Delivery_LoadUserIndex make an index of them, and checks what Delivery_LookupUser answers from
 * it. The fixture drops the index before each test, so a test must rebuild or load before a
 * look-up can succeed. Hooks take the place of the module's sleeps and move its error messages
 * into a shared list, which has a lock because other threads may report too. The last test starts
 * the real update thread and steps it from one poll sleep to the next.
 */
#include "Delivery.h"

#include "../Utilities/MemChannel.h"
#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A message as the module reported it to the "Errors" log.
struct Report {
    std::string text;
    std::map<std::string, std::string> parameters;
};

// Guards `reports`: the hook that fills it also runs on the update thread.
std::mutex reportsLock;
std::vector<Report> reports;

void captureReport()
{
    std::lock_guard<std::mutex> guard(reportsLock);
    // Index 0 is the newest message, so walking down from the highest index appends them oldest
    // first, and `back()` of a result is the latest report.
    for (int i = ErrMsg_Count() - 1; i >= 0; i--) {
        Report r{ErrMsg_Text(i), {}};
        // A parameter that the message lacks gets no entry, so no string is made from a null
        // pointer.
        for (const char* name : {"User", "Mailbox chosen", "Mailbox ignored", "Filename"})
            if (const char* value = ErrMsg_Parameter(i, name))
                r.parameters[name] = value;
        reports.push_back(r);
    }
    // Without this the next capture on this thread would add the same messages again.
    ErrMsg_Clear();
}

// Gives copies in the order they were reported, so the result can be used after the lock is
// released.
std::vector<Report> reportsNamed(const std::string& text)
{
    std::lock_guard<std::mutex> guard(reportsLock);
    std::vector<Report> found;
    for (const Report& r : reports)
        if (r.text == text)
            found.push_back(r);
    return found;
}

std::atomic<int> pauses{0};

// Returns at once instead of sleeping. Just the four-second pauses between stretches of work are
// counted; sleeps of another length are ignored.
void countPause(int seconds)
{
    if (seconds == 4)
        pauses++;
}

// Static, because the module is handed a pointer to it that has to outlive the test's SetUp.
const DeliveryTestHooks quietHooks = {countPause, captureReport};

QLM_SHARED_WORKSPACE();

struct Answer {
    int rc;
    std::string mailbox;
    std::string directory;
    std::string redirection;
};

// Turns the three buffers into strings whatever `rc` is, so the look-up has to leave them
// terminated on a miss and on a failure too.
Answer Lookup(const std::string& address)
{
    char name[DELIVERY_BUFSIZE], directory[DELIVERY_BUFSIZE], redirection[DELIVERY_BUFSIZE];
    int rc = Delivery_LookupUser(address.c_str(), name, directory, redirection);
    return Answer{rc, name, directory, redirection};
}

// The monotonic clock doesn't jump when the time of day is set. WorkPausesAfterEachSecondOfWork
// compares these values with the `lastPause` that the module writes, so both must use the same
// clock and unit. Example: 2 s and 345678901 ns give 2345.
long long NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        ErrMsg_Clear();
        Delivery_SetTestHooks(&quietHooks);
        // Drops the index of the test before; NoIndexYetIsATemporaryFailureUntilTheFirstRebuild
        // depends on starting without one.
        Delivery_Forget();
        {
            std::lock_guard<std::mutex> guard(reportsLock);
            reports.clear();
        }
        root = SharedRoot()->workspace() + "/Mailboxes";
        // The workspace is shared by the tests, so mailboxes or index files left in it would show
        // up in the next rebuild or load.
        RemoveTree(root);
        // The update thread test writes a poll interval here, which must not reach another test.
        RemoveTree(SharedRoot()->workspace() + "/" CONFIG_FILE);
        mkdir(root.c_str(), 0700);
    }
    void TearDown() override { RemoveTree(root); }

    // Makes the mailbox directory (a path below "Mailboxes") with its list
    // of user names and, when given, its attribute file.
    void Mailbox(const std::string& path, const std::vector<std::string>& users, const std::string& configuration = "")
    {
        std::string directory = root;
        size_t start = 0;
        for (;;) {
            // Makes one directory level per round: "Alice/Inner" gives Alice, then Alice/Inner. In
            // the last round `slash` is npos and `slash - start` a huge count, which substr cuts
            // down to the rest of the string.
            size_t slash = path.find('/', start);
            directory += "/" + path.substr(start, slash - start);
            // The result is ignored because a parent may exist already, made by an earlier call
            // for it or for a sibling.
            mkdir(directory.c_str(), 0700);
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        std::string list;
        for (const std::string& u : users)
            list += u + "\r\n";
        // Written even when there are no users, so that "Empty" is a mailbox with an empty list
        // and not one with its list missing.
        WriteFile(directory + "/_Usernames.dat", list);
        if (!configuration.empty())
            WriteFile(directory + "/_Configuration.dat", configuration);
    }

    // A rebuild writing the index files into strings.
    int Rebuild(std::string* mailboxLines = nullptr, std::string* userLines = nullptr)
    {
        MemChannel mailboxes, users;
        BufIo* mailboxWriter = mailboxes.open();
        BufIo* userWriter = users.open();
        int rc = Delivery_RebuildIndex(&mailboxWriter, &userWriter, nullptr);
        // Short lines may still be in the writers' buffers. Closing comes before `output` is
        // copied so that the strings hold everything the rebuild wrote.
        BufIo_Close(&mailboxWriter);
        BufIo_Close(&userWriter);
        if (mailboxLines != nullptr)
            *mailboxLines = mailboxes.output;
        if (userLines != nullptr)
            *userLines = users.output;
        return rc;
    }

    std::string Dir(const std::string& path) const { return root + "/" + path; }

    std::string root;
};

// ---------------------------------------------------------------------------

TEST_F(DeliveryTest, LookUpTableAnswersByExactNameLocalPartAndLongestSuffix)
{
    // The lists are made to compete: the same address can match a whole name, its part before the
    // "@", or several patterns of different length. A colon in an entry starts its redirection,
    // whose leading blanks are dropped, and DefaultRedirection serves entries that have none.
    Mailbox("Alice", {"alice", "Alice.Smith@Example.com"});
    Mailbox("Alice/Inner", {"inner"});
    Mailbox("Alice/@folders", {"ghost"});
    Mailbox(".hidden", {"hidden"});
    Mailbox("@tools", {"tool", "*@tools.test"});
    Mailbox("Domain", {"*@example.com"});
    Mailbox("Special", {"*bob@example.com"});
    Mailbox("Carl", {"carl:  carl@other.test"});
    Mailbox("Away", {"away"},
            "DefaultRedirection: away@else.test\r\n"
            "DefaultRedirection: second@else.test\r\n");
    Mailbox("Forward", {"*@old.example.org:*@new.example.org"});
    Mailbox("Catch", {"*@catch.test"}, "DefaultRedirection: *+caught@fwd.test\r\n");
    Mailbox("Sub", {"*.sub.example.net"});
    Mailbox("Net", {"*example.net"});
    Mailbox("Lists", {"*-list:*@lists.example.com"});
    ASSERT_EQ(Rebuild(), 0);

    struct Case {
        const char* address;
        int rc;
        const char* mailbox;
        const char* directory;
        const char* redirection;
    };
    const Case cases[] = {
        {"alice", 1, "Alice", "Alice", ""},
        {"ALICE.SMITH@EXAMPLE.COM", 1, "Alice", "Alice", ""}, // exact name before the pattern
        {"alice@anywhere.test", 1, "Alice", "Alice", ""},     // local-part fall-back
        {"inner", 1, "Inner@Alice", "Alice/Inner", ""},
        {"ghost", 0, "", "", ""}, // "@" directories are no mailboxes
        {"hidden", 0, "", "", ""},
        {"tool@tools.test", 0, "", "", ""},
        {"carol@example.com", 1, "Domain", "Domain", ""},
        {"bob@example.com", 1, "Special", "Special", ""}, // the longer suffix wins
        {"jimbob@Example.COM", 1, "Special", "Special", ""},
        {"carl@x.test", 1, "Carl", "Carl", "carl@other.test"},
        {"away", 1, "Away", "Away", "away@else.test"}, // the first "DefaultRedirection"
        {"joe@old.example.org", 1, "Forward", "Forward", "JOE@new.example.org"},
        {"zed@Catch.Test", 1, "Catch", "Catch", "ZED+caught@fwd.test"},
        {"x@a.sub.example.net", 1, "Sub", "Sub", ""},
        {"x@example.net", 1, "Net", "Net", ""},
        {"x@ample.net", 0, "", "", ""},
        {"team-list@anywhere.org", 1, "Lists", "Lists", "TEAM@lists.example.com"},
        {"team-list", 1, "Lists", "Lists", "TEAM@lists.example.com"},
        {"nobody@nowhere.test", 0, "", "", ""},
        {"", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Answer a = Lookup(c.address);
        EXPECT_EQ(a.rc, c.rc);
        EXPECT_EQ(a.mailbox, c.mailbox);
        // A hit gives the full path below the workspace; a miss must leave the string empty.
        EXPECT_EQ(a.directory, c.rc == 1 ? Dir(c.directory) : "");
        EXPECT_EQ(a.redirection, c.redirection);
    }
    // Overlapping patterns are no conflict: a report is due only when two mailboxes list the same
    // entry.
    EXPECT_TRUE(reportsNamed("Found user served by multiple mailboxes").empty());
}

TEST_F(DeliveryTest, StarOnItsOwnServesEveryAddressAfterTheLongerPatterns)
{
    // "*" leaves an empty suffix, the shortest there is, so it comes after "*@example.com". It
    // also matches a name without a domain.
    Mailbox("All", {"*"});
    Mailbox("Domain", {"*@example.com"});
    ASSERT_EQ(Rebuild(), 0);
    EXPECT_EQ(Lookup("a@example.com").mailbox, "Domain");
    EXPECT_EQ(Lookup("a@other.test").mailbox, "All");
    EXPECT_EQ(Lookup("local").mailbox, "All");
}

TEST_F(DeliveryTest, RemovedMailboxDirectoryAnswersNoneWithoutTryingPatterns)
{
    Mailbox("Gone", {"gone", "*@gone.test"});
    Mailbox("Domain", {"*@example.com", "*@gone.test"});
    ASSERT_EQ(Rebuild(), 0);
    ASSERT_EQ(Lookup("gone@example.com").mailbox, "Gone");
    // Removed after the rebuild, so the index still has Gone's entries. The look-up finds the
    // name, then finds no directory, and stops there with 0.
    RemoveTree(Dir("Gone"));

    EXPECT_EQ(Lookup("gone@example.com").rc, 0); // its name, though "*@example.com" matches
    EXPECT_EQ(Lookup("gone").rc, 0);
    EXPECT_EQ(Lookup("x@example.com").mailbox, "Domain");
    // A mailbox that has gone is an ordinary "no such user" and leaves no message on the stack.
    EXPECT_EQ(ErrMsg_Count(), 0);
}

TEST_F(DeliveryTest, UnreadableAttributeFileIsAFailure)
{
    Mailbox("Box", {"box"});
    ASSERT_EQ(Rebuild(), 0);
    // Made after the rebuild, so it is the look-up that fails: it reads the attribute file itself
    // and doesn't rely on what the index knew.
    mkdir(Dir("Box/_Configuration.dat").c_str(), 0700); // a directory can't be read
    EXPECT_EQ(Lookup("box").rc, -1);
    EXPECT_GT(ErrMsg_Count(), 0);
    ErrMsg_Clear();
}

TEST_F(DeliveryTest, ResultThatDoesNotFitIsAFailureNotACutAddress)
{
    // The star's text takes the place of the "*" before the 1000 letters. "u" gives 1001
    // characters, which fit; 40 letters give 1040, which don't, and the answer is -1 instead of a
    // shortened address.
    Mailbox("Box", {"*@long.test:*" + std::string(1000, 'r')});
    ASSERT_EQ(Rebuild(), 0);
    EXPECT_EQ(Lookup("u@long.test").rc, 1);
    EXPECT_EQ(Lookup(std::string(40, 'u') + "@long.test").rc, -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Local delivery result too long");
    ErrMsg_Clear();
}

TEST_F(DeliveryTest, IndexFilesHoldEveryEntryAndEachMailboxWithItsAddress)
{
    Mailbox("Alpha/Child", {"child"});
    Mailbox("Alpha/@folders", {"ghost"});
    // The mailbox line takes the first entry that begins "*@" or "*.", without its star. Alpha's
    // "*example.org" is passed over and "*@example.org" gives "@example.org"; beta's first entry
    // gives ".example.net". ClientType ends at its colon, so "IMAP:extra" is written as IMAP.
    Mailbox("Alpha", {"alpha", "*example.org", "*@example.org", "*@example.com", "*@sub.example.org:*@x.test"},
            "ClientType: IMAP:extra\r\n");
    Mailbox("beta", {"*.example.net", "*.example.com", "*example.net"}, "ClientType: POP3\r\n");
    // ":orphan" has an empty user name but still gets its line, with "orphan" as the redirection.
    Mailbox("Gamma", {"gamma:   gamma@else.test", ":orphan", "*@bare.test:"});
    Mailbox("Empty", {});

    std::string mailboxLines, userLines;
    ASSERT_EQ(Rebuild(&mailboxLines, &userLines), 0);
    // Depth first, names in order ignoring case ("beta" between "Alpha"
    // and "Empty").
    EXPECT_EQ(userLines, "child:Child@Alpha:\r\n"
                         "alpha:Alpha:\r\n"
                         "*example.org:Alpha:\r\n"
                         "*@example.org:Alpha:\r\n"
                         "*@example.com:Alpha:\r\n"
                         "*@sub.example.org:Alpha:*@x.test\r\n"
                         "*.example.net:beta:\r\n"
                         "*.example.com:beta:\r\n"
                         "*example.net:beta:\r\n"
                         "gamma:Gamma:gamma@else.test\r\n"
                         ":Gamma:orphan\r\n"
                         "*@bare.test:Gamma:\r\n");
    EXPECT_EQ(mailboxLines, "Child@Alpha::\r\n"
                            "Alpha:IMAP:@example.org\r\n"
                            "beta:POP3:.example.net\r\n"
                            "Empty::\r\n"
                            "Gamma::@bare.test\r\n");
}

TEST_F(DeliveryTest, FailedIndexFileWriteFailsTheRebuildButInstallsTheIndex)
{
    Mailbox("Box", {"box"});
    // A line longer than the buffer goes straight to the channel.
    Mailbox("Big", {"big:" + std::string(BUFIO_BUFSIZE, 'b')});
    MemChannel mailboxes, users;
    // Only the user file's channel fails. The long line of Big makes that happen within the
    // rebuild, while its result can still tell of it, and not first at BufIo_Close.
    users.failWriteCall = 0;
    BufIo* mailboxWriter = mailboxes.open();
    BufIo* userWriter = users.open();
    EXPECT_EQ(Delivery_RebuildIndex(&mailboxWriter, &userWriter, nullptr), -1);
    ErrMsg_Clear();
    BufIo_Close(&mailboxWriter);
    BufIo_Close(&userWriter);
    // Look-ups are served from memory, so a failed file must not hold back the new index.
    EXPECT_EQ(Lookup("box").mailbox, "Box");
}

TEST_F(DeliveryTest, UserOfTwoMailboxesStaysWithTheFirstAtEveryRebuild)
{
    // Made in the opposite order of their names.
    Mailbox("second", {"Shared", "own"});
    // "First" sorts before "second" when case is ignored, and so wins "shared" whichever directory
    // was made first. "DUP" and "dup" are one user in one mailbox, which is no conflict and must
    // add no report.
    Mailbox("First", {"shared", "DUP", "dup"});
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Rebuild(), 0);
        EXPECT_EQ(Lookup("SHARED").mailbox, "First");
        EXPECT_EQ(Lookup("own").mailbox, "second");
        EXPECT_EQ(Lookup("dup").mailbox, "First");
        std::vector<Report> found = reportsNamed("Found user served by multiple mailboxes");
        // Reports pile up over both rounds: one after the first rebuild, two after the second. A
        // second report in one round, for instance for "dup", would break the count.
        ASSERT_EQ(found.size(), static_cast<size_t>(round));
        EXPECT_EQ(found.back().parameters["User"], "Shared");
        EXPECT_EQ(found.back().parameters["Mailbox chosen"], "First");
        EXPECT_EQ(found.back().parameters["Mailbox ignored"], "second");
    }
}

TEST_F(DeliveryTest, UnreadableListKeepsTheMailboxsPreviousEntries)
{
    Mailbox("Box", {"box", "*@box.test:*@kept.test"});
    Mailbox("Other", {"other"});
    ASSERT_EQ(Rebuild(), 0);
    std::string list = Dir("Box/_Usernames.dat");
    RemoveTree(list);
    ASSERT_EQ(symlink("_Usernames.dat", list.c_str()), 0); // a loop: can't be opened
    // Other changes at the same time, which proves that the second rebuild took effect and that
    // Box's entries were carried over on purpose.
    WriteFile(Dir("Other/_Usernames.dat"), "changed\r\n");

    std::string mailboxLines, userLines;
    ASSERT_EQ(Rebuild(&mailboxLines, &userLines), 0);
    // The list that can't be opened is reported, although the rebuild as a whole returns 0.
    EXPECT_FALSE(reports.empty());
    EXPECT_EQ(Lookup("box").mailbox, "Box");
    EXPECT_EQ(Lookup("x@box.test").redirection, "X@kept.test");
    EXPECT_EQ(Lookup("other").rc, 0);
    EXPECT_EQ(Lookup("changed").mailbox, "Other");
    // The carried-over entries keep their order and redirection, and they are written to the index
    // files like fresh ones.
    EXPECT_EQ(userLines, "box:Box:\r\n*@box.test:Box:*@kept.test\r\nchanged:Other:\r\n");
    EXPECT_EQ(mailboxLines, "Box::@box.test\r\nOther::\r\n");
}

TEST_F(DeliveryTest, DirectoriesThatNoMailboxNameLeadsBackToAreSkipped)
{
    Mailbox("a@b", {"alias"});      // its name would mean Mailboxes/b/a
    Mailbox("bad:name", {"colon"}); // cleaned to another directory
    Mailbox("Good", {"good"});
    std::string mailboxLines;
    ASSERT_EQ(Rebuild(&mailboxLines), 0);
    // Skipping a directory is no failure of the rebuild; its users are simply unknown afterwards.
    EXPECT_EQ(mailboxLines, "Good::\r\n");
    EXPECT_EQ(Lookup("alias").rc, 0);
    EXPECT_EQ(Lookup("colon").rc, 0);
}

TEST_F(DeliveryTest, NoIndexYetIsATemporaryFailureUntilTheFirstRebuild)
{
    Mailbox("Box", {"box"});
    Answer a = Lookup("box");
    // Without an index the answer is -1 and not 0, as 0 would say that the user doesn't exist.
    EXPECT_EQ(a.rc, -1);
    EXPECT_STREQ(ErrMsg_Text(0), "Local delivery index not yet available");
    ErrMsg_Clear();

    // A missing file is reported as 0 and leaves the index unavailable, so look-ups go on failing
    // until a rebuild.
    EXPECT_EQ(Delivery_LoadUserIndex(), 0); // no "_Usernames.idx"
    EXPECT_EQ(Lookup("box").rc, -1);
    ErrMsg_Clear();

    ASSERT_EQ(Rebuild(), 0);
    EXPECT_EQ(Lookup("box").rc, 1);
    EXPECT_EQ(Lookup("none").rc, 0);
}

TEST_F(DeliveryTest, EmptyUserIndexFileCountsAsLoaded)
{
    // An empty file is an index without users: "box" is now unknown (0), where a missing file
    // would leave -1.
    WriteFile(root + "/_Usernames.idx", "");
    EXPECT_EQ(Delivery_LoadUserIndex(), 1);
    EXPECT_EQ(Lookup("box").rc, 0);
}

TEST_F(DeliveryTest, UserIndexFileIsLoadedSplittingEachLineAtItsFirstTwoColons)
{
    // The directories must exist because a look-up answers 0 for a mailbox whose directory is
    // gone.
    Mailbox("Joe", {});
    Mailbox("Pat", {});
    // Catches a reader that cuts long lines. "long:Joe:" and 1014 letters are 1023 characters, a
    // full 1024-byte buffer with its end mark, so the next piece would begin "tail:Joe:" and look
    // like an entry of its own.
    std::string longRedirection = std::string(1014, 'r') + "tail:Joe:";
    // Only the first two colons divide a line, so ann's redirection keeps ":25". The second colon
    // may be missing, as for joey, and the mailbox name is matched ignoring case.
    WriteFile(root + "/_Usernames.idx",
              "joe:Joe:\r\n"
              "  ann:  Joe:  ann@host.test:25\r\n"
              "*@load.test:Pat:*@fwd.test\r\n"
              ":Joe:empty-user\r\n"
              "nomailbox::\r\n"
              "bare\r\n"
              "pat:Pat:\r\n"
              "joey:joe\r\n" // same mailbox, another record
              "long:Joe:" +
                  longRedirection +
                  "\r\n"
                  "last:Pat:"); // no line end
    ASSERT_EQ(Delivery_LoadUserIndex(), 1);

    EXPECT_EQ(Lookup("joe").mailbox, "Joe");
    EXPECT_EQ(Lookup("joe").directory, Dir("Joe"));
    EXPECT_EQ(Lookup("ann@x.test").redirection, "ann@host.test:25");
    EXPECT_EQ(Lookup("zed@load.test").redirection, "ZED@fwd.test");
    EXPECT_EQ(Lookup("pat").mailbox, "Pat");
    EXPECT_EQ(Lookup("joey").rc, 1);
    EXPECT_EQ(Lookup("last").mailbox, "Pat");
    EXPECT_EQ(Lookup("long").redirection, longRedirection);
    // None of these may become a user: "tail" is inside a redirection, "nomailbox" has an empty
    // mailbox, "bare" has no colon, and "empty-user" is the redirection of an entry without a
    // name.
    for (const char* absent : {"tail", "nomailbox", "bare", "empty-user"})
        EXPECT_EQ(Lookup(absent).rc, 0) << absent;
    EXPECT_TRUE(reportsNamed("Found user served by multiple mailboxes").empty());
}

TEST_F(DeliveryTest, WorkPausesAfterEachSecondOfWork)
{
    Mailbox("Box", {"box"});
    pauses = 0;
    long long lastPause = NowMs();
    ASSERT_EQ(Delivery_RebuildIndex(nullptr, nullptr, &lastPause), 0);
    EXPECT_EQ(pauses.load(), 0);

    // Pretends that the last pause was 1.5 s ago. More than a second of work has then passed, so
    // the rebuild pauses once and moves `lastPause` forward, which keeps it from pausing again at
    // the next check.
    lastPause = NowMs() - 1500;
    long long before = NowMs();
    ASSERT_EQ(Delivery_RebuildIndex(nullptr, nullptr, &lastPause), 0);
    EXPECT_EQ(pauses.load(), 1);
    EXPECT_GE(lastPause, before);
}

// A rebuild whose failures are printed to standard error.
void RebuildPrinting()
{
    // Messages go to standard error because EXPECT_EXIT searches the child's output there. The
    // hooks may be local: the child is expected to end inside the rebuild.
    const DeliveryTestHooks printing = {countPause, ErrMsg_Print};
    Delivery_SetTestHooks(&printing);
    Delivery_RebuildIndex(nullptr, nullptr, nullptr);
}

TEST_F(DeliveryTest, MissingAndUncreatableMailboxesEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RemoveTree(root);
    ASSERT_EQ(symlink("Mailboxes", root.c_str()), 0); // a loop: neither found nor made
    // The child starts the program afresh, whose temporary root it can't
    // remove as it ends: it makes that root inside this one.
    const char* tmp = std::getenv("TMPDIR");
    // Copied before setenv, after which the pointer from getenv may no longer hold the old value.
    std::string previous = tmp != nullptr ? tmp : "";
    setenv("TMPDIR", SharedRoot()->path().c_str(), 1);
    EXPECT_EXIT(RebuildPrinting(), ::testing::ExitedWithCode(1), "Can't create or find Mailboxes directory");
    if (tmp != nullptr)
        setenv("TMPDIR", previous.c_str(), 1);
    else
        unsetenv("TMPDIR");
    // Removes the link itself, so that TearDown doesn't meet a loop in place of the directory.
    unlink(root.c_str());
}

TEST_F(DeliveryTest, LookUpsDuringIndexSwapsAlwaysSeeAWholeIndex)
{
    Mailbox("Box", {"box", "*@box.test"});
    Mailbox("Other", {"other"});
    ASSERT_EQ(Rebuild(), 0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    // Each reader needs its own error stack, set up and given up on its own thread.
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            ErrMsg_InitThread();
            while (!done) {
                // One pattern and one plain name, both present in every rebuild, so a miss in
                // either means that a reader saw an index that was incomplete or absent.
                Answer a = Lookup("u@box.test");
                Answer b = Lookup("other");
                if (a.mailbox != "Box" || b.mailbox != "Other")
                    wrong++;
            }
            ErrMsg_ExitThread();
        });
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(Delivery_RebuildIndex(nullptr, nullptr, nullptr), 0);
    // Must come before the joins: the readers loop until they see it.
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The update thread, once per process: it runs for ever.  Its poll sleeps
// let the test step it; after the test they never return.
std::mutex stepLock;
std::condition_variable stepChanged;
// The sleeps are numbered from 1. `pollSleeps` is the number of the latest one begun and `allowed`
// the highest number that may end; `stepLock` guards these and the two variables beside them.
int pollSleeps = 0;
int lastInterval = 0;
int allowed = 0;
// While true, a sleep ends once its number is within `allowed`. Setting it to false wakes the
// waiting sleep too, but into the endless loop of stepPoll.
bool released = true;

void stepPoll(int seconds)
{
    // Pauses within the work return at once and aren't numbered, so a step is always one full
    // poll.
    if (seconds == 4)
        return;
    std::unique_lock<std::mutex> lock(stepLock);
    // The sleep takes its number and announces itself before it waits. A test that sees the new
    // count knows that the round of work before it is finished.
    int count = ++pollSleeps;
    lastInterval = seconds;
    stepChanged.notify_all();
    stepChanged.wait(lock, [count] { return !released || count <= allowed; });
    if (released)
        return;
    // Not on the condition variable, which must not have waiters when the
    // program ends.
    lock.unlock();
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Lets the update thread run until it has slept count more times.
void StepUpdates(int count)
{
    std::unique_lock<std::mutex> lock(stepLock);
    // Example: the thread waits in sleep 1 and `count` is 20. `allowed` becomes 20 and the target
    // 21, so sleeps 1 to 20 end and the thread is held again in sleep 21, after 20 whole rounds.
    allowed = pollSleeps + count - 1;
    int target = pollSleeps + count;
    stepChanged.notify_all();
    // The time limit turns a stuck update thread into a failed test instead of a hang.
    ASSERT_TRUE(stepChanged.wait_for(lock, std::chrono::seconds(60), [&] { return pollSleeps >= target; }));
}

TEST_F(DeliveryTest, UpdateThreadReplacesTheIndexFilesInPlaceEachPoll)
{
    // An interval that no other test uses, to show below that the thread's sleep takes its length
    // from the file.
    WriteFile(SharedRoot()->workspace() + "/" CONFIG_FILE, "ConfigurationPollInterval: 77\r\n");
    Mailbox("Box", {"box", "*@box.test"});
    {
        // Set before Delivery_Init starts the thread, so that its first sleep is held and the
        // files can be read at rest.
        std::lock_guard<std::mutex> lock(stepLock);
        allowed = 0;
    }
    const DeliveryTestHooks stepping = {stepPoll, captureReport};
    Delivery_SetTestHooks(&stepping);
    ASSERT_EQ(Delivery_Init(), 0);
    {
        std::unique_lock<std::mutex> lock(stepLock);
        // The first sleep comes after the first round, so from here on both index files and the
        // index exist.
        ASSERT_TRUE(stepChanged.wait_for(lock, std::chrono::seconds(60), [] { return pollSleeps >= 1; }));
        EXPECT_EQ(lastInterval, 77);
    }
    EXPECT_EQ(ReadFile(root + "/_Usernames.idx"), "box:Box:\r\n*@box.test:Box:\r\n");
    EXPECT_EQ(ReadFile(root + "/_Mailboxes.idx"), "Box::@box.test\r\n");
    struct stat st;
    ASSERT_EQ(stat((root + "/_Usernames.idx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Lookup("x@box.test").mailbox, "Box");

    // Readers of the files and of the index while the thread rebuilds.
    WriteFile(Dir("Box/_Usernames.dat"), "box\r\n*@box.test\r\nadded\r\n");
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, wrong{0};
    // Looks for a gap while the files are replaced: deleting the old one before the new one is in
    // place would sooner or later be counted as missing.
    std::thread fileReader([&] {
        while (!done)
            if (!FileExists(root + "/_Usernames.idx") || !FileExists(root + "/_Mailboxes.idx"))
                missing++;
    });
    // "box" stays in the list throughout, so any other answer means that the swap was visible.
    std::thread indexReader([&] {
        ErrMsg_InitThread();
        while (!done)
            if (Lookup("box").mailbox != "Box")
                wrong++;
        ErrMsg_ExitThread();
    });
    StepUpdates(20);
    done = true;
    fileReader.join();
    indexReader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Lookup("added").mailbox, "Box");
    EXPECT_EQ(ReadFile(root + "/_Usernames.idx"), "box:Box:\r\n*@box.test:Box:\r\nadded:Box:\r\n");
    // The temporary names must be gone once a round is complete.
    EXPECT_FALSE(FileExists(root + "/_Usernames.tmp"));
    EXPECT_FALSE(FileExists(root + "/_Mailboxes.tmp"));
    // The thread is held in its sleep again, so nothing adds to `reports` while it is read.
    EXPECT_TRUE(reports.empty());

    // From here on the thread sleeps for good.
    std::lock_guard<std::mutex> lock(stepLock);
    // Keeps the thread from rebuilding after TearDown has removed the tree.
    released = false;
    stepChanged.notify_all();
}

} // namespace
