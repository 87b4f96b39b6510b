// A name server for tests: answers UDP queries on a loopback address from
// a thread, with replies built by the test (MX, A and CNAME records, response
// codes, silence, datagrams from another port).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fakedns {

enum { TYPE_A = 1, TYPE_CNAME = 5, TYPE_MX = 15 };

using Bytes = std::vector<uint8_t>;

// A query as the test server received it.
struct Query {
    Bytes bytes;
    std::string name; // the question's name as text
    int type = 0;
    Bytes question() const { return Bytes(bytes.begin() + 12, bytes.end()); }
};

// A message under construction.
struct Msg {
    Bytes b;
    Msg& u8(int v)
    {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Msg& u16(int v) { return u8(v >> 8).u8(v); }
    Msg& bytes(const Bytes& v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    Msg& name(const std::string& text) { return bytes(Encode(text)); }
    int size() const { return static_cast<int>(b.size()); }
    void set16(int at, int v)
    {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    }

    static Bytes Encode(const std::string& text)
    {
        Bytes out;
        size_t p = 0;
        while (p < text.size()) {
            size_t dot = text.find('.', p);
            if (dot == std::string::npos)
                dot = text.size();
            out.push_back(static_cast<uint8_t>(dot - p));
            out.insert(out.end(), text.begin() + static_cast<long>(p), text.begin() + static_cast<long>(dot));
            p = dot + 1;
        }
        out.push_back(0);
        return out;
    }
};

// A reply to q: identifier, reply and recursion bits, the response code, the
// question echoed, ancount answers to follow.
inline Msg Reply(const Query& q, int ancount, int rcode = 0)
{
    Msg m;
    m.u8(q.bytes[0]).u8(q.bytes[1]).u8(0x81).u8(0x80 | rcode).u16(1).u16(ancount).u16(0).u16(0);
    m.bytes(q.question());
    return m;
}

// A record owned by the question's name (a pointer to offset 12) with the
// given data.
inline Msg& Record(Msg& m, int type, const Bytes& data)
{
    m.u16(0xC00C).u16(type).u16(1).u16(0).u16(300).u16(static_cast<int>(data.size()));
    return m.bytes(data);
}

inline Msg& Mx(Msg& m, int preference, const std::string& host)
{
    Msg data;
    data.u16(preference).name(host);
    return Record(m, TYPE_MX, data.b);
}

inline Msg& A(Msg& m, int a, int b, int c, int d)
{
    return Record(m, TYPE_A, Bytes{uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)});
}

inline Msg& Cname(Msg& m, const std::string& target)
{
    return Record(m, TYPE_CNAME, Msg::Encode(target));
}

// What a test server sends back for a query: datagrams, each from the
// server's own socket or from a second socket on another port, at once or
// (held) only when the test says (TestServer::sendHeld).
struct Datagram {
    Bytes bytes;
    bool fromOtherPort = false;
    bool held = false;
};
using Responder = std::function<std::vector<Datagram>(const Query&)>;

inline std::vector<Datagram> Silent(const Query&)
{
    return {};
}

inline Responder Answer(std::function<Msg(const Query&)> build)
{
    return [build](const Query& q) { return std::vector<Datagram>{{build(q).b}}; };
}

inline Responder MxAnswer(const std::string& host)
{
    return Answer([host](const Query& q) {
        Msg m = Reply(q, 1);
        return Mx(m, 10, host);
    });
}

inline Responder Code(int rcode)
{
    return Answer([rcode](const Query& q) { return Reply(q, 0, rcode); });
}

inline int UdpSocket(const char* address, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

inline int PortOf(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A name server on a loopback address, answering from a thread.
class TestServer {
public:
    TestServer(const char* address, int port, Responder responder) : responder_(std::move(responder))
    {
        fd_ = UdpSocket(address, port);
        other_ = UdpSocket(address, 0);
        if (fd_ >= 0 && other_ >= 0)
            thread_ = std::thread([this] { Run(); });
    }
    ~TestServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        if (other_ >= 0)
            close(other_);
    }
    bool ok() const { return fd_ >= 0 && other_ >= 0; }
    int port() const { return PortOf(fd_); }
    int queries() const { return count_; }
    std::vector<std::string> names()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return names_;
    }
    void setResponder(Responder responder)
    {
        std::lock_guard<std::mutex> guard(lock_);
        responder_ = std::move(responder);
    }
    // Sends the replies held so far, each to the one who asked.
    void sendHeld()
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Held& h : held_)
            send(h.reply, h.to, h.length);
        held_.clear();
    }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buf[1024];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12)
                continue;
            Query q;
            q.bytes.assign(buf, buf + n);
            size_t i = 12;
            while (i < q.bytes.size() && q.bytes[i] != 0) {
                if (!q.name.empty())
                    q.name += '.';
                q.name.append(reinterpret_cast<const char*>(&q.bytes[i + 1]), q.bytes[i]);
                i += 1 + q.bytes[i];
            }
            if (i + 2 < q.bytes.size())
                q.type = (q.bytes[i + 1] << 8) | q.bytes[i + 2];
            std::vector<Datagram> replies;
            {
                std::lock_guard<std::mutex> guard(lock_);
                names_.push_back(q.name);
                replies = responder_(q);
                for (const Datagram& d : replies)
                    if (d.held)
                        held_.push_back(Held{d, from, len});
            }
            count_++;
            for (const Datagram& d : replies)
                if (!d.held)
                    send(d, from, len);
        }
    }

    struct Held {
        Datagram reply;
        sockaddr_in to;
        socklen_t length;
    };
    void send(const Datagram& d, sockaddr_in to, socklen_t length)
    {
        sendto(d.fromOtherPort ? other_ : fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               length);
    }

    Responder responder_;
    int fd_ = -1;
    int other_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::mutex lock_;
    std::vector<std::string> names_;
    std::vector<Held> held_;
};

} // namespace fakedns
