// A byte-checking load client for bench/http_serve.py: sends one request
// (read from a file) a given number of times over a number of concurrent
// connections, one connection per request (HTTP/1.0, no keep-alive), and
// compares every answer with the expected one: status 200 and the body
// byte for byte.  A short, cut or different page counts as wrong.
//
//     http_load PORT REQUEST-FILE BODY-FILE REQUESTS CONNECTIONS
//
// Prints "pages N wrong W seconds S rate R" (R: whole pages a second) and
// the first wrong answer's size; exits 1 when any page was wrong.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string readAll(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One exchange: the whole answer, or empty on a connection failure.
std::string exchange(int port, const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

bool whole(const std::string& answer, const std::string& body)
{
    if (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0)
        return false;
    if (answer.compare(9, 3, "200") != 0)
        return false;
    size_t start = answer.find("\r\n\r\n");
    return start != std::string::npos && answer.compare(start + 4, std::string::npos, body) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: http_load PORT REQUEST-FILE BODY-FILE REQUESTS CONNECTIONS\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::string request = readAll(argv[2]), body = readAll(argv[3]);
    long requests = std::atol(argv[4]);
    int connections = std::atoi(argv[5]);
    std::atomic<long> left{requests}, wrong{0};
    std::mutex firstLock;
    long firstSize = -1;
    auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; c++)
        threads.emplace_back([&] {
            while (left.fetch_sub(1) > 0) {
                std::string answer = exchange(port, request);
                if (!whole(answer, body)) {
                    wrong++;
                    std::lock_guard<std::mutex> guard(firstLock);
                    if (firstSize < 0)
                        firstSize = static_cast<long>(answer.size());
                }
            }
        });
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("pages %ld wrong %ld seconds %.3f rate %.1f first-wrong-size %ld\n", requests, wrong.load(), seconds,
                static_cast<double>(requests - wrong.load()) / seconds, firstSize);
    return wrong.load() == 0 ? 0 : 1;
}
