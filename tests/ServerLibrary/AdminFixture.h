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
#include "LoopbackSession.h"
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
    void TearDown() override { Admin_SetLookup(nullptr); }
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

// One administration session on a loopback connection from the address
// given.
class Session : public LoopbackSession {
public:
    explicit Session(const char* from = "127.0.0.1") : LoopbackSession(Admin_ServeConnection, from) {}
};

} // namespace adminfixture
