// What the web server's listener needs of a connection: no look-up of the
// peer's name (no page prints it), and the server error page for a
// connection it cannot serve.
#include "HttpRequest.h"
#include "LoopbackSession.h"
#include "PeerNameCount.h"
#include "SharedWorkspace.h"

#include "qlmutil.h"

#include <gtest/gtest.h>

#include <string>

QLM_SHARED_WORKSPACE();

namespace {

class HttpListener : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Sock_Init(nullptr), 0); }
    void TearDown() override { HostParams_SetHooks(nullptr); }
};

} // namespace

TEST_F(HttpListener, ARequestLooksNoPeerNameUp)
{
    HostParams_SetHooks(CountingPeerNameHooks());
    PeerNameLookups() = 0;
    PoolCounts before{};
    Sock_LookupCounts(&before);
    for (const char* request : {"GET /missing.txt HTTP/1.0\r\n\r\n", "GET /\r\n", "BOGUS\r\n\r\n"}) {
        LoopbackSession s(Http_ServeConnection, "127.0.0.1", false);
        s.send(request);
        EXPECT_FALSE(s.rest().empty()) << request;
        s.finish();
    }
    PoolCounts after{};
    Sock_LookupCounts(&after);
    EXPECT_EQ(after.tasks, before.tasks); // none was even started
    EXPECT_EQ(PeerNameLookups().load(), 0);
}

TEST_F(HttpListener, AConnectionThatCannotBeServedGetsTheServerErrorPage)
{
    LoopbackSession s(
        [](BufIo** connection, const char*) {
            Http_Busy(connection);
            BufIo_Flush(connection);
            return Sock_Disconnect(connection);
        },
        "127.0.0.1", false);
    std::string all = s.rest();
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(all.substr(0, all.find("\r\n")), "HTTP/1.0 500 Internal Server Error");
    EXPECT_NE(all.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << all;
    EXPECT_NE(all.find("<BODY><H1>Http Error - 500 Internal Server Error</H1><P>\r\n"
                       "Too many connections - try again later\r\n<P></BODY></HTML>\r\n"),
              std::string::npos)
        << all;
}
