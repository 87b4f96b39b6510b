// A scripted SMTP server for the sender's tests: listens on a loopback
// address and answers each command line with what the test's script says;
// records every line it receives.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace scripted {

// What the server answers: the text to send (lines with their CR LF), or
// one of these.
inline const std::string kStall = "<stall>"; // say nothing until the client goes
inline const std::string kClose = "<close>"; // close the connection (also after a reply it ends)

struct Script {
    std::string greeting = "220 sink ready\r\n";
    // Sent after the greeting, each after a pause.
    std::vector<std::string> greetingParts;
    int partPauseMs = 0;
    // Called for each command line (outside the message text) and for the
    // "." that ends the message text.  Default: 250 to everything, 354 to
    // DATA, 221 to QUIT.
    std::function<std::string(const std::string& line)> reply;
};

inline std::string DefaultReply(const std::string& line)
{
    std::string word = line.substr(0, 4);
    for (char& c : word)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (word == "DATA")
        return "354 go ahead\r\n";
    if (word == "QUIT")
        return "221 bye\r\n";
    return "250 ok\r\n";
}

class Server {
public:
    // Binds address on port (0: a free one).
    Server(const char* address, int port, Script script) : script_(std::move(script))
    {
        if (!script_.reply)
            script_.reply = DefaultReply;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &sa.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 16) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Server()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int port() const
    {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    int connections() const { return connections_; }
    // The connections this side has closed so far.
    int closed() const { return closed_; }
    // Every line received, in order; message text lines are prefixed "| ".
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // The lines of each connection, one entry per connection in order.
    std::vector<std::vector<std::string>> sessions()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return sessions_;
    }
    // Per connection, the command lines that came before the reply to the
    // command before them was sent (a client sending command groups); a
    // client in lock-step sends none.
    std::vector<int> ahead()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return ahead_;
    }
    // The message texts completed with ".".
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            connections_++;
            {
                std::lock_guard<std::mutex> guard(lock_);
                sessions_.emplace_back();
                ahead_.push_back(0);
            }
            Serve(c);
            close(c);
            closed_++;
        }
    }

    bool Send(int c, const std::string& text)
    {
        if (text.size() > kClose.size() && text.compare(text.size() - kClose.size(), kClose.size(), kClose) == 0) {
            Send(c, text.substr(0, text.size() - kClose.size()));
            return false;
        }
        if (text == kClose)
            return false;
        if (text == kStall) {
            // Wait for the client to give up (or the test to end).
            char b[256];
            while (!stop_) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 20) > 0 && recv(c, b, sizeof b, 0) <= 0)
                    break;
            }
            return false;
        }
        return send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    void Serve(int c)
    {
        if (!Send(c, script_.greeting))
            return;
        for (const std::string& part : script_.greetingParts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.partPauseMs));
            if (!Send(c, part))
                return;
        }
        std::string buffer;
        bool inData = false;
        std::string message;
        while (!stop_) {
            size_t end = buffer.find("\r\n");
            if (end == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                char b[4096];
                ssize_t n = recv(c, b, sizeof b, 0);
                if (n <= 0)
                    return;
                buffer.append(b, static_cast<size_t>(n));
                continue;
            }
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            {
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(inData && line != "." ? "| " + line : line);
                sessions_.back().push_back(lines_.back());
            }
            if (inData && line != ".") {
                message += line + "\r\n";
                continue;
            }
            if (inData) {
                inData = false;
                std::lock_guard<std::mutex> guard(lock_);
                messages_.push_back(message);
                message.clear();
            }
            if (buffer.find("\r\n") != std::string::npos) {
                std::lock_guard<std::mutex> guard(lock_);
                ahead_.back()++;
            }
            std::string answer = script_.reply(line);
            // An answer may hold the replies to several commands: the last
            // one says whether the message text follows.
            size_t last = answer.size() > 2 ? answer.rfind("\r\n", answer.size() - 3) : std::string::npos;
            last = last == std::string::npos ? 0 : last + 2;
            if (answer.compare(last, 3, "354") == 0)
                inData = true;
            if (!Send(c, answer))
                return;
        }
    }

    Script script_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::vector<std::vector<std::string>> sessions_;
    std::vector<int> ahead_;
    std::vector<std::string> messages_;
};

} // namespace scripted
