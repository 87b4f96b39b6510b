// A file sent by sendfile on a socket channel: what the handle holds goes
// first, the file follows whole, the channel writes as before afterwards,
// and a peer that stops reading meets the write time-out.
#include "LoopbackSession.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

// A file of n bytes with no name (gone when closed).
struct TempFile {
    FILE* file = std::tmpfile();
    explicit TempFile(const std::string& text)
    {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fflush(file);
        std::rewind(file);
    }
    ~TempFile() { std::fclose(file); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fileno(file); }
};

std::string pattern(size_t n, char first)
{
    std::string text(n, ' ');
    for (size_t i = 0; i < n; i++)
        text[i] = static_cast<char>(first + i % 23);
    return text;
}

const size_t FILESIZE = 6 << 20; // more than the sockets' buffers hold

class SockSendFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(Sock_Init(nullptr), 0); }
};

TEST_F(SockSendFile, HeldBytesTheFileAndLaterWritesArriveInOrder)
{
    std::string content = pattern(FILESIZE, 'a');
    std::string tail = pattern(4 << 20, 'A'); // a write that waits for room
    TempFile file(content);
    int result = 99;
    {
        LoopbackSession s(
            [&](BufIo** c, const char*) {
                Sock_SetTimeout(c, 30, 30);
                BufIo_WriteText(c, "head\n");
                int r = Sock_SendFile(c, file.fd(), static_cast<long long>(FILESIZE));
                // Without a time-out a write no longer waits for room
                // first: the socket must block again.
                Sock_SetTimeout(c, 30, -1);
                if (r == 0 && (BufIo_Write(c, tail.data(), static_cast<int>(tail.size())) < 0 || BufIo_Flush(c) < 0))
                    r = -1;
                result = r;
                Sock_Disconnect(c);
                return r;
            },
            "127.0.0.1", false, 8192);
        std::string got = s.rest();
        s.finish();
        EXPECT_EQ(got.size(), 5 + FILESIZE + tail.size());
        EXPECT_TRUE(got == "head\n" + content + tail);
        for (const auto& e : s.errors())
            ADD_FAILURE() << e;
    }
    EXPECT_EQ(result, 0);
}

// A peer that stops reading, met by a file sent with sendfile and by plain
// writes of a block larger than the sockets' buffers: each wait for room has
// the time-out, and no send waits past it.
TEST_F(SockSendFile, APeerThatStopsReadingMeetsTheWriteTimeOut)
{
    TempFile file(pattern(FILESIZE, 'a'));
    std::string block = pattern(FILESIZE, 'a');
    const std::pair<const char*, std::function<int(BufIo**)>> ways[] = {
        {"sendfile", [&](BufIo** c) { return Sock_SendFile(c, file.fd(), static_cast<long long>(FILESIZE)); }},
        {"plain writes",
         [&](BufIo** c) {
             int r = BufIo_Write(c, block.data(), static_cast<int>(block.size()));
             return r < 0 ? r : BufIo_Flush(c);
         }},
    };
    for (const auto& [way, send] : ways) {
        std::promise<int> done;
        std::future<int> result = done.get_future();
        std::string error;
        LoopbackSession s(
            [&](BufIo** c, const char*) {
                Sock_SetTimeout(c, 30, 1);
                int r = send(c);
                if (r < 0 && ErrMsg_Count() > 0)
                    error = ErrMsg_Text(0);
                ErrMsg_Clear();
                done.set_value(r);
                Sock_Disconnect(c);
                return 0;
            },
            "127.0.0.1", false, 8192);
        // The client reads nothing.  The time-out is 1 s; 60 s is the bound.
        bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!ended)
            s.closeClient(); // lets a server stuck in a send go
        s.finish();
        ASSERT_TRUE(ended) << way << ": the server still sends after 60 s";
        EXPECT_LT(result.get(), 0) << way;
        EXPECT_EQ(error, "Network write timed out") << way;
    }
}

TEST_F(SockSendFile, NoConnectionIsAFailure)
{
    TempFile file("x");
    BufIo* none = nullptr;
    EXPECT_EQ(Sock_SendFile(&none, file.fd(), 1), -1);
    ErrMsg_Clear();
}

} // namespace
