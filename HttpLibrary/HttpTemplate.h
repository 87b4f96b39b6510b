// The HTML template engine: copies a page under "Http" to the browser line
// by line, acting on $-functions and on directives written as comments that
// begin "<!--#" (loops, if/else, includes).
#pragma once

#include "HttpRequest.h"

#include <string>

enum {
    HTTP_TEMPLATEFILES = 16,  // template files open at once for one page
    HTTP_INCLUDES = 10,       // includes made from one file at most
    HTTP_EXPANDDEPTH = 8,     // nesting of functions: depth 8 fails
    HTTP_LOOPPASSES = 100000, // passes of one loop at most
    HTTP_TEMPLATELINE = 1024, // a line this long ends its file
};

// Renders the page (a name under "Http") to the request's connection.
// Below 0 when the page does not open or a write to the connection failed.
int Http_ProcessTemplate(HttpRequest* request, const char* name);
// The same for the page already open as fd (its path under "Http"), which
// the engine closes.
int Http_ProcessOpenTemplate(HttpRequest* request, int fd, const char* path);

// Expands the $-functions of text into output, depth counted from 1.
// Below 0 for a function without its ")" or nested too deep.
int HttpTemplate_Expand(HttpRequest* request, const char* text, int depth, std::string* output);
