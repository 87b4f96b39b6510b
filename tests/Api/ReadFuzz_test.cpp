// A short run of the message-file mutator (long runs: bench/ApiRead_fuzz).
#include "ApiFixture.h"
#include "ReadFuzz.h"

QLM_API_WORKSPACE();

TEST(ReadFuzz, MutatedMessageFilesKeepTheRules)
{
    std::string mailbox = MakeDirectory("Mailboxes/gw");
    std::string result = readfuzz::run(20261216, 300, mailbox, MakeDirectory("Router"),
                                       MakeDirectory("Mailboxes/DeadLetters"));
    EXPECT_EQ(result, "");
}
