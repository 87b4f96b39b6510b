// A reader looking for its position in large log files: the writers of the
// log go on meanwhile, and the reader still gets every later record once.
#include "qlmutil.h"

#include "LogRecords.h"
#include "TempRoot.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr time_t kNow = 1700000000;
constexpr int kAge = 3600;
constexpr size_t kOldBytes = 24u << 20;

time_t fixedClock()
{
    return kNow;
}

std::string recordText(time_t date, const std::string& id, const std::string& n, const std::string& filler)
{
    char text[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(date, text);
    return std::string("Date: ") + text + "\r\nEvent-ID: " + id + "\r\nN: " + n + "\r\nText: " + filler + "\r\n.\r\n";
}

// About kOldBytes of records older than the reader's age.
std::string oldRecords()
{
    std::string filler(1000, 'x');
    std::string text;
    text.reserve(kOldBytes + 2048);
    for (int i = 0; text.size() < kOldBytes; i++)
        text += recordText(kNow - 2 * kAge, "old" + std::to_string(i), "-1", filler);
    return text;
}

// Holds the scanning reader at chosen reads of a file until the test has
// committed a record; notes when a commit could not be made meanwhile.
struct ScanPause {
    std::mutex lock;
    std::condition_variable changed;
    std::set<int> pauseAt;
    int calls = 0;
    bool paused = false;
    bool committed = false;
    bool blocked = false; // a commit did not come while the reader waited
};

ScanPause pause;

void onScan()
{
    std::unique_lock<std::mutex> hold(pause.lock);
    int call = ++pause.calls;
    if (pause.blocked || pause.pauseAt.count(call) == 0)
        return;
    pause.paused = true;
    pause.committed = false;
    pause.changed.notify_all();
    if (!pause.changed.wait_for(hold, 20s, [] { return pause.committed; }))
        pause.blocked = true;
    pause.paused = false;
    pause.changed.notify_all();
}

void writeNumbered(const char* log, int n)
{
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite(log, &w), 0);
    Log_WriteField(w, "N", std::to_string(n).c_str());
    ASSERT_EQ(Log_EndWrite(&w), 0);
}

// Reads records until count or the end.
std::string readRecords(BufIo** reader, size_t count)
{
    std::string text;
    char line[BUFIO_LINESIZE];
    char end[BUFIO_ENDSIZE];
    for (size_t records = 0; records < count;) {
        int r = BufIo_ReadLine(reader, line, end);
        if (r < 0 || (r == 0 && end[0] == '\0'))
            break;
        text += std::string(line) + end;
        if (std::strcmp(line, ".") == 0)
            records++;
    }
    return text;
}

struct ScanCase {
    const char* title;
    const char* oldFile; // the file of the old records
};

void PrintTo(const ScanCase& c, std::ostream* out)
{
    *out << c.title;
}

class LogScan : public ::testing::TestWithParam<ScanCase> {
protected:
    void SetUp() override
    {
        Log_SetClock(fixedClock);
        Log_SetScanHook(onScan);
        ASSERT_TRUE(OwnLogsIn(root_));
        std::lock_guard<std::mutex> hold(pause.lock);
        pause.pauseAt = {1, 1000}; // the first read and one about 8 MB on
        pause.calls = 0;
        pause.paused = pause.committed = pause.blocked = false;
    }

    void TearDown() override
    {
        Log_SetScanHook(nullptr);
        Log_SetClock(nullptr);
        Log_Forget();
    }

    TempRoot root_;
};

TEST_P(LogScan, WritersCommitWhileAReaderWithAnAgeScansAndItGetsEachLaterRecordOnce)
{
    const char* log = "MessageOperations";
    std::string dir = root_.workspace() + "/Logs/" + log;
    ASSERT_EQ(Store_CreateDirectory((root_.workspace() + "/Logs").c_str()), 0);
    ASSERT_EQ(Store_CreateDirectory(dir.c_str()), 0);
    // A file named after the current second is the one the writers go on in.
    WriteFile(dir + "/" + GetParam().oldFile, oldRecords());
    writeNumbered(log, 0);

    std::string got;
    std::thread reader([&] {
        ErrMsg_InitThread();
        BufIo* r = nullptr;
        if (Log_Open(log, kAge, 5, &r) == 1) {
            got = readRecords(&r, 3);
            Log_Close(&r);
        }
        ErrMsg_ExitThread();
    });
    for (int n = 1; n <= 2; n++) {
        // The reader gets to its next pause for as long as it goes on
        // reading parts of the files.
        bool reached = WaitWhileProgressing(
            [] {
                std::lock_guard<std::mutex> hold(pause.lock);
                return (pause.paused && !pause.committed) || pause.blocked;
            },
            [] {
                std::lock_guard<std::mutex> hold(pause.lock);
                return pause.calls;
            },
            20s);
        {
            std::lock_guard<std::mutex> hold(pause.lock);
            if (!reached || pause.blocked) {
                ADD_FAILURE() << "the reader did not stop mid-scan before commit " << n;
                break;
            }
        }
        writeNumbered(log, n); // returns while the reader is held mid-scan
        std::lock_guard<std::mutex> hold(pause.lock);
        pause.committed = true;
        pause.changed.notify_all();
    }
    reader.join();
    EXPECT_FALSE(pause.blocked) << "a commit waited for the reader's scan";
    std::vector<LogRecord> records = ParseLogRecords(got);
    std::vector<std::string> numbers;
    for (LogRecord& record : records)
        numbers.push_back(record["N"]);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"}));
}

INSTANTIATE_TEST_SUITE_P(Files, LogScan,
                         ::testing::Values(ScanCase{"InTheFileBeingWritten", "1700000000.log"},
                                           ScanCase{"InAnOlderFile", "1699990000.log"}),
                         [](const ::testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.title); });

} // namespace
