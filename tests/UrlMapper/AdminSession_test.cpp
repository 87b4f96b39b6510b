// The session table: ids, the lookup by id and browser address, the pool
// of connections with its limit and reuse, and the end of sessions by
// logout and by age (an injected clock), with QUIT on every connection.
#include "AdminSession.h"
#include "Clock.h"
#include "ErrMsg.h"
#include "FakeAdmin.h"
#include "Sock.h"
#include "TempRoot.h"
#include "Thread.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Lines = std::vector<std::string>;

std::atomic<time_t> fakeNow{1000000};
time_t fakeClock()
{
    return fakeNow.load();
}

const char* const CONFIG = R"({"users": {"admin": "pw"}, "mailbox_of": {"admin": "Admin@example"}})";

class AdminSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread_Init();
        Sock_Init(nullptr);
        fakeNow = 1000000;
        AdminSession_SetClock(fakeClock);
        ASSERT_EQ(AdminSession_Init(), 0);
    }
    void TearDown() override
    {
        AdminSession_Fini();
        AdminSession_SetClock(nullptr);
        ErrMsg_Clear();
    }

    // A session of admin from the address given; its id.
    std::string login(const char* proxy = "[127.0.0.1]")
    {
        char id[ADMINSESSION_IDSIZE], error[ADMINCONN_LINESIZE];
        EXPECT_EQ(AdminSession_Create("admin", "pw", "127.0.0.1", "Clear", proxy, id, error), 1) << error;
        return id;
    }

    TempRoot root;
    FakeAdmin server{root, CONFIG};
};

TEST_F(AdminSessionTest, IdsAndLookup)
{
    std::string a = login(), b = login();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);

    AdminSession* s = AdminSession_Find(a.c_str(), "[127.0.0.1]");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->loginName, "Admin@example");
    AdminSession_Release(s);
    // The id is only good with the address it was made for, and whole.
    EXPECT_EQ(AdminSession_Find(a.c_str(), "[127.0.0.2]"), nullptr);
    EXPECT_EQ(AdminSession_Find(a.substr(0, 31).c_str(), "[127.0.0.1]"), nullptr);
    EXPECT_EQ(AdminSession_Find((a + "0").c_str(), "[127.0.0.1]"), nullptr);
    EXPECT_EQ(AdminSession_Find(nullptr, "[127.0.0.1]"), nullptr);
    EXPECT_EQ(AdminSession_Find(a.c_str(), nullptr), nullptr);
}

TEST_F(AdminSessionTest, RefusedLoginGivesTheServersLine)
{
    char id[ADMINSESSION_IDSIZE], error[ADMINCONN_LINESIZE];
    EXPECT_EQ(AdminSession_Create("admin", "bad", "127.0.0.1", "Clear", "[127.0.0.1]", id, error), -1);
    EXPECT_STREQ(error, "-NoSubscription Login refused");
    EXPECT_STREQ(id, "");
    EXPECT_EQ(AdminSession_Count(), 0);
    WriteFile(root.file("services"), "nwd-mbadmin\t1/tcp\n");
    EXPECT_EQ(AdminSession_Create("admin", "pw", "127.0.0.1", "Clear", "[127.0.0.1]", id, error), -1);
    EXPECT_STREQ(error, "Login failed.");
}

TEST_F(AdminSessionTest, PoolLimitAndReuse)
{
    AdminSession* s = AdminSession_Find(login().c_str(), "[127.0.0.1]");
    ASSERT_NE(s, nullptr);
    char error[ADMINCONN_LINESIZE];
    std::vector<AdminConnection*> taken;
    for (int i = 0; i < ADMINSESSION_POOLMAX; i++) {
        AdminConnection* c = AdminSession_TakeConnection(s, error);
        ASSERT_NE(c, nullptr) << error;
        taken.push_back(c);
    }
    // With every place taken and none coming back within the connections'
    // time-out (1 s here), the form is refused.
    AdminSession_SetTimeout(1);
    EXPECT_EQ(AdminSession_TakeConnection(s, error), nullptr);
    EXPECT_STREQ(error, "Cannot connect to Quillon MailServer - Too many administration connections");
    AdminSession_SetTimeout(ADMINSESSION_TIMEOUT);
    AdminSession_ReturnConnection(s, taken[3]);
    EXPECT_EQ(AdminSession_TakeConnection(s, error), taken[3]);
    EXPECT_EQ(server.connections(), ADMINSESSION_POOLMAX);

    // A form that finds the pool full waits for a connection to come back
    // and gets it as it comes back, well before its time-out (30 s here)
    // runs out.
    AdminSession_SetTimeout(30);
    AdminConnection* waited = nullptr;
    std::atomic<double> got{0};
    std::thread form([&] {
        char e[ADMINCONN_LINESIZE];
        waited = AdminSession_TakeConnection(s, e);
        got = Clock_Monotonic();
    });
    while (AdminSession_Waiting(s) == 0)
        std::this_thread::yield();
    double returned = Clock_Monotonic();
    AdminSession_ReturnConnection(s, taken[7]);
    form.join();
    AdminSession_SetTimeout(ADMINSESSION_TIMEOUT);
    EXPECT_EQ(waited, taken[7]);
    EXPECT_LT(got - returned, 20.0);
    EXPECT_EQ(server.connections(), ADMINSESSION_POOLMAX);

    // A lost connection leaves the pool when returned; a new one takes its place.
    AdminConn_Close(taken[5]);
    AdminSession_ReturnConnection(s, taken[5]);
    AdminConnection* fresh = AdminSession_TakeConnection(s, error);
    ASSERT_NE(fresh, nullptr) << error;
    EXPECT_EQ(server.connections(), ADMINSESSION_POOLMAX + 1);
    for (AdminConnection* c : taken)
        if (c != taken[5])
            AdminSession_ReturnConnection(s, c);
    AdminSession_ReturnConnection(s, fresh);
    AdminSession_Release(s);
}

// The descriptors the process has open.
size_t openDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

TEST_F(AdminSessionTest, ConnectionDetachedWhileTakenIsClosedWhenGivenBack)
{
    AdminSession* s = AdminSession_Find(login().c_str(), "[127.0.0.1]");
    ASSERT_NE(s, nullptr);
    char error[ADMINCONN_LINESIZE];
    AdminConnection* c = AdminSession_TakeConnection(s, error);
    ASSERT_NE(c, nullptr) << error;
    size_t open = openDescriptors();
    // A cancel takes it out of the pool while its form is still at work;
    // the form then gives it back: its socket is closed, not kept.
    AdminSession_DetachConnection(s, c);
    AdminSession_ReturnConnection(s, c);
    EXPECT_EQ(openDescriptors(), open - 1);
    EXPECT_EQ(server.linesWhenClosed(1).back(), "closed");
    // The pool does not offer it again.
    AdminConnection* fresh = AdminSession_TakeConnection(s, error);
    ASSERT_NE(fresh, nullptr) << error;
    EXPECT_EQ(server.connections(), 2);
    AdminSession_ReturnConnection(s, fresh);
    AdminSession_Release(s);
}

TEST_F(AdminSessionTest, UnusedSessionsEndWithQuitOnEveryConnection)
{
    std::string id = login();
    AdminSession* s = AdminSession_Find(id.c_str(), "[127.0.0.1]");
    ASSERT_NE(s, nullptr);
    char error[ADMINCONN_LINESIZE];
    AdminConnection* a = AdminSession_TakeConnection(s, error);
    AdminConnection* b = AdminSession_TakeConnection(s, error);
    ASSERT_NE(b, nullptr);
    AdminSession_ReturnConnection(s, a);
    AdminSession_ReturnConnection(s, b);
    AdminSession_Release(s);
    ASSERT_EQ(server.connections(), 2);

    fakeNow += ADMINSESSION_IDLE; // exactly the limit: still there
    s = AdminSession_Find(id.c_str(), "[127.0.0.1]");
    ASSERT_NE(s, nullptr);
    AdminSession_Release(s);
    fakeNow += ADMINSESSION_IDLE + 1;
    EXPECT_EQ(AdminSession_Find(id.c_str(), "[127.0.0.1]"), nullptr);
    EXPECT_EQ(AdminSession_Count(), 0);
    for (int n : {1, 2}) {
        Lines l = server.linesWhenClosed(n);
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(l[l.size() - 2], "QUIT");
    }
}

TEST_F(AdminSessionTest, ReaperEndsIdleSessionsAndLeavesBusyOnesToTheirLastUser)
{
    std::string idle = login(), busy = login();
    AdminSession* s = AdminSession_Find(busy.c_str(), "[127.0.0.1]");
    ASSERT_NE(s, nullptr);
    fakeNow += ADMINSESSION_IDLE + 1;
    AdminSession_Sweep();
    EXPECT_EQ(AdminSession_Count(), 1);                                 // the idle one is gone
    EXPECT_EQ(AdminSession_Find(busy.c_str(), "[127.0.0.1]"), nullptr); // ended
    AdminSession_Release(s);
    EXPECT_EQ(AdminSession_Count(), 0);
    EXPECT_EQ(server.linesWhenClosed(1).back(), "closed");
    EXPECT_EQ(server.linesWhenClosed(2).back(), "closed");
}

TEST_F(AdminSessionTest, LogoutDuringAFormFreesTheSessionWhenTheFormEnds)
{
    std::string id = login();
    AdminSession* form = AdminSession_Find(id.c_str(), "[127.0.0.1]");
    AdminSession* other = AdminSession_Find(id.c_str(), "[127.0.0.1]");
    ASSERT_NE(other, nullptr);
    char error[ADMINCONN_LINESIZE];
    AdminConnection* c = AdminSession_TakeConnection(form, error);
    ASSERT_NE(c, nullptr);
    AdminSession_Logout(other);
    AdminSession_Release(other);
    EXPECT_EQ(AdminSession_Find(id.c_str(), "[127.0.0.1]"), nullptr);
    EXPECT_EQ(AdminSession_Count(), 1);
    // The form still has its connection and can finish its work.
    EXPECT_EQ(AdminConn_Command(c, "show server "), 1);
    EXPECT_EQ(AdminConn_Command(c, "."), 1);
    AdminSession_ReturnConnection(form, c);
    AdminSession_Release(form);
    EXPECT_EQ(AdminSession_Count(), 0);
    EXPECT_EQ(server.linesWhenClosed(1),
              (Lines{"proxy address [127.0.0.1]", "login clear admin pw", "show server ", ".", "QUIT", "closed"}));
}

// More forms at once than the pool has places: every one gets a connection
// of its own (a command and its reply on it), none is refused, and the
// pool never grows past its limit.
TEST_F(AdminSessionTest, MoreFormsThanPlacesAllGetAConnection)
{
    std::string id = login();
    const int forms = 4 * ADMINSESSION_POOLMAX;
    std::atomic<int> found{0}, served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < forms; t++)
        threads.emplace_back([&] {
            char error[ADMINCONN_LINESIZE];
            for (int i = 0; i < 10; i++) {
                AdminSession* s = AdminSession_Find(id.c_str(), "[127.0.0.1]");
                if (s == nullptr)
                    continue;
                found++;
                AdminConnection* c = AdminSession_TakeConnection(s, error);
                if (c != nullptr) {
                    if (AdminConn_Command(c, "show server ") == 1 && AdminConn_EndDialogue(c) == 1)
                        served++;
                    AdminSession_ReturnConnection(s, c);
                }
                AdminSession_Release(s);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(found.load(), forms * 10);
    EXPECT_EQ(served.load(), forms * 10);
    EXPECT_LE(server.connections(), ADMINSESSION_POOLMAX);
}

} // namespace
