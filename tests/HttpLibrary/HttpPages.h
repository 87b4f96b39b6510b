// Helpers of the web server's tests: pages in the shared workspace's
// "Http", a URI served on an in-memory channel, and the body of a reply.
#pragma once

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "SharedWorkspace.h"

#include "../Utilities/MemChannel.h"

#include <filesystem>
#include <string>

// Writes a page (a name under "Http", folders made as needed).
inline void HttpPage(const std::string& name, const std::string& text)
{
    std::string path = SharedRoot()->workspace() + "/Http/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, text);
}

// What reaches an in-memory channel when a GET of version 1.0 for uri is
// served (with an "If-Modified-Since" value when one is given) and the
// response ends, and the number of writes it took.
struct HttpServed {
    std::string reply;
    int writes;
};

inline HttpServed HttpServeOnChannel(const char* uri, int method = HTTP_GET, const char* ifModifiedSince = nullptr)
{
    MemChannel channel;
    HttpRequest request;
    request.connection = channel.open();
    request.version = 1;
    request.method = method;
    request.uri = uri;
    if (ifModifiedSince != nullptr) {
        request.hasIfModifiedSince = true;
        request.ifModifiedSince = ifModifiedSince;
    }
    Http_ServeUri(&request, uri);
    HttpVar_FreeAll(&request.variables);
    BufIo_Close(&request.connection);
    return {channel.output, channel.writeCalls};
}

// The body of a reply: what follows the empty line after the headers
// ("" without one).
inline std::string HttpBody(const std::string& reply)
{
    size_t start = reply.find("\r\n\r\n");
    return start == std::string::npos ? "" : reply.substr(start + 4);
}
