/*
 * Checks the per-thread error stack: contexts, messages with their parameters, the calls that turn
 * errno into a message, and the printed form. Most tests post something and compare the whole
 * stack as written() flattens it: contexts first, then the messages from newest to oldest, each
 * followed by its own parameters. Since the order is part of the comparison, these tests also fix
 * where each entry is placed. Index 0 in ErrMsg_Text and ErrMsg_Parameter means the newest
 * message.
 */
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Field {
    std::string name, value;
    bool operator==(const Field&) const = default;
};

// Makes its own copies of name and value, so the list stays usable after the stack changes.
int collect(void* arg, const char* name, const char* value)
{
    static_cast<std::vector<Field>*>(arg)->push_back({name, value});
    return 0;
}

std::vector<Field> written()
{
    std::vector<Field> out;
    ErrMsg_Write(collect, &out);
    return out;
}

// Ending the thread's stack and starting it again drops the contexts too, which ErrMsg_Clear would
// keep.
class ErrMsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        ErrMsg_ExitThread(); // a fresh stack for each case
        ErrMsg_InitThread();
    }
};

} // namespace

TEST_F(ErrMsgTest, ContextsAreSortedIgnoringCaseAndEmptyValueRemoves)
{
    ErrMsg_PostContext("b", "1");
    ErrMsg_PostContext("A", "2");
    ErrMsg_PostContext("c", "3");
    EXPECT_EQ(written(), (std::vector<Field>{{"A", "2"}, {"b", "1"}, {"c", "3"}}));
    // Names are matched ignoring case, so "B" with an empty value takes out the "b" posted above.
    ErrMsg_PostContext("B", "");
    EXPECT_EQ(written(), (std::vector<Field>{{"A", "2"}, {"c", "3"}}));
    ErrMsg_PostContext("d", nullptr); // absent name with no value: inserted empty
    ErrMsg_PostContext("a", "x");     // existing name keeps its spelling
    EXPECT_EQ(written(), (std::vector<Field>{{"A", "x"}, {"c", "3"}, {"d", ""}}));
}

// A parameter belongs to the newest message at the time it is posted; with no message on the stack
// it is dropped.
TEST_F(ErrMsgTest, ParametersNeedAMessageAndFollowTheirMessage)
{
    ErrMsg_PostParameter("Filename", "x");
    EXPECT_EQ(ErrMsg_Count(), 0);
    EXPECT_TRUE(written().empty());

    ErrMsg_PostContext("Module", "Test");
    ErrMsg_PostMessage("older");
    ErrMsg_PostParameter("Zed", "z");
    ErrMsg_PostParameter("alpha", "a");
    // A null text still makes a message, with an empty text, and later parameters go to it.
    ErrMsg_PostMessage(nullptr);
    ErrMsg_PostParameter("Filename", "f");
    // "alpha" comes before "Zed" although it was posted later and 'Z' (90) is below 'a' (97):
    // parameters are sorted ignoring case.
    EXPECT_EQ(
        written(),
        (std::vector<Field>{
            {"Module", "Test"}, {"Error", ""}, {"Filename", "f"}, {"Error", "older"}, {"alpha", "a"}, {"Zed", "z"}}));
}

// ErrMsg_CopyParameter gives the newest message a parameter taken from the one below it. The first
// argument is the new name and the second the older parameter to copy, or null for the older
// message's text.
TEST_F(ErrMsgTest, CopyParameter)
{
    ErrMsg_PostMessage("only");
    ErrMsg_PostParameter("P", "1");
    ErrMsg_CopyParameter("p", nullptr); // one message: only removes
    EXPECT_EQ(ErrMsg_Count(), 1);
    EXPECT_EQ(ErrMsg_Parameter(0, "P"), nullptr);

    ErrMsg_PostParameter("Host", "h1");
    ErrMsg_PostMessage("newest");
    ErrMsg_PostParameter("A", "a");
    ErrMsg_CopyParameter("Z", "host");    // value of the older message's parameter, put first
    ErrMsg_CopyParameter("Y", "missing"); // nothing added
    ErrMsg_CopyParameter("X", nullptr);   // the older message's text, put first
    // Each copy goes in front instead of being sorted: "Z" is put before "A", and "X" then before
    // "Z".
    EXPECT_EQ(written(),
              (std::vector<Field>{
                  {"Error", "newest"}, {"X", "only"}, {"Z", "h1"}, {"A", "a"}, {"Error", "only"}, {"Host", "h1"}}));
}

// SysErr replaces all that was posted before and resets errno. Sorted by name, "Failed service"
// would come first, so the failure text is placed ahead on purpose.
TEST_F(ErrMsgTest, SysErrLeavesOneMessageWithFailureTextFirst)
{
    ErrMsg_PostMessage("one");
    ErrMsg_PostMessage("two");
    ErrMsg_PostMessage("three");
    errno = ENOENT;
    SysErr("open", "Can't open file");
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(written(), (std::vector<Field>{{"Error", "Can't open file"},
                                             {"Failure text", "No such file or directory"},
                                             {"Failed service", "open"}}));
}

// Both variants return -1, so a caller can post and return in one statement. They must agree on
// the message, on its order and on resetting errno.
TEST_F(ErrMsgTest, FileFailuresNameTheFileAndReturnFailure)
{
    using PostFn = int (*)(const char*, const char*, const char*);
    for (PostFn post : {SysErrFile, RtlErrFile}) {
        ErrMsg_Clear();
        errno = ENOENT;
        EXPECT_EQ(post("open", "Can't open file", "/ws/a b.dat"), -1);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(written(), (std::vector<Field>{{"Error", "Can't open file"},
                                                 {"Failure text", "No such file or directory"},
                                                 {"Failed service", "open"},
                                                 {"Filename", "/ws/a b.dat"}}));
    }
}

TEST_F(ErrMsgTest, SystemTexts)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {10061, "ECONNREFUSED"},
        {11001, "HOST_NOT_FOUND"},
        {10004, "EINTR"},
        {12345, "<no error text for available for code 12345>"},
        {EACCES, "Permission denied"},
    };
    // Codes in the Winsock range give a symbolic name and the system's own codes its usual text. A
    // code that is neither is named in the text by its number.
    for (const Case& c : cases) {
        errno = c.code;
        SysErr("svc", "Failed");
        EXPECT_STREQ(ErrMsg_Parameter(0, "Failure text"), c.text) << c.code;
    }
    // RtlErr has its own wording for an unknown code, without the number that SysErr includes.
    errno = 12345;
    RtlErr("fopen", "Failed");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Failure text"), "<no error text available>");
    errno = EEXIST;
    RtlErr("fopen", "Failed");
    EXPECT_STREQ(ErrMsg_Parameter(0, "Failure text"), "File exists");
}

// Truncating keeps the newest message, "b", and clearing removes that too, but the context
// outlives both.
TEST_F(ErrMsgTest, TruncateAndClearKeepContexts)
{
    ErrMsg_PostContext("Module", "M");
    ErrMsg_PostMessage("a");
    ErrMsg_PostMessage("b");
    ErrMsg_Truncate();
    ASSERT_EQ(ErrMsg_Count(), 1);
    EXPECT_STREQ(ErrMsg_Text(0), "b");
    ErrMsg_Clear();
    EXPECT_EQ(written(), (std::vector<Field>{{"Module", "M"}}));
}

TEST_F(ErrMsgTest, PrintLayout)
{
    const std::string eq(80, '='), dash(80, '-');

    ErrMsg_PostContext("Module", "SMTP");
    testing::internal::CaptureStderr();
    ErrMsg_Print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), eq + "\nModule: SMTP\n" + dash + "\n" + eq + "\n\n");

    // Printing empties the messages but not the contexts, so "Module" appears again in the next
    // output without being posted anew.
    ErrMsg_PostMessage("first");
    ErrMsg_PostParameter("Filename", "f");
    ErrMsg_PostMessage("second");
    testing::internal::CaptureStderr();
    ErrMsg_Print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              eq + "\nModule: SMTP\n" + dash + "\nsecond\n" + dash + "\nfirst\nFilename: f\n" + eq + "\n\n");
    EXPECT_EQ(ErrMsg_Count(), 0);

    // The context has to go as well, to show that without one the text follows the top rule
    // directly.
    ErrMsg_ExitThread();
    ErrMsg_InitThread();
    ErrMsg_PostMessage("alone");
    testing::internal::CaptureStderr();
    ErrMsg_Print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), eq + "\nalone\n" + eq + "\n\n");
}

// Leaves the thread without a stack; the next test's SetUp makes a new one.
TEST_F(ErrMsgTest, ThreadWithoutStackIgnoresPosts)
{
    ErrMsg_ExitThread();
    ErrMsg_PostContext("a", "b");
    ErrMsg_PostMessage("m");
    EXPECT_EQ(ErrMsg_Count(), 0);
    EXPECT_TRUE(written().empty());
    ErrMsg_Print(); // nothing, no crash
}
