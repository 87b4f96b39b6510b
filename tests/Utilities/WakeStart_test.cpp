// A file another process publishes while a waiter starts watching its
// directory: linked in before the watch began and still held by its writer
// when the waiter looks, it is told once its writer lets it go, although
// the watch never saw it come.  Each waiter waits an hour at the longest and
// the test a minute for it: only a wake-up ends the wait in time.
//
// Only the files held as the watch begins are waited for so: one that was
// free by then is the waiter's first look's, and a reader's close of it
// tells nobody.
//
// Each writer is forked before the case starts a thread (its watches'
// included), so that the child may publish through the store's own calls.
#include "HeldWriter.h"
#include "RowName.h"
#include "TempRoot.h"
#include "WaitUntil.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int kLongest = 3600;                       // every waiter's longest wait, in seconds
const auto kDeadline = std::chrono::seconds(60); // the test's wait for a waiter

const char kText[] = "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n.\r\n";
const int kTextSize = static_cast<int>(sizeof kText - 1);

enum Way {
    CREATED,   // written under a temporary name, renamed while held
    UNNAMED,   // written without a name, linked in while held
    HANDED_ON, // queued in a sibling directory, handed on from there
};

struct Case {
    Way way;
    const char* name;
};

// In the child: the directory at whose flush the file is held (its new
// name on disk, its lock not yet let go), and the hold.
struct stat heldAt {};
const HeldWriter::Hold* holdAtFlush = nullptr;

int flushHolding(int descriptor)
{
    struct stat st {};
    if (holdAtFlush != nullptr && fstat(descriptor, &st) == 0 && st.st_dev == heldAt.st_dev &&
        st.st_ino == heldAt.st_ino) {
        const HeldWriter::Hold* hold = holdAtFlush;
        holdAtFlush = nullptr;
        (*hold)();
    }
    return fsync(descriptor);
}

// In the child: publishes one message file into directory through the
// store, held once it is linked in there.  True when it was held and
// published.
bool publishHeld(const std::string& directory, Way way, const HeldWriter::Hold& hold)
{
    if (stat(directory.c_str(), &heldAt) != 0)
        return false;
    holdAtFlush = &hold;
    Store_SetSyncHooks(nullptr, flushHolding);
    BufIo* file = nullptr;
    if (way == HANDED_ON) {
        std::string queue = directory + "-queue";
        char queued[STORE_NAMESIZE];
        ScanCursor* cursor = nullptr;
        bool ok = Store_CreateDirectory(queue.c_str()) == 0 && Store_CreateFile(queue.c_str(), "821", &file) == 0 &&
                  BufIo_Write(&file, kText, kTextSize) == kTextSize && Store_CloseFile(&file) == 0 &&
                  Store_ScanFiles(queue.c_str(), STORE_SCAN_PREFIX, ".821", queued, nullptr, &cursor) == 1;
        Store_ScanFiles(queue.c_str(), STORE_SCAN_PREFIX, ".821", nullptr, nullptr, &cursor);
        return ok && Store_OpenFile(queue.c_str(), queued, &file) == 1 &&
               Store_MoveFile(&file, directory.c_str(), "821") == 0 && holdAtFlush == nullptr;
    }
    int made = way == UNNAMED ? Store_CreateUnnamedFile(directory.c_str(), "821", &file)
                              : Store_CreateFile(directory.c_str(), "821", &file);
    return made == 0 && BufIo_Write(&file, kText, kTextSize) == kTextSize && Store_CloseFile(&file) == 0 &&
           holdAtFlush == nullptr;
}

void count(void* n)
{
    ++*static_cast<std::atomic<int>*>(n);
}

class WakeStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_Clear();
        ASSERT_EQ(Store_Init(), 0);
        dir = root.workspace() + "/Watched";
        ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    }

    TempRoot root;
    std::string dir;
};

class WakeStartWays : public WakeStartTest, public ::testing::WithParamInterface<Case> {};

} // namespace

// The order of every waiter: its watch first, then the look that decides
// whether it waits.  The look finds the file held and passes it over; the
// writer's letting go wakes the directory's signal and tells the watch's
// owner.
TEST_P(WakeStartWays, AFileHeldAsTheWatchBeginsWakesTheWaiterWhenItIsLetGo)
{
    HeldWriter writer([&](const HeldWriter::Hold& hold) { return publishHeld(dir, GetParam().way, hold); });
    ASSERT_TRUE(writer.held());

    WakeSignal* s = Wake_Signal(dir.c_str(), 0);
    ASSERT_EQ(Wake_WatchSignal(s), 1);
    std::atomic<int> told{0};
    WakeWatch* watch = nullptr;
    ASSERT_EQ(Wake_Watch(dir.c_str(), count, &told, &watch), 1);
    unsigned long long seen = Wake_Count(s);
    std::vector<std::string> names = FilesIn(dir, ".821");
    ASSERT_EQ(names.size(), 1u);
    BufIo* file = nullptr;
    EXPECT_EQ(Store_OpenFile(dir.c_str(), names[0].c_str(), &file), 0) << "not held as the waiter looked";
    std::future<int> wait = std::async(std::launch::async, [s, seen] {
        unsigned long long at = seen;
        return Wake_Wait(s, &at, kLongest);
    });

    writer.letGo();
    EXPECT_TRUE(writer.ended());
    bool woken = wait.wait_for(kDeadline) == std::future_status::ready;
    if (!woken)
        Wake_Raise(s); // ends the wait, so that the case ends
    EXPECT_TRUE(woken) << "the directory's signal was not raised";
    EXPECT_EQ(wait.get(), 1);
    EXPECT_TRUE(WaitUntil([&] { return told.load() > 0; }, kDeadline)) << "the watch's owner was not told";
    // Free now, for the waiter's next look.
    EXPECT_EQ(Store_OpenFile(dir.c_str(), names[0].c_str(), &file), 1);
    EXPECT_EQ(Store_CloseFile(&file), 0);
    Wake_Unwatch(&watch);
}

INSTANTIATE_TEST_SUITE_P(Ways, WakeStartWays,
                         ::testing::Values(Case{CREATED, "created"}, Case{UNNAMED, "unnamed"},
                                           Case{HANDED_ON, "handed on"}),
                         QLM_ROW_NAMES(Case, name));

// A file free as the watch begins, opened and closed by readers since,
// tells nobody.  The absence is decided by an event: a file published
// afterwards in a second watched directory is told from the same stream of
// events, after the readers' closes, and a watch's owner is told with the
// events read under the watcher's lock, which Wake_WatchCount takes.
TEST_F(WakeStartTest, AFileFreeAsTheWatchBeginsIsNotToldByAReadersClose)
{
    BufIo* file = nullptr;
    ASSERT_EQ(Store_CreateFile(dir.c_str(), "821", &file), 0);
    ASSERT_EQ(BufIo_Write(&file, kText, kTextSize), kTextSize);
    ASSERT_EQ(Store_CloseFile(&file), 0);
    std::string marked = root.workspace() + "/Marker";
    ASSERT_EQ(Store_CreateDirectory(marked.c_str()), 0);
    std::atomic<int> told{0};
    std::atomic<int> markers{0};
    WakeWatch* watch = nullptr;
    WakeWatch* marker = nullptr;
    ASSERT_EQ(Wake_Watch(dir.c_str(), count, &told, &watch), 1);
    ASSERT_EQ(Wake_Watch(marked.c_str(), count, &markers, &marker), 1);

    std::vector<std::string> names = FilesIn(dir, ".821");
    ASSERT_EQ(names.size(), 1u);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Store_OpenFile(dir.c_str(), names[0].c_str(), &file), 1);
        ASSERT_EQ(Store_CloseFile(&file), 0);
    }
    ASSERT_EQ(Store_CreateFile(marked.c_str(), "821", &file), 0);
    ASSERT_EQ(Store_CloseFile(&file), 0);
    ASSERT_TRUE(WaitUntil([&] { return markers.load() > 0; }, kDeadline));
    Wake_WatchCount();
    EXPECT_EQ(told.load(), 0);
    Wake_Unwatch(&watch);
    Wake_Unwatch(&marker);
}
