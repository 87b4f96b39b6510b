#include "TempRoot.h"

#include "Services.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A loopback port of this process that no server can take and where
// nothing answers: a socket bound to it that never listens (TCP: a connect
// is refused), or is connected elsewhere (UDP: a datagram from anyone else
// is refused).  Held until the process ends.
int placeholderPort(int type)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("no placeholder port");
    if (type == SOCK_DGRAM) {
        sockaddr_in discard = a;
        discard.sin_port = htons(9);
        if (connect(s, reinterpret_cast<sockaddr*>(&discard), sizeof discard) != 0)
            throw std::runtime_error("no placeholder port");
    }
    return ntohs(a.sin_port);
}

// The services of the suite, each at a placeholder port of this process,
// in the format of /etc/services: what a test reaches that did not give a
// service a port of its own, in place of the host's standard ports.
const std::string& sandboxServices()
{
    static std::once_flag made;
    static std::string text;
    std::call_once(made, [] {
        for (const char* name : {"smtp", "pop3", "imap4", "nwd-mbadmin", "nwd-mbadmin-h"})
            text += std::string(name) + "\t" + std::to_string(placeholderPort(SOCK_STREAM)) + "/tcp\n";
        text += "domain\t" + std::to_string(placeholderPort(SOCK_DGRAM)) + "/udp\n";
    });
    return text;
}

// The same list as the system's services database of the process, so that a
// test whose own services file leaves a service out does not reach the
// host's port either.  Written once, in a directory of its own that goes
// when the process ends.
void sandboxSystemServices()
{
    static std::once_flag made;
    std::call_once(made, [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qlmtest-services.XXXXXX";
        static std::string directory;
        char* dir = mkdtemp(pattern.data());
        if (dir == nullptr)
            throw std::runtime_error("mkdtemp failed");
        directory = dir;
        static std::string file = directory + "/services";
        WriteFile(file, sandboxServices());
        Services_SetSystemFile(file.c_str());
        std::atexit([] { RemoveTree(directory); });
    });
}

} // namespace

TempRoot::TempRoot()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qlmtest.XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = made;
    workspace_ = path_ + "/workspace";
    mkdir(workspace_.c_str(), 0700);
    const char* prev = std::getenv("QLM_ROOT");
    hadPrevious_ = prev != nullptr;
    if (prev != nullptr)
        previous_ = prev;
    setenv("QLM_ROOT", path_.c_str(), 1);
    // No test reaches a standard port of the host or a name server of the
    // network unless it says so: its look-ups of host names answer from the
    // host's own list of names only.
    sandboxSystemServices();
    WriteFile(file("services"), sandboxServices());
    WriteFile(file("hosts"), ReadFile("/etc/hosts"));
}

TempRoot::~TempRoot()
{
    if (hadPrevious_)
        setenv("QLM_ROOT", previous_.c_str(), 1);
    else
        unsetenv("QLM_ROOT");
    RemoveTree(path_);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string> FilesIn(const std::string& directory, const std::string& suffix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> PathsIn(const std::string& directory, const std::string& suffix)
{
    std::vector<std::string> paths = FilesIn(directory, suffix);
    for (std::string& path : paths)
        path = directory + "/" + path;
    return paths;
}
