#include "SelfTest.h"

#include "Envmt.h"
#include "Http.h"
#include "Test.h"
#include "Version.h"

#include <string>

namespace {

// The tests of the self-test that are not available yet, in report order.
const char* const missingTests[] = {
    "Checking router environment",
    "Checking Quillon Mail SMTP service",
    "Checking Quillon Mail POP3 service",
    "Checking Quillon Mail IMAP service",
    "Checking Quillon Mail administration service",
};

void reportMissing(TestStep* step, const char* title)
{
    std::string line = std::string(title) + ": test not available";
    Test_Comment(step, line.c_str());
}

} // namespace

int SelfTest_Run(BufIo** output)
{
    TestStep* top = nullptr;
    std::string title = std::string("Checking ") + Version_Name();
    Test_Begin(nullptr, output, title.c_str(), &top);
    Envmt_Test(top);
    for (const char* missing : missingTests)
        reportMissing(top, missing);
    Http_Test(top);
    return Test_End(&top, 0);
}

int SelfTest_Domain(const char* name, BufIo** output)
{
    TestStep* top = nullptr;
    std::string title = std::string("Checking access to domain ") + name;
    Test_Begin(nullptr, output, title.c_str(), &top);
    // Nothing has been checked, so the domain's step can't pass.
    reportMissing(top, "Checking the domain's mail servers");
    return Test_End(&top, -1);
}
