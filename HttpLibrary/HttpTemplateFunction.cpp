#include "HttpTemplateFunction.h"

#include "Envmt.h"
#include "ErrMsg.h"
#include "Home.h"
#include "HttpMapper.h"
#include "HttpResponse.h"
#include "HttpTemplate.h"
#include "HttpTemplateState.h"
#include "Str.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

namespace httptemplate {

void write(HttpRequest* request, std::string_view text)
{
    if (request->page->suppressed)
        return;
    Sink sink{request, {}};
    sink.put(text);
}

// After a mapper call: when the mapper could not answer it (no
// administration connection, or one lost), the values it should have given
// are missing, and a page that went on would show them as empty, in forms
// that would save them so.  The page ends here with the reason; the tags
// written first end an edit field or a choice list that may be open, so
// that the reason shows, and no form is completed after it.  True when the
// page has ended.
bool endUnanswered(HttpRequest* request)
{
    HttpTemplateState* page = request->page;
    if (page == nullptr || page->ended)
        return page != nullptr;
    if (request->unanswered.empty())
        return false;
    Sink sink{request, {}};
    sink.put("</textarea></select>\n<p class=\"error\" id=\"unanswered\">" + escaped(request->unanswered.c_str()) +
             "</p>\n");
    page->ended = true;
    return true;
}

const struct {
    const char* prefix;
    Function function;
} functions[] = {
    {"$value(", F_VALUE},         {"$inline(", F_INLINE}, {"$url(", F_URL},
    {"$loopindex(", F_LOOPINDEX}, {"$pass(", F_PASS},     {"$directory(", F_DIRECTORY},
};

// The function that begins at text[i] and the length of its name with "(".
// Each name begins with a letter of its own.
Function functionAt(const std::string& text, size_t i, size_t* length)
{
    if (text[i] != '$' || i + 1 >= text.size())
        return F_NONE;
    int initial = std::tolower(static_cast<unsigned char>(text[i + 1]));
    for (const auto& f : functions) {
        if (f.prefix[1] != initial)
            continue;
        size_t n = std::strlen(f.prefix);
        if (strncasecmp(text.c_str() + i, f.prefix, n) != 0)
            return F_NONE;
        *length = n;
        return f.function;
    }
    return F_NONE;
}

// The ")" that closes the "(" at text[open], or npos.
size_t closingParen(const std::string& text, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < text.size(); i++) {
        if (text[i] == '(')
            depth++;
        else if (text[i] == ')' && --depth == 0)
            return i;
    }
    return std::string::npos;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::string escaped(const char* text)
{
    char* e = Http_HtmlEscape(text != nullptr ? text : "");
    std::string out = e;
    Str_Free(&e);
    return out;
}

std::string urlEncoded(const char* text)
{
    char* e = Http_UrlEncode(text != nullptr ? text : "");
    std::string out = e;
    Str_Free(&e);
    return out;
}

std::string value(HttpRequest* request, const std::string& name)
{
    if (strcasecmp(name.c_str(), "Variables") == 0) {
        char* names = HttpVar_Names(&request->variables);
        std::string out = escaped(names);
        Str_Free(&names);
        return out;
    }
    if (strcasecmp(name.c_str(), "Url") == 0)
        return escaped(request->uri.c_str());
    if (strcasecmp(name.c_str(), "ServerHost") == 0) {
        char host[ENVMT_BUFSIZE] = "";
        if (Envmt_Read("FullyQualifiedDomainName", 1, host) < 0)
            ErrMsg_Clear();
        return host;
    }
    const char* v = HttpVar_Find(&request->variables, name.c_str());
    if (v == nullptr)
        return "";
    // Mapper results arrive escaped; what the browser sent is escaped here.
    return request->mapperResults ? std::string(v) : escaped(v);
}

std::string loopIndex(HttpRequest* request, const std::string& argument)
{
    long n = std::strtol(argument.c_str(), nullptr, 10);
    auto& blocks = request->page->blocks;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (!it->loop)
            continue;
        if (n-- == 0)
            return it->item;
    }
    return "";
}

int pass(HttpRequest* request, const std::string& argument, std::string* out)
{
    char* decoded = Http_UrlDecode(argument.c_str(), static_cast<int>(argument.size()));
    if (decoded == nullptr)
        return -1;
    std::vector<std::string> pairs;
    for (const std::string& name : lines(decoded)) {
        const char* v = HttpVar_Find(&request->variables, name.c_str());
        if (!name.empty() && v != nullptr && *v != '\0')
            pairs.push_back(name + "=" + urlEncoded(v));
    }
    Str_Free(&decoded);
    *out = join(pairs, "&");
    return 0;
}

bool matches(const std::string& name, const std::string& pattern)
{
    if (!pattern.empty() && pattern[0] == '*') {
        std::string rest = pattern.substr(1);
        return name.size() >= rest.size() && strcasecmp(name.c_str() + name.size() - rest.size(), rest.c_str()) == 0;
    }
    if (!pattern.empty() && pattern.back() == '*') {
        std::string rest = pattern.substr(0, pattern.size() - 1);
        return strncasecmp(name.c_str(), rest.c_str(), rest.size()) == 0;
    }
    return strcasecmp(name.c_str(), pattern.c_str()) == 0;
}

int directory(const std::string& argument, std::string* out)
{
    if (argument.empty() || argument[0] != '/' || argument.find("/..") != std::string::npos)
        return -1;
    size_t slash = argument.rfind('/');
    std::string folder = argument.substr(0, slash);
    std::string pattern = argument.substr(slash + 1);
    std::string path = std::string(Home()) + "/Http";
    if (!folder.empty() && Http_ResolveName(folder.c_str(), &path) != 1)
        return 0;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return 0;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) { // NOLINT(concurrency-mt-unsafe): this call's own directory stream
        if (entry->d_name[0] != '.' && matches(entry->d_name, pattern))
            names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    *out = join(names, "\n");
    return 0;
}

// Splits "mapper/url"; false without a "/".
bool splitInline(const std::string& argument, std::string* mapper, std::string* url)
{
    size_t slash = argument.find('/');
    if (slash == std::string::npos)
        return false;
    *mapper = argument.substr(0, slash);
    *url = argument.substr(slash + 1);
    return true;
}

// Every non-empty "Value" of a mapper call, joined by newlines, each piece
// going to the sink as soon as it arrives.
void inlineValues(HttpRequest* request, const std::string& argument, Sink* sink)
{
    std::string mapper, url, piece;
    if (!splitInline(argument, &mapper, &url))
        return;
    MapperCall call = 0;
    bool first = true;
    int r;
    for (;;) {
        r = Http_InlineMapper(request, mapper.c_str(), url.c_str(), &call, &piece);
        if (r == 1 && endUnanswered(request)) {
            Http_InlineMapper(request, mapper.c_str(), url.c_str(), &call, nullptr);
            r = 0;
        }
        if (r != 1)
            break;
        sink->put(first ? piece : "\n" + piece);
        first = false;
    }
    if (r < 0)
        ErrMsg_Clear();
    endUnanswered(request);
}

int expand(HttpRequest* request, const std::string& text, int depth, Sink* sink);

int apply(HttpRequest* request, Function function, const std::string& argument, Sink* sink)
{
    std::string out;
    switch (function) {
    case F_VALUE:
        out = value(request, argument);
        break;
    case F_URL:
        out = urlEncoded(argument.c_str());
        break;
    case F_LOOPINDEX:
        out = loopIndex(request, argument);
        break;
    case F_PASS:
        if (pass(request, argument, &out) < 0)
            return -1;
        break;
    case F_DIRECTORY:
        if (directory(argument, &out) < 0)
            return -1;
        break;
    case F_INLINE:
        inlineValues(request, argument, sink);
        return 0;
    case F_NONE:
        break;
    }
    sink->put(out);
    return 0;
}

// A function's result is data: it goes to the sink as it is and is never
// expanded again.  Only arguments written in the template nest.
int expand(HttpRequest* request, const std::string& text, int depth, Sink* sink)
{
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 0;
        Function function = functionAt(text, i, &length);
        if (function == F_NONE) {
            size_t next = text.find('$', i + 1);
            sink->put(std::string_view(text).substr(i, next == std::string::npos ? std::string::npos : next - i));
            i = next == std::string::npos ? text.size() : next;
            continue;
        }
        if (depth >= HTTP_EXPANDDEPTH)
            return -1;
        size_t close = closingParen(text, i + length - 1);
        if (close == std::string::npos)
            return -1;
        Sink argument{nullptr, {}};
        if (expand(request, text.substr(i + length, close - i - length), depth + 1, &argument) < 0)
            return -1;
        if (apply(request, function, argument.text, sink) < 0)
            return -1;
        i = close + 1;
    }
    return 0;
}

// A directive's string, expanded; as written when the expansion fails.
std::string expandedOrRaw(HttpRequest* request, const std::string& text)
{
    std::string out;
    if (HttpTemplate_Expand(request, text.c_str(), 1, &out) < 0) {
        ErrMsg_Clear();
        return text;
    }
    return out;
}

long number(HttpRequest* request, const std::string& text)
{
    return std::strtol(expandedOrRaw(request, text).c_str(), nullptr, 10);
}

} // namespace httptemplate

using httptemplate::expand;
using httptemplate::Sink;

int HttpTemplate_Expand(HttpRequest* request, const char* text, int depth, std::string* output)
{
    Sink sink{nullptr, {}};
    if (expand(request, text, depth, &sink) < 0) {
        ErrMsg_PostMessage("Template text does not expand");
        return -1;
    }
    *output = sink.text;
    return 0;
}
