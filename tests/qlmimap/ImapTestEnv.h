// The environment of the IMAP server's unit tests: one temporary platform
// root and workspace for the program, with the process owning its logs, so
// that the "Errors" records the server writes can be read back.
#pragma once

#include "Fetch.h"
#include "Log.h"
#include "LogRecords.h"
#include "SharedWorkspace.h"

#include <string>
#include <sys/stat.h>

class ImapTestEnvironment : public SharedWorkspaceEnvironment {
public:
    void SetUp() override
    {
        SharedWorkspaceEnvironment::SetUp();
        ASSERT_EQ(Log_Init(1), 0);
        // As the server does at its start-up.
        Fetch_InstallCacheMaker();
    }
};

#define QLM_IMAP_TEST_ENVIRONMENT()                                                                                    \
    [[maybe_unused]] const auto* const qlmImapEnvironment = ::testing::AddGlobalTestEnvironment(new ImapTestEnvironment)

// Everything in the "Errors" log so far.
inline std::string ErrorsText()
{
    std::string directory = SharedRoot()->workspace() + "/Logs/Errors";
    std::string text;
    for (const std::string& name : FilesIn(directory))
        text += ReadFile(directory + "/" + name);
    return text;
}

// A fresh directory in the workspace, with its path ending in "/".
inline std::string FreshDirectory(const std::string& name)
{
    std::string path = SharedRoot()->workspace() + "/" + name;
    RemoveTree(path);
    ::mkdir(path.c_str(), 0700);
    return path + "/";
}
