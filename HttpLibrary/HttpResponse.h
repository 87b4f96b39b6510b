// Everything the web server sends: status line and headers, error pages,
// static files and template pages under the workspace's "Http", and the
// dates of the headers.
#pragma once

#include "HttpRequest.h"

#include <ctime>
#include <string>

enum { HTTP_DATESIZE = 32 };

// The status line and headers, held in the connection's buffer with what
// follows (nothing for a request of version 0).  Below 0 when a write failed.
int Http_WriteHeaders(HttpRequest* request, int status, const char* lastModified, const char* expires,
                      long contentLength, const char* contentType);
// The error page of a status, sent at once.
int Http_SendError(HttpRequest* request, int status, const char* message);
int Http_PrintLine(HttpRequest* request, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Serves a page or file under "Http"; what it writes is held in the
// connection's buffer, which the caller flushes at the response's end.
int Http_ServeUri(HttpRequest* request, const char* uri);
// Writes size bytes of the open file fd (the file at path, named in
// failures) after what the connection holds: a small file joins the held
// bytes; a larger one goes by sendfile on a socket (held bytes first), or in
// large writes on another channel.  Below 0 when that failed.
int Http_SendFile(HttpRequest* request, int fd, long long size, const char* path);
void Http_FormatDate(time_t seconds, char* output); // output of HTTP_DATESIZE
time_t Http_ParseDate(const char* text);            // 0 when not a time
const char* Http_ContentType(const char* uri);

// Writes text to the connection's buffer, which sends it when full.  Below 0
// when that failed.
int Http_WriteText(HttpRequest* request, const char* text, size_t length);

// Resolves a name under the workspace's "Http" directory ("a/b.htm", a
// leading "/" allowed), each level matched ignoring case against the
// names on disk.  Levels that are empty, ".", ".." or begin with "." are
// refused, and so is an existing name whose links lead outside "Http".  1
// with the path when it exists (where its links lead, when it has any), 0
// when it does not, -1 when refused.
int Http_ResolveName(const char* name, std::string* path);
