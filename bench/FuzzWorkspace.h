// What the fuzz programs of the mail server's parsers run on: a temporary
// platform root and workspace (removed at the end), the host named
// mx.example.test, the modules a running server initialises (logs in owner
// mode, volatile attributes, store without the flush to disk, sockets), the
// host's look-ups of names kept on loopback, a name server of its own on
// loopback, and sessions served on loopback connections.
#pragma once

#include "DnsServer.h"
#include "HostParams.h"
#include "Registry.h"
#include "TempRoot.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fuzz {

// The host's own name look-ups stay on loopback: "localhost" is 127.0.0.1,
// and 127.0.0.1 and 127.0.0.2 are both named "localhost" (so that a peer at
// 127.0.0.2 has a name that is not confirmed, and the check of the name
// needs no name server beyond this host); no other name or address is known.
inline int lookupHost(const char* name, HostLookup* result)
{
    if (strcasecmp(name, "localhost") != 0)
        return EAI_NONAME;
    result->officialName = name;
    result->addresses = {htonl(0x7F000001)};
    return 0;
}

inline int lookupAddress(uint32_t address, std::string* name)
{
    if (address != htonl(0x7F000001) && address != htonl(0x7F000002))
        return EAI_NONAME;
    *name = "localhost";
    return 0;
}

// The name server's answers unless a program gives its own: MX and A
// records for every name but those holding "nowhere", which do not exist.
inline std::vector<fakedns::Datagram> answerEverything(const fakedns::Query& q)
{
    bool missing = q.name.find("nowhere") != std::string::npos;
    fakedns::Msg m = fakedns::Reply(q, missing ? 0 : 1, missing ? 3 : 0);
    if (missing)
        return {{m.b}};
    if (q.type == fakedns::TYPE_MX)
        return {{fakedns::Mx(m, 10, "mx." + q.name).b}};
    return {{fakedns::A(m, 198, 51, 100, 1).b}};
}

class Workspace {
public:
    Workspace()
    {
        Thread_Init();
        ErrMsg_InitThread();
        resolvConf_ = root_.file("resolv.conf");
        WriteFile(resolvConf_, "nameserver 127.0.0.1\n");
        hooks_ = HostParamsHooks{nullptr, lookupHost, lookupAddress, resolvConf_.c_str()};
        HostParams_SetHooks(&hooks_);
        Home_SetPath(HOME_KEY);
        if (Home_Set(root_.workspace().c_str()) < 0 || Reg_SetString(HOSTPARAMS_KEY, "Hostname", "mx") != 0 ||
            Reg_SetString(HOSTPARAMS_KEY, "Domain", "example.test") != 0 ||
            Reg_SetString(HOSTPARAMS_KEY, "NameServer", "") != 0 || Log_Init(1) != 0 || VolAttr_Init() != 0 ||
            Store_Init() != 0 || Sock_Init(nullptr) != 0) {
            std::fprintf(stderr, "the workspace could not be set up\n");
            std::exit(2);
        }
        Store_SetDiskFlush(0);
        startNameServer(answerEverything);
    }

    ~Workspace() { HostParams_SetHooks(nullptr); }

    const TempRoot& root() const { return root_; }
    std::string workspace(const std::string& relative) const { return root_.workspace() + "/" + relative; }

    // Gives the name server other answers.
    void answer(fakedns::Responder responder) { nameServer_->setResponder(std::move(responder)); }

private:
    // Starts the name server on 127.0.0.1 and makes the resolver use it,
    // with short waits so that an answer it does not take costs little.
    void startNameServer(fakedns::Responder responder)
    {
        for (int attempt = 0; attempt < 20 && !(nameServer_ && nameServer_->ok()); attempt++)
            nameServer_ = std::make_unique<fakedns::TestServer>("127.0.0.1", 0, responder);
        if (!nameServer_->ok()) {
            std::fprintf(stderr, "no name server\n");
            std::exit(2);
        }
        WriteFile(root_.file("services"), "domain\t\t" + std::to_string(nameServer_->port()) + "/udp\n");
        Reg_SetString(HOSTPARAMS_KEY, "NameServer", "127.0.0.1");
        static const DnsTiming fast = {1, 2, 20, 20, 40};
        Dns_SetTiming(&fast);
        Dns_Forget();
    }

    TempRoot root_;
    std::string resolvConf_;
    HostParamsHooks hooks_{};
    std::unique_ptr<fakedns::TestServer> nameServer_;
};

// Sessions served on loopback connections: a thread accepts each one and
// runs the server's session function on it; the client sends the whole
// input, closes its side and reads every reply until the server closes.
class LoopbackServer {
public:
    using Serve = std::function<void(BufIo** channel, const char* peerAddress)>;

    explicit LoopbackServer(Serve serve) : serve_(std::move(serve))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            std::fprintf(stderr, "no listener\n");
            std::exit(2);
        }
        address_ = a;
        thread_ = std::thread([this] {
            ErrMsg_InitThread();
            for (;;) {
                BufIo* channel = nullptr;
                char peer[64] = "";
                if (Sock_Accept(&listener_, peer, &channel) != 0)
                    break;
                if (stopping_) {
                    Sock_Disconnect(&channel);
                    break;
                }
                serve_(&channel, peer);
                if (channel != nullptr)
                    Sock_Disconnect(&channel);
                ErrMsg_Clear();
            }
            ErrMsg_ExitThread();
        });
    }

    ~LoopbackServer()
    {
        stopping_ = true;
        std::string ignored;
        exchange("", "127.0.0.1", &ignored, 1);
        thread_.join();
        close(listener_);
    }

    // One session from the address given: false when it did not end within
    // the time allowed (the replies so far are in replies).
    bool exchange(const std::string& input, const char* from, std::string* replies, int seconds = 20)
    {
        replies->clear();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in c{};
        c.sin_family = AF_INET;
        inet_pton(AF_INET, from, &c.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&c), sizeof c) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
            std::fprintf(stderr, "no connection from %s\n", from);
            std::exit(2);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        size_t sent = 0;
        bool open = true;
        if (input.empty())
            shutdown(fd, SHUT_WR);
        long long deadline = nowMs() + seconds * 1000LL;
        bool ended = false;
        while (!ended) {
            long long left = deadline - nowMs();
            if (left <= 0)
                break;
            pollfd p{fd, static_cast<short>(POLLIN | (open && sent < input.size() ? POLLOUT : 0)), 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            if ((p.revents & POLLOUT) != 0) {
                ssize_t n = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN)
                    open = false;
                if (open && sent == input.size()) {
                    shutdown(fd, SHUT_WR);
                    open = false;
                }
            }
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char chunk[8192];
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n > 0)
                    replies->append(chunk, static_cast<size_t>(n));
                else if (n == 0 || errno != EAGAIN)
                    ended = true;
            }
        }
        close(fd);
        return ended;
    }

private:
    static long long nowMs()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
    }

    Serve serve_;
    int listener_ = -1;
    sockaddr_in address_{};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// The lines of a text (CR LF, CR or LF ended); the last without an end too.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return out;
}

} // namespace fuzz
