#include "HttpResponse.h"

#include "ErrMsg.h"
#include "Home.h"
#include "HttpTemplate.h"
#include "Log.h"
#include "Sock.h"
#include "Str.h"
#include "TimeCnv.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

const long long FILEPIECE = 65536; // bytes of a file read at once for the buffer

const char* const statusTexts[] = {
    "200 OK",        "204 No Content",         "304 Not Modified",          "400 Bad Request",     "401 Unauthorized",
    "403 Forbidden", "405 Mehtod Not Allowed", "500 Internal Server Error", "501 Not Implemented",
};

const char* statusText(int status)
{
    if (status < 0 || status > HTTP_NOTIMPLEMENTED)
        status = HTTP_SERVERERROR;
    return statusTexts[status];
}

const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isTemplateExtension(const char* extension)
{
    return strcasecmp(extension, ".htm") == 0 || strcasecmp(extension, ".html") == 0;
}

// A level of a name under "Http" that must never be used.
bool refusedLevel(std::string_view level)
{
    return level.empty() || level[0] == '.';
}

// The entry of directory whose name equals level ignoring case ("" when
// none), the exact spelling first; link tells whether it is a symbolic link.
std::string findEntry(const std::string& directory, const std::string& level, bool* link)
{
    std::string exact = directory + "/" + level;
    struct stat st;
    if (lstat(exact.c_str(), &st) == 0) {
        *link = S_ISLNK(st.st_mode);
        return level;
    }
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return "";
    std::string found;
    unsigned char type = DT_UNKNOWN;
    while (dirent* entry = readdir(dir)) { // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (strcasecmp(entry->d_name, level.c_str()) == 0) {
            found = entry->d_name;
            type = entry->d_type;
            break;
        }
    }
    closedir(dir);
    *link = type == DT_LNK || (type == DT_UNKNOWN && !found.empty() &&
                               lstat((directory + "/" + found).c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    return found;
}

// The real path of path when it lies inside the directory http after
// resolving links; "" otherwise.
std::string insideOf(const std::string& http, const std::string& path)
{
    char top[PATH_MAX];
    char resolved[PATH_MAX];
    if (realpath(http.c_str(), top) == nullptr || realpath(path.c_str(), resolved) == nullptr)
        return "";
    size_t n = std::strlen(top);
    if (std::strncmp(resolved, top, n) != 0 || resolved[n] != '/')
        return "";
    return resolved;
}

// A mapper library: a name ending ".dll" (ignoring case).
bool isLibrary(const std::string& name)
{
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0;
}

// Not blocking: opening a pipe for reading would wait for a writer.
const int SERVEDFLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Keeps fd when it is a servable file: regular and not empty.  The
// descriptor with its status, or -1 (closed).
int keepServable(int fd, struct stat* st)
{
    if (fd < 0)
        return -1;
    if (fstat(fd, st) == 0 && S_ISREG(st->st_mode) && st->st_size > 0)
        return fd;
    close(fd);
    return -1;
}

// Opens a servable file: readable, regular and not empty.  The descriptor
// with its status, or -1.
int openServable(const std::string& path, struct stat* st)
{
    return keepServable(open(path.c_str(), SERVEDFLAGS), st);
}

// The common case of a name under "Http" in one call: every level exists
// as spelt and none is a link, so the name resolves to itself.  The open
// file and its path, or -1 when the name needs the full look-up.
int openAsSpelt(const char* name, std::string* path)
{
    const char* p = *name == '/' ? name + 1 : name;
    for (const char* level = p;;) {
        const char* slash = std::strchr(level, '/');
        size_t n = slash != nullptr ? static_cast<size_t>(slash - level) : std::strlen(level);
        if (refusedLevel(std::string_view(level, n)))
            return -1; // refused: the full look-up says so
        if (slash == nullptr)
            break;
        level = slash + 1;
    }
    const char* home = Home();
    std::string wanted = std::string(home != nullptr ? home : "") + "/Http/" + p;
    open_how how{};
    how.flags = SERVEDFLAGS;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, wanted.c_str(), &how, sizeof how));
    if (fd >= 0)
        *path = wanted;
    return fd;
}

void closeServed(int fd, const std::string& path)
{
    if (close(fd) != 0) {
        SysErr("close", "error closing file");
        ErrMsg_PostParameter("Http Parser: error closing file", path.c_str());
        Log_PostError();
    }
}

} // namespace

int Http_ResolveName(const char* name, std::string* path)
{
    const char* home = Home();
    std::string current = std::string(home != nullptr ? home : "") + "/Http";
    const char* p = name;
    if (*p == '/')
        p++;
    std::string http = current;
    bool exists = true;
    bool linked = false; // a level is a link
    for (;;) {
        const char* slash = std::strchr(p, '/');
        std::string level = slash != nullptr ? std::string(p, static_cast<size_t>(slash - p)) : std::string(p);
        if (refusedLevel(level))
            return -1;
        bool link = false;
        std::string entry = exists ? findEntry(current, level, &link) : "";
        linked = linked || link;
        if (entry.empty()) {
            exists = false;
            entry = level;
        }
        current += "/" + entry;
        if (slash == nullptr)
            break;
        p = slash + 1;
    }
    if (exists && linked) {
        // Without links the levels stay inside "Http"; with one, where it
        // leads counts.
        current = insideOf(http, current);
        if (current.empty())
            return -1;
    }
    *path = current;
    return exists ? 1 : 0;
}

int Http_WriteText(HttpRequest* request, const char* text, size_t length)
{
    if (length > 0 && BufIo_Write(&request->connection, text, static_cast<int>(length)) < 0)
        return -1;
    return 0;
}

int Http_PrintLine(HttpRequest* request, const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return BufIo_WriteLine(&request->connection, line);
}

int Http_WriteHeaders(HttpRequest* request, int status, const char* lastModified, const char* expires,
                      long contentLength, const char* contentType)
{
    if (request->version == 0)
        return 0;
    Http_PrintLine(request, "HTTP/1.0 %s", statusText(status));
    Http_PrintLine(request, "Server: %s-%s/%d.%d", "Quillon-Mail-Admininstration-HTTPD", "DO23", 2, 0);
    if (lastModified != nullptr)
        Http_PrintLine(request, "Last-Modified: %s", lastModified);
    if (expires != nullptr)
        Http_PrintLine(request, "Expires: %s", expires);
    if (contentLength != 0)
        Http_PrintLine(request, "Content-Length: %ld", contentLength);
    if (contentType != nullptr)
        Http_PrintLine(request, "Content-Type: %s", contentType);
    Http_PrintLine(request, "URI: <%s>", request->uri.c_str());
    // Held with what follows: the response leaves in one piece at its end.
    return BufIo_WriteLine(&request->connection, "");
}

int Http_SendError(HttpRequest* request, int status, const char* message)
{
    Http_WriteHeaders(request, status, nullptr, nullptr, 0, "text/html");
    const char* text = statusText(status);
    Http_PrintLine(request, "<HTML><HEAD><TITLE>Http Error - %s</TITLE></HEAD>", text);
    Http_PrintLine(request, "<BODY><H1>Http Error - %s</H1><P>", text);
    Http_PrintLine(request, "%s", message);
    Http_PrintLine(request, "<P></BODY></HTML>");
    return BufIo_Flush(&request->connection);
}

int Http_SendFile(HttpRequest* request, int fd, long long size, const char* path)
{
    // A file larger than half the channel's buffer goes straight from the
    // file to a socket; a smaller one is held with the headers.
    if (request->socket && size > BUFIO_BUFSIZE / 2) {
        if (Sock_SendFile(&request->connection, fd, size) == 0)
            return 0;
        ErrMsg_PostParameter("Http Parser: cannot send file", path);
        return -1;
    }
    std::vector<char> piece(static_cast<size_t>(size < FILEPIECE ? size : FILEPIECE));
    while (size > 0) {
        ssize_t n = read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                SysErr("read", "Cannot read file");
            else
                ErrMsg_PostMessage("File ended before its length was sent");
            ErrMsg_PostParameter("Http Parser: cannot read file", path);
            return -1;
        }
        size_t count = static_cast<size_t>(n < size ? n : size);
        if (Http_WriteText(request, piece.data(), count) < 0)
            return -1;
        size -= static_cast<long long>(count);
    }
    return 0;
}

void Http_FormatDate(time_t seconds, char* output)
{
    struct tm fields {};
    if (gmtime_r(&seconds, &fields) == nullptr) {
        Str_Copy(output, HTTP_DATESIZE, "01 Jan 1900 00:00:00 +0000");
        return;
    }
    snprintf(output, HTTP_DATESIZE, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekdays[fields.tm_wday], fields.tm_mday,
             months[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

time_t Http_ParseDate(const char* text)
{
    if (text == nullptr)
        return 0;
    // The date parser of the mail texts, once the day-month-year joined by
    // "-" has been split by blanks and a date without an offset has been
    // given GMT's.
    std::string date = text;
    size_t colon = date.find(':');
    size_t digit = date.find_first_of("0123456789");
    if (digit != std::string::npos && colon != std::string::npos && digit < colon) {
        for (size_t i = digit; i < colon; i++)
            if (date[i] == '-')
                date[i] = ' ';
    }
    // A two-digit year (the form joined by "-") is one of 1970 to 2069.
    size_t year = date.find_first_of("0123456789", date.find_first_not_of("0123456789 ", digit));
    if (digit != std::string::npos && year != std::string::npos && year < colon && year + 2 < date.size() &&
        std::isdigit(static_cast<unsigned char>(date[year + 1])) && date[year + 2] == ' ')
        date.insert(year, date[year] < '7' ? "20" : "19");
    colon = date.find(':');
    size_t time = colon != std::string::npos ? colon : 0;
    if (date.find_first_of("+-", time) == std::string::npos)
        date += " +0000";
    return TimeCnv_TimeTFromRfc821Time(date.c_str());
}

const char* Http_ContentType(const char* uri)
{
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {
        {"html", "text/html"}, {"htm", "text/html"},  {"txt", "text/plain"},  {"xbm", "image/x-xbitmap"},
        {"jpe", "image/jpeg"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    };
    const char* dot = std::strrchr(uri, '.');
    if (dot != nullptr) {
        for (const auto& t : types)
            if (strcasecmp(dot + 1, t.extension) == 0)
                return t.type;
    }
    return "application/octet-stream";
}

namespace {

int serveStatic(HttpRequest* request, const char* uri, int fd, const struct stat& st, const std::string& path)
{
    char modified[HTTP_DATESIZE];
    Http_FormatDate(st.st_mtime, modified);
    if (request->hasIfModifiedSince) {
        time_t since = Http_ParseDate(request->ifModifiedSince.c_str());
        if (since != 0 && since >= st.st_mtime)
            return Http_WriteHeaders(request, HTTP_NOTMODIFIED, nullptr, nullptr, 0, nullptr);
    }
    if (Http_WriteHeaders(request, HTTP_OK, modified, nullptr, st.st_size, Http_ContentType(uri)) < 0)
        return -1;
    if (request->method == HTTP_HEAD)
        return 0;
    return Http_SendFile(request, fd, st.st_size, path.c_str());
}

} // namespace

int Http_ServeUri(HttpRequest* request, const char* uri)
{
    std::string name = uri;
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    std::string base = name, extension;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        base = name.substr(0, dot);
        extension = name.substr(dot);
    }

    // Mapper libraries are never served, by their own name or a link's.
    std::string path;
    struct stat st {};
    int found = 0;
    auto openAs = [&](const std::string& wanted) {
        if (isLibrary(wanted))
            return -1;
        int fd = openAsSpelt(wanted.c_str(), &path);
        if (fd >= 0) {
            found = 1;
            return keepServable(fd, &st);
        }
        found = Http_ResolveName(wanted.c_str(), &path);
        return found == 1 && !isLibrary(path) ? openServable(path, &st) : -1;
    };
    int fd = openAs(base + extension);
    if (found >= 0 && fd < 0 && isTemplateExtension(extension.c_str())) {
        extension = strcasecmp(extension.c_str(), ".htm") == 0 ? ".html" : ".htm";
        fd = openAs(base + extension);
    }
    if (fd < 0)
        return Http_SendError(request, HTTP_FORBIDDEN, "Cannot access requested URL");

    if (!isTemplateExtension(extension.c_str())) {
        int result = serveStatic(request, uri, fd, st, path);
        closeServed(fd, path);
        return result;
    }

    char expires[HTTP_DATESIZE];
    Http_FormatDate(time(nullptr) - 86400, expires);
    bool written = Http_WriteHeaders(request, HTTP_OK, nullptr, expires, 0, "text/html") >= 0;
    if (!written || request->method == HTTP_HEAD) {
        closeServed(fd, path);
        return written ? 0 : -1;
    }
    // The template engine reads the file found and closes it.
    return Http_ProcessOpenTemplate(request, fd, path.c_str());
}
