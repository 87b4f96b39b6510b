/*
 * Checks the step report, in which steps nest, each level indents by four spaces and a result is
 * passed up to the containing step. Test_Begin ties a step to an output of its own or to its
 * parent's; Test_End writes the result line, clears the caller's pointer and returns the result.
 * Ending with 0 leaves the decision to the inner steps, where one failure is enough to fail. The
 * fixture's memory channel holds the text to compare.
 */
#include "MemChannel.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A report written into memory; every line must reach the channel as soon
// as it is written, so the tests read the channel without flushing.
class TestReport : public ::testing::Test {
protected:
    void SetUp() override { out_ = channel_.open(); }
    void TearDown() override { BufIo_Close(&out_); }
    const std::string& written() const { return channel_.output; }

    MemChannel channel_;
    BufIo* out_ = nullptr;
};

TEST_F(TestReport, NestedStepsIndentAndPassUp)
{
    TestStep* a = nullptr;
    TestStep* b = nullptr;
    ASSERT_EQ(Test_Begin(nullptr, &out_, "A", &a), 1);
    EXPECT_EQ(written(), "A\r\n");
    Test_Comment(a, "note of A");
    EXPECT_EQ(written(), "A\r\n    note of A\r\n");
    Test_Begin(a, nullptr, "B", &b);
    Test_Comment(b, "note of B");
    EXPECT_EQ(Test_End(&b, 1), 1);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(Test_End(&a, 0), 1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(written(), "A\r\n"
                         "    note of A\r\n"
                         "    B\r\n"
                         "        note of B\r\n"
                         "        PASS\r\n"
                         "    PASS\r\n");
}

TEST_F(TestReport, OneInnerFailureFixesTheContainingStep)
{
    TestStep* a = nullptr;
    TestStep* b = nullptr;
    Test_Begin(nullptr, &out_, "A", &a);
    Test_Begin(a, nullptr, "B", &b);
    EXPECT_EQ(Test_End(&b, -1), -1);
    Test_Begin(a, nullptr, "C", &b);
    EXPECT_EQ(Test_End(&b, 1), 1);
    // The 0 asks for the inner results: B's -1 stands although C passed after it.
    EXPECT_EQ(Test_End(&a, 0), -1);
    EXPECT_EQ(written(), "A\r\n    B\r\n        FAIL\r\n    C\r\n        PASS\r\n    FAIL\r\n");
}

TEST_F(TestReport, GivenResultOutweighsTheInnerOnes)
{
    TestStep* a = nullptr;
    TestStep* b = nullptr;
    Test_Begin(nullptr, &out_, "A", &a);
    Test_Begin(a, nullptr, "B", &b);
    Test_End(&b, 1);
    // A result other than 0 is final and comes back unchanged as -2, while the report only says
    // FAIL.
    EXPECT_EQ(Test_End(&a, -2), -2);
    EXPECT_EQ(written(), "A\r\n    B\r\n        PASS\r\n    FAIL\r\n");
}

TEST_F(TestReport, StepWithoutInnerStepsEndedWithZeroWritesNothing)
{
    TestStep* a = nullptr;
    Test_Begin(nullptr, &out_, "A", &a);
    // Nothing was given and nothing passed up, so the step stays undecided, without a PASS or FAIL
    // line.
    EXPECT_EQ(Test_End(&a, 0), 0);
    EXPECT_EQ(written(), "A\r\n");
}

TEST_F(TestReport, InnerStepWithItsOwnOutput)
{
    MemChannel other;
    BufIo* otherOut = other.open();
    TestStep* a = nullptr;
    TestStep* b = nullptr;
    TestStep* c = nullptr;
    Test_Begin(nullptr, &out_, "A", &a);
    // A separate output does not restart the indentation: B is still one level deep and C two. B's
    // result reaches A all the same.
    Test_Begin(a, &otherOut, "B", &b);
    Test_Begin(b, nullptr, "C", &c); // inherits B's output
    Test_End(&c, 1);
    Test_End(&b, 0);
    Test_End(&a, 0);
    EXPECT_EQ(written(), "A\r\n    PASS\r\n");
    EXPECT_EQ(other.output, "    B\r\n        C\r\n            PASS\r\n        PASS\r\n");
    BufIo_Close(&otherOut);
}

TEST(TestSilent, NoOutputAnywhereStillPassesResultsUp)
{
    TestStep* a = nullptr;
    TestStep* b = nullptr;
    // Silence comes in two forms: a pointer to a null channel here, and no pointer at all for D
    // below.
    BufIo* none = nullptr;
    Test_Begin(nullptr, &none, "A", &a);
    Test_Comment(a, "nobody reads this");
    Test_Begin(a, nullptr, "B", &b);
    Test_End(&b, -1);
    Test_Begin(a, nullptr, "C", &b);
    Test_End(&b, 1);
    EXPECT_EQ(Test_End(&a, 0), -1);

    Test_Begin(nullptr, nullptr, "D", &a);
    Test_Begin(a, nullptr, "E", &b);
    Test_End(&b, 1);
    EXPECT_EQ(Test_End(&a, 0), 1);
}

TEST_F(TestReport, NullStepsAndTexts)
{
    TestStep* none = nullptr;
    EXPECT_EQ(Test_End(&none, 1), 0);
    EXPECT_EQ(Test_End(nullptr, 1), 0);
    Test_Comment(nullptr, "x");
    TestStep* a = nullptr;
    // A null title writes no line, yet the step still counts as a level, so its PASS is indented.
    Test_Begin(nullptr, &out_, nullptr, &a);
    Test_Comment(a, nullptr);
    Test_End(&a, 1);
    EXPECT_EQ(written(), "    PASS\r\n");
}

} // namespace
