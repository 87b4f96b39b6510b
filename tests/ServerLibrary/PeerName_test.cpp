// Which sessions look the peer's host name up: the SMTP receiver (its
// records, the retry state and the "Received:" field name the peer) and
// POP3 (its records name it) once per connection however often they ask;
// the administration session, which prints no peer name but for a refused
// login, never.
#include "Admin.h"
#include "Pop3.h"
#include "Smtp.h"

#include "LoopbackSession.h"
#include "PeerNameCount.h"
#include "RowName.h"
#include "ServerEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct SessionCase {
    const char* name;
    LoopbackSession::Serve serve;
    bool greets;
    std::vector<std::string> commands; // sent one by one, each answer read
    std::string request;               // sent whole after the commands
    int lookups;
    const char* stored; // in the file the session left in "Router", or ""
};

// The text of the files in "Router" (message files of the SMTP receiver).
std::string routerFiles()
{
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ServerRoot()->workspace() + "/Router", ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

class PeerNameUse : public ::testing::TestWithParam<SessionCase> {
protected:
    void TearDown() override { HostParams_SetHooks(nullptr); }
};

} // namespace

TEST_P(PeerNameUse, LooksThePeerUpOnlyWhereTheNameIsUsed)
{
    const SessionCase& c = GetParam();
    HostParams_SetHooks(CountingPeerNameHooks());
    PeerNameLookups() = 0;
    std::string seen;
    {
        LoopbackSession s(c.serve, "127.0.0.1", c.greets);
        if (c.greets) {
            ASSERT_NE(s.greeting(), "(timeout)");
        }
        for (const std::string& command : c.commands) {
            s.send(command + "\r\n");
            seen += s.line() + "\n";
        }
        s.send(c.request);
        seen += s.rest();
        s.finish();
    }
    ASSERT_TRUE(PeerNameLookUpsEnded());
    EXPECT_EQ(PeerNameLookups().load(), c.lookups) << seen;
    if (c.stored[0] != '\0') {
        EXPECT_NE(routerFiles().find(c.stored), std::string::npos) << seen;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PeerNameUse,
    ::testing::Values(SessionCase{"smtp",
                                  Smtp_ReceiveSession,
                                  true,
                                  {"HELO client.example", "MAIL FROM:<ann@example.org>", "RCPT TO:<bob@example.net>",
                                   "DATA"},
                                  "Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n",
                                  1,
                                  "Received: from client.example [127.0.0.1]\r\n"},
                      SessionCase{"pop3", Pop3_Session, true, {"USER nobody", "PASS wrong"}, "QUIT\r\n", 1, ""},
                      SessionCase{"administration", Admin_ServeConnection, true, {"HELP"}, "QUIT\r\n", 0, ""}),
    QLM_ROW_NAMES(SessionCase, name));
