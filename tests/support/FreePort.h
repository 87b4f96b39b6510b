#pragma once
// A loopback port that nothing uses at the moment, for a server that a test
// starts and binds itself.  Ports are chosen below the system's range of
// ephemeral ports, so that the client connections of tests running beside
// this one cannot take the port before the server binds it, and no port is
// handed out twice in one process.  A port is also reserved across the
// test programs running at once: a lock file of the port's number in one
// directory (QLM_PORT_LOCKS, else "qlm-port-locks" in the system's
// temporary directory, one for every build tree of the machine), held by
// flock until the process ends, so that two programs that pick a port in
// the same instant cannot both be given it.  (A directory of each build
// tree let a test of one tree be given the port a server of another tree's
// test was about to bind: the server that came second waited 5, then 10,
// then 20 s for its port.)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>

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

inline std::string portLockDirectory()
{
    const char* set = std::getenv("QLM_PORT_LOCKS");
    if (set != nullptr && *set != '\0')
        return set;
    const char* temporary = std::getenv("TMPDIR");
    return std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/qlm-port-locks";
}

// True when the port is now reserved for this process (or there is no
// directory for reservations); the lock stays held until the process ends.
inline bool reservePort(int port)
{
    static const std::string directory = portLockDirectory();
    if (directory.empty())
        return true;
    mkdir(directory.c_str(), 0700);
    std::string path = directory + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true; // fd stays open: the reservation lasts as long as the process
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
        if (given.count(port) == 0 && portBinds(port, SOCK_STREAM) && portBinds(port, SOCK_DGRAM) &&
            reservePort(port)) {
            given.insert(port);
            return port;
        }
    }
}
