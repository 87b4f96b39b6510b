/*
 * Checks how single settings are read from the configuration file in the shared workspace, as
 * numbers and as strings, and what comes back when the file is missing or can't be read. The
 * fixture starts each test with nothing at the path; the test then writes the common settings text
 * or puts a directory there. The readers are given no path, so the fixture must write exactly
 * where they look.
 */
#include "Registry.h"
#include "SharedWorkspace.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QLM_SHARED_WORKSPACE();

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_InitThread();
        ErrMsg_Clear();
        path = SharedRoot()->workspace() + "/" CONFIG_FILE;
        // Must cope with a directory too, since one test makes one here.
        RemoveTree(path);
    }
    void TearDown() override { RemoveTree(path); }
    std::string path;
};

// Port stands twice so that a read taking the last instance would give 26 and fail.
const char* const settings = "Port: 25\r\n"
                             "Port: 26\r\n"
                             "Negative: -5\r\n"
                             "Junk: abc\r\n"
                             "Leading: 12abc\r\n"
                             "Huge: 99999999999\r\n"
                             "Empty: \r\n"
                             "Name: Quillon mail server\r\n";

typedef int (*ReadFn)(const char*, int, int*);

// The result tells whether the name was found, not whether its value was usable: "Junk: abc" gives
// 1 with the default, an absent name 0 with the default.
struct NumberCase {
    const char* reader;
    ReadFn read;
    const char* name;
    int defaultValue;
    int result;
    int value;
};

// Limits apply to the value read, not to the default: Natural turns -5 into 0 and Interval turns
// it into -1, yet a default of -3 or -7 comes back unchanged.
const NumberCase numberCases[] = {
    {"Integer", Config_ReadInteger, "Port", 1, 1, 25},        {"Integer", Config_ReadInteger, "port", 1, 1, 25},
    {"Integer", Config_ReadInteger, "Negative", 1, 1, -5},    {"Integer", Config_ReadInteger, "Junk", 7, 1, 7},
    {"Integer", Config_ReadInteger, "Empty", 7, 1, 7},        {"Integer", Config_ReadInteger, "Leading", 7, 1, 12},
    {"Integer", Config_ReadInteger, "Huge", 7, 1, INT_MAX},   {"Integer", Config_ReadInteger, "Absent", 7, 0, 7},
    {"Natural", Config_ReadNatural, "Negative", 1, 1, 0},     {"Natural", Config_ReadNatural, "Port", 1, 1, 25},
    {"Natural", Config_ReadNatural, "Junk", -3, 1, -3},       {"Natural", Config_ReadNatural, "Absent", -3, 0, -3},
    {"Interval", Config_ReadInterval, "Negative", 60, 1, -1}, {"Interval", Config_ReadInterval, "Port", 60, 1, 25},
    {"Interval", Config_ReadInterval, "Absent", 60, 0, 60},   {"Interval", Config_ReadInterval, "Junk", -7, 1, -7},
};

TEST_F(ConfigTest, NumbersAreReadWithTheirDefaults)
{
    WriteFile(path, settings);
    for (const NumberCase& c : numberCases) {
        SCOPED_TRACE(std::string(c.reader) + " " + c.name);
        // No case expects 12345, so a reader that leaves the value unset is caught.
        int value = 12345;
        EXPECT_EQ(c.read(c.name, c.defaultValue, &value), c.result);
        EXPECT_EQ(value, c.value);
    }
    // Unusable numbers and absent names leave no error message behind.
    EXPECT_EQ(ErrMsg_Count(), 0);
}

TEST_F(ConfigTest, StringsTakeTheFirstInstance)
{
    WriteFile(path, settings);
    char out[ATTR_BUFSIZE];
    EXPECT_EQ(Config_ReadString("Name", out), 1);
    EXPECT_STREQ(out, "Quillon mail server");
    EXPECT_EQ(Config_ReadString("Port", out), 1);
    EXPECT_STREQ(out, "25");
    std::strcpy(out, "garbage");
    EXPECT_EQ(Config_ReadString("Absent", out), 0);
    EXPECT_STREQ(out, "");
}

TEST_F(ConfigTest, AMissingFileIsAbsentAndAnUnreadableOneFails)
{
    int value = 0;
    EXPECT_EQ(Config_ReadInterval("PollInterval", 30, &value), 0);
    EXPECT_EQ(value, 30);

    // A directory in the file's place exists but can't be read as a file, so the result is
    // negative instead of 0; the default is still stored.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    value = 0;
    EXPECT_LT(Config_ReadInterval("PollInterval", 30, &value), 0);
    EXPECT_EQ(value, 30);
    EXPECT_STREQ(ErrMsg_Text(0), "Can't read from attribute file");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Filename"), path.c_str());
    ErrMsg_Clear();
    char out[ATTR_BUFSIZE] = "garbage";
    EXPECT_LT(Config_ReadString("Name", out), 0);
    EXPECT_STREQ(out, "");
}

} // namespace
