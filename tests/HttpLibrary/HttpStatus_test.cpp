// The status lines of the web server: every entry of the status table as it
// is sent, and the 405 of a request whose method is none of GET, HEAD and
// POST when it reaches the page.
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "SharedWorkspace.h"

#include "../Utilities/MemChannel.h"

#include <gtest/gtest.h>

#include <string>

QLM_SHARED_WORKSPACE();

namespace {

// What reaches the connection of a request of version 1.0 for uri when
// send runs on it.
template <typename Send> std::string sent(const char* uri, Send send)
{
    MemChannel channel;
    HttpRequest request;
    request.connection = channel.open();
    request.version = 1;
    request.uri = uri;
    send(&request);
    HttpVar_FreeAll(&request.variables);
    BufIo_Close(&request.connection);
    return channel.output;
}

std::string errorPage(const std::string& status, const std::string& message, const char* uri)
{
    return "HTTP/1.0 " + status +
           "\r\nServer: Quillon-Mail-Admininstration-HTTPD-DO23/2.0\r\nContent-Type: text/html\r\n"
           "URI: <" +
           uri + ">\r\n\r\n<HTML><HEAD><TITLE>Http Error - " + status + "</TITLE></HEAD>\r\n<BODY><H1>Http Error - " +
           status + "</H1><P>\r\n" + message + "\r\n<P></BODY></HTML>\r\n";
}

} // namespace

TEST(HttpStatus, EveryIndexSendsItsStatusAndAnUnknownOneSends500)
{
    const std::pair<int, const char*> table[] = {
        {HTTP_OK, "200 OK"},
        {HTTP_NOCONTENT, "204 No Content"},
        {HTTP_NOTMODIFIED, "304 Not Modified"},
        {HTTP_BADREQUEST, "400 Bad Request"},
        {HTTP_UNAUTHORIZED, "401 Unauthorized"},
        {HTTP_FORBIDDEN, "403 Forbidden"},
        {HTTP_BADMETHOD, "405 Mehtod Not Allowed"},
        {HTTP_SERVERERROR, "500 Internal Server Error"},
        {HTTP_NOTIMPLEMENTED, "501 Not Implemented"},
        {9, "500 Internal Server Error"},
        {-1, "500 Internal Server Error"},
    };
    for (const auto& [index, status] : table)
        EXPECT_EQ(sent("/x.htm", [&](HttpRequest* r) { Http_SendError(r, index, "why"); }),
                  errorPage(status, "why", "/x.htm"))
            << index;
}

TEST(HttpStatus, AMethodOtherThanGetHeadAndPostGets405)
{
    for (int method : {0, 3, 8}) {
        EXPECT_EQ(sent("/page.htm",
                       [&](HttpRequest* r) {
                           r->method = method;
                           Http_Dispatch(r);
                       }),
                  errorPage("405 Mehtod Not Allowed", "Invalid method used to access URL", "/page.htm"))
            << method;
    }
}
