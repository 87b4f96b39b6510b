/*
 * Runs each web call as a request shared by a reader and a series of worker passes. Mapper_Request
 * makes it and starts the first pass; Mapper_Pass runs the command or continues a stream;
 * Mapper_Result hands out the name/value pairs and, once a chunk has been taken, starts the next
 * pass. The flags and resultState, guarded by the request's lock, tell whose turn it is: while
 * MAPPER_RUNNING is set the outputs and the cursor belong to the pass, afterwards to the reader.
 * The same flag decides which side frees a cancelled request.
 */
#include "Mapper.h"

#include "AdminForm.h"
#include "Clock.h"
#include "Cv.h"
#include "ErrMsg.h"
#include "HttpApi.h"
#include "Log.h"
#include "MapperPool.h"
#include "Str.h"

#include <cstring>
#include <ctime>

namespace {

const char* const NO_SESSION = "This administration session is no longer valid. You will need to log in again.";
const char* const BAD_ACTION = "Invalid action in URL";

// Sorted by word ignoring case.
const HttpKeyword KEYWORDS[] = {
    {"add", 3, MAPPER_ADD},
    {"create", 6, MAPPER_CREATE},
    {"delete", 6, MAPPER_DELETE},
    {"domain", 6, MAPPER_DOMAIN},
    {"invalid", 7, MAPPER_INVALID},
    {"log", 3, MAPPER_LOG},
    {"login", 5, MAPPER_LOGIN},
    {"logout", 6, MAPPER_LOGOUT},
    {"mailbox", 7, MAPPER_MAILBOX},
    {"message", 7, MAPPER_MESSAGE},
    {"read", 4, MAPPER_READ},
    {"remove", 6, MAPPER_REMOVE},
    {"reset", 5, MAPPER_RESET},
    {"server", 6, MAPPER_SERVER},
    {"session", 7, MAPPER_SESSION},
    {"set", 3, MAPPER_SET},
    {"show", 4, MAPPER_SHOW},
    {"test", 4, MAPPER_TEST},
    {nullptr, 0, 0},
};

// The object words as they go into commands.
const char* wordOf(int code)
{
    // Null stands for a code that is no object of a command, such as a verb; runCommand checks the
    // object before it passes the word on.
    switch (code) {
    case MAPPER_DOMAIN:
        return "domain";
    case MAPPER_LOG:
        return "log";
    case MAPPER_MAILBOX:
        return "mailbox";
    case MAPPER_MESSAGE:
        return "message";
    case MAPPER_SERVER:
        return "server";
    default:
        return nullptr;
    }
}

bool lock(MapperRequest* r)
{
    if (Cv_Lock(&r->cv) == 0)
        return true;
    ErrMsg_PostMessage("Quillon Mail URL Mapper: can't lock");
    Log_PostError();
    return false;
}

void unlock(MapperRequest* r)
{
    if (Cv_Unlock(&r->cv) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't unlock");
        Log_PostError();
    }
}

void signal(MapperRequest* r)
{
    if (Cv_Signal(&r->cv) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't signal condition variable");
        Log_PostError();
    }
}

// Called with the lock held. It tests resultState and not the flags, because resultState is what
// the reader clears when it asks for another chunk.
bool ready(const MapperRequest* r)
{
    return (r->resultState & (MAPPER_COMPLETE | MAPPER_PARTIAL)) != 0;
}

// Inputs that carry a password are never echoed.
bool isSecret(const char* name)
{
    // Tries every starting position, ignoring case, so "Password", "NewPassword" and "password2"
    // all count as secret.
    for (const char* p = name; *p != '\0'; p++)
        if (strncasecmp(p, "password", 8) == 0)
            return true;
    return false;
}

// Frees only what the request itself owns. The session's use and a stream's connection must have
// been given up before, or never taken; abandon is for the other cases.
void freeRequest(MapperRequest** address)
{
    MapperRequest* r = *address;
    HttpVar_FreeAll(&r->input);
    HttpVar_FreeAll(&r->output);
    Str_Free(&r->url);
    Cv_Delete(&r->cv);
    delete r;
    *address = nullptr;
}

// Gives up a call: the stream's connection and the session's use go too.
void abandon(MapperRequest** address)
{
    MapperRequest* r = *address;
    // The stream's connection belongs to the session's pool, so it is dealt with while the
    // session's use is still held.
    AdminForm_EndStream(r);
    AdminSession_Release(r->session);
    r->session = nullptr;
    freeRequest(address);
}

// Works only after Mapper_ParseUrl has filled the inputs. A session found comes with a use that
// the caller must release.
AdminSession* findSession(MapperRequest* r)
{
    return AdminSession_Find(Mapper_GetInput(r, "Sid"), Mapper_GetInput(r, "ProxyAddress"));
}

void sessionQuery(MapperRequest* r, int object)
{
    if (object != MAPPER_INVALID && object != MAPPER_MAILBOX) {
        Mapper_SetOutput(r, "ErrorMessage", BAD_ACTION);
        return;
    }
    // For "invalid" the answer is inverted: "1" means there is no such session, and an empty value
    // means it is still good. For "mailbox" the value is the login name, which belongs to the
    // session, so the use is released only after the output has been set.
    AdminSession* s = findSession(r);
    if (object == MAPPER_INVALID)
        Mapper_SetOutput(r, "Value", s != nullptr ? "" : "1");
    else
        Mapper_SetOutput(r, "Value", s != nullptr ? s->loginName : "");
    AdminSession_Release(s);
}

bool among(int object, std::initializer_list<int> objects)
{
    for (int o : objects)
        if (o == object)
            return true;
    return false;
}

// The commands of a session; false for a combination that is not one.
bool runCommand(MapperRequest* r, int verb, int object)
{
    const char* word = wordOf(object);
    const std::initializer_list<int> editable = {MAPPER_DOMAIN, MAPPER_LOG, MAPPER_MAILBOX, MAPPER_SERVER};
    switch (verb) {
    case MAPPER_ADD:
    case MAPPER_SET:
    case MAPPER_REMOVE:
        if (!among(object, editable))
            return false;
        if (verb == MAPPER_ADD)
            AdminForm_Add(r, word);
        else if (verb == MAPPER_SET)
            AdminForm_Set(r, word);
        else
            AdminForm_Remove(r, word);
        return true;
    case MAPPER_SHOW:
        if (!among(object, editable) && object != MAPPER_MESSAGE)
            return false;
        AdminForm_Show(r, word);
        return true;
    case MAPPER_CREATE:
        if (object == MAPPER_MAILBOX)
            AdminForm_CreateMailbox(r);
        return true;
    case MAPPER_DELETE:
        if (object == MAPPER_MAILBOX)
            AdminForm_DeleteMailbox(r);
        else if (object == MAPPER_MESSAGE)
            AdminForm_DeleteMessage(r);
        else
            return false;
        return true;
    case MAPPER_RESET:
        if (!among(object, {MAPPER_DOMAIN, MAPPER_MAILBOX, MAPPER_MESSAGE}))
            return false;
        AdminForm_Reset(r, word);
        return true;
    case MAPPER_TEST:
        if (!among(object, {MAPPER_DOMAIN, MAPPER_SERVER}))
            return false;
        AdminForm_Test(r, word);
        return true;
    case MAPPER_READ:
        if (object != MAPPER_LOG)
            return false;
        AdminForm_ReadLog(r);
        return true;
    default:
        return false;
    }
}

// The first pass of a call.
void dispatch(MapperRequest* r)
{
    std::string path;
    // The inputs must exist before any session can be looked up. For "/show/mailbox?Sid=..." the
    // path is "/show/mailbox", and the two words are "show" and "mailbox".
    Mapper_ParseUrl(r, &path);
    const char* cursor = path.c_str();
    std::string verbWord = Mapper_SplitPath(&cursor);
    std::string objectWord = Mapper_SplitPath(&cursor);
    int verb = Http_LookupKeyword(verbWord.c_str(), KEYWORDS);
    int object = Http_LookupKeyword(objectWord.c_str(), KEYWORDS);
    // Login, session queries and logout come before the session check: they leave r->session null
    // and answer in their own way when there is no session.
    switch (verb) {
    case MAPPER_LOGIN:
        AdminForm_Login(r);
        return;
    case MAPPER_SESSION:
        sessionQuery(r, object);
        return;
    case MAPPER_LOGOUT: {
        AdminSession* s = findSession(r);
        if (s != nullptr) {
            // The use taken by findSession is held across the logout, so the session cannot be
            // freed under this call.
            AdminSession_Logout(s);
            Mapper_SetOutput(r, "Value", "1");
            AdminSession_Release(s);
        }
        return;
    }
    default:
        break;
    }
    // Kept in the request and not in a local, because the passes of a stream share this one use;
    // Mapper_Pass releases it after the last of them.
    r->session = findSession(r);
    if (r->session == nullptr) {
        Mapper_SetOutput(r, "ErrorMessage", NO_SESSION);
        return;
    }
    if (!runCommand(r, verb, object))
        Mapper_SetOutput(r, "ErrorMessage", BAD_ACTION);
}

// Copies the next piece of the cursor's value: a value longer than a piece
// is cut after its last CR, else its last LF, else at its last blank (which
// is dropped), else at the piece's length.  True when the value is done.
bool copyPiece(MapperRequest* r, char* value)
{
    // The value buffer must hold MAPPER_PIECEMAX + 1 bytes. The offset carries over from call to
    // call, so the same output is resumed until its end.
    const char* rest = r->cursor->value + r->offset;
    size_t left = std::strlen(rest);
    if (left <= MAPPER_PIECEMAX) {
        std::memcpy(value, rest, left + 1);
        // The next value the cursor yields, be it another pair or a new chunk in the same one,
        // must start at its beginning.
        r->offset = 0;
        return true;
    }
    std::string piece(rest, MAPPER_PIECEMAX);
    // The CR or LF stays in the piece. With the last CR at index 999 of a 1500-byte value, 1000
    // bytes go out now and 500 next time; the LF of a CR LF pair cut here opens the next piece.
    size_t cut = piece.rfind('\r');
    size_t skip = 0;
    if (cut == std::string::npos)
        cut = piece.rfind('\n');
    if (cut != std::string::npos) {
        cut++;
    } else if ((cut = piece.rfind(' ')) != std::string::npos) {
        // A last blank at index 1000 gives 1000 bytes and moves the offset by 1001. Even a blank
        // at index 0, which gives an empty piece, moves it by one, so the loop of calls always
        // ends.
        skip = 1;
    } else {
        cut = MAPPER_PIECEMAX;
    }
    std::memcpy(value, rest, cut);
    value[cut] = '\0';
    r->offset += cut + skip;
    return false;
}

} // namespace

void Mapper_Pass(MapperRequest* r)
{
    // The handler is cleared before it runs, so a stream goes on only if this pass calls
    // Mapper_HandOut again.
    MapperStreamFn next = r->stream.handler;
    r->stream.handler = nullptr;
    if (next != nullptr)
        next(r);
    else
        dispatch(r);

    bool more = r->chunkReady;
    r->chunkReady = false;
    if (!more) {
        // The session's use ends before the reader can see the results and
        // free the request.
        AdminSession_Release(r->session);
        r->session = nullptr;
    }
    if (!lock(r))
        return;
    r->flags &= ~MAPPER_RUNNING;
    r->flags |= MAPPER_PASSED;
    // Tested in the same locked section that clears MAPPER_RUNNING: a reader cancelling earlier
    // leaves the freeing to this pass, one cancelling later finds no pass running and frees the
    // request itself.
    if (r->flags & MAPPER_CANCELLED) {
        unlock(r);
        abandon(&r);
        return;
    }
    r->flags |= more ? MAPPER_PARTIAL : MAPPER_COMPLETE;
    r->resultState = r->flags & (MAPPER_COMPLETE | MAPPER_PARTIAL);
    // Signalled before unlocking, since the reader may free the request, condition variable
    // included, as soon as the lock is open. Nothing may touch the request after the unlock.
    signal(r);
    unlock(r);
}

void Mapper_ParseUrl(MapperRequest* r, std::string* path)
{
    const char* question = std::strchr(r->url, '?');
    path->assign(r->url, question != nullptr ? static_cast<size_t>(question - r->url) : std::strlen(r->url));
    // A bad query is not an error of the call, so the message posted for it is discarded.
    if (question != nullptr && HttpVar_ParseQuery(question + 1, &r->input) < 0)
        ErrMsg_Clear();
    for (HttpVarNode* n = r->input.first; n != nullptr; n = n->next)
        if (!isSecret(n->name))
            Mapper_SetOutput(r, n->name, n->value);
    // Comes after the echo, so that an input called "Value" cannot pass for a result.
    Mapper_SetOutput(r, "Value", "");
}

void Mapper_SetOutput(MapperRequest* r, const char* name, const char* value)
{
    HttpVar_Set(&r->output, name, value);
    // The first output ever set becomes the first handed out. Later calls leave the cursor alone,
    // which lets a new chunk be read from the "Value" where the reader stopped.
    if (r->cursor == nullptr)
        r->cursor = r->output.first;
}

void Mapper_Unanswered(MapperRequest* r, const char* reason)
{
    Mapper_SetOutput(r, "ErrorMessage", reason);
    Mapper_SetOutput(r, "Unanswered", reason);
}

// Null when the input is absent, which lets a caller tell a missing input from an empty one.
const char* Mapper_GetInput(MapperRequest* r, const char* name)
{
    return HttpVar_Find(&r->input, name);
}

const char* Mapper_Input(MapperRequest* r, const char* name)
{
    const char* value = HttpVar_Find(&r->input, name);
    return value != nullptr ? value : "";
}

std::string Mapper_SplitPath(const char** cursor)
{
    // Runs of slashes count as one: "/show//mailbox" gives "show", then "mailbox", then "" with
    // the cursor resting on the final NUL.
    const char* p = *cursor;
    while (*p == '/')
        p++;
    const char* end = std::strchr(p, '/');
    if (end == nullptr)
        end = p + std::strlen(p);
    std::string word(p, static_cast<size_t>(end - p));
    *cursor = end;
    return word;
}

void Mapper_HandOut(MapperRequest* r, const std::string& chunk, MapperStreamFn next)
{
    // This only records the chunk; the reader sees it when the handler has returned and
    // Mapper_Pass publishes the results.
    Mapper_SetOutput(r, "Value", chunk.c_str());
    r->stream.handler = next;
    r->chunkReady = true;
}

void Mapper_SetStreamConnection(MapperRequest* r, AdminConnection* c)
{
    bool locked = lock(r);
    r->stream.connection = c;
    // A reader that cancelled before the stream had its connection found
    // nothing to take out of the pool: it goes now, and the pass's first
    // read fails at once instead of waiting on the server.
    if (r->flags & MAPPER_CANCELLED)
        AdminSession_DetachConnection(r->session, c);
    if (locked)
        unlock(r);
}

AdminConnection* Mapper_TakeStreamConnection(MapperRequest* r)
{
    bool locked = lock(r);
    AdminConnection* c = r->stream.connection;
    // Cleared under the lock, so that a reader cancelling from now on no longer detaches a
    // connection the caller is about to return or drop.
    r->stream.connection = nullptr;
    if (locked)
        unlock(r);
    return c;
}

int Mapper_Request(intptr_t userWord, const char* url, intptr_t* call)
{
    if (call == nullptr || url == nullptr)
        return -1;
    // A call already under way is left as it is, and no second request is started.
    if (*call != 0)
        return 0;
    auto* r = new MapperRequest{};
    if (Cv_Create(&r->cv) != 0) {
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't create condition variable");
        delete r;
        return -1;
    }
    r->userWord = userWord;
    r->url = Str_Alloc(url);
    // Set before the start, because the worker may run, and even finish, before MapperPool_Start
    // returns.
    r->flags = MAPPER_RUNNING;
    if (MapperPool_Start(r) < 0) {
        freeRequest(&r);
        return -1;
    }
    *call = reinterpret_cast<intptr_t>(r);
    return 0;
}

// Returns 1 with a pair or a piece of one, or with an empty name when the wait ran out; 0 when the
// call is over; -1 on failure, or at once when wait is 0 and nothing is ready. A negative wait has
// no deadline. A null name or value cancels the call.
int Mapper_Result(intptr_t userWord, int wait, char* name, char* value, intptr_t* call)
{
    if (call == nullptr || *call == 0)
        return -1;
    auto* r = reinterpret_cast<MapperRequest*>(*call);
    if (name == nullptr || value == nullptr) {
        *call = 0;
        if (!lock(r))
            return 0;
        if (r->flags & MAPPER_RUNNING) {
            // The worker frees it all when its pass ends; a connection it
            // is waiting on no longer counts against the session.
            r->flags |= MAPPER_CANCELLED;
            // Detaching under the request's lock keeps the worker from taking the connection back
            // meanwhile, and fits the lock order, as the session table's lock comes second.
            if (r->stream.connection != nullptr)
                AdminSession_DetachConnection(r->session, r->stream.connection);
            unlock(r);
            return 0;
        }
        // No pass is running, so nobody else uses the request: it is either complete or parked on
        // a chunk.
        unlock(r);
        abandon(&r);
        return 0;
    }
    name[0] = '\0';
    value[0] = '\0';
    if (!lock(r))
        return -1;
    double deadline = Clock_Monotonic() + wait;
    while (!ready(r)) {
        if (wait == 0) {
            unlock(r);
            return -1;
        }
        int seconds = 0;
        if (wait > 0) {
            double left = deadline - Clock_Monotonic();
            if (left <= 0) {
                unlock(r);
                return 1;
            }
            // Rounds up to whole seconds: 2.3 left gives 3. The result is kept at 1 or more, since
            // 0 is what a wait without deadline passes.
            seconds = static_cast<int>(left + 0.999);
            if (seconds < 1)
                seconds = 1;
        }
        if (Cv_Wait(&r->cv, seconds) != 0) {
            ErrMsg_PostMessage("Quillon Mail URL Mapper: error waiting on condition variable");
            Log_PostError();
        }
    }
    // Every pair has been handed out. Only a complete call gets here, because a partial one stops
    // at "Value", and its last pass has already released the session; freeRequest is therefore
    // enough.
    if (r->cursor == nullptr) {
        unlock(r);
        freeRequest(&r);
        *call = 0;
        return 0;
    }
    Str_Copy(name, HTTPAPI_BUFFER_SIZE, r->cursor->name);
    // The cursor stays, so the next call repeats the name with the following piece of the value.
    if (!copyPiece(r, value)) {
        unlock(r);
        return 1;
    }
    // In a partial result the pairs ahead of "Value" go out as usual; only "Value" itself, taken
    // to its end, calls for another pass.
    if (!(r->resultState & MAPPER_PARTIAL) || strcasecmp(r->cursor->name, "Value") != 0) {
        r->cursor = r->cursor->next;
        unlock(r);
        return 1;
    }
    // The chunk has been taken: the next pass makes the next one.
    r->resultState = 0;
    // The state is reset before the pass starts, so that its own flags are not overwritten and the
    // next Mapper_Result waits for it instead of handing out the old chunk again.
    r->flags &= ~MAPPER_PARTIAL;
    r->flags |= MAPPER_RUNNING;
    unlock(r);
    if (MapperPool_Start(r) < 0) {
        Log_PostError();
        *call = 0;
        // No pass will run to clean up, and a parked stream still holds its session's use and
        // perhaps a connection, so freeRequest alone would not do.
        abandon(&r);
        return -1;
    }
    return 1;
}

extern "C" int MapperInit(void)
{
    ErrMsg_InitThread();
    if (AdminSession_Init() < 0) {
        Log_PostError();
        return -1;
    }
    int r = HttpApi_RegisterMapper("qlmail", Mapper_Request, Mapper_Result, 0);
    // The workers go first, since their passes use the sessions and the table lock that
    // AdminSession_Fini then removes.
    MapperPool_Stop();
    AdminSession_Fini();
    return r;
}
