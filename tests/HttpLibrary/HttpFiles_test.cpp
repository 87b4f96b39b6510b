// The file server serves only what lies inside the workspace's "Http" once
// links are resolved, and never a mapper library.
#include "HttpPages.h"
#include "OpenDescriptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

QLM_SHARED_WORKSPACE();

namespace {

namespace fs = std::filesystem;

std::string http(const std::string& name)
{
    return SharedRoot()->workspace() + "/Http/" + name;
}

void file(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, text);
}

const char* const FORBIDDEN = "HTTP/1.0 403 Forbidden\r\n";

class HttpFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string ws = SharedRoot()->workspace();
        file(ws + "/_Configuration.dat", "Secret: outside\r\n");
        file(ws + "/outside.htm", "outside page\n");
        file(ws + "/Httpx/beside.txt", "outside page beside\n"); // its name begins "Http"
        file(http("sub/inner.txt"), "inner\n");
        file(http(".hidden.txt"), "Secret hidden\n");
        file(http("sub/.hidden.txt"), "Secret hidden\n");
        file(http("sub/page.htm"), "inner page\n");
        file(http("qlmail/qlmail.dll"), "\177ELF library");
        file(http("incl-out.htm"), "[<!--#include file=\"wsdir/outside.htm\" -->]\n");
        file(http("incl-in.htm"), "[<!--#include file=\"alias/page.htm\" -->]\n");
        fs::create_directory_symlink("..", http("wsdir"));  // the workspace
        fs::create_directory_symlink("..", http("Upper"));  // found ignoring case
        fs::create_directory_symlink("sub", http("alias")); // stays inside
        fs::create_symlink("../_Configuration.dat", http("conf.txt"));
        fs::create_symlink(ws + "/_Configuration.dat", http("abs.txt"));
        fs::create_symlink("sub/inner.txt", http("inner-link.txt"));
        fs::create_symlink("qlmail/qlmail.dll", http("library.txt"));
        fs::create_symlink("gone.txt", http("dangling.txt"));
        fs::create_symlink("../Httpx/beside.txt", http("beside.txt"));
        ASSERT_EQ(mkfifo(http("pipe.txt").c_str(), 0600), 0);
        fs::create_directories(http("folder.txt"));
    }
};

std::string serve(const char* uri)
{
    return HttpServeOnChannel(uri).reply;
}

TEST_F(HttpFiles, LinksLeadingOutOfHttpAndMapperLibrariesAreRefused)
{
    for (const char* uri : {"/wsdir/_Configuration.dat", "/WSDIR/_configuration.dat", "/upper/_Configuration.dat",
                            "/conf.txt", "/abs.txt", "/wsdir/outside.htm", "/wsdir/outside.html", "/dangling.txt",
                            "/beside.txt", "/qlmail/qlmail.dll", "/QLMAIL/QLMAIL.DLL", "/library.txt"}) {
        std::string reply = serve(uri);
        EXPECT_EQ(reply.substr(0, 24), FORBIDDEN) << uri << "\n" << reply;
        EXPECT_NE(HttpBody(reply).find("Cannot access requested URL"), std::string::npos) << uri;
        for (const char* leaked : {"Secret", "outside page", "ELF"})
            EXPECT_EQ(reply.find(leaked), std::string::npos) << uri;
    }
}

TEST_F(HttpFiles, LevelsThatAreEmptyOrBeginWithADotAreRefused)
{
    // Each names a file that is there once the level is read as the
    // system reads it.
    for (const char* uri : {"/.hidden.txt", "/sub/.hidden.txt", "/sub/./inner.txt", "/sub/../sub/inner.txt",
                            "/sub//inner.txt", "//sub/inner.txt"}) {
        std::string reply = serve(uri);
        EXPECT_EQ(reply.substr(0, 24), FORBIDDEN) << uri << "\n" << reply;
        for (const char* leaked : {"Secret", "inner"})
            EXPECT_EQ(HttpBody(reply).find(leaked), std::string::npos) << uri;
    }
}

TEST_F(HttpFiles, LinksThatStayInsideHttpAreServed)
{
    const struct {
        const char* uri;
        const char* body;
    } rows[] = {
        {"/alias/inner.txt", "inner\n"},          {"/ALIAS/Inner.txt", "inner\n"},      {"/inner-link.txt", "inner\n"},
        {"/alias/page.htm", "inner page\n"},      {"/alias/page.html", "inner page\n"}, {"/sub/inner.txt", "inner\n"},
        {"/wsdir/Http/sub/inner.txt", "inner\n"}, // out and back in
    };
    for (const auto& row : rows) {
        std::string reply = serve(row.uri);
        EXPECT_EQ(reply.substr(0, 17), "HTTP/1.0 200 OK\r\n") << row.uri << "\n" << reply;
        EXPECT_EQ(HttpBody(reply), row.body) << row.uri;
    }
}

TEST_F(HttpFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting)
{
    for (const char* uri : {"/pipe.txt", "/folder.txt"}) {
        auto reply = std::async(std::launch::async, [uri] { return serve(uri); });
        if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Lets a reader stuck on the pipe go, so that the case ends.
            close(open(http("pipe.txt").c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << uri << " is still being opened after 20 s";
        }
        EXPECT_EQ(reply.get().substr(0, 24), FORBIDDEN) << uri;
    }
}

TEST_F(HttpFiles, AnIncludeOnlyReadsPagesInsideHttp)
{
    EXPECT_EQ(HttpBody(serve("/incl-out.htm")), "[]\n");
    EXPECT_EQ(HttpBody(serve("/incl-in.htm")), "[inner page\n]\n");
}

// A conditional GET of a static file: the date given is compared with the
// file's modification time.  From that time on (its own "Last-Modified" in
// either form, or later) the reply is headers only, "304 Not Modified" with
// nothing after them; before it, or with a date that cannot be read, the
// file itself.
TEST_F(HttpFiles, AConditionalGetIsAnsweredNotModifiedFromTheFilesTimeOn)
{
    const time_t modified = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
    file(http("dated.txt"), "dated body\n");
    timeval times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimes(http("dated.txt").c_str(), times), 0);
    const std::string notModified = "HTTP/1.0 304 Not Modified\r\n"
                                    "Server: Quillon-Mail-Admininstration-HTTPD-DO23/2.0\r\n"
                                    "URI: </dated.txt>\r\n"
                                    "\r\n";
    const struct {
        const char* since;
        int method;
        bool sent; // the file follows a 200
    } rows[] = {
        {"Tue, 14 Nov 2023 22:13:19 GMT", HTTP_GET, true},    // a second earlier
        {"Mon, 13 Nov 2023 22:13:20 GMT", HTTP_GET, true},    // a day earlier
        {"Tue, 14 Nov 2023 22:13:20 GMT", HTTP_GET, false},   // its "Last-Modified"
        {"Tuesday, 14-Nov-23 22:13:20 GMT", HTTP_GET, false}, // the same, RFC 850 form
        {"Tue, 14 Nov 2023 23:13:20 +0100", HTTP_GET, false}, // the same, another zone
        {"Tue, 14 Nov 2023 22:13:20 GMT", HTTP_HEAD, false},
        {"Tue, 14 Nov 2023 22:13:21 GMT", HTTP_GET, false}, // later
        {"Fri, 01 Jan 2100 00:00:00 GMT", HTTP_GET, false},
        {"yesterday", HTTP_GET, true}, // no date
        {"Tue, 14 Nov", HTTP_GET, true},
        {"", HTTP_GET, true},
    };
    for (const auto& row : rows) {
        std::string reply = HttpServeOnChannel("/dated.txt", row.method, row.since).reply;
        if (!row.sent) {
            EXPECT_EQ(reply, notModified) << row.since << " " << row.method;
            continue;
        }
        EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n"
                         "Server: Quillon-Mail-Admininstration-HTTPD-DO23/2.0\r\n"
                         "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
                         "Content-Length: 11\r\n"
                         "Content-Type: text/plain\r\n"
                         "URI: </dated.txt>\r\n"
                         "\r\n"
                         "dated body\n")
            << row.since;
    }
}

} // namespace

TEST_F(HttpFiles, EveryFileOpenedForAReplyIsClosed)
{
    const struct {
        const char* uri;
        int method;
        const char* body; // null: not compared
    } cases[] = {
        {"/sub/page.htm", HTTP_GET, "inner page\n"},
        {"/sub/page.html", HTTP_GET, "inner page\n"}, // the file ending ".htm"
        {"/sub/page.htm", HTTP_HEAD, ""},
        {"/incl-in.htm", HTTP_GET, nullptr},
        {"/sub/inner.txt", HTTP_GET, "inner\n"},
        {"/sub/inner.txt", HTTP_HEAD, ""},
        {"/missing.htm", HTTP_GET, nullptr},
    };
    for (const auto& c : cases) {
        int before = OpenDescriptors();
        std::string reply = HttpServeOnChannel(c.uri, c.method).reply;
        EXPECT_EQ(OpenDescriptors(), before) << c.uri << " " << c.method;
        if (c.body != nullptr) {
            EXPECT_EQ(HttpBody(reply), c.body) << c.uri << " " << c.method;
        }
    }
}
