// The $-functions of the template language ($value(, $inline(, $url(,
// $loopindex(, $pass(, $directory() and the expansion of a text that holds
// them: a function's argument is expanded first, and its result is data,
// never expanded again.  Output goes to a Sink: the page's connection, or a
// text being collected.  A mapper call that could not be answered ends the
// page with its reason.
#pragma once

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpTemplateState.h"

#include <string>
#include <string_view>
#include <vector>

namespace httptemplate {

struct Sink {
    HttpRequest* request; // null: collect into text
    std::string text;

    void put(std::string_view piece)
    {
        if (request == nullptr) {
            text += piece;
        } else if (!piece.empty() && !request->page->failed && !request->page->ended) {
            if (Http_WriteText(request, piece.data(), piece.size()) < 0)
                request->page->failed = true;
        }
    }
};

// Writes text to the page's connection unless the output is suppressed.
void write(HttpRequest* request, std::string_view text);
// Ends the page after a mapper call that had no answer: true when it has
// ended.
bool endUnanswered(HttpRequest* request);
std::string escaped(const char* text);

enum Function { F_NONE, F_VALUE, F_INLINE, F_URL, F_LOOPINDEX, F_PASS, F_DIRECTORY };

// The function that begins at text[i] and the length of its name with "(".
Function functionAt(const std::string& text, size_t i, size_t* length);
// The ")" that closes the "(" at text[open], or npos.
size_t closingParen(const std::string& text, size_t open);
// The lines of a text (a CR before each LF dropped).
std::vector<std::string> lines(const std::string& text);
// Splits "mapper/url"; false without a "/".
bool splitInline(const std::string& argument, std::string* mapper, std::string* url);
// Runs the function on its expanded argument, its result to the sink.
int apply(HttpRequest* request, Function function, const std::string& argument, Sink* sink);
// Expands the functions of text into the sink: below 0 for a function
// without its ")" or nested too deep.
int expand(HttpRequest* request, const std::string& text, int depth, Sink* sink);
// A directive's string, expanded; as written when the expansion fails.
std::string expandedOrRaw(HttpRequest* request, const std::string& text);
long number(HttpRequest* request, const std::string& text);

} // namespace httptemplate
