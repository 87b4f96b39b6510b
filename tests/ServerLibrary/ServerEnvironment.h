// One platform root and workspace for every case of a test program of the
// mail server's modules, with the host named mx.example.test and the
// modules a running server initialises at start (logs, volatile
// attributes, store, sockets).  ServerRoot() in the cases.
#pragma once

#include "HostParams.h"
#include "Registry.h"
#include "TempRoot.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

inline TempRoot*& ServerRoot()
{
    static TempRoot* root = nullptr;
    return root;
}

class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        Thread_Init();
        ServerRoot() = new TempRoot;
        Home_SetPath(HOME_KEY);
        ASSERT_EQ(Home_Set(ServerRoot()->workspace().c_str()), 0);
        ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "Hostname", "mx"), 0);
        ASSERT_EQ(Reg_SetString(HOSTPARAMS_KEY, "Domain", "example.test"), 0);
        ASSERT_EQ(Log_Init(1), 0);
        ASSERT_EQ(VolAttr_Init(), 0);
        ASSERT_EQ(Store_Init(), 0);
        ASSERT_EQ(Sock_Init(nullptr), 0);
    }
    void TearDown() override
    {
        delete ServerRoot();
        ServerRoot() = nullptr;
    }
};

inline const auto* const serverEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);
