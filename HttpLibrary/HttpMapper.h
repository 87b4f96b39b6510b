// Calls from the web server to URL mappers through the HTTP API library.
#pragma once

#include "HttpRequest.h"

#include <cstdint>
#include <string>

// Milliseconds a mapper that is not running has to register once started.
enum { HTTP_MAPPERSTART = 2000 };
// A page's output is held while an inline call's answers are there at
// once, and sent when the page has to wait on the mapper: the first answer
// of a call did not come within HTTP_MAPPERHOLD seconds, or a later one was
// not ready at once; and before a call once it has been held HTTP_HOLDMS
// milliseconds.
enum { HTTP_MAPPERHOLD = 1, HTTP_HOLDMS = 200 };
// Milliseconds between two looks at the browser's connection while a
// mapper hands out its results.
enum { HTTP_BROWSERCHECK = 100 };

// The handle word of one mapper call; 0 before the call starts.
typedef intptr_t MapperCall;

// Runs a form action: on success the request's query holds the mapper's
// results (HTML-escaped, a repeated name joined by newlines), its method is
// GET and 0 is returned; -1 on failure.
int Http_CallMapper(HttpRequest* request, const char* mapper, const char* url);
// One step of an inline call: 1 with the next non-empty "Value" result
// (HTML-escaped) in output, 0 when there are no more, -1 on failure.  A null
// output cancels the call.  A call that the mapper could not answer (its
// "Unanswered" result) leaves the reason in the request's unanswered.
int Http_InlineMapper(HttpRequest* request, const char* mapper, const char* url, MapperCall* call, std::string* output);
// The mapper library of a name: 1 with its path when the name is 1 to 64
// letters, digits, "_" or "-" and "Http/<name>/<name>.dll" is a regular
// file; 0 otherwise.
int Http_MapperDllPath(const char* mapper, std::string* path);
