// One platform root and workspace for every case of a test program: the
// workspace path is read once per process, so programs whose cases need
// Home() share one.  Use QLM_SHARED_WORKSPACE(); at namespace scope and
// SharedRoot() in the cases.
#pragma once

#include "Home.h"
#include "Log.h"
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
