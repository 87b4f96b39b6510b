// The main function of the test programs.  A case that skips has checked
// nothing, yet CTest counts it as skipped and stays green; so here a skip
// ends the program at once as a failure, unless it is a sanctioned one
// (QLM_SKIP_UNDER_THREAD_SANITIZER), whose message carries the mark.
#include "Sanitizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class SkipGuard : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.skipped() || std::strstr(result.message(), QLM_SANITIZER_SKIP_MARK) != nullptr)
            return;
        std::fflush(stdout);
        std::fprintf(stderr,
                     "[  FAILED  ] %s:%d: a case that skips checks nothing; only a sanitizer "
                     "skip (Sanitizer.h) may skip\n",
                     result.file_name() != nullptr ? result.file_name() : "?", result.line_number());
        std::fflush(stderr);
        std::_Exit(1);
    }
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SkipGuard);
    return RUN_ALL_TESTS();
}
