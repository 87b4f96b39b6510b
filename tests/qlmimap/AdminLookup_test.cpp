/*
 * Runs AdminLookup_Resolve against a scripted server on loopback and checks its result, error
 * code, mailbox, the lines it sent and what it added to the error log. The server publishes its
 * port in the services file of the shared root, so it is built before the lookup runs. It serves
 * one connection on its own thread, and its record of lines is read only after finish() has joined
 * that thread.
 */
#include "ImapTestEnv.h"

#include "ErrMsg.h"
#include "Login.h"
#include "Sock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

QLM_IMAP_TEST_ENVIRONMENT();

// An administration service stand-in on loopback: sends the greeting and
// one reply per line received, and records the lines.
class FakeAdmin {
public:
    explicit FakeAdmin(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so bind picks a free one and getsockname below reads it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        socklen_t n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        WriteFile(SharedRoot()->path() + "/services", "nwd-mbadmin\t" + std::to_string(port_) + "/tcp\n");
        // Started last: the socket already listens and the port is published, so a client may
        // connect even before the thread reaches accept.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeAdmin()
    {
        // The join comes before the close because serve() may still be using the listener.
        finish();
        close(listener_);
    }
    // Waits for the client to hang up: the lines it sent.
    const std::vector<std::string>& finish()
    {
        // A second call, such as the destructor's, finds nothing to join and returns at once.
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

private:
    void serve()
    {
        int c = accept(listener_, nullptr, nullptr);
        std::string pending;
        size_t next = 0;
        auto say = [&](const std::string& text) {
            std::string line = text + "\r\n";
            (void)!write(c, line.data(), line.size());
        };
        // The greeting is the first reply and goes out before anything is read, so the list must
        // not be empty.
        say(replies_[next++]);
        char buffer[512];
        ssize_t r;
        while ((r = read(c, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<size_t>(r));
            size_t end;
            // One read may bring part of a line or several lines; an unfinished tail stays in
            // pending for the next read.
            while ((end = pending.find("\r\n")) != std::string::npos) {
                received_.push_back(pending.substr(0, end));
                pending.erase(0, end + 2);
                // Once the replies run out, lines are still recorded but not answered, as happens
                // to QUIT here.
                if (next < replies_.size())
                    say(replies_[next++]);
            }
        }
        close(c);
    }
    std::vector<std::string> replies_;
    std::vector<std::string> received_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(AdminLookup, RepliesAndTheirResults)
{
    ASSERT_EQ(Sock_Init(nullptr), 0);
    struct Case {
        std::vector<std::string> replies;
        int result;
        int code;
        const char* mailbox;
        const char* error; // in "Errors", or ""
    } cases[] = {
        {{"+OK ready", "+OK", "+OK Ann@Corp"}, 0, 0, "Ann@Corp", ""},
        {{"+OK ready", "+OK", "-NoSuchObject Username does not exist"}, -1, 15, "", ""},
        {{"+OK ready", "+OK", "-NoRight No privilege"}, -1, 16, "", "Unexpected reply"},
        {{"-InappropriateRequest busy"}, -1, 16, "", "administration server (2)"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(i++);
        // The text so far is cut off below, so that each case sees only what it added itself.
        std::string before = ErrorsText();
        char mailbox[LOGIN_NAMESIZE];
        int code = 0;
        FakeAdmin admin(c.replies);
        int r = AdminLookup_Resolve("ann", mailbox, "10.1.2.3", &code);
        const std::vector<std::string>& received = admin.finish();
        // The connection always ends with QUIT.
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back(), "QUIT");
        if (c.replies.size() == 3) {
            EXPECT_EQ(received, (std::vector<std::string>{"proxy address [10.1.2.3]", "LOOKUP ann", "QUIT"}));
        }
        EXPECT_EQ(r, c.result);
        if (r < 0) {
            EXPECT_EQ(code, c.code);
        }
        EXPECT_STREQ(mailbox, c.mailbox);
        std::string added = ErrorsText().substr(before.size());
        if (c.error[0] != '\0') {
            EXPECT_NE(added.find(c.error), std::string::npos) << added;
        } else {
            EXPECT_EQ(added, "");
        }
    }
}

} // namespace
