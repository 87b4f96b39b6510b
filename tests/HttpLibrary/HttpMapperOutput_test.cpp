// What a URL mapper answers is data: its values reach a page HTML-escaped,
// through a form action (Http_CallMapper) and through an inline call alike.
// The mapper here is registered in the test's own process; the request is
// served whole over a loopback connection.
#include "HttpApi.h"
#include "HttpPages.h"
#include "HttpRequest.h"
#include "LoopbackSession.h"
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

const char* const noAnswer = "Cannot connect to Quillon MailServer - Too many administration connections";

int request(intptr_t, const char* url, intptr_t* handle)
{
    auto* call = new Call;
    std::string u = url;
    if (u.rfind("unanswered", 0) == 0) // a command that got no answer
        call->pairs = {{"Value", ""}, {"ErrorMessage", noAnswer}, {"Unanswered", noAnswer}};
    else if (u.rfind("refused", 0) == 0) // one the server refused
        call->pairs = {{"Value", ""}, {"ErrorMessage", "-NoSuchAttribute"}};
    else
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
        // A form built from a call's values, and a list built from a loop
        // over one.
        HttpPage("form.htm", "<form><textarea name=\"A\">$inline(markup/$value(how))</textarea>"
                             "<button>Set</button></form>\n<p>after</p>\n");
        HttpPage("list.htm", "<select><!--#loop over=\"$inline(markup/$value(how))\" -->"
                             "<option>$loopindex(0)</option><!--#/loop --></select>\n"
                             "<button>Create</button>\n");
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
    EXPECT_EQ(text, std::string("[") + escapedMarkup + "]\n[" + escapedScript + "]\n<i>" + escapedMarkup + "</i>\n");
    EXPECT_EQ(text.find("<b"), std::string::npos) << text;
    EXPECT_EQ(text.find("<script"), std::string::npos) << text;
}

TEST_F(HttpMapperOutput, AnInlineCallWithoutAnActionIsEscapedToo)
{
    std::string text = body("GET /page.htm HTTP/1.0");
    EXPECT_EQ(text, std::string("[]\n[]\n<i>") + escapedMarkup + "</i>\n");
}

// A call that got no answer ends the page at once with its reason, where it
// shows (after the end of an open edit field or choice list), and no form
// that would save the missing values as empty is completed; a refusal by
// the server is a value the page shows as it is, and the page goes on.
TEST_F(HttpMapperOutput, ACallWithoutAnswerEndsThePageWithItsReason)
{
    const std::string notice =
        std::string("</textarea></select>\n<p class=\"error\" id=\"unanswered\">") + noAnswer + "</p>\n";
    for (const char* page : {"form", "list"}) {
        SCOPED_TRACE(page);
        std::string text = body(std::string("GET /") + page + ".htm?how=unanswered HTTP/1.0");
        size_t at = text.find(notice);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.size(), at + notice.size()) << text; // nothing after it
        EXPECT_EQ(text.find("<button>"), std::string::npos) << text;

        text = body(std::string("GET /") + page + ".htm?how=refused HTTP/1.0");
        EXPECT_EQ(text.find("unanswered"), std::string::npos) << text;
        EXPECT_NE(text.find("<button>"), std::string::npos) << text;
    }
}
