// One session of a server module on a loopback connection: a listener on a
// free loopback port, a client connected to it from the address given, and
// a thread of the server's running the session function on the accepted
// connection (Sock_Accept, so that the session has a socket channel).  The
// test drives the client side line by line.
#pragma once

#include "BufIo.h"
#include "ErrMsg.h"
#include "Sock.h"

#include <arpa/inet.h>
#include <functional>
#include <linux/tcp.h> // TCP_NODELAY; also the whole tcp_info, which some tests read
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

class LoopbackSession {
public:
    using Serve = std::function<int(BufIo** connection, const char* peerAddress)>;

    // readGreeting: read the server's first line at once (greeting());
    // receiveBuffer: the client's receive buffer in bytes (0: the system's).
    explicit LoopbackSession(Serve serve, const char* from = "127.0.0.1", bool readGreeting = true,
                             int receiveBuffer = 0)
        : serve_(std::move(serve))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        int on = 1; // as a listener of Sock_Bind: its connections send at once
        setsockopt(listener_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        server_ = std::thread([this] {
            ErrMsg_InitThread();
            BufIo* channel = nullptr;
            char peer[64] = "";
            if (Sock_Accept(&listener_, peer, &channel) == 0) {
                result_ = serve_(&channel, peer);
                if (result_ < 0)
                    for (int i = ErrMsg_Count() - 1; i >= 0; i--)
                        errors_.push_back(ErrMsg_Text(i));
            }
            ErrMsg_ExitThread();
        });
        client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in c{};
        c.sin_family = AF_INET;
        inet_pton(AF_INET, from, &c.sin_addr);
        bind(client_, reinterpret_cast<sockaddr*>(&c), sizeof c);
        if (receiveBuffer > 0)
            setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (readGreeting)
            greeting_ = line();
    }

    ~LoopbackSession()
    {
        closeClient();
        if (server_.joinable())
            server_.join();
        close(listener_);
    }

    LoopbackSession(const LoopbackSession&) = delete;
    LoopbackSession& operator=(const LoopbackSession&) = delete;

    const std::string& greeting() const { return greeting_; }
    // The client's socket, for a test that looks at what waits unread.
    int clientSocket() const { return client_; }

    // The data segments that reached the client so far: on loopback one
    // send of the server's (shorter than a segment) is one segment.
    unsigned dataSegmentsIn() const
    {
        tcp_info info{};
        socklen_t n = sizeof info;
        if (getsockopt(client_, IPPROTO_TCP, TCP_INFO, &info, &n) != 0)
            return 0;
        return info.tcpi_data_segs_in;
    }

    void send(const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(client_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // The next line without its CR LF; "(closed)" at the end of the
    // connection, "(timeout)" after the seconds given without one.
    std::string line(int seconds = 10)
    {
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return l;
            }
            Received r = receive(seconds);
            if (r != RECEIVED)
                return r == TIMEOUT ? "(timeout)" : "(closed)";
        }
    }

    // Everything up to the end of the connection, unread lines included;
    // what came when nothing more arrives for the seconds given.
    std::string rest(int seconds = 10)
    {
        while (receive(seconds) == RECEIVED) {
        }
        return std::exchange(buffer_, std::string());
    }

    // Sends one command line and returns the first line of the answer.
    std::string ask(const std::string& command)
    {
        send(command + "\r\n");
        return line();
    }

    // Lines up to and including ".".
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (;;) {
            out.push_back(line());
            if (out.back() == "." || out.back() == "(closed)" || out.back() == "(timeout)")
                return out;
        }
    }

    void closeClient()
    {
        if (client_ >= 0)
            close(client_);
        client_ = -1;
    }

    // Waits for the server's side to end; the session's result.
    int finish()
    {
        if (server_.joinable())
            server_.join();
        return result_;
    }

    // The error stack of a session that failed, newest first.
    const std::vector<std::string>& errors() const { return errors_; }

private:
    enum Received { RECEIVED, TIMEOUT, CLOSED };

    // Adds what arrives within the seconds given to the buffer.
    Received receive(int seconds)
    {
        pollfd p{client_, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0)
            return TIMEOUT;
        char chunk[4096];
        ssize_t n = recv(client_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return CLOSED;
        buffer_.append(chunk, static_cast<size_t>(n));
        return RECEIVED;
    }

    Serve serve_;
    int listener_ = -1;
    int client_ = -1;
    std::thread server_;
    int result_ = 99;
    std::vector<std::string> errors_;
    std::string buffer_;
    std::string greeting_;
};
