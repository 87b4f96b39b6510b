// Fixture of the router tests: one platform root and workspace for the
// process (the workspace and the host name are read once per process), a
// name server on loopback with a zone of the test's own, and a delivery
// index of the test's own.  Each case starts with empty message
// directories, default settings and an empty zone.
//
// The delivery index is a stand-in defined here: this program's
// Delivery_LookupUser takes the place of the library's, so that the router
// is tested against exactly the mailboxes and redirections a case sets up.
#pragma once

#include "Delivery.h"
#include "DnsServer.h"
#include "HostParams.h"
#include "Registry.h"
#include "Route.h"
#include "Router.h"
#include "SharedWorkspace.h"
#include "Split.h"
#include "TempRoot.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include "LogRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace routertest {

// ---------------------------------------------------------------------------
// Delivery index stand-in: exact names (ignoring case), or "*" and a suffix
// whose redirection's "*" stands for the uncovered part in upper case.
struct User {
    std::string mailbox;
    std::string directory;
    std::string redirection;
};

inline std::mutex usersLock;
inline std::map<std::string, User> users; // upper-cased name or "*suffix"
inline int lookupFailure = 0;             // 1: every look-up fails
inline std::vector<std::string> lookups;  // the addresses asked for

inline std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace routertest

int Delivery_LookupUser(const char* address, char* mailboxName, char* mailboxDirectory, char* redirection)
{
    using namespace routertest;
    std::lock_guard<std::mutex> guard(usersLock);
    lookups.push_back(address);
    if (lookupFailure) {
        ErrMsg_PostMessage("Local delivery index not yet available");
        return -1;
    }
    std::string u = Upper(address);
    std::string local = u.substr(0, u.find('@'));
    const User* found = nullptr;
    std::string uncovered;
    for (const std::string& key : {u, local})
        if (found == nullptr && users.count(key) != 0)
            found = &users[key];
    for (const auto& [key, user] : users) {
        if (found != nullptr || key[0] != '*')
            continue;
        std::string suffix = key.substr(1);
        if (u.size() >= suffix.size() && u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found = &user;
            uncovered = u.substr(0, u.size() - suffix.size());
            uncovered = uncovered.substr(0, uncovered.find('@'));
        }
    }
    if (found == nullptr)
        return 0;
    std::string r = found->redirection;
    size_t star = r.find('*');
    if (star != std::string::npos && !found->redirection.empty())
        r.replace(star, 1, uncovered);
    Str_Copy(mailboxName, DELIVERY_BUFSIZE, found->mailbox.c_str());
    Str_Copy(mailboxDirectory, DELIVERY_BUFSIZE, found->directory.c_str());
    Str_Copy(redirection, DELIVERY_BUFSIZE, r.c_str());
    return 1;
}

QLM_SHARED_MAIL_HOST("example.org");

namespace routertest {

using namespace fakedns;

inline TempRoot*& shared = SharedRoot();

// The names of the files of a directory ending with ext, sorted.
inline std::vector<std::string> FilesOf(const std::string& directory, const std::string& ext = ".821")
{
    return FilesIn(directory, ext);
}

// The contents of every message file of a directory, in name order.
inline std::vector<std::string> Messages(const std::string& directory)
{
    std::vector<std::string> out;
    for (const std::string& name : FilesOf(directory))
        out.push_back(ReadFile(directory + "/" + name));
    return out;
}

// The records of a log whose "Event" is event (every record when empty),
// oldest first.
inline std::vector<LogRecord> LogRecords(const char* log, const std::string& event = "")
{
    std::string directory = shared->workspace() + "/Logs/" + log;
    std::string text;
    for (const std::string& name : FilesOf(directory, ".log"))
        text += ReadFile(directory + "/" + name);
    return ParseLogRecords(text, event);
}

// The look-up servers of a case run on the thread of the pass that starts
// them, so that one pass routes every file before it returns; what they
// hand on counts for the pass (Pass()).
inline std::atomic<int> lookupHandedOn{0};

inline int ServeLookupsHere()
{
    int n = Router_ServeLookups();
    if (n > 0)
        lookupHandedOn += n;
    return 1;
}

// Or on threads of their own, as the server runs them, which a case joins
// (JoinLookupServers) before it ends.
inline std::mutex lookupThreadsLock;
inline std::vector<std::thread> lookupThreads;

inline int ServeLookupsOnThread()
{
    std::lock_guard<std::mutex> guard(lookupThreadsLock);
    lookupThreads.emplace_back([] {
        ErrMsg_InitThread();
        ServeLookupsHere();
        ErrMsg_ExitThread();
    });
    return 1;
}

inline void JoinLookupServers()
{
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> guard(lookupThreadsLock);
        running.swap(lookupThreads);
    }
    for (std::thread& t : running)
        t.join();
}

// The zone of the test name server: MX and A records per name; names not
// in it do not exist.
struct ZoneEntry {
    std::vector<std::pair<int, std::string>> mx;
    std::vector<std::vector<int>> a;
};

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ErrMsg_ExitThread();
        ErrMsg_InitThread();
        home = shared->workspace();
        for (const char* d : {"Router", "Mailboxes", "Domains"})
            RemoveTree(home + "/" + d);
        VolAttr_Forget(); // the leases and retry state of the case before
        ASSERT_EQ(Store_CreateDirectory((home + "/Router").c_str()), 0);
        ASSERT_EQ(Store_CreateDirectory((home + "/Mailboxes/DeadLetters").c_str()), 0);
        {
            std::lock_guard<std::mutex> guard(usersLock);
            users.clear();
            lookups.clear();
            lookupFailure = 0;
        }
        logStart = LogRecords("MessageOperations").size();
        errorStart = 0;
        errorStart = ErrorText().size();
        host = Sock_HostName();
        ASSERT_FALSE(host.empty());
        Router_SetLookupStarter(ServeLookupsHere);
        StartNameServer();
        // The local host's name is in the zone as a host of a loopback
        // address, so that it is a local domain.
        Zone(host, {}, {{127, 0, 0, 1}});
        Configure("WorkPollInterval: 1\r\n");
    }
    void TearDown() override
    {
        ReleaseAnswers();
        JoinLookupServers();
        server_.reset();
        Dns_SetTiming(nullptr);
        Dns_Forget();
        Router_SetServerStarter(nullptr);
        Router_SetLookupStarter(nullptr);
    }

    void StartNameServer()
    {
        Dns_Forget();
        DnsTiming fast = {5, 20, 150, 300, 500};
        Dns_SetTiming(&fast);
        zone_.clear();
        server_ = std::make_unique<TestServer>("127.0.0.1", 0, [this](const Query& q) {
            std::vector<Datagram> reply{{Build(q).b}};
            reply[0].held = Holding(q.name);
            return reply;
        });
        ASSERT_TRUE(server_->ok());
        WriteFile(shared->file("services"), "domain\t\t" + std::to_string(server_->port()) + "/udp\n");
        ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "NameServer", "127.0.0.1"), 0);
    }

    // The answer of the zone to a query.
    Msg Build(const Query& q)
    {
        std::lock_guard<std::mutex> guard(zoneLock_);
        auto it = zone_.find(Upper(q.name));
        if (it == zone_.end())
            return Reply(q, 0, 3);
        const ZoneEntry& e = it->second;
        if (q.type == DNS_TYPE_MX) {
            Msg m = Reply(q, static_cast<int>(e.mx.size()));
            for (const auto& [preference, name] : e.mx)
                Mx(m, preference, name);
            return m;
        }
        Msg m = Reply(q, q.type == DNS_TYPE_A ? static_cast<int>(e.a.size()) : 0);
        if (q.type == DNS_TYPE_A)
            for (const auto& a : e.a)
                A(m, a[0], a[1], a[2], a[3]);
        return m;
    }

    // A name of the zone with MX records ("pref host" pairs) and A records.
    void Zone(const std::string& name, std::vector<std::pair<int, std::string>> mx,
              std::vector<std::vector<int>> a = {})
    {
        std::lock_guard<std::mutex> guard(zoneLock_);
        zone_[Upper(name)] = ZoneEntry{std::move(mx), std::move(a)};
    }
    int Queries() const { return server_->queries(); }

    // The name server keeps its answers about name (ignoring case) until
    // ReleaseAnswers, and answers every other at once: a look-up of it waits
    // as long as the case wants (with timing that lets the resolver wait
    // that long for one answer).
    void HoldAnswers(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(holdLock_);
        held_ = Upper(name);
        heldAsked_ = false;
    }
    void ReleaseAnswers()
    {
        {
            std::lock_guard<std::mutex> guard(holdLock_);
            held_.clear();
        }
        if (server_ != nullptr)
            server_->sendHeld();
    }
    // Whether the name held has been asked about since HoldAnswers.
    bool HeldAsked()
    {
        std::lock_guard<std::mutex> guard(holdLock_);
        return heldAsked_;
    }

    // The workspace's settings, read again at the next use.
    void Configure(const std::string& settings)
    {
        WriteFile(home + "/" CONFIG_FILE, settings);
        Router_ForgetConfiguration();
        Router_ReadConfiguration();
    }

    // A mailbox directory under Mailboxes serving a user.
    std::string Mailbox(const std::string& name, const std::string& user, const std::string& redirection = "",
                        const std::string& attributes = "")
    {
        std::string directory = home + "/Mailboxes/" + name;
        EXPECT_EQ(Store_CreateDirectory(directory.c_str()), 0);
        if (!attributes.empty())
            WriteFile(directory + "/" CONFIG_FILE, attributes);
        std::lock_guard<std::mutex> guard(usersLock);
        users[Upper(user)] = User{name, directory, redirection};
        return directory;
    }

    // Writes a message file into "Router".
    std::string Queue(const std::string& text, const std::string& name = "")
    {
        static int counter = 0;
        std::string file = name.empty() ? "T" + std::to_string(1000000 + counter++) + ".821" : name;
        WriteFile(home + "/Router/" + file, text);
        return file;
    }

    // One pass of slot 1 over "Router", with the files its look-up servers
    // handed on.
    int Pass()
    {
        lookupHandedOn = 0;
        int n = Router_ServePass(1);
        return n < 0 ? n : n + lookupHandedOn;
    }

    std::vector<LogRecord> NewRecords(const std::string& event)
    {
        std::vector<LogRecord> all = LogRecords("MessageOperations");
        std::vector<LogRecord> out;
        for (size_t i = logStart; i < all.size(); i++)
            if (all[i]["Event"] == event)
                out.push_back(all[i]);
        return out;
    }
    // The text of the "Errors" log written since the case began.
    std::string ErrorText()
    {
        std::string directory = home + "/Logs/Errors";
        std::string all;
        for (const std::string& name : FilesOf(directory, ".log"))
            all += ReadFile(directory + "/" + name);
        return all.size() > errorStart ? all.substr(errorStart) : std::string();
    }
    // true when an error record of this case holds text as an "Error" line.
    bool Logged(const std::string& text) { return ErrorText().find("Error: " + text + "\r\n") != std::string::npos; }

    std::string home;
    std::string host;
    size_t logStart = 0;
    size_t errorStart = 0;

private:
    bool Holding(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(holdLock_);
        if (held_.empty() || Upper(name) != held_)
            return false;
        heldAsked_ = true;
        return true;
    }

    std::mutex holdLock_;
    std::string held_;
    bool heldAsked_ = false;
    std::unique_ptr<TestServer> server_;
    std::mutex zoneLock_;
    std::map<std::string, ZoneEntry> zone_;
};

} // namespace routertest
