// The message calls' tests: one shared workspace with the log in owner
// mode, message files put into mailboxes, and the files and records that
// come out.
#pragma once

#include "LogRecords.h"
#include "SharedWorkspace.h"
#include "qlmapi.h"
#include "qlmutil.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class ApiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(Log_Init(1), 0);
        ASSERT_EQ(Sock_Init(nullptr), 0);
        ASSERT_EQ(Store_Init(), 0);
    }
};

// The shared workspace and the message calls' services, for a whole test
// program: use QLM_API_WORKSPACE(); at namespace scope.
#define QLM_API_WORKSPACE()                                                                                            \
    QLM_SHARED_WORKSPACE();                                                                                            \
    [[maybe_unused]] const auto* const qlmApiEnvironment = ::testing::AddGlobalTestEnvironment(new ApiEnvironment)

inline std::string WorkspacePath(const std::string& relative)
{
    return SharedRoot()->workspace() + "/" + relative;
}

// Makes the directory and its parents.
inline std::string MakeDirectory(const std::string& relative)
{
    std::string path = WorkspacePath(relative);
    for (size_t i = SharedRoot()->workspace().size() + 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    return path;
}

// The ".821" files of a directory, sorted by name, as full paths.
inline std::vector<std::string> MessageFiles(const std::string& directory)
{
    return PathsIn(directory, ".821");
}

// The message and temporary files of a directory removed.
inline void ClearDirectory(const std::string& directory)
{
    for (const char* suffix : {".821", ".tmp"})
        for (const std::string& path : PathsIn(directory, suffix))
            unlink(path.c_str());
}

// The whole text of a log, every file in order.
inline std::string LogText(const std::string& log)
{
    return ReadLogText(WorkspacePath("Logs/" + log));
}

// The records of a log written since the mark (a length of LogText).
inline std::vector<LogRecord> RecordsSince(const std::string& log, size_t mark, const std::string& event = "")
{
    std::string text = LogText(log);
    return ParseLogRecords(mark < text.size() ? text.substr(mark) : "", event);
}

// A message file's parts around its first "Received:" field (from
// "Received: " to the end of the line after the one ending in ";").
struct SplitFile {
    std::string before, received, after;
};

inline SplitFile SplitReceived(const std::string& text)
{
    SplitFile s;
    size_t start = text.find("Received: ");
    size_t semicolon = start == std::string::npos ? start : text.find(";\r\n", start);
    size_t end = semicolon == std::string::npos ? semicolon : text.find("\r\n", semicolon + 3);
    if (end == std::string::npos) {
        s.before = text;
        return s;
    }
    s.before = text.substr(0, start);
    s.received = text.substr(start, end + 2 - start);
    s.after = text.substr(end + 2);
    return s;
}
