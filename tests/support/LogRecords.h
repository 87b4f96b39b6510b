// Reading event log files in tests: each record as a map of its fields.
#pragma once

#include <map>
#include <string>
#include <vector>

using LogRecord = std::map<std::string, std::string>;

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
