// The data-source installer stand-in.
#include "Odbc.h"
#include "Registry.h"
#include "TempRoot.h"

#include <gtest/gtest.h>

namespace {

const char* const DRIVER = "Microsoft Access Driver (*.mdb)";

TEST(Odbc, InstallingNeedsAReadableInformationFile)
{
    TempRoot root;
    EXPECT_EQ(Odbc_InstallDriverManager(root.file("missing.inf").c_str(), DRIVER), 0);
    WriteFile(root.file("odbc.inf"), "[ODBC]\n");
    EXPECT_EQ(Odbc_InstallDriverManager(root.file("odbc.inf").c_str(), DRIVER), 1);
}

TEST(Odbc, ASystemSourceIsWrittenOnlyFromAWellEndedList)
{
    TempRoot root;
    // The length is given because the list holds zero bytes, at the first of which the string
    // would otherwise end. 9 + 1 characters for the name, 24 for the path and two closing zeros
    // make 36.
    const std::string good("DSN=Track\0DBQ=/data/log/msgtrk.mdb\0\0", 36);
    struct Case {
        std::string list;
        int request;
        int result;
    };
    const Case cases[] = {
        {good, ODBC_ADD_SYS_DSN, 1},
        {good.substr(0, good.size() - 1), ODBC_ADD_SYS_DSN, 0}, // one zero byte at the end
        {std::string("DBQ=/x\0\0", 8), ODBC_ADD_SYS_DSN, 0},    // no name
        {std::string("DSN=a\\b\0\0", 9), ODBC_ADD_SYS_DSN, 0},  // a name that is a key path
        {good, 1, 0},                                           // another request
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Only the first case may write anything; the checks below rely on that.
        EXPECT_EQ(Odbc_ConfigDataSource(c.request, DRIVER, c.list.data(), c.list.size()), c.result);
    }
    std::string v;
    // The DSN value names the key, the other pairs become values in it, and Driver comes from the
    // separate argument.
    ASSERT_EQ(Reg_GetString(ODBC_INI_KEY "\\Track", "Driver", &v), 1);
    EXPECT_EQ(v, DRIVER);
    ASSERT_EQ(Reg_GetString(ODBC_INI_KEY "\\Track", "DBQ", &v), 1);
    EXPECT_EQ(v, "/data/log/msgtrk.mdb");
    std::vector<std::string> keys;
    ASSERT_EQ(Reg_SubKeys(ODBC_INI_KEY, &keys), 0);
    // A single key shows that the refused lists left nothing behind.
    EXPECT_EQ(keys, std::vector<std::string>{"Track"});
}

} // namespace
