/*
 * Turns the object names of administration commands into directories, and message identifiers into
 * a directory and a file name. Admin_FindObject chooses the route by the kind of object: names are
 * checked level by level before a path is built from them, and messages go through
 * Admin_ParseFileIdentifier and then Admin_MessageStatus. Results share one scheme: 1 for found or
 * valid, 0 for no such object or an unacceptable name, and -1 for a failure at the server.
 * Admin_OpenMessage makes the same status check before it opens a file.
 */
#include "AdminObject.h"

#include "Mailbox.h"
#include "Name.h"
#include "Target.h"
#include "qlmutil.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The levels of name between its separators, empty ones included.
std::vector<std::string> levels(const char* name, char separator)
{
    // The result has at least one element, since even an empty name gives one empty level; callers
    // may therefore use the first and last without a check. "a..b" split at "." gives "a", "" and
    // "b".
    std::vector<std::string> parts;
    const char* start = name;
    for (const char* p = name;; p++) {
        if (*p == separator || *p == '\0') {
            parts.emplace_back(start, p);
            if (*p == '\0')
                return parts;
            start = p + 1;
        }
    }
}

// As parts of a path these would add no level or lead up out of the directory.
bool isCleanLevel(const std::string& level)
{
    return !level.empty() && level != "." && level != "..";
}

} // namespace

int Admin_MessageStatus(const char* directory, const char* file, time_t* modified)
{
    std::string path = Store_JoinPath(directory, file);
    struct stat st;
    // lstat does not follow a symbolic link, so a link fails the test for a regular file below and
    // counts as no message.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            // A missing file is an ordinary answer, so its errno is not left behind for later
            // error reports.
            errno = 0;
            return 0;
        }
        SysErr("stat", "Can't get file information");
        ErrMsg_PostParameter("Filename", path.c_str());
        return -1;
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    if (modified != nullptr)
        *modified = st.st_mtime;
    return 1;
}

int Admin_OpenMessage(const char* directory, const char* file, BufIo** message)
{
    *message = nullptr;
    int r = Admin_MessageStatus(directory, file, nullptr);
    if (r <= 0)
        return r;
    return Store_OpenFile(directory, file, message);
}

int Admin_OwnDirectory(const char* mailboxName, char* directory)
{
    // Only forms the directory's name; 1 does not mean that it exists, unlike for a mailbox in
    // Admin_FindObject.
    return Mailbox_NameDirectory(mailboxName, 0, directory) < 0 ? -1 : 1;
}

int Admin_IsValidName(int object, const char* name)
{
    // An empty name is valid for every kind of object. For a log, Admin_FindObject then gives the
    // directory of all logs.
    if (name[0] == '\0')
        return 1;
    switch (object) {
    case ADMIN_MAILBOX:
        for (const std::string& level : levels(name, '@'))
            if (!isCleanLevel(level))
                return 0;
        return 1;
    case ADMIN_DOMAIN:
        for (const std::string& level : levels(name, '.'))
            if (!isCleanLevel(level))
                return 0;
        return 1;
    case ADMIN_LOG:
        return isCleanLevel(name) ? 1 : 0;
    default:
        return 1;
    }
}

int Admin_FindObject(int object, const char* name, char* directory)
{
    directory[0] = '\0';
    switch (object) {
    case ADMIN_MAILBOX:
        if (!Admin_IsValidName(object, name))
            return 0;
        if (Mailbox_NameDirectory(name, 0, directory) < 0)
            return -1;
        return Store_FindDirectory(directory);
    case ADMIN_DOMAIN:
        if (!Admin_IsValidName(object, name))
            return 0;
        // No Store_FindDirectory follows here, so 1 for a domain tells only that the name could be
        // turned into a directory.
        return Target_NameDirectory(name, 1, directory) < 0 ? -1 : 1;
    case ADMIN_LOG: {
        if (Name_WorkspaceDirectory("Logs", directory) < 0)
            return -1;
        int r = Store_FindDirectory(directory);
        // The directory of the logs is created when absent, but that of a single log is only
        // looked for.
        if (r == 0 && Store_CreateDirectory(directory) < 0)
            return -1;
        if (r < 0)
            return -1;
        if (name[0] == '\0')
            return 1;
        if (!Admin_IsValidName(object, name))
            return 0;
        if (Name_LevelDirectory(directory, name, directory) < 0)
            return -1;
        return Store_FindDirectory(directory);
    }
    case ADMIN_SERVER:
    case ADMIN_ENVIRONMENT:
        if (Home()[0] == '\0') {
            ErrMsg_PostMessage("Can't find workspace directory");
            return -1;
        }
        Str_Copy(directory, STORE_PATHSIZE, Home());
        return 1;
    case ADMIN_MESSAGE: {
        char file[STORE_NAMESIZE];
        // The caller gets only the directory; the file name is dropped. The directory stays filled
        // even when the message turns out not to exist.
        int r = Admin_ParseFileIdentifier(name, directory, file);
        if (r <= 0)
            return r;
        return Admin_MessageStatus(directory, file, nullptr);
    }
    default:
        return 0;
    }
}

// "mailboxes\com\joe\12.821: text" is cut at the colon and its backslashes become slashes. The
// result is the workspace directory of "Mailboxes/com/joe" and the file "12.821".
int Admin_ParseFileIdentifier(const char* identifier, char* directory, char* file)
{
    directory[0] = '\0';
    file[0] = '\0';
    std::string text = identifier;
    size_t colon = text.find(':');
    if (colon != std::string::npos)
        text.resize(colon);
    // A pasted listing line may bring blanks around the identifier.
    size_t start = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t");
    if (start == std::string::npos)
        return 0;
    text = text.substr(start, end - start + 1);
    // Refused anywhere in the text, so even "a..b.821" is no identifier.
    if (text.find("..") != std::string::npos)
        return 0;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    // A leading, trailing or doubled slash shows up as an empty level and is refused.
    std::vector<std::string> parts = levels(text.c_str(), '/');
    for (const std::string& part : parts)
        if (part.empty() || part[0] == '.' || part[0] == '@')
            return 0;

    // The root is taken from these constants and not from the input, so "router/1.821" leads to
    // "Router". Router messages lie directly in their root, the others at least one level below
    // it.
    const char* root = nullptr;
    if (strcasecmp(parts[0].c_str(), "Router") == 0 && parts.size() == 2)
        root = "Router";
    else if (strcasecmp(parts[0].c_str(), "Mailboxes") == 0 && parts.size() >= 3)
        root = "Mailboxes";
    else if (strcasecmp(parts[0].c_str(), "Domains") == 0 && parts.size() >= 3)
        root = "Domains";
    if (root == nullptr)
        return 0;
    const std::string& name = parts.back();
    if (name.size() <= 4 || name.size() >= STORE_NAMESIZE || name.compare(name.size() - 4, 4, ".821") != 0)
        return 0;

    std::string path = root;
    for (size_t i = 1; i + 1 < parts.size(); i++)
        path += "/" + parts[i];
    // Checked before the workspace path is put in front and again afterwards with the full length.
    // The sum counts the slash before the file name, and ">=" keeps room for the terminating null.
    if (path.size() + name.size() + 1 >= STORE_PATHSIZE)
        return 0;
    if (Name_WorkspaceDirectory(path.c_str(), directory) < 0)
        return -1;
    if (std::strlen(directory) + name.size() + 1 >= STORE_PATHSIZE) {
        directory[0] = '\0';
        return 0;
    }
    Str_Copy(file, STORE_NAMESIZE, name.c_str());
    return 1;
}
