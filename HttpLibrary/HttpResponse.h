// Everything the web server sends: status line and headers, error pages,
// static files and template pages under the workspace's "Http", and the
// dates of the headers.
#pragma once

#include "HttpRequest.h"

#include <ctime>
#include <string>

enum { HTTP_DATESIZE = 32 };

int Http_WriteHeaders(HttpRequest* request, int status, const char* lastModified,
                      const char* expires, long contentLength, const char* contentType);
int Http_SendError(HttpRequest* request, int status, const char* message);
int Http_PrintLine(HttpRequest* request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int Http_ServeUri(HttpRequest* request, const char* uri);
int Http_SendFile(HttpRequest* request, const char* path);
void Http_FormatDate(time_t seconds, char* output);   // output of HTTP_DATESIZE
time_t Http_ParseDate(const char* text);              // 0 when not a time
const char* Http_ContentType(const char* uri);

// Writes text to the connection and flushes it.  Below 0 when that failed.
int Http_WriteText(HttpRequest* request, const char* text, size_t length);

// Resolves a name under the workspace's "Http" directory ("a/b.htm", a
// leading "/" allowed), each level matched ignoring case against the
// names on disk.  Levels that are empty, ".", ".." or begin with "." are
// refused.  1 with the path when it exists, 0 when it does not, -1 when
// refused.
int Http_ResolveName(const char* name, std::string* path);
