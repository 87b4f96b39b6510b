// What a URL mapper answers is data: its values reach a page HTML-escaped,
// through a form action (Http_CallMapper) and through an inline call alike.
// The mapper here is registered in the test's own process; the request is
// served whole over a loopback connection.
#include "HttpApi.h"
#include "HttpRequest.h"
#include "LoopbackSession.h"
#include "HttpPages.h"
#include "SharedWorkspace.h"

#include "qlmutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

QLM_SHARED_WORKSPACE();

namespace {

const char* const markup = "<b onclick=\"x()\">bold & more</b>";
const char* const escapedMarkup = "&lt;b onclick=&quot;x()&quot;&gt;bold &amp; more&lt;/b&gt;";
const char* const script = "<script>alert(1)</script>";
const char* const escapedScript = "&lt;script&gt;alert(1)&lt;/script&gt;";

struct Call {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t next = 0;
};

int request(intptr_t, const char*, intptr_t* handle)
{
    auto* call = new Call;
    call->pairs = {{"Value", markup}, {"Name", script}};
    *handle = reinterpret_cast<intptr_t>(call);
    return 0;
}

int result(intptr_t, int, char* name, char* value, intptr_t* handle)
{
    auto* call = reinterpret_cast<Call*>(*handle);
    if (name == nullptr || value == nullptr || call->next == call->pairs.size()) {
        delete call;
        *handle = 0;
        return 0;
    }
    const auto& pair = call->pairs[call->next++];
    std::snprintf(name, HTTPAPI_BUFFER_SIZE, "%s", pair.first.c_str());
    std::snprintf(value, HTTPAPI_BUFFER_SIZE, "%s", pair.second.c_str());
    return 1;
}

class HttpMapperOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(Sock_Init(nullptr), 0);
        // A mapper is found by its library's name; this one is already
        // running, so the library itself is never loaded.
        HttpPage("markup/markup.dll", "not loaded");
        HttpPage("page.htm", "[$value(Value)]\n[$value(Name)]\n<i>$inline(markup/values)</i>\n");
        mapper() = std::thread([] {
            ErrMsg_InitThread();
            HttpApi_RegisterMapper("markup", request, result, 0);
            ErrMsg_ExitThread();
        });
        for (int i = 0; i < 2000 && HttpApi_FindMapper("markup") < 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(HttpApi_FindMapper("markup"), 0);
    }
    static void TearDownTestSuite()
    {
        HttpApi_Shutdown();
        mapper().join();
    }
    static std::thread& mapper()
    {
        static std::thread t;
        return t;
    }

    // The body of the answer to a request line.
    static std::string body(const std::string& requestLine)
    {
        LoopbackSession s(Http_ServeConnection, "127.0.0.1", false);
        s.send(requestLine + "\r\n\r\n");
        std::string all = s.rest();
        s.finish();
        size_t start = all.find("\r\n\r\n");
        return start == std::string::npos ? all : all.substr(start + 4);
    }
};

} // namespace

TEST_F(HttpMapperOutput, ValuesOfAFormActionAndOfAnInlineCallAreEscaped)
{
    std::string text = body("GET /page.htm?Action=markup/values HTTP/1.0");
    EXPECT_EQ(text, std::string("[") + escapedMarkup + "]\n[" + escapedScript + "]\n<i>" +
                        escapedMarkup + "</i>\n");
    EXPECT_EQ(text.find("<b"), std::string::npos) << text;
    EXPECT_EQ(text.find("<script"), std::string::npos) << text;
}

TEST_F(HttpMapperOutput, AnInlineCallWithoutAnActionIsEscapedToo)
{
    std::string text = body("GET /page.htm HTTP/1.0");
    EXPECT_EQ(text, std::string("[]\n[]\n<i>") + escapedMarkup + "</i>\n");
}
