// Program Manager stand-in.  Groups are folders $QLM_ROOT/progman/<group>/
// and each item is a "<title>.desktop" file in its group.  It takes the
// command texts of the Program Manager's execute interface:
//   [CreateGroup(name)]  [ShowGroup(name, n)]  [DeleteGroup(name)]
//   [AddItem (command, "title", icon, index, x, y, folder, hotkey, minimise)]
//   [ReplaceItem (title)]
// Arguments are split at commas outside double quotes; an argument wholly
// in quotes loses them.  The Program Manager "runs" while its folder exists.
#pragma once

#include <string>
#include <vector>

struct ProgmanCommand {
    std::string name;
    std::vector<std::string> args; // as written, blanks around them removed
};

// Splits a command text; -1 (errno EINVAL) when it is not well formed.
int Progman_Parse(const char* text, std::vector<ProgmanCommand>* commands);
// An argument without the quotes that enclose it wholly.
std::string Progman_Unquote(const std::string& arg);

// 1 while the Program Manager runs, 0 when not.
int Progman_IsRunning();
// Starts it (makes its folder): 0, or -1 with errno set.
int Progman_Start();
// The folder of a group, or of all groups when the name is empty.
std::string Progman_GroupPath(const std::string& group);

// One conversation: the group that items go to is the last one created or
// shown on it.
class ProgmanConversation {
public:
    // 1 when every command was carried out, 0 when one failed (the rest are
    // not run), -1 for a text that is not well formed.
    int Execute(const char* text);
    const std::string& CurrentGroup() const { return current_; }

private:
    int Run(const ProgmanCommand& c);
    std::string current_;
};
