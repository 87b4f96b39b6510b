// Reading event log files in tests: each record as a map of its fields.
#pragma once

#include "ErrMsg.h"
#include "Home.h"
#include "Log.h"
#include "TempRoot.h"
#include "Thread.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

using LogRecord = std::map<std::string, std::string>;

// Makes the root's workspace this process's home, with this process owning
// the log files, as in a new process: the home and the logs that an earlier
// case read and opened (in its own root) are forgotten.  No write or reader
// of a log may be open.  false when the workspace could not be set.
inline bool OwnLogsIn(const TempRoot& root)
{
    Thread_Init();
    ErrMsg_InitThread();
    Home_Forget();
    Log_Forget();
    Home_SetPath(HOME_KEY);
    return Home_Set(root.workspace().c_str()) == 0 && Log_Init(1) == 0;
}

// The records of log text whose "Event" is event (every record when event
// is empty), in order.
inline std::vector<LogRecord> ParseLogRecords(const std::string& text, const std::string& event = "")
{
    std::vector<LogRecord> records;
    LogRecord current;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line == ".") {
            if (event.empty() || current["Event"] == event)
                records.push_back(current);
            current.clear();
            continue;
        }
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            current[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return records;
}

// The text of every file of a log directory ("<workspace>/Logs/<name>"),
// joined in the order of their numbers.
inline std::string ReadLogText(const std::string& directory)
{
    std::vector<std::pair<long, std::string>> files;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
                files.emplace_back(std::atol(n.c_str()), n);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files)
        text += ReadFile(directory + "/" + f.second);
    return text;
}
