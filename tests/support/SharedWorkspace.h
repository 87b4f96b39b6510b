// One platform root and workspace for every case of a test program: the
// workspace path is read once per process, so programs whose cases need
// Home() share one.  Use QLM_SHARED_WORKSPACE(); at namespace scope and
// SharedRoot() in the cases.
#pragma once

#include "Home.h"
#include "TempRoot.h"
#include "Thread.h"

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

#define QLM_SHARED_WORKSPACE()                                                                  \
    [[maybe_unused]] const auto* const qlmSharedWorkspace =                                    \
        ::testing::AddGlobalTestEnvironment(new SharedWorkspaceEnvironment)
