#include "qlmutil.h"

#include "TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
    std::vector<Fields> records;
    bool wellFormed = true; // every line "name: value" CR LF, every record ended by "."
};

// Splits log text into records of fields, checking the form strictly.
Parsed parseRecords(const std::string& text)
{
    Parsed out;
    Fields current;
    bool open = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.wellFormed = false;
            break;
        }
        std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line.find_first_of("\r\n") != std::string::npos)
            out.wellFormed = false;
        if (line == ".") {
            out.records.push_back(current);
            current.clear();
            open = false;
            continue;
        }
        size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            out.wellFormed = false;
            continue;
        }
        current.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        open = true;
    }
    if (open)
        out.wellFormed = false;
    return out;
}

std::string field(const Fields& f, const std::string& name)
{
    for (const auto& [n, v] : f)
        if (n == name)
            return v;
    return "";
}

std::atomic<time_t> fakeNow{1700000000};

time_t fakeClock()
{
    return fakeNow.load();
}

void writeRecord(const char* log, const Fields& fields)
{
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite(log, &w), 0);
    for (const auto& [n, v] : fields)
        Log_WriteField(w, n.c_str(), v.c_str());
    ASSERT_EQ(Log_EndWrite(&w), 0);
    EXPECT_EQ(w, nullptr);
}

void writeNumbered(const char* log, int n)
{
    writeRecord(log, {{"N", std::to_string(n)}});
}

// Reads records from a reader until count records or the end (0).
Parsed readRecords(BufIo** reader, size_t count)
{
    std::string text;
    size_t records = 0;
    char line[BUFIO_LINESIZE];
    char end[BUFIO_ENDSIZE];
    while (records < count) {
        int r = BufIo_ReadLine(reader, line, end);
        if (r < 0 || (r == 0 && end[0] == '\0'))
            break;
        text += line;
        text += end;
        if (std::strcmp(line, ".") == 0 && end[0] != '\0')
            records++;
    }
    return parseRecords(text);
}

std::vector<int> numbers(const Parsed& p)
{
    std::vector<int> out;
    for (const Fields& f : p.records)
        out.push_back(std::stoi(field(f, "N")));
    return out;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> out;
    for (int i = from; i < to; i++)
        out.push_back(i);
    return out;
}

class OwnerLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_InitThread();
        ErrMsg_Clear();
        // The home and the logs of the case before were in its own root.
        Home_Forget();
        Log_Forget();
        Home_SetPath(HOME_KEY);
        ASSERT_EQ(Home_Set(root_.workspace().c_str()), 0);
        fakeNow = 1700000000;
        Log_SetClock(fakeClock);
        ASSERT_EQ(Log_Init(1), 0);
    }

    void TearDown() override
    {
        Log_SetClock(nullptr);
        Log_SetWaitHook(nullptr);
    }

    std::string dir(const std::string& log) const { return root_.workspace() + "/Logs/" + log; }

    void configure(const std::string& text) { WriteFile(root_.workspace() + "/" CONFIG_FILE, text); }

    // The creation times of the log's files, oldest first.
    std::vector<long> files(const std::string& log) const
    {
        std::vector<long> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir(log), ec))
            out.push_back(std::stol(e.path().stem().string()));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string allText(const std::string& log) const
    {
        std::string text;
        for (long t : files(log))
            text += ReadFile(dir(log) + "/" + std::to_string(t) + ".log");
        return text;
    }

    TempRoot root_;
};

TEST_F(OwnerLog, TwoWritesGiveOneFileOfTwoRecordsWithDateAndEventId)
{
    writeRecord("SmtpOperations", {{"Event", "one"}});
    writeRecord("SmtpOperations", {{"Event", "two"}});

    ASSERT_EQ(files("SmtpOperations"), std::vector<long>{1700000000});
    std::string path = dir("SmtpOperations") + "/1700000000.log";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir("SmtpOperations").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Parsed p = parseRecords(ReadFile(path));
    ASSERT_TRUE(p.wellFormed);
    ASSERT_EQ(p.records.size(), 2u);
    char date[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(1700000000, date);
    for (const Fields& f : p.records) {
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"Date", date}));
        EXPECT_EQ(f[1].first, "Event-ID");
        EXPECT_EQ(f[1].second.size(), 24u);
    }
    EXPECT_NE(p.records[0][1].second, p.records[1][1].second);
    EXPECT_EQ(field(p.records[0], "Event"), "one");
    EXPECT_EQ(field(p.records[1], "Event"), "two");
}

TEST_F(OwnerLog, OneWriteOfSeveralRecordsGivesEachItsOwnDateAndEventId)
{
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite("Security", &w), 0);
    Log_WriteField(w, "A", "1");
    Log_WriteNext(w);
    Log_Write(w, "Raw: text\r\n", 11);
    ASSERT_EQ(Log_EndWrite(&w), 0);

    Parsed p = parseRecords(allText("Security"));
    ASSERT_TRUE(p.wellFormed);
    ASSERT_EQ(p.records.size(), 2u);
    EXPECT_EQ(p.records[0][2], (std::pair<std::string, std::string>{"A", "1"}));
    EXPECT_EQ(p.records[1][0].first, "Date");
    EXPECT_EQ(p.records[1][1].first, "Event-ID");
    EXPECT_NE(p.records[0][1].second, p.records[1][1].second);
    EXPECT_EQ(p.records[1][2], (std::pair<std::string, std::string>{"Raw", "text"}));
}

TEST_F(OwnerLog, AbortedAndNullWritesLeaveNothing)
{
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite("Security", &w), 0);
    Log_WriteField(w, "A", "1");
    Log_AbortWrite(&w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(Log_EndWrite(&w), 0);
    Log_WriteField(nullptr, "A", "1");
    EXPECT_EQ(ReadFile(dir("Security") + "/1700000000.log"), "");
}

TEST_F(OwnerLog, FieldLinesCannotForgeFieldsOrRecordsAndAreCut)
{
    struct Case {
        std::string value;
        std::string stored;
    };
    const std::string longValue(5000, 'v');
    const std::vector<Case> cases = {
        {"a\r\n.\r\nForged: x", "a  .  Forged: x"},
        {"line\nbreak\rend", "line break end"},
        {"", ""},
        {longValue, std::string(LOG_FIELDMAX - 2 - 7, 'v')}, // "Value: " is 7 bytes
    };
    for (const Case& c : cases)
        writeRecord("Errors", {{"Value", c.value}});

    std::string text = allText("Errors");
    Parsed p = parseRecords(text);
    ASSERT_TRUE(p.wellFormed);
    ASSERT_EQ(p.records.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        ASSERT_EQ(p.records[i].size(), 3u) << i;
        EXPECT_EQ(p.records[i][2].second, cases[i].stored) << i;
    }
    EXPECT_NE(text.find(std::string("Value: ") + std::string(LOG_FIELDMAX - 9, 'v') + "\r\n"), std::string::npos);
}

TEST_F(OwnerLog, RecordIsCappedAndLaterFieldsOfThatRecordAreDropped)
{
    const std::string chunk(4000, 'x');
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite("Errors", &w), 0);
    for (int i = 0; i < 20; i++)
        Log_WriteField(w, ("F" + std::to_string(i)).c_str(), chunk.c_str());
    Log_WriteField(w, "Small", "dropped too");
    Log_WriteNext(w);
    Log_WriteField(w, "Next", "kept");
    ASSERT_EQ(Log_EndWrite(&w), 0);

    std::string text = allText("Errors");
    Parsed p = parseRecords(text);
    ASSERT_TRUE(p.wellFormed);
    ASSERT_EQ(p.records.size(), 2u);
    size_t firstRecordBytes = text.find("\r\n.\r\n") + 5;
    EXPECT_LE(firstRecordBytes, static_cast<size_t>(LOG_RECORDMAX));
    EXPECT_GT(firstRecordBytes, static_cast<size_t>(LOG_RECORDMAX - 4100));
    EXPECT_EQ(field(p.records[0], "Small"), "");
    EXPECT_EQ(field(p.records[0], "F15"), chunk); // 16 lines of 4009 bytes fit
    EXPECT_EQ(field(p.records[0], "F16"), "");
    EXPECT_EQ(field(p.records[1], "Next"), "kept");
}

TEST_F(OwnerLog, NamesIgnoringCaseShareOneDirectory)
{
    ASSERT_EQ(Store_CreateDirectory(dir("imapoperations").c_str()), 0);
    writeRecord("ImapOperations", {{"A", "1"}});
    writeRecord("IMAPOPERATIONS", {{"A", "2"}});
    EXPECT_EQ(FilesIn(root_.workspace() + "/Logs"), std::vector<std::string>{"imapoperations"});
    EXPECT_EQ(parseRecords(allText("imapoperations")).records.size(), 2u);
}

TEST_F(OwnerLog, OpenOfUnknownLogGivesZeroAndCreatesNothing)
{
    BufIo* reader = nullptr;
    EXPECT_EQ(Log_Open("NoSuchLog", 0, 1, &reader), 0);
    EXPECT_EQ(reader, nullptr);
    EXPECT_FALSE(FileExists(dir("NoSuchLog")));
    EXPECT_EQ(Log_Open("..", -1, 1, &reader), 0);
    EXPECT_EQ(reader, nullptr);
    LogWrite* w = nullptr;
    EXPECT_EQ(Log_StartWrite("", &w), -1);
    EXPECT_EQ(w, nullptr);
}

TEST_F(OwnerLog, LogNamesStayInsideTheLogsDirectory)
{
    writeRecord("../Escape", {{"A", "1"}});
    writeRecord("..", {{"A", "2"}});
    EXPECT_EQ(FilesIn(root_.workspace()), std::vector<std::string>{"Logs"});
    EXPECT_EQ(FilesIn(root_.workspace() + "/Logs"), (std::vector<std::string>{"_.", "_._Escape"}));
}

TEST(LogNames, OnlyTheSevenLogsOfTheSystemAreKnown)
{
    for (const char* name : {"Errors", "Security", "MessageOperations", "SmtpOperations", "Pop3Operations",
                             "AdministrationOperations", "ImapOperations", "errors", "SMTPOPERATIONS"})
        EXPECT_EQ(Log_IsKnownName(name), 1) << name;
    for (const char* name : {"", "Error", "Errors ", "../Errors", "Other"})
        EXPECT_EQ(Log_IsKnownName(name), 0) << name;
    EXPECT_EQ(Log_IsKnownName(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Readers.

TEST_F(OwnerLog, ReaderOfAgeZeroGetsExactlyTheLaterRecords)
{
    for (int i = 0; i < 3; i++)
        writeNumbered("MessageOperations", i);
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("MessageOperations", 0, 1, &reader), 1);
    writeNumbered("MessageOperations", 3);
    writeNumbered("MessageOperations", 4);

    Parsed p = readRecords(&reader, 100);
    EXPECT_TRUE(p.wellFormed);
    EXPECT_EQ(numbers(p), (std::vector<int>{3, 4}));
    EXPECT_EQ(p.records[0][0].first, "Date");
    EXPECT_EQ(p.records[0][1].first, "Event-ID");
    EXPECT_EQ(Log_Close(&reader), 0);
    EXPECT_EQ(reader, nullptr);
}

TEST_F(OwnerLog, ReaderOpenedBeforeFirstWriteOfTheProcessGetsOnlyLaterRecords)
{
    // Records of an earlier run of the server, in the same second.
    ASSERT_EQ(Store_CreateDirectory(dir("Errors").c_str()), 0);
    char date[TIMECNV_BUFSIZE];
    TimeCnv_TimeTToRfc821Time(1700000000, date);
    WriteFile(dir("Errors") + "/1699999000.log", std::string("Date: ") + date + "\r\nEvent-ID: old\r\nN: -1\r\n.\r\n");
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Errors", 0, 1, &reader), 1);
    for (int i = 0; i < 70; i++)
        writeNumbered("Errors", i);
    EXPECT_EQ(numbers(readRecords(&reader, 1000)), range(0, 70));
    Log_Close(&reader);
}

struct BehindCase {
    const char* title;
    int readFirst;    // records read from the ring before falling behind
    int behind;       // writes made while the reader does not read
    int secondsEvery; // the clock moves on one second every so many writes (0: never)
    bool rotate;      // a new file starts in the middle
};

class ReaderBehind : public OwnerLog, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(ReaderBehind, GetsEveryRecordOnceFromTheFiles)
{
    const BehindCase& c = GetParam();
    ASSERT_EQ(Store_CreateDirectory(dir("Pop3Operations").c_str()), 0);
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Pop3Operations", 0, 1, &reader), 1);
    int written = 0;
    for (; written < c.readFirst; written++)
        writeNumbered("Pop3Operations", written);
    if (c.readFirst > 0) {
        ASSERT_EQ(numbers(readRecords(&reader, static_cast<size_t>(c.readFirst))), range(0, c.readFirst));
    }
    for (int i = 0; i < c.behind; i++, written++) {
        if (c.secondsEvery > 0 && i % c.secondsEvery == 0)
            fakeNow += 1;
        if (c.rotate && i == c.behind / 2)
            fakeNow += 100000; // past the file period: the next write starts a new file
        writeNumbered("Pop3Operations", written);
    }
    if (c.rotate) {
        EXPECT_EQ(files("Pop3Operations").size(), 2u);
    }
    Parsed p = readRecords(&reader, 100000);
    EXPECT_TRUE(p.wellFormed);
    EXPECT_EQ(numbers(p), range(c.readFirst, written));
    // And it goes on with the ring afterwards.
    writeNumbered("Pop3Operations", written);
    EXPECT_EQ(numbers(readRecords(&reader, 100000)), std::vector<int>{written});
    Log_Close(&reader);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderBehind,
                         ::testing::Values(BehindCase{"AllInOneSecond", 0, 70, 0, false},
                                           BehindCase{"AfterReadingSomeSameSecond", 5, 70, 0, false},
                                           BehindCase{"ClockMoving", 3, 70, 10, false},
                                           BehindCase{"AcrossTwoFiles", 2, 140, 0, true},
                                           BehindCase{"ExactlySixtyFourStaysInRing", 1, 64, 0, false},
                                           BehindCase{"SixtyFive", 1, 65, 0, false}),
                         [](const ::testing::TestParamInfo<BehindCase>& p) { return std::string(p.param.title); });

// A record's "Date" is taken when it starts; one that started in the
// second before can be committed after one of the next second.  A reader
// that falls behind finds its place by its last record, not by the first
// later date.
TEST_F(OwnerLog, ReaderBehindFindsItsPlaceWhenDatesAreOutOfOrder)
{
    ASSERT_EQ(Store_CreateDirectory(dir("Pop3Operations").c_str()), 0);
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Pop3Operations", 0, 1, &reader), 1);
    writeNumbered("Pop3Operations", 0);
    LogWrite* early = nullptr;
    ASSERT_EQ(Log_StartWrite("Pop3Operations", &early), 0);
    Log_WriteField(early, "N", "2");
    fakeNow += 1;
    writeNumbered("Pop3Operations", 1); // the next second, committed first
    ASSERT_EQ(Log_EndWrite(&early), 0);
    ASSERT_EQ(numbers(readRecords(&reader, 3)), (std::vector<int>{0, 1, 2}));
    // The last record read, "2", bears the earlier second; then the reader
    // falls behind the ring.
    for (int i = 3; i < 73; i++)
        writeNumbered("Pop3Operations", i);
    Parsed p = readRecords(&reader, 100000);
    EXPECT_TRUE(p.wellFormed);
    EXPECT_EQ(numbers(p), range(3, 73));
    Log_Close(&reader);
}

TEST_F(OwnerLog, ReaderWithAgeGetsTheRecentRecordsAndAllGivesEverything)
{
    // Files of an earlier run: one old, one recent, one dated in the future
    // and one that is not a log file.
    ASSERT_EQ(Store_CreateDirectory(dir("AdministrationOperations").c_str()), 0);
    auto record = [](time_t t, const std::string& n) {
        char date[TIMECNV_BUFSIZE];
        TimeCnv_TimeTToRfc821Time(t, date);
        return std::string("Date: ") + date + "\r\nEvent-ID: e" + n + "\r\nN: " + n + "\r\n.\r\n";
    };
    const std::string d = dir("AdministrationOperations");
    WriteFile(d + "/1699990000.log", record(1699990000, "0") + record(1699990100, "1"));
    WriteFile(d + "/1699999000.log", record(1699999000, "2") + record(1699999500, "3"));
    WriteFile(d + "/1800000000.log", record(1800000000, "99"));
    WriteFile(d + "/notes.log", record(1699999600, "98"));

    writeNumbered("AdministrationOperations", 4);

    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("AdministrationOperations", -1, 1, &reader), 1);
    EXPECT_EQ(numbers(readRecords(&reader, 1000)), range(0, 5));
    Log_Close(&reader);

    ASSERT_EQ(Log_Open("AdministrationOperations", 700, 1, &reader), 1); // from 1699999300
    EXPECT_EQ(numbers(readRecords(&reader, 1000)), (std::vector<int>{3, 4}));
    writeNumbered("AdministrationOperations", 5);
    EXPECT_EQ(numbers(readRecords(&reader, 1000)), std::vector<int>{5});
    Log_Close(&reader);
}

TEST_F(OwnerLog, ReaderWithShortTimeoutGetsTheEndAndThenNewRecords)
{
    writeNumbered("Security", 0);
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Security", 0, 1, &reader), 1);
    char line[BUFIO_LINESIZE];
    char end[BUFIO_ENDSIZE];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BufIo_ReadLine(&reader, line, end), 0);
    EXPECT_STREQ(end, "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    writeNumbered("Security", 1);
    EXPECT_EQ(numbers(readRecords(&reader, 10)), std::vector<int>{1});
    Log_Close(&reader);
}

// The readers that have started to wait for a commit.
std::mutex waitsLock;
std::condition_variable waitsChanged;
int waits = 0;

void countWait(const char*)
{
    std::lock_guard<std::mutex> guard(waitsLock);
    waits++;
    waitsChanged.notify_all();
}

TEST_F(OwnerLog, WaitingReaderIsWokenByACommit)
{
    ASSERT_EQ(Store_CreateDirectory(dir("Security").c_str()), 0);
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Security", 0, 0, &reader), 1); // waits without limit
    waits = 0;
    Log_SetWaitHook(countWait);
    std::vector<int> got;
    std::thread t([&] {
        ErrMsg_InitThread();
        got = numbers(readRecords(&reader, 2));
        ErrMsg_ExitThread();
    });
    {
        // The hook runs under the log's lock, which the commit below needs:
        // the commit comes while the reader waits.
        std::unique_lock<std::mutex> guard(waitsLock);
        waitsChanged.wait(guard, [] { return waits > 0; });
    }
    writeNumbered("Security", 7);
    writeNumbered("Security", 8);
    t.join();
    EXPECT_EQ(got, (std::vector<int>{7, 8}));
    Log_Close(&reader);
}

// ---------------------------------------------------------------------------
// Files over time.

struct PeriodCase {
    const char* title;
    const char* setting; // "EventExpiryInterval", or null for none
    long period;         // the file period that follows from it
};

class FilePeriod : public OwnerLog, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(FilePeriod, NewFileStartsAfterTheWriteThatFindsThePeriodOver)
{
    const PeriodCase& c = GetParam();
    if (c.setting != nullptr)
        configure(std::string("EventExpiryInterval: ") + c.setting + "\r\n");
    const long t0 = 1700000000;
    writeNumbered("Errors", 0);
    fakeNow = t0 + c.period; // not yet later than the due time
    writeNumbered("Errors", 1);
    EXPECT_EQ(files("Errors"), std::vector<long>{t0});
    fakeNow = t0 + c.period + 1;
    writeNumbered("Errors", 2); // still in the old file, then a new one
    EXPECT_EQ(files("Errors"), (std::vector<long>{t0, t0 + c.period + 1}));
    EXPECT_EQ(numbers(parseRecords(ReadFile(dir("Errors") + "/" + std::to_string(t0) + ".log"))), range(0, 3));
    writeNumbered("Errors", 3);
    EXPECT_EQ(numbers(parseRecords(ReadFile(dir("Errors") + "/" + std::to_string(t0 + c.period + 1) + ".log"))),
              std::vector<int>{3});
}

INSTANTIATE_TEST_SUITE_P(Settings, FilePeriod,
                         ::testing::Values(PeriodCase{"Short", "30", 300}, PeriodCase{"Longest", "2419200", 86400},
                                           PeriodCase{"TooLong", "99999999", 86400},
                                           PeriodCase{"Default", nullptr, 5400}, PeriodCase{"Never", "-1", 300}),
                         [](const ::testing::TestParamInfo<PeriodCase>& p) { return std::string(p.param.title); });

TEST_F(OwnerLog, OldFilesExpireOnlyWhenNoReaderIsOnThem)
{
    configure("EventExpiryInterval: 30\r\n"); // 60 s, a new file every 300 s
    const long t0 = 1700000000;
    // Enough text that a reader's first read leaves it inside the file.
    const std::string filler(3000, 'f');
    for (int i = 0; i < 20; i++)
        writeRecord("Errors", {{"N", std::to_string(i)}, {"Filler", filler}});
    fakeNow = t0 + 301;
    writeNumbered("Errors", 20); // -> files t0, t0+301

    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Errors", -1, 1, &reader), 1);
    ASSERT_EQ(numbers(readRecords(&reader, 1)), std::vector<int>{0}); // now on file t0

    fakeNow = t0 + 602;
    writeNumbered("Errors", 21); // t0 would expire, but is being read
    EXPECT_EQ(files("Errors"), (std::vector<long>{t0, t0 + 301, t0 + 602}));

    EXPECT_EQ(numbers(readRecords(&reader, 1000)), range(1, 22)); // leaves the files
    fakeNow = t0 + 903;
    writeNumbered("Errors", 22);
    EXPECT_EQ(files("Errors"), (std::vector<long>{t0 + 602, t0 + 903}));
    EXPECT_EQ(numbers(readRecords(&reader, 1000)), std::vector<int>{22});
    Log_Close(&reader);

    fakeNow = t0 + 1204;
    writeNumbered("Errors", 23);
    EXPECT_EQ(files("Errors"), (std::vector<long>{t0 + 903, t0 + 1204}));
}

TEST_F(OwnerLog, CommitStandsWhenTheDueNewFileCannotStart)
{
    BufIo* reader = nullptr;
    const long t0 = 1700000000;
    writeNumbered("Errors", 0);
    ASSERT_EQ(Log_Open("Errors", 0, 1, &reader), 1);
    // The name of the file due next is taken.
    ASSERT_EQ(Store_CreateDirectory((dir("Errors") + "/" + std::to_string(t0 + 5401) + ".log").c_str()), 0);
    fakeNow = t0 + 5401;
    testing::internal::CaptureStderr();
    LogWrite* w = nullptr;
    ASSERT_EQ(Log_StartWrite("Errors", &w), 0);
    Log_WriteField(w, "N", "1");
    EXPECT_EQ(Log_EndWrite(&w), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't create log file"), std::string::npos) << err;
    EXPECT_EQ(ErrMsg_Count(), 0);
    EXPECT_EQ(numbers(readRecords(&reader, 10)), std::vector<int>{1});
    EXPECT_EQ(numbers(parseRecords(ReadFile(dir("Errors") + "/" + std::to_string(t0) + ".log"))), range(0, 2));

    // Every later commit tries again.
    fakeNow = t0 + 5402;
    writeNumbered("Errors", 2);
    EXPECT_EQ(files("Errors"), (std::vector<long>{t0, t0 + 5401, t0 + 5402}));
    writeNumbered("Errors", 3);
    EXPECT_EQ(numbers(parseRecords(ReadFile(dir("Errors") + "/" + std::to_string(t0 + 5402) + ".log"))),
              std::vector<int>{3});
    EXPECT_EQ(numbers(readRecords(&reader, 10)), (std::vector<int>{2, 3}));
    Log_Close(&reader);
}

TEST_F(OwnerLog, FailedWriteIsCutBackSoTheFileHoldsOnlyWholeRecords)
{
    const std::string path = dir("Errors") + "/1700000000.log";
    writeNumbered("Errors", 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file may grow by 100 bytes only: the next record is written in
    // part and then fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(st.st_size) + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    LogWrite* w = nullptr;
    int started = Log_StartWrite("Errors", &w);
    Log_WriteField(w, "N", "1");
    Log_WriteField(w, "Text", std::string(3000, 'x').c_str());
    int ended = Log_EndWrite(&w);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(ended, -1);
    ASSERT_GE(ErrMsg_Count(), 1);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't write to log file");
    ErrMsg_Clear();

    writeNumbered("Errors", 2);
    Parsed p = parseRecords(ReadFile(path));
    EXPECT_TRUE(p.wellFormed);
    EXPECT_EQ(numbers(p), (std::vector<int>{0, 2}));
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("Errors", -1, 1, &reader), 1);
    EXPECT_EQ(numbers(readRecords(&reader, 10)), (std::vector<int>{0, 2}));
    Log_Close(&reader);
}

// ---------------------------------------------------------------------------
// Concurrency.

TEST_F(OwnerLog, ConcurrentWritersGiveWholeRecordsAndALiveReaderGetsAllOnce)
{
    constexpr int THREADS = 8;
    constexpr int RECORDS = 1000;
    ASSERT_EQ(Store_CreateDirectory(dir("MessageOperations").c_str()), 0);
    BufIo* reader = nullptr;
    ASSERT_EQ(Log_Open("MessageOperations", 0, 10, &reader), 1);
    Parsed live;
    std::thread readerThread([&] {
        ErrMsg_InitThread();
        live = readRecords(&reader, THREADS * RECORDS);
        ErrMsg_ExitThread();
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([t, &failures] {
            ErrMsg_InitThread();
            const std::string payload(50 + 40 * t, static_cast<char>('a' + t));
            for (int i = 0; i < RECORDS; i++) {
                LogWrite* w = nullptr;
                if (Log_StartWrite("MessageOperations", &w) < 0) {
                    failures++;
                    continue;
                }
                Log_WriteField(w, "Thread", std::to_string(t).c_str());
                Log_WriteField(w, "Sequence", std::to_string(i).c_str());
                Log_WriteField(w, "Payload", payload.c_str());
                if (Log_EndWrite(&w) < 0)
                    failures++;
                if (i == RECORDS / 2 && t == 0)
                    fakeNow += 1;
            }
            ErrMsg_ExitThread();
        });
    }
    for (std::thread& w : writers)
        w.join();
    readerThread.join();
    Log_Close(&reader);
    EXPECT_EQ(failures.load(), 0);

    auto check = [&](const Parsed& p, const char* what) {
        EXPECT_TRUE(p.wellFormed) << what;
        ASSERT_EQ(p.records.size(), static_cast<size_t>(THREADS * RECORDS)) << what;
        std::vector<int> next(THREADS, 0);
        std::set<std::string> ids;
        for (const Fields& f : p.records) {
            ASSERT_EQ(f.size(), 5u) << what;
            ASSERT_EQ(f[0].first, "Date");
            ASSERT_EQ(f[1].first, "Event-ID");
            ids.insert(f[1].second);
            int t = std::stoi(field(f, "Thread"));
            ASSERT_GE(t, 0);
            ASSERT_LT(t, THREADS);
            EXPECT_EQ(std::stoi(field(f, "Sequence")), next[t]++) << what;
            EXPECT_EQ(field(f, "Payload"), std::string(50 + 40 * t, static_cast<char>('a' + t)));
        }
        EXPECT_EQ(ids.size(), static_cast<size_t>(THREADS * RECORDS)) << what;
    };
    check(parseRecords(allText("MessageOperations")), "files");
    check(live, "live reader");
}

// ---------------------------------------------------------------------------
// Reporting errors.

TEST_F(OwnerLog, PostErrorWritesTheStackAsOneErrorsRecordAndClearsIt)
{
    ErrMsg_PostContext("Module", "Test");
    ErrMsg_PostMessage("Inner failure");
    ErrMsg_PostParameter("Filename", "x\r\ny");
    ErrMsg_PostMessage("Outer failure");
    Log_PostError();
    EXPECT_EQ(ErrMsg_Count(), 0);

    Parsed p = parseRecords(allText("Errors"));
    ASSERT_TRUE(p.wellFormed);
    ASSERT_EQ(p.records.size(), 1u);
    Fields expected = {
        {"Module", "Test"}, {"Error", "Outer failure"}, {"Error", "Inner failure"}, {"Filename", "x  y"}};
    EXPECT_EQ(Fields(p.records[0].begin() + 2, p.records[0].end()), expected);
}

TEST(LogWithoutHome, PostErrorPrintsTheStack)
{
    TempRoot root;
    Thread_Init();
    ErrMsg_InitThread();
    Home_Forget();
    Log_Forget();
    ASSERT_EQ(Log_Init(1), 0);
    ErrMsg_PostMessage("Nowhere to log");
    testing::internal::CaptureStderr();
    Log_PostError();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Nowhere to log"), std::string::npos);
    EXPECT_EQ(ErrMsg_Count(), 0);
    LogWrite* w = nullptr;
    EXPECT_EQ(Log_StartWrite("Errors", &w), -1);
}

TEST(LogWithBrokenHome, HomeFailureDoesNotRecurse)
{
    TempRoot root;
    Thread_Init();
    ErrMsg_InitThread();
    Home_Forget();
    Log_Forget();
    ASSERT_EQ(Log_Init(1), 0);
    Home_SetPath(HOME_KEY); // no "Workspace" value: every Home() fails and logs
    ErrMsg_PostMessage("First failure");
    testing::internal::CaptureStderr();
    Log_PostError();
    LogWrite* w = nullptr;
    EXPECT_EQ(Log_StartWrite("Security", &w), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("First failure"), std::string::npos);
    EXPECT_NE(err.find("Can't read registry key value"), std::string::npos);
}

} // namespace
