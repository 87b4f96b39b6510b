// One HTTP connection's request: what the parser read, the form variables,
// and the template engine's state while a page is rendered.
#pragma once

#include "BufIo.h"
#include "HttpUtil.h"

#include <string>

enum { HTTP_GET = 1, HTTP_HEAD = 2, HTTP_POST = 4 };

enum {
    HTTP_LINESIZE = 2048,    // the request's line buffer
    HTTP_PEERSIZE = 68,      // a dotted address and its NUL
    HTTP_MAXCONTENT = 4196,  // longest form body
    HTTP_MAXHEADERS = 32768, // bytes of header lines, line ends included
    HTTP_REQUESTTIME = 60,   // seconds for the whole request to arrive
    HTTP_MAXACTIONS = 8,     // mapper calls chained by one request
};

// Indexes of the status table.
enum {
    HTTP_OK = 0,
    HTTP_NOCONTENT = 1,
    HTTP_NOTMODIFIED = 2,
    HTTP_BADREQUEST = 3,
    HTTP_UNAUTHORIZED = 4,
    HTTP_FORBIDDEN = 5,
    HTTP_BADMETHOD = 6,
    HTTP_SERVERERROR = 7,
    HTTP_NOTIMPLEMENTED = 8,
};

struct HttpTemplateState;

struct HttpRequest {
    BufIo* connection = nullptr;
    bool socket = false; // the connection is a socket's: files go by sendfile
    int method = 0;
    char peer[HTTP_PEERSIZE] = "";
    std::string uri;   // the path, from its leading "/"
    std::string query; // empty: none
    int version = 0;   // major version; 0 for a bare request
    int contentLength = 0;
    std::string body;
    bool hasIfModifiedSince = false;
    std::string ifModifiedSince;
    char line[HTTP_LINESIZE] = "";
    HttpVarList variables;
    bool mapperResults = false;        // the variables are a mapper's results
    HttpTemplateState* page = nullptr; // while a template is rendered
    std::string unanswered;            // why an inline mapper call gave no answer
    double heldSince = 0;              // the page's output has been held since (monotonic s)
    double browserSeen = 0;            // the browser's connection was last seen open then
};

// The session of one connection (the listener's receiver calls it): reads
// the request, dispatches it and closes the connection.  Below 0 only when
// the connection failed after its first byte.
int Http_ServeConnection(BufIo** connection, const char* peerAddress);
// The listener's answer to a connection it cannot serve now: the server
// error page.
void Http_Busy(BufIo** connection);
// Lets the mappers handle the form's "Action"s, then serves the page.
int Http_Dispatch(HttpRequest* request);
// Runs the request's "Action"; below 0 after sending the error page.
int Http_RunAction(HttpRequest* request);
