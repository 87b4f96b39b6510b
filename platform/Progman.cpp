/*
 * Parses bracketed command texts and carries them out as changes to folders and desktop entry
 * files. Execute parses the whole text first, then passes the commands in order to Run, which
 * stops the sequence at the first failure. CreateGroup and ShowGroup set the conversation's
 * current group, which AddItem and ReplaceItem then need. Groups and items live on disk, so
 * conversations share them, while the current group belongs to one conversation.
 */
#include "Progman.h"

#include "PlatFile.h"
#include "PlatRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A group or item name becomes a file name: one plain component.
bool isFileName(const std::string& s)
{
    // Refusing a leading dot also rules out "." and "..". The limit of 200 leaves room for
    // suffixes: with ".desktop" and the ".tmp" of PlatFile_WriteWhole a name reaches 212 bytes,
    // below the usual limit of 255.
    if (s.empty() || s[0] == '.' || s.size() > 200)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F || c == '/')
            return false;
    return true;
}

// Values of a desktop entry keep their characters: backslashes and line
// ends are escaped.
std::string entryValue(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// In a command of a desktop entry "%" introduces a field code.
std::string execValue(const std::string& s)
{
    std::string out;
    // The percent sign is doubled so that it stays literal: "run 50%" becomes "run 50%%".
    for (char c : entryValue(s)) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

bool isDirectory(const std::string& path)
{
    // lstat does not follow links, so a symbolic link to a directory does not count as a group.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int Progman_Parse(const char* text, std::vector<ProgmanCommand>* commands)
{
    commands->clear();
    const char* p = text;
    auto fail = [] {
        errno = EINVAL;
        return -1;
    };
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            break;
        // Between commands blanks and tabs are allowed; anything else, a line end included, makes
        // the text malformed.
        if (*p++ != '[')
            return fail();
        ProgmanCommand c;
        while (*p != '\0' && *p != '(' && *p != ']')
            c.name += *p++;
        c.name = trim(c.name);
        if (c.name.empty())
            return fail();
        if (*p == '(') {
            p++;
            std::string arg;
            bool quoted = false;
            for (;; p++) {
                if (*p == '\0')
                    return fail();
                // Quotes are kept in the argument and merely switch splitting off, so "a,b" in
                // quotes stays one argument. Progman_Unquote removes them later.
                if (*p == '"') {
                    quoted = !quoted;
                    arg += *p;
                } else if (!quoted && (*p == ',' || *p == ')')) {
                    // Empty arguments are kept because positions carry meaning: "(a,,b)" gives
                    // three, and "()" gives one empty argument.
                    c.args.push_back(trim(arg));
                    arg.clear();
                    if (*p == ')') {
                        p++;
                        break;
                    }
                } else if (!quoted && (*p == '(' || *p == '[' || *p == ']')) {
                    return fail();
                } else {
                    arg += *p;
                }
            }
        }
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p++ != ']')
            return fail();
        commands->push_back(c);
    }
    // A text with no command, such as one of blanks alone, counts as malformed.
    return commands->empty() ? fail() : 0;
}

std::string Progman_Unquote(const std::string& arg)
{
    // The size test keeps a lone quote from being taken for both the opening and the closing one.
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"')
        return arg.substr(1, arg.size() - 2);
    return arg;
}

std::string Progman_GroupPath(const std::string& group)
{
    std::string root = PlatRoot_File("progman");
    return group.empty() ? root : root + "/" + group;
}

int Progman_IsRunning()
{
    return isDirectory(Progman_GroupPath("")) ? 1 : 0;
}

int Progman_Start()
{
    // The root must come first, since the mkdir below makes a single level.
    if (PlatRoot_Create() != 0)
        return -1;
    if (mkdir(Progman_GroupPath("").c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

int ProgmanConversation::Execute(const char* text)
{
    std::vector<ProgmanCommand> commands;
    if (text == nullptr || Progman_Parse(text, &commands) != 0)
        return -1;
    // A syntax error anywhere has already returned -1 with nothing run. Once running, a failure
    // does not undo the commands before it.
    for (const ProgmanCommand& c : commands)
        if (!Run(c))
            return 0;
    return 1;
}

int ProgmanConversation::Run(const ProgmanCommand& c)
{
    // Tested for each command, so a progman folder that disappears midway stops the rest.
    if (!Progman_IsRunning())
        return 0;
    auto is = [&](const char* name) { return strcasecmp(c.name.c_str(), name) == 0; };
    std::string first = c.args.empty() ? std::string() : Progman_Unquote(c.args[0]);
    if (is("CreateGroup")) {
        if (c.args.empty() || !isFileName(first))
            return 0;
        std::string dir = Progman_GroupPath(first);
        // Creating a group that exists succeeds and selects it, which makes repeated set-up
        // possible; a plain file of that name fails.
        if (mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && isDirectory(dir)))
            return 0;
        current_ = first;
        return 1;
    }
    if (is("ShowGroup")) {
        // The second argument must be present, but its value is not used.
        if (c.args.size() < 2 || !isFileName(first) || !isDirectory(Progman_GroupPath(first)))
            return 0;
        current_ = first;
        return 1;
    }
    if (is("DeleteGroup")) {
        if (c.args.empty() || !isFileName(first))
            return 0;
        std::string dir = Progman_GroupPath(first);
        if (!isDirectory(dir))
            return 0;
        // Only the items of the group go with it.
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* e = readdir(d)) { // NOLINT(concurrency-mt-unsafe): this call's own directory stream
                std::string n = e->d_name;
                if (n.size() > 8 && n.compare(n.size() - 8, 8, ".desktop") == 0)
                    unlink((dir + "/" + n).c_str());
            }
            closedir(d);
        }
        // The selection is dropped even if the rmdir below fails, so later items need a new
        // CreateGroup or ShowGroup.
        if (current_ == first)
            current_.clear();
        // rmdir refuses a folder that still holds other files: the result is then 0, with the
        // items already gone.
        return rmdir(dir.c_str()) == 0 ? 1 : 0;
    }
    // The folder is checked again because another conversation may have deleted the group since it
    // was selected.
    if (current_.empty() || !isDirectory(Progman_GroupPath(current_)))
        return 0;
    if (is("ReplaceItem")) {
        if (c.args.empty() || !isFileName(first))
            return 0;
        // This just removes the old item, and fails if there is none; a following AddItem writes
        // the new one.
        return unlink((Progman_GroupPath(current_) + "/" + first + ".desktop").c_str()) == 0 ? 1 : 0;
    }
    if (is("AddItem")) {
        if (c.args.empty())
            return 0;
        // Trailing arguments may be left out: a missing one reads as empty, and the defaults below
        // apply.
        auto arg = [&](size_t i) { return i < c.args.size() ? Progman_Unquote(c.args[i]) : std::string(); };
        // The command keeps its quotes, unlike the other arguments, because they group words on
        // the Exec line.
        std::string command = c.args[0];
        std::string title = arg(1);
        if (title.empty()) {
            // Without a title the item is named after its program.
            std::string prog = Progman_Unquote(command.substr(0, command.find(' ')));
            // "/opt/x/tool -v" gives the title "tool". Without a slash, find_last_of returns npos,
            // and adding 1 wraps to 0, which keeps the whole name.
            title = prog.substr(prog.find_last_of('/') + 1);
        }
        if (command.empty() || !isFileName(title))
            return 0;
        std::string icon = c.args.size() > 2 && !c.args[2].empty() ? arg(2) : command;
        std::string entry = "[Desktop Entry]\nType=Application\nName=" + entryValue(title) +
                            "\nExec=" + execValue(command) + "\nIcon=" + entryValue(icon) + "\n";
        if (!arg(6).empty())
            entry += "Path=" + entryValue(arg(6)) + "\n";
        entry += "X-Icon-Index=" + (arg(3).empty() ? std::string("0") : arg(3)) + "\n";
        if (!arg(4).empty() || !arg(5).empty())
            entry += "X-Position=" + arg(4) + "," + arg(5) + "\n";
        if (!arg(7).empty())
            entry += "X-Hot-Key=" + arg(7) + "\n";
        entry += "X-Minimized=" + std::string(arg(8) == "1" ? "1" : "0") + "\n";
        // An item of the same title is replaced whole, so adding it twice leaves one file.
        return PlatFile_WriteWhole(Progman_GroupPath(current_), (title + ".desktop").c_str(), entry, 0644) == 0 ? 1 : 0;
    }
    return 0;
}
