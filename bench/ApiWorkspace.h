// A temporary platform root and workspace with the mailbox "gw", for the
// client API's benchmark and fuzz programs: the log in owner mode, sockets
// and the store started.  Removed again at the end.
#pragma once

#include "qlmutil.h"

#include <cstdlib>
#include <string>

struct ApiWorkspace {
    std::string base, mailbox;

    bool make()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qlmapibench.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return false;
        base = pattern;
        setenv("QLM_ROOT", (base + "/root").c_str(), 1);
        std::string workspace = base + "/workspace";
        mailbox = workspace + "/Mailboxes/gw";
        Thread_Init();
        Home_SetPath(HOME_KEY);
        return Store_CreateDirectory(mailbox.c_str()) == 0 && Home_Set(workspace.c_str()) == 0 && Log_Init(1) == 0 &&
               Sock_Init(nullptr) == 0 && Store_Init() == 0;
    }

    ~ApiWorkspace()
    {
        if (!base.empty())
            Store_DeleteDirectory(base.c_str());
    }
};
