// The test programs' own main: a skip fails the program unless it is a
// sanctioned sanitizer skip.  The program runs its own child cases, which
// skip only when asked to through the environment.
#include "Sanitizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const childVariable = "QLM_TEST_MAIN_CHILD";

bool inChild()
{
    return std::getenv(childVariable) != nullptr;
}

// The output and exit status of this program running one case as a child.
std::pair<std::string, int> runChild(const std::string& test)
{
    std::string command =
        std::string(childVariable) + "=1 /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" + test + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr)
        return {"", -1};
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

} // namespace

TEST(TestMainChild, PlainSkip)
{
    if (inChild())
        GTEST_SKIP() << "no reason";
}

TEST(TestMainChild, MarkedSkip)
{
    if (inChild())
        GTEST_SKIP() << QLM_SANITIZER_SKIP_MARK << "a sanitizer's reason";
}

TEST(TestMain, ASkipFailsTheProgram)
{
    auto [output, status] = runChild("TestMainChild.PlainSkip");
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("a case that skips checks nothing"), std::string::npos) << output;
    // Nothing CTest would take for a skip.
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

TEST(TestMain, ASanitizerSkipIsLetThrough)
{
    auto [output, status] = runChild("TestMainChild.MarkedSkip");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  SKIPPED ] TestMainChild.MarkedSkip"), std::string::npos) << output;
}

TEST(TestMainChild, SanitizerSkip)
{
    if (inChild())
        QLM_SKIP_UNDER_THREAD_SANITIZER("a sanitizer's reason");
}

// The sanctioned skip skips in the thread sanitizer's build only; elsewhere
// the case runs on.
TEST(TestMain, TheSanitizerSkipSkipsOnlyUnderTheThreadSanitizer)
{
    auto [output, status] = runChild("TestMainChild.SanitizerSkip");
    EXPECT_EQ(status, 0) << output;
#if defined(QLM_THREAD_SANITIZER)
    EXPECT_NE(output.find("[  SKIPPED ] TestMainChild.SanitizerSkip"), std::string::npos) << output;
#else
    EXPECT_NE(output.find("[       OK ] TestMainChild.SanitizerSkip"), std::string::npos) << output;
#endif
}
