// A fatal end from a worker thread: exit status 1, its report where the
// site sends it, and none of the process's exit-time clean-up under the
// threads that are still running.
#include "qlmutil.h"

#include "LogRecords.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Writes its file when the process runs the destructors of static objects.
struct ExitMarker {
    std::string path;
    ~ExitMarker()
    {
        if (!path.empty())
            WriteFile(path, "static destructors ran\n");
    }
};

ExitMarker marker;

const char* const workerText = "Worker can't go on";

struct FatalCase {
    const char* title;
    void (*end)();       // run on a worker thread; never returns
    const char* logged;  // expected in "Errors", or null
    const char* printed; // expected on standard error ("" anything)
};

void PrintTo(const FatalCase& c, std::ostream* out)
{
    *out << c.title;
}

const FatalCase cases[] = {
    {"StackGoesToErrors",
     [] {
         ErrMsg_PostMessage(workerText);
         Fatal_Exit(nullptr);
     },
     workerText, ""},
    {"OwnReportGoesToStandardError",
     [] {
         ErrMsg_PostMessage(workerText);
         Fatal_Exit(ErrMsg_Print);
     },
     nullptr, workerText},
    {"UncreatableDomains",
     [] {
         char out[STORE_PATHSIZE];
         Target_NameDirectory("example.com", 1, out);
     },
     "Can't create or find Domains directory", ""},
    {"OutOfMemory", [] { Vm_OutOfMemory(); }, nullptr, "^Can't allocate memory\n$"},
};

class FatalDeathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OwnLogsIn(root_));
        // A link to nowhere: "Domains" can be neither found nor made.
        ASSERT_EQ(symlink((root_.path() + "/nowhere").c_str(), (root_.workspace() + "/Domains").c_str()), 0);
    }

    // Runs end on a worker thread of a process in which static destructors
    // would leave the marker.
    void runOnWorker(void (*end)())
    {
        marker.path = markerPath();
        std::thread worker([end] {
            ErrMsg_InitThread();
            end();
        });
        worker.join();
        std::exit(0);
    }

    std::string markerPath() const { return root_.path() + "/marker"; }

    TempRoot root_;
};

class FatalEndDeathTest : public FatalDeathTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalEndDeathTest, EndsWithStatus1AndItsReportAndRunsNoExitCleanUp)
{
    const FatalCase& c = GetParam();
    EXPECT_EXIT(runOnWorker(c.end), ::testing::ExitedWithCode(1), c.printed);
    EXPECT_FALSE(FileExists(markerPath()));
    std::string errors = ReadLogText(root_.workspace() + "/Logs/Errors");
    if (c.logged != nullptr) {
        std::vector<LogRecord> records = ParseLogRecords(errors);
        ASSERT_EQ(records.size(), 1u) << errors;
        EXPECT_EQ(records[0]["Error"], c.logged);
    } else {
        EXPECT_EQ(errors, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Sites, FatalEndDeathTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<FatalCase>& p) { return std::string(p.param.title); });

// The marker does show an ordinary exit from a worker thread.
TEST_F(FatalDeathTest, OrdinaryExitFromAWorkerRunsStaticDestructors)
{
    EXPECT_EXIT(runOnWorker([] { std::exit(1); }), ::testing::ExitedWithCode(1), "");
    EXPECT_TRUE(FileExists(markerPath()));
}

} // namespace
