// Fixture for the administration sessions: one workspace for the test
// program (the workspace home is read once per process), the log owner on
// it, and sessions served on loopback connections by Admin_ServeConnection
// on a thread of their own.  Login names are resolved through a small table
// instead of the delivery index.
#pragma once

#include "Admin.h"
#include "Inbound.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include "LogRecords.h"
#include "SharedWorkspace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace adminfixture {

// Login names (lower case) to mailbox names.
inline std::mutex usersLock;
inline std::map<std::string, std::string> users;

inline std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

inline int lookup(const char* address, char* mailboxName, char* mailboxDirectory, char* redirection)
{
    std::string mailbox;
    {
        std::lock_guard<std::mutex> guard(usersLock);
        auto it = users.find(lower(address));
        if (it == users.end())
            return 0;
        mailbox = it->second;
    }
    if (mailbox == "#fail") {
        ErrMsg_PostMessage("Can't read user index file");
        return -1;
    }
    char directory[STORE_PATHSIZE];
    if (Mailbox_NameDirectory(mailbox.c_str(), 0, directory) < 0)
        return -1;
    if (mailboxName != nullptr)
        Str_Copy(mailboxName, DELIVERY_BUFSIZE, mailbox.c_str());
    if (mailboxDirectory != nullptr)
        Str_Copy(mailboxDirectory, DELIVERY_BUFSIZE, directory);
    if (redirection != nullptr)
        redirection[0] = '\0';
    return 1;
}

// The services that the sessions use, on the shared workspace (register it
// first with QLM_SHARED_WORKSPACE()).
class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(Log_Init(1), 0);
        ASSERT_EQ(Sock_Init(nullptr), 0);
        ASSERT_EQ(Store_Init(), 0);
        ASSERT_EQ(VolAttr_Init(), 0);
        Admin_SetLookup(lookup);
    }
    void TearDown() override
    {
        Admin_SetLookup(nullptr);
    }
};

// A mailbox directory with its "_Configuration.dat" lines, served for the
// login names given.
inline std::string makeMailbox(const std::string& mailbox, const std::vector<std::string>& logins,
                               const std::string& configuration)
{
    char directory[STORE_PATHSIZE];
    Mailbox_NameDirectory(mailbox.c_str(), 0, directory);
    std::string mailboxes = SharedRoot()->workspace() + "/Mailboxes";
    mkdir(mailboxes.c_str(), 0700);
    mkdir(directory, 0700);
    WriteFile(std::string(directory) + "/_Configuration.dat", configuration);
    std::lock_guard<std::mutex> guard(usersLock);
    for (const std::string& login : logins)
        users[lower(login)] = mailbox;
    return directory;
}

// Every record of a log, as its lines without CR LF.
inline std::vector<std::vector<std::string>> logRecords(const std::string& log)
{
    std::vector<std::vector<std::string>> records;
    std::string text = ReadLogText(SharedRoot()->workspace() + "/Logs/" + log);
    std::vector<std::string> current;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(start, end - start);
        start = end + 2;
        if (line == ".") {
            records.push_back(current);
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return records;
}

// The value of a field of a record, or "(none)".
inline std::string field(const std::vector<std::string>& record, const std::string& name)
{
    for (const std::string& line : record)
        if (line.compare(0, name.size() + 2, name + ": ") == 0)
            return line.substr(name.size() + 2);
    return "(none)";
}

// One session: a listener on a loopback port, a client connected to it
// from the address given, and the server's thread running the session.
class Session {
public:
    explicit Session(const char* from = "127.0.0.1")
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        server_ = std::thread([this] {
            ErrMsg_InitThread();
            BufIo* channel = nullptr;
            char peer[64] = "";
            if (Sock_Accept(&listener_, peer, &channel) == 0) {
                result_ = Admin_ServeConnection(&channel, peer);
                if (result_ < 0)
                    for (int i = ErrMsg_Count() - 1; i >= 0; i--)
                        errors_.push_back(ErrMsg_Text(i));
            }
            ErrMsg_ExitThread();
        });
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in c{};
        c.sin_family = AF_INET;
        inet_pton(AF_INET, from, &c.sin_addr);
        bind(client_, reinterpret_cast<sockaddr*>(&c), sizeof c);
        connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        greeting_ = line();
    }

    ~Session()
    {
        closeClient();
        if (server_.joinable())
            server_.join();
        close(listener_);
    }

    const std::string& greeting() const { return greeting_; }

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
    // connection, "(timeout)" after 10 s without one.
    std::string line(int seconds = 10)
    {
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return l;
            }
            pollfd p{client_, POLLIN, 0};
            if (poll(&p, 1, seconds * 1000) <= 0)
                return "(timeout)";
            char chunk[4096];
            ssize_t n = recv(client_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "(closed)";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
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

    const std::vector<std::string>& errors() const { return errors_; }

private:
    int listener_ = -1;
    int client_ = -1;
    std::thread server_;
    int result_ = 99;
    std::vector<std::string> errors_;
    std::string buffer_;
    std::string greeting_;
};

} // namespace adminfixture
