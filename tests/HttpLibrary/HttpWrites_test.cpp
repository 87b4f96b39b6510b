// A response leaves the server in one piece: the headers, a file and a
// template page are held in the connection's buffer and sent once at the
// response's end (or when the buffer is full), a large file goes by
// sendfile after the headers, and a page that waits on a mapper still
// sends what came before the call at once.
#include "HttpApi.h"
#include "HttpPages.h"
#include "LoopbackSession.h"

#include <gtest/gtest.h>

#include <linux/tcp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

QLM_SHARED_WORKSPACE();

namespace {

// A text of n bytes that shows where a piece went missing.
std::string filler(size_t n)
{
    std::string text;
    for (size_t i = 0; text.size() < n; i++)
        text += std::to_string(i) + (i % 16 == 15 ? "\n" : " ");
    text.resize(n);
    return text;
}

// A page like the login page: an include, ifs, a loop and some forty lines.
std::string loginLike()
{
    std::string text = "<!--#loop over=\"page\" --><!--#include file=\"w-head.htm\" -->\n<main>\n";
    for (int i = 0; i < 30; i++)
        text += "<label>Field " + std::to_string(i) + " <input name=\"f" + std::to_string(i) + "\" value=\"$value(f" +
                std::to_string(i) + ")\"></label>\n";
    text += "<!--#if arg=\"$value(Error)\" --><p>$value(Error)</p><!--#/if -->\n"
            "</main>\n<!--#/loop -->\n";
    return text;
}

const size_t SMALL = 3600;       // a page of static text
const size_t LARGE = 100 * 1024; // a large file
const size_t HUGE = 8 << 20;     // more than the sockets' buffers hold

class HttpWrites : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(Sock_Init(nullptr), 0);
        HttpPage("w-small.txt", filler(SMALL));
        HttpPage("w-large.bin", filler(LARGE));
        HttpPage("w-huge.bin", filler(HUGE));
        HttpPage("w-head.htm", "<html><head><title>Title</title></head>\n<body>\n"
                               "<!--#if arg=\"$loopindex(0)\" --><h1>Part</h1><!--#/if -->\n");
        HttpPage("w-login.htm", loginLike());
    }
};

TEST_F(HttpWrites, AResponseReachesTheChannelInOneWriteUpToTheBufferSize)
{
    const struct {
        const char* uri;
        int mostWrites;
        size_t bodySize;
    } rows[] = {
        {"/w-small.txt", 1, SMALL},
        {"/w-login.htm", 1, 0},
        {"/w-missing.txt", 1, 0}, // the error page
        // One write per buffer's worth at most, never one per small piece.
        {"/w-large.bin", (LARGE + BUFIO_BUFSIZE - 1) / BUFIO_BUFSIZE + 1, LARGE},
    };
    for (const auto& row : rows) {
        HttpServed c = HttpServeOnChannel(row.uri);
        EXPECT_LE(c.writes, row.mostWrites) << row.uri;
        EXPECT_GE(c.writes, 1) << row.uri;
        if (row.bodySize > 0) {
            EXPECT_EQ(HttpBody(c.reply).size(), row.bodySize) << row.uri;
        }
    }
    EXPECT_EQ(HttpBody(HttpServeOnChannel("/w-large.bin").reply), filler(LARGE));
    std::string login = HttpServeOnChannel("/w-login.htm").reply;
    EXPECT_NE(login.find("<label>Field 29 <input name=\"f29\" value=\"\"></label>\n\n</main>\n"), std::string::npos)
        << login;
}

struct Served {
    std::string reply;
    unsigned segments;
};

// A whole request served on a loopback connection; the client's receive
// buffer holds a large file whole, so the server never waits for it.
Served serveOverSocket(const std::string& requestLine, int receiveBuffer = 4 << 20)
{
    LoopbackSession s(Http_ServeConnection, "127.0.0.1", false, receiveBuffer);
    s.send(requestLine + "\r\n\r\n");
    std::string reply = s.rest();
    unsigned segments = s.dataSegmentsIn();
    s.finish();
    return {reply, segments};
}

TEST_F(HttpWrites, AResponseLeavesTheSocketInOneSegment)
{
    // One send of less than the loopback's segment size is one segment.
    for (const char* uri : {"/w-small.txt", "/w-login.htm", "/w-missing.txt"}) {
        Served s = serveOverSocket(std::string("GET ") + uri + " HTTP/1.0");
        EXPECT_EQ(s.segments, 1u) << uri << "\n" << s.reply;
    }
    Served s = serveOverSocket("GET /w-small.txt HTTP/1.0");
    EXPECT_EQ(s.reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(s.reply.find("\r\nContent-Length: 3600\r\n"), std::string::npos) << s.reply;
    EXPECT_EQ(HttpBody(s.reply), filler(SMALL));
}

TEST_F(HttpWrites, ALargeFileFollowsItsHeadersWhole)
{
    Served s = serveOverSocket("GET /w-large.bin HTTP/1.0");
    EXPECT_EQ(s.reply.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(s.reply.find("\r\nContent-Length: 102400\r\n"), std::string::npos) << s.reply;
    EXPECT_NE(s.reply.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
    EXPECT_EQ(HttpBody(s.reply), filler(LARGE));
    // The headers and 100 KiB in a few segments (the loopback's are up to
    // 64 KiB; a send buffer that is still small may split the file), never
    // one per 2 KiB piece of it (about 50).
    EXPECT_LE(s.segments, 12u);
    // Without a version only the file goes.
    EXPECT_EQ(serveOverSocket("GET /w-large.bin").reply, filler(LARGE));
}

TEST_F(HttpWrites, AFileLargerThanTheSocketsHoldReachesASlowReaderWhole)
{
    // The server meets a full socket again and again and waits for room.
    Served s = serveOverSocket("GET /w-huge.bin HTTP/1.0", 8192);
    EXPECT_NE(s.reply.find("\r\nContent-Length: 8388608\r\n"), std::string::npos);
    std::string got = HttpBody(s.reply);
    EXPECT_EQ(got.size(), HUGE);
    EXPECT_TRUE(got == filler(HUGE));
}

// A mapper whose results wait until the test releases them.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false; // a result call is waiting
    bool open = false;
};

Gate& gate()
{
    static Gate g;
    return g;
}

int heldRequest(intptr_t, const char*, intptr_t* handle)
{
    *handle = 1;
    return 0;
}

// Holds its result until the gate opens, answering "nothing yet" (the
// empty name) each time the wait it was given passes.
int heldResult(intptr_t, int wait, char* name, char* value, intptr_t* handle)
{
    if (name == nullptr || value == nullptr || *handle == 2) {
        *handle = 0;
        return 0;
    }
    Gate& g = gate();
    std::unique_lock<std::mutex> guard(g.lock);
    g.waiting = true;
    g.changed.notify_all();
    if (!g.changed.wait_for(guard, std::chrono::seconds(wait), [&] { return g.open; })) {
        name[0] = value[0] = '\0';
        return 1;
    }
    std::snprintf(name, HTTPAPI_BUFFER_SIZE, "Value");
    std::snprintf(value, HTTPAPI_BUFFER_SIZE, "late");
    *handle = 2;
    return 1;
}

// What arrives on socket until it holds wanted, or the seconds given pass
// without it.
std::string receiveUntil(int socket, const std::string& wanted, int seconds)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (got.find(wanted) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{socket, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[4096];
        ssize_t n = recv(socket, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

TEST_F(HttpWrites, WhatComesBeforeAWaitingMapperCallIsSentWhileItWaits)
{
    std::thread mapper([] {
        ErrMsg_InitThread();
        HttpApi_RegisterMapper("held", heldRequest, heldResult, 0);
        ErrMsg_ExitThread();
    });
    ASSERT_GE(HttpApi_WaitMapper("held", 30000), 0);
    const struct {
        const char* name;
        const char* text;
        const char* after;
    } rows[] = {
        {"w-inline.htm", "before the call\n[$inline(held/x)]\nafter\n", "[late]\nafter\n"},
        {"w-over.htm",
         "before the call\n<!--#loop over=\"$inline(held/x)\" -->[$loopindex(0)]<!--#/loop -->\n"
         "after\n",
         "[late]\nafter\n"},
    };
    for (const auto& row : rows) {
        HttpPage(row.name, row.text);
        {
            std::lock_guard<std::mutex> guard(gate().lock);
            gate().waiting = gate().open = false;
        }
        LoopbackSession s(Http_ServeConnection, "127.0.0.1", false);
        s.send(std::string("GET /") + row.name + " HTTP/1.0\r\n\r\n");
        // The headers and the text before the call arrive while the mapper
        // still holds its result (once it has kept the page waiting for
        // HTTP_MAPPERHOLD seconds; an answer that comes at once leaves with
        // the rest of the page).
        std::string head = receiveUntil(s.clientSocket(), "before the call\n", 20);
        EXPECT_NE(head.find("before the call\n"), std::string::npos) << row.name << " sent only:\n" << head;
        {
            std::unique_lock<std::mutex> guard(gate().lock);
            EXPECT_TRUE(gate().changed.wait_for(guard, std::chrono::seconds(20), [] { return gate().waiting; }))
                << row.name;
            EXPECT_FALSE(gate().open);
            gate().open = true;
            gate().changed.notify_all();
        }
        std::string all = head + s.rest();
        s.finish();
        EXPECT_EQ(HttpBody(all), std::string("before the call\n") + row.after) << row.name;
    }
    HttpApi_Shutdown();
    mapper.join();
}

} // namespace
