#pragma once
// A loopback port that nothing uses at the moment, for a server that a test
// starts and binds itself.  Ports are chosen below the system's range of
// ephemeral ports, so that the client connections of tests running beside
// this one cannot take the port before the server binds it, and no port is
// handed out twice in one process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>

inline bool portBinds(int port, int type)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

inline int freePort()
{
    static std::mutex lock;
    static std::set<int> given;
    static std::mt19937 pick{std::random_device{}()};
    std::lock_guard<std::mutex> hold(lock);
    std::uniform_int_distribution<int> range(20000, 32767);
    for (;;) {
        int port = range(pick);
        if (given.count(port) == 0 && portBinds(port, SOCK_STREAM) && portBinds(port, SOCK_DGRAM)) {
            given.insert(port);
            return port;
        }
    }
}
