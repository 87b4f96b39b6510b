#include "Attr.h"

#include "ErrMsg.h"
#include "FLock.h"
#include "Str.h"
#include "Temp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

std::string attrPath(const char* directory, const char* file)
{
    std::string path = directory != nullptr ? std::string(directory) + "/" : std::string();
    return path + (file != nullptr ? file : "");
}

void postFile(const char* service, const char* text, const std::string& path)
{
    SysErrFile(service, text, path.c_str());
}

void postInvalid(const char* text, const std::string& path)
{
    ErrMsg_PostMessage(text);
    ErrMsg_PostParameter("Filename", path.c_str());
}

// Reads the visible part of the file into lines (LF and a CR before it
// removed).  Only the first ATTR_FILEMAX bytes count; a line that runs past
// them is not visible either, so that a cut value is never taken for a
// whole one.  A missing file has no lines.  0, or -1 posted.
int readLines(const std::string& path, std::vector<std::string>* lines)
{
    lines->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            errno = 0;
            return 0;
        }
        postFile("open", "Can't open attribute file", path);
        return -1;
    }
    char data[ATTR_FILEMAX + 1]; // one byte more tells whether the file goes on
    size_t length = 0;
    while (length < sizeof data) {
        ssize_t n = read(fd, data + length, sizeof data - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            postFile("read", "Can't read from attribute file", path);
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        postFile("close", "Can't close attribute file", path);
        return -1;
    }
    std::string_view text(data, length);
    if (length > ATTR_FILEMAX) {
        bool lineEndsHere = data[ATTR_FILEMAX] == '\n';
        text = text.substr(0, ATTR_FILEMAX);
        if (!lineEndsHere) {
            size_t lastEnd = text.rfind('\n');
            text = text.substr(0, lastEnd == std::string_view::npos ? 0 : lastEnd + 1);
        }
    }
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines->emplace_back(line);
    }
    return 0;
}

// The value of line when it is an instance of name (name + ": ", ignoring
// case), else null.
const char* instanceValue(const std::string& line, const char* name, size_t nameLength)
{
    if (line.size() < nameLength + 2 || strncasecmp(line.c_str(), name, nameLength) != 0 || line[nameLength] != ':' ||
        line[nameLength + 1] != ' ')
        return nullptr;
    return line.c_str() + nameLength + 2;
}

// The n-th name of the file (counted as it changes from line to line).
int listName(const std::vector<std::string>& lines, int n, char* output)
{
    std::string previous;
    bool seen = false;
    int count = 0;
    for (const std::string& line : lines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string current = line.substr(0, colon);
        if (seen && strcasecmp(current.c_str(), previous.c_str()) == 0)
            continue;
        seen = true;
        previous = current;
        if (++count == n) {
            if (output != nullptr)
                Str_Copy(output, ATTR_BUFSIZE, current.c_str());
            return 1;
        }
    }
    return 0;
}

bool holdsLineBreak(const char* text)
{
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Writes data to a new file beside path and renames it over path, so that
// the old contents stay whole until the new ones are complete.  The new
// file is held until it has been renamed, so that it is never taken for a
// leftover.  0, or -1 posted (the temporary file removed).
int replaceFile(const std::string& path, const std::string& data)
{
    std::string temporary = path + ".tmp.XXXXXX";
    int fd = Temp_Create(&temporary); // unique per writer, mode 0600
    if (fd < 0) {
        postFile("open", "Can't reopen attribute file", path);
        return -1;
    }
    const char* service = nullptr;
    const char* text = nullptr;
    size_t done = 0;
    while (service == nullptr && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            service = "write";
            text = "Can't write to attribute file";
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (service == nullptr && fdatasync(fd) != 0) {
        service = "fdatasync";
        text = "Can't write to attribute file";
    }
    if (service == nullptr && rename(temporary.c_str(), path.c_str()) != 0) {
        service = "rename";
        text = "Can't rename attribute file";
    }
    int code = errno;
    if (service != nullptr)
        unlink(temporary.c_str());
    // Once the flushed file is in place, closing it can lose nothing.
    close(fd);
    if (service == nullptr)
        return 0;
    errno = code;
    postFile(service, text, path);
    return -1;
}

} // namespace

int Attr_Read(const char* directory, const char* file, const char* name, int n, char* output)
{
    if (output != nullptr)
        output[0] = '\0';
    std::vector<std::string> lines;
    if (readLines(attrPath(directory, file), &lines) != 0)
        return -1;
    if (name == nullptr)
        return listName(lines, n, output);

    size_t nameLength = std::strlen(name);
    std::string joined;
    int count = 0;
    for (const std::string& line : lines) {
        const char* value = instanceValue(line, name, nameLength);
        if (value == nullptr)
            continue;
        if (++count == n) {
            if (output != nullptr)
                Str_Copy(output, ATTR_BUFSIZE, value);
            return 1;
        }
        if (n == 0)
            joined += (count > 1 ? " " : "") + std::string(value);
    }
    if (n != 0 || joined.empty())
        return 0;
    if (output != nullptr)
        Str_Copy(output, ATTR_BUFSIZE, joined.c_str());
    return 1;
}

namespace {

// The rewrite itself, in the directory's turn: every instance of name that
// is a target (all with n = 0, the n-th with n >= 1, none with n = -1)
// gives way to the values, which are written where the first target was,
// or at the end when there was none; every other non-empty line stays.
int rewriteInstances(const std::string& path, const char* name, int n, const std::vector<const char*>& values)
{
    std::vector<std::string> lines;
    if (readLines(path, &lines) != 0)
        return -1;

    size_t nameLength = std::strlen(name);
    std::string written;
    for (const char* value : values)
        written += std::string(name) + ": " + value + "\r\n";
    bool placed = false;
    std::string result;
    int count = 0;
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        if (instanceValue(line, name, nameLength) == nullptr) {
            result += line + "\r\n";
            continue;
        }
        ++count;
        bool target = n == 0 || count == n;
        if (!target) {
            result += line + "\r\n";
        } else if (!placed) {
            result += written;
            placed = true;
        }
    }
    if (!placed)
        result += written;

    if (result.empty()) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            postFile("remove", "Can't delete attributes file", path);
            return -1;
        }
        errno = 0;
        return 1;
    }
    if (result.size() > ATTR_FILEMAX) {
        postInvalid("Attribute file would be too large", path);
        return -1;
    }
    return replaceFile(path, result) == 0 ? 1 : -1;
}

// Checks the name and values, then rewrites the file in its directory's
// turn, so that writers in other threads and processes (administration
// sessions, the IMAP server's lock-out) never lose each other's changes.
int rewrite(const char* directory, const char* file, const char* name, int n, const std::vector<const char*>& values)
{
    std::string path = attrPath(directory, file);
    if (name == nullptr || name[0] == '\0' || std::strchr(name, ':') != nullptr || holdsLineBreak(name)) {
        postInvalid("Invalid attribute name", path);
        ErrMsg_PostParameter("Name", name);
        return -1;
    }
    for (const char* value : values) {
        if (value == nullptr || holdsLineBreak(value)) {
            postInvalid("Attribute value holds a line break", path);
            ErrMsg_PostParameter("Name", name);
            return -1;
        }
    }
    int turn = FLock_TakeTurn(path.c_str());
    int r = rewriteInstances(path, name, n, values);
    FLock_EndTurn(turn);
    return r;
}

} // namespace

int Attr_Write(const char* directory, const char* file, const char* name, int n, const char* value)
{
    std::vector<const char*> values;
    if (value != nullptr)
        values.push_back(value);
    return rewrite(directory, file, name, n, values);
}

int Attr_WriteValues(const char* directory, const char* file, const char* name, const char* const* values, int count)
{
    return rewrite(directory, file, name, 0, std::vector<const char*>(values, values + (count > 0 ? count : 0)));
}
