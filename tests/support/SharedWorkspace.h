// One platform root and workspace for every case of a test program: the
// workspace path is read once per process, so programs whose cases need
// Home() share one.  Use QLM_SHARED_WORKSPACE(); at namespace scope and
// SharedRoot() in the cases; QLM_SHARED_MAIL_HOST("example.org"); for a
// mail host on it.
#pragma once

#include "Home.h"
#include "HostParams.h"
#include "Log.h"
#include "Registry.h"
#include "Sock.h"
#include "Store.h"
#include "TempRoot.h"
#include "Thread.h"
#include "VolAttr.h"

#include <gtest/gtest.h>
#include <string>

inline TempRoot*& SharedRoot()
{
    static TempRoot* root = nullptr;
    return root;
}

class SharedWorkspaceEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Thread_Init();
        SharedRoot() = new TempRoot;
        Home_SetPath(HOME_KEY);
        ASSERT_EQ(Home_Set(SharedRoot()->workspace().c_str()), 0);
        ASSERT_EQ(std::string(Home()), SharedRoot()->workspace());
    }
    void TearDown() override
    {
        delete SharedRoot();
        SharedRoot() = nullptr;
    }
};

#define QLM_SHARED_WORKSPACE()                                                                                         \
    [[maybe_unused]] const auto* const qlmSharedWorkspace =                                                            \
        ::testing::AddGlobalTestEnvironment(new SharedWorkspaceEnvironment)

// The logs and volatile attributes started as well, for cases of the login
// lock-out.  Environments set up in the order added: the workspace first.
class LockoutStateEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(Log_Init(1), 0);
        ASSERT_EQ(VolAttr_Init(), 0);
    }
};

#define QLM_SHARED_WORKSPACE_WITH_LOCKOUT()                                                                            \
    QLM_SHARED_WORKSPACE();                                                                                            \
    [[maybe_unused]] const auto* const qlmLockoutState =                                                               \
        ::testing::AddGlobalTestEnvironment(new LockoutStateEnvironment)

// The host "mx" in a domain of the test's, with the modules a running
// server starts (logs, volatile attributes, store, sockets).  The host
// parameters go to the registry of the workspace's platform root, so the
// workspace's environment is set up first.
class MailHostEnvironment : public ::testing::Environment {
public:
    explicit MailHostEnvironment(const char* domain) : domain_(domain) {}
    void SetUp() override
    {
        ASSERT_NE(SharedRoot(), nullptr);
        ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "Hostname", "mx"), 0);
        ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "Domain", domain_.c_str()), 0);
        ASSERT_EQ(Log_Init(1), 0);
        ASSERT_EQ(VolAttr_Init(), 0);
        ASSERT_EQ(Store_Init(), 0);
        ASSERT_EQ(Sock_Init(nullptr), 0);
    }

private:
    std::string domain_;
};

// The workspace's environment and then the mail host's, in that order.
inline ::testing::Environment* AddSharedMailHost(const char* domain)
{
    ::testing::AddGlobalTestEnvironment(new SharedWorkspaceEnvironment);
    return ::testing::AddGlobalTestEnvironment(new MailHostEnvironment(domain));
}

// At namespace scope of a test program or of a header it includes: the
// variable is inline, so the environments are added once per program.
#define QLM_SHARED_MAIL_HOST(domain)                                                                                   \
    [[maybe_unused]] inline const auto* const qlmSharedMailHost = AddSharedMailHost(domain)
