// One platform root and workspace for every case of a test program of the
// mail server's modules, with the host named mx.example.test and the
// modules a running server initialises at start (logs, volatile
// attributes, store, sockets).  ServerRoot() in the cases.
#pragma once

#include "SharedWorkspace.h"
#include "TempRoot.h"
#include "qlmlib.h"
#include "qlmutil.h"

#include <gtest/gtest.h>

QLM_SHARED_MAIL_HOST("example.test");

inline TempRoot* ServerRoot()
{
    return SharedRoot();
}
