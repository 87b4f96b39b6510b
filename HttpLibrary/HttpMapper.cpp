#include "HttpMapper.h"

#include "Clock.h"
#include "ErrMsg.h"
#include "HttpApi.h"
#include "HttpResponse.h"
#include "Sock.h"
#include "Str.h"

#include <cctype>
#include <cstring>
#include <sys/stat.h>

namespace {

struct MapperEntries {
    HttpApiRequestEntry request;
    HttpApiResultEntry result;
    intptr_t userWord;
};

bool validName(const char* mapper)
{
    size_t n = std::strlen(mapper);
    if (n < 1 || n > 64)
        return false;
    for (const char* p = mapper; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (!std::isalnum(c) && c != '_' && c != '-')
            return false;
    }
    return true;
}

int entriesOf(int handle, MapperEntries* entries)
{
    entries->request = HttpApi_GetRequestEntry(handle);
    entries->result = HttpApi_GetResultEntry(handle);
    entries->userWord = HttpApi_GetUserWord(handle);
    return entries->request != nullptr && entries->result != nullptr ? 0 : -1;
}

// Finds the mapper, starting it when it is not running and allowing it
// HTTP_MAPPERSTART ms to register (the wait ends at its registration).
int findMapper(const char* mapper, MapperEntries* entries)
{
    int handle = HttpApi_FindMapper(mapper);
    if (handle < 0) {
        std::string path;
        if (Http_MapperDllPath(mapper, &path) == 1) {
            HttpApi_StartMapper(path.c_str());
            handle = HttpApi_WaitMapper(mapper, HTTP_MAPPERSTART);
        }
    }
    if (handle < 0 || entriesOf(handle, entries) < 0) {
        ErrMsg_PostMessage("URL mapper is not running");
        ErrMsg_PostParameter("Mapper name", mapper);
        return -1;
    }
    return 0;
}

std::string withProxyAddress(HttpRequest* request, const char* url)
{
    std::string full = url;
    full += std::strchr(url, '?') != nullptr ? "&" : "?";
    full += std::string("ProxyAddress=[") + request->peer + "]";
    return full;
}

int start(HttpRequest* request, const MapperEntries& entries, const char* url, MapperCall* call)
{
    std::string full = withProxyAddress(request, url);
    if (entries.request(entries.userWord, full.c_str(), call) < 0) {
        ErrMsg_PostMessage("URL mapper refused the request");
        return -1;
    }
    return 0;
}

void cancel(const MapperEntries& entries, MapperCall* call)
{
    entries.result(entries.userWord, 0, nullptr, nullptr, call);
}

// The next pair of a call: 1 with a pair (an empty name when none came in
// time), 0 when the call is done, -1 on failure or when the browser has gone
// (the call is then cancelled).
int nextPair(HttpRequest* request, const MapperEntries& entries, MapperCall* call, char* name, char* value,
             int wait = 20)
{
    name[0] = value[0] = '\0';
    int r = entries.result(entries.userWord, wait, name, value, call);
    if (r < 0) {
        ErrMsg_PostMessage("URL mapper call failed");
        return -1;
    }
    if (r == 0)
        return 0;
    name[HTTPAPI_BUFFER_SIZE - 1] = value[HTTPAPI_BUFFER_SIZE - 1] = '\0';
    // The browser's connection is looked at once every HTTP_BROWSERCHECK
    // milliseconds of a call's pairs, and after every quiet wait.
    double now = Clock_Monotonic();
    if (name[0] != '\0' && now - request->browserSeen < static_cast<double>(HTTP_BROWSERCHECK) / 1000)
        return 1;
    if (Sock_IsConnected(&request->connection) != 1) {
        cancel(entries, call);
        ErrMsg_PostMessage("Browser has gone");
        return -1;
    }
    request->browserSeen = now;
    return 1;
}

// Sends the page's output held so far: false when the browser has gone.
bool sendHeld(HttpRequest* request)
{
    request->heldSince = Clock_Monotonic();
    return BufIo_Flush(&request->connection) >= 0;
}

} // namespace

int Http_MapperDllPath(const char* mapper, std::string* path)
{
    if (mapper == nullptr || !validName(mapper))
        return 0;
    std::string name = std::string(mapper) + "/" + mapper + ".dll";
    struct stat st;
    if (Http_ResolveName(name.c_str(), path) != 1 || stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return 1;
}

int Http_CallMapper(HttpRequest* request, const char* mapper, const char* url)
{
    MapperEntries entries;
    if (findMapper(mapper, &entries) < 0)
        return -1;
    MapperCall call = 0;
    if (start(request, entries, url, &call) < 0)
        return -1;
    HttpVarList results;
    char name[HTTPAPI_BUFFER_SIZE];
    char value[HTTPAPI_BUFFER_SIZE];
    int r;
    while ((r = nextPair(request, entries, &call, name, value)) > 0) {
        if (name[0] == '\0')
            continue;
        char* escaped = Http_HtmlEscape(value);
        HttpVar_Append(&results, name, escaped);
        Str_Free(&escaped);
    }
    if (r < 0)
        return -1;
    char* query = HttpVar_Encode(&results);
    request->query = query;
    Str_Free(&query);
    request->method = HTTP_GET;
    request->mapperResults = true;
    return 0;
}

int Http_InlineMapper(HttpRequest* request, const char* mapper, const char* url, MapperCall* call, std::string* output)
{
    MapperEntries entries;
    if (output == nullptr && *call == 0)
        return 0;
    if (findMapper(mapper, &entries) < 0)
        return -1;
    if (output == nullptr) {
        cancel(entries, call);
        return 0;
    }
    // The page's output stays held while the mapper's answers are there
    // at once: the first of a new call is given HTTP_MAPPERHOLD seconds,
    // and every later one is first asked for without waiting.  When the
    // page has to wait (the wait passed quietly, or nothing was ready),
    // what it holds goes to the browser first; so does output held for
    // long.
    bool fresh = *call == 0;
    if (fresh && start(request, entries, url, call) < 0)
        return -1;
    double now = Clock_Monotonic();
    if (request->heldSince == 0)
        request->heldSince = now;
    if (now - request->heldSince >= static_cast<double>(HTTP_HOLDMS) / 1000 && !sendHeld(request)) {
        cancel(entries, call);
        return -1;
    }
    char name[HTTPAPI_BUFFER_SIZE];
    char value[HTTPAPI_BUFFER_SIZE];
    int r;
    int wait = fresh ? HTTP_MAPPERHOLD : 0;
    while ((r = nextPair(request, entries, call, name, value, wait)) != 0) {
        // Nothing at once (or nothing within the first wait): the page waits.
        bool waits = (wait == 0 && (r < 0 || name[0] == '\0')) || (wait == HTTP_MAPPERHOLD && r > 0 && name[0] == '\0');
        if (waits) {
            ErrMsg_Clear();
            if (!sendHeld(request)) {
                cancel(entries, call);
                return -1;
            }
            wait = 20;
            continue;
        }
        if (r < 0)
            break;
        if (name[0] != '\0')
            wait = 0;
        if (strcasecmp(name, "Unanswered") == 0 && value[0] != '\0')
            request->unanswered = value;
        if (strcasecmp(name, "Value") != 0 || value[0] == '\0')
            continue;
        char* escaped = Http_HtmlEscape(value);
        *output = escaped;
        Str_Free(&escaped);
        return 1;
    }
    return r;
}
