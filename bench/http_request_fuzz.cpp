// A seeded mutator over the web server's request handling: every input is
// sent to a real loopback connection and served by Http_ServeConnection on
// a workspace with a few template pages, so that the request parser, the
// query parser, the file look-up and the template engine all see it.  A
// crash, a sanitizer report or a hang (the run is timed per input) is a
// fault; answers are not checked.
//
//     http_request_fuzz [N | --iterations N] [--seed S] [--verbose]
//
// Build with -DQLM_SANITIZE=address for the useful runs.
#include "FuzzMutate.h"
#include "Home.h"
#include "HttpRequest.h"
#include "Log.h"
#include "Sock.h"
#include "Thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Requests to start from: lower-case method and version, a conditional HEAD, a path climbing above
// the root, and an absolute URL whose letter case differs from Sub/Inner.htm on disk. In the form
// post, Content-Length 27 is the exact length of the body, and its second field decodes to
// $value(a), so template syntax arrives as data.
const char* const seeds[] = {
    "GET / HTTP/1.0\r\n\r\n",
    "get /page.htm?a=1&b=x%2By+z&l=one%0Atwo&c=1 http/1.0\r\nIf-Modified-Since: x\r\n\r\n",
    "POST /page.htm HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 27\r\n\r\na=%3Cb%3E&b=%24value%28a%29",
    "HEAD /file.txt HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
    "GET http://host/Sub/INNER.HTM?x=1\r\n",
    "GET /page.htm?Action=stub/login&a=b HTTP/1.0\r\n\r\n",
    "GET /../secret HTTP/1.0\r\n\r\n",
};

// Pieces handed to the mutator: escapes cut short or with a bad digit ("%4", "%G1"), path steps,
// header names and values, and template directives opened without their end.
const char* const tokens[] = {
    "%",
    "%00",
    "%4",
    "%G1",
    "%2e",
    "&",
    "=",
    "?",
    "/",
    "../",
    "..\\",
    "/./",
    "\r\n",
    "\n",
    "\r\n\r\n",
    " HTTP/1.0",
    "Content-Length: ",
    "Content-Length: 4196\r\n",
    "Content-Type: application/x-www-form-urlencoded\r\n",
    "Action=",
    "$value(",
    "$inline(",
    "$pass(",
    "$directory(/",
    ")",
    "<!--#loop over=\"",
    "<!--#/loop -->",
    "<!--#if arg=\"",
    "\"-->",
    "HTTP://",
    "If-Modified-Since: ",
};

// Each pair is a path below Http and the file's text. page.htm takes its loop list, loop start,
// condition and include name from query fields, so a mutated query steers the template engine as
// well. The names must match the seeds: l=one%0Atwo, for example, decodes to a two-line list for
// the first loop. Sub/Inner.htm includes itself, so a request for it exercises recursion.
const char* const pages[][2] = {
    {"index.htm", "Home $value(Url) $value(Variables)\n"},
    {"page.htm", "<p>$value(a) $url($value(b)) $pass(a%0Ab)</p>\n"
                 "<!--#loop over=\"$value(l)\" omit=\"$value(o)\" -->[$loopindex(0)]<!--#/loop -->\n"
                 "<!--#if arg=\"$value(c)\" -->c<!--#else -->no c<!--#/if -->\n"
                 "<!--#loop from=\"$value(f)\" to=\"3\" -->$loopindex(0)<!--#/loop -->\n"
                 "$directory(/Sub/*.htm) $inline(stub/list) $value($value(n))\n"
                 "<!--#include file=\"$value(i)\" -->\n"},
    {"Sub/Inner.htm", "inner $value(x)\n<!--#include file=\"Sub/Inner.htm\" -->\n"},
    {"file.txt", "static file\n"},
};

std::string mutate(std::mt19937& rng, const std::string& s)
{
    // Built on the first call and kept; std::end bounds the table, so a token added to the array
    // needs no count changed here.
    static const std::vector<std::string> pieces(std::begin(tokens), std::end(tokens));
    static const fuzz::Limits limits = {4, 65536, "", 3000};
    return fuzz::mutate(s, rng, "a%/\r=&$", pieces, limits);
}

// Serves one input through a loopback connection; false when that could not
// be set up.
bool serve(int* listener, int port, const std::string& input, bool verbose)
{
    // One thread plays both ends. The kernel completes the connection in the listener's queue, so
    // the client can connect and send before Sock_Accept runs.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return false;
    send(client, input.data(), input.size(), MSG_NOSIGNAL);
    // The server now meets an end of input after the request, so a missing blank line or a
    // Content-Length beyond the body does not leave it waiting for bytes that never come.
    shutdown(client, SHUT_WR);
    char peer[64];
    BufIo* connection = nullptr;
    if (Sock_Accept(listener, peer, &connection) != 0) {
        close(client);
        return false;
    }
    Http_ServeConnection(&connection, peer);
    std::string reply;
    char buffer[65536];
    ssize_t n;
    // Reads until the other end closes (0) or an error (negative), so the whole reply is taken in
    // before the next input starts.
    while ((n = recv(client, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    close(client);
    if (verbose)
        std::printf("%zu bytes in, %zu out: %.60s\n", input.size(), reply.size(), reply.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    long iterations = 2000;
    unsigned seed = 1;
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        // A value must follow the option: "--iterations" as the last argument fails the i + 1 <
        // argc test, falls through the chain and ends in the usage message with status 2.
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc)
            iterations = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            seed = static_cast<unsigned>(std::atol(argv[++i]));
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else if (argv[i][0] >= '1' && argv[i][0] <= '9') // the count alone
            iterations = std::atol(argv[i]);
        else {
            std::fprintf(stderr, "usage: %s [N | --iterations N] [--seed S] [--verbose]\n", argv[0]);
            return 2;
        }
    }

    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/qlmfuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    std::string root = dir, workspace = root + "/workspace";
    setenv("QLM_ROOT", root.c_str(), 1);
    for (const auto& p : pages) {
        fs::path path = workspace + "/Http/" + p[0];
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so each page is complete on
        // disk before any request can ask for it.
        std::ofstream(path) << p[1];
    }
    Thread_Init();
    Home_SetPath(HOME_KEY);
    int listener = -1;
    // The calls run left to right and stop at the first failure, so the listener is bound only
    // once the workspace and the log are ready.
    if (Home_Set(workspace.c_str()) != 0 || Log_Init(1) != 0 || Sock_Bind(nullptr, 0, &listener) != 0) {
        std::fprintf(stderr, "cannot set up the workspace or the listener\n");
        return 1;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Sock_Bind was given 0 and no fixed port, so the number the clients connect to is read back
    // from the socket.
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    int port = ntohs(sa.sin_port);

    // The generator's sequence is fixed by its seed, but each input depends on the draws before
    // it: to see input 500 again, run with the same seed from the start.
    std::mt19937 rng(seed);
    auto started = std::chrono::steady_clock::now();
    double slowest = 0;
    for (long i = 0; i < iterations; i++) {
        std::string input = mutate(rng, seeds[rng() % (sizeof seeds / sizeof *seeds)]);
        // Taken after the mutation, so the time covers connecting, serving and reading the reply.
        auto t0 = std::chrono::steady_clock::now();
        if (!serve(&listener, port, input, verbose)) {
            std::fprintf(stderr, "loopback connection failed\n");
            return 1;
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (took > slowest)
            slowest = took;
        if (took > 10) {
            std::fprintf(stderr, "input %ld took %.1f s\n", i, took);
            return 1;
        }
    }
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%ld inputs in %.1f s, slowest %.3f s\n", iterations, total, slowest);
    Sock_Unbind(&listener);
    fs::remove_all(root);
    return 0;
}
