// A URL mapper for the web server's tests.  Registered as "stub"; the path
// of the URL chooses what it answers:
//   (other)  Received = the URL it was given
//   pairs    Item = "one", Item = "two<", Value = "v"
//   stream   Value = "piece1" .. "piece3", half a second apart
//   slow     nothing, until the call is cancelled ("stub-slow" in the
//            workspace records its start, "stub-cancelled" its cancel)
//   chain    Action = "stub/chain", for ever
//   count    Count = n, the number of "count" calls so far
//   fail     the request entry refuses
// Every MapperInit appends a line to "stub-inits" in the workspace.  While
// the workspace holds "stub-hold", MapperInit waits before it registers (a
// slow start; at most a minute), having written "stub-starting".
#include "ErrMsg.h"
#include "Home.h"
#include "HttpApi.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Call {
    std::string url;
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t next = 0;
    bool slow = false;
    bool stream = false;
};

std::atomic<int> counted{0};

void appendLine(const char* file, const std::string& text)
{
    std::string path = std::string(Home()) + "/" + file;
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", text.c_str());
        std::fclose(f);
    }
}

bool pathIs(const std::string& url, const char* path)
{
    size_t n = std::strlen(path);
    return url.compare(0, n, path) == 0 && (url.size() == n || url[n] == '?');
}

int request(intptr_t, const char* url, intptr_t* handle)
{
    auto* call = new Call;
    call->url = url;
    if (pathIs(call->url, "fail")) {
        delete call;
        return -1;
    }
    if (pathIs(call->url, "pairs"))
        call->pairs = {{"Item", "one"}, {"Item", "two<"}, {"Value", "v"}};
    else if (pathIs(call->url, "stream")) {
        call->pairs = {{"Value", "piece1"}, {"Value", "piece2"}, {"Value", "piece3"}};
        call->stream = true;
    } else if (pathIs(call->url, "slow")) {
        call->slow = true;
        appendLine("stub-slow", call->url);
    } else if (pathIs(call->url, "chain"))
        call->pairs = {{"Action", "stub/chain"}};
    else if (pathIs(call->url, "count"))
        call->pairs = {{"Count", std::to_string(++counted)}};
    else
        call->pairs = {{"Received", url}};
    *handle = reinterpret_cast<intptr_t>(call);
    return 0;
}

int result(intptr_t, int wait, char* name, char* value, intptr_t* handle)
{
    auto* call = reinterpret_cast<Call*>(*handle);
    if (call == nullptr)
        return -1;
    if (name == nullptr || value == nullptr) {
        if (call->slow)
            appendLine("stub-cancelled", call->url);
        delete call;
        *handle = 0;
        return 0;
    }
    // Asked not to wait, it answers only what is there at once.
    if (wait == 0 && (call->slow || (call->stream && call->next > 0 && call->next < call->pairs.size())))
        return -1;
    if (call->slow) {
        sleep(static_cast<unsigned>(wait > 0 ? wait : 1));
        name[0] = value[0] = '\0';
        return 1;
    }
    if (call->next == call->pairs.size()) {
        delete call;
        *handle = 0;
        return 0;
    }
    if (call->stream && call->next > 0)
        usleep(500 * 1000);
    const auto& pair = call->pairs[call->next++];
    snprintf(name, HTTPAPI_BUFFER_SIZE, "%s", pair.first.c_str());
    snprintf(value, HTTPAPI_BUFFER_SIZE, "%s", pair.second.c_str());
    return 1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int MapperInit(void)
{
    ErrMsg_InitThread();
    appendLine("stub-inits", "init");
    std::string hold = std::string(Home()) + "/stub-hold";
    if (access(hold.c_str(), F_OK) == 0) {
        appendLine("stub-starting", "starting");
        for (int i = 0; i < 6000 && access(hold.c_str(), F_OK) == 0; i++)
            usleep(10 * 1000);
    }
    return HttpApi_RegisterMapper("stub", request, result, 0);
}
