// The URL mapper "qlmail": turns the administration web forms into
// administration protocol commands.  Each call (a form or an "$inline(" of
// a page) gets a MapperRequest and a worker thread that parses the URL
// ("<verb>/<object>?<variables>"), checks the session, runs the form
// handler and leaves name/value results for the result entry to hand out.
// Long outputs are streamed: the worker hands over a chunk as "Value",
// parks, and a new worker pass makes the next chunk once it has been taken.
#pragma once

#include "AdminSession.h"
#include "HttpUtil.h"

#include <cstdint>
#include <string>
#include <vector>

struct Cv;
struct MapperRequest;

// A pass of a streamed command after the first.
typedef void (*MapperStreamFn)(MapperRequest* request);

enum {
    MAPPER_COMPLETE = 1,    // results complete
    MAPPER_CANCELLED = 2,   // the reader has cancelled
    MAPPER_PARTIAL = 4,     // a chunk is waiting and more will follow
    MAPPER_RUNNING = 8,     // a worker pass is running
    MAPPER_PASSED = 0x10,   // a worker pass has finished
    MAPPER_PIECEMAX = 1022, // the longest piece of a value handed out at once
};

// Object words of the URL.
enum {
    MAPPER_ADD = 1,
    MAPPER_CREATE,
    MAPPER_DELETE,
    MAPPER_DOMAIN,
    MAPPER_INVALID,
    MAPPER_LOG,
    MAPPER_LOGIN,
    MAPPER_LOGOUT,
    MAPPER_MAILBOX,
    MAPPER_MESSAGE,
    MAPPER_READ,
    MAPPER_REMOVE,
    MAPPER_RESET,
    MAPPER_SERVER,
    MAPPER_SESSION,
    MAPPER_SET,
    MAPPER_SHOW,
    MAPPER_TEST,
};

// Where a streamed command stands between passes.
struct MapperStream {
    MapperStreamFn handler = nullptr;      // null: nothing to continue
    AdminConnection* connection = nullptr; // the request's lock
    std::string word;                      // the object word
    std::string object;                    // the object's name
    std::vector<std::string> names;        // attributes to show
    std::vector<std::string> chunks;       // a show's output, to hand out
    size_t position = 0;
    bool flag = false; // verbose (test), forever (read log)
};

struct MapperRequest {
    Cv* cv;
    int flags;
    int resultState; // flags 1 and 4 as of the last finished pass
    char* url;
    intptr_t userWord;
    HttpVarList input;
    HttpVarList output;
    HttpVarNode* cursor;   // the next pair to hand out
    size_t offset;         // of its value already handed out
    AdminSession* session; // the use this call holds, or null
    bool chunkReady;       // this pass left a chunk with more to follow
    MapperStream stream;
};

// One worker pass of a call: the first parses the URL and runs the
// command, a later one continues a streamed command; at its end the
// results are handed to the reader (or the request is freed when the
// reader has cancelled).
void Mapper_Pass(MapperRequest* request);

// The entries registered with the HTTP API library.
int Mapper_Request(intptr_t userWord, const char* url, intptr_t* call);
int Mapper_Result(intptr_t userWord, int wait, char* name, char* value, intptr_t* call);
extern "C" int MapperInit(void);

// Cuts the request's URL at "?" into its path and its variables, which
// become the inputs; every input that holds no password is echoed as an
// output, and "Value" starts empty.  A query that does not parse gives no
// inputs.
void Mapper_ParseUrl(MapperRequest* request, std::string* path);
void Mapper_SetOutput(MapperRequest* request, const char* name, const char* value);
// A command that got no answer (no connection could be had, or it was
// lost): "ErrorMessage" is the reason, and so is "Unanswered", by which a
// page that asked for values knows that they are missing, not empty.
void Mapper_Unanswered(MapperRequest* request, const char* reason);
const char* Mapper_GetInput(MapperRequest* request, const char* name);
// The input's value, "" when absent.
const char* Mapper_Input(MapperRequest* request, const char* name);
// The next "/"-separated word at *cursor (moved past it); "" when none.
std::string Mapper_SplitPath(const char** cursor);
// A streamed handler's chunk: sets "Value" to it and leaves the handler to
// be called again for the next one, with the stream's connection kept.
void Mapper_HandOut(MapperRequest* request, const std::string& chunk, MapperStreamFn next);
// The connection a stream holds between passes, set and taken under the
// request's lock: a reader that cancels while a pass waits on the server
// takes it out of the session's pool at once, and one that cancelled
// before it was set has it taken out when it is.
void Mapper_SetStreamConnection(MapperRequest* request, AdminConnection* connection);
AdminConnection* Mapper_TakeStreamConnection(MapperRequest* request);
