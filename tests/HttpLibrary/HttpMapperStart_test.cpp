// A form action whose mapper is not running starts it and waits for its
// registration: a slow start within the bound serves the page; a mapper
// that never registers fails after the bound.
#include "HttpApi.h"
#include "HttpPages.h"
#include "LoopbackSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

QLM_SHARED_WORKSPACE();

namespace {

namespace fs = std::filesystem;

std::string inWorkspace(const std::string& name)
{
    return SharedRoot()->workspace() + "/" + name;
}

class HttpMapperStart : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(Sock_Init(nullptr), 0);
        fs::create_directories(inWorkspace("Http/stub"));
        fs::copy_file(QLM_STUB_MAPPER, inWorkspace("Http/stub/stub.dll"), fs::copy_options::overwrite_existing);
        fs::create_directories(inWorkspace("Http/never"));
        WriteFile(inWorkspace("Http/never/never.dll"), "not a library");
        WriteFile(inWorkspace("Http/result.htm"), "got $value(Received)\n");
    }
    static void TearDownTestSuite() { HttpApi_Shutdown(); }
};

// Waits for a file to appear, at most the seconds given.
bool appears(const std::string& path, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(HttpMapperStart, ASlowStartWithinTheBoundServesThePage)
{
    ASSERT_LT(HttpApi_FindMapper("stub"), 0);
    WriteFile(inWorkspace("stub-hold"), "");
    LoopbackSession s(Http_ServeConnection, "127.0.0.1", false);
    s.send("GET /result.htm?Action=stub/login HTTP/1.0\r\n\r\n");
    // The mapper has started and holds its registration back; the request
    // waits for it.
    ASSERT_TRUE(appears(inWorkspace("stub-starting"), 30));
    fs::remove(inWorkspace("stub-hold"));
    std::string reply = s.rest(30);
    s.finish();
    EXPECT_EQ(HttpBody(reply), "got login?Action=&amp;ProxyAddress=[127.0.0.1]\n") << reply;
}

TEST_F(HttpMapperStart, AMapperThatNeverRegistersFailsAfterTheBound)
{
    LoopbackSession s(Http_ServeConnection, "127.0.0.1", false);
    auto started = std::chrono::steady_clock::now();
    s.send("GET /result.htm?Action=never/login HTTP/1.0\r\n\r\n");
    std::string reply = s.rest(30);
    s.finish();
    EXPECT_EQ(reply.substr(0, 26), "HTTP/1.0 400 Bad Request\r\n") << reply;
    EXPECT_NE(reply.find("Invalid Action in request"), std::string::npos) << reply;
    // The request waited the whole bound for the registration.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
}

} // namespace
