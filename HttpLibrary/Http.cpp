/*
 * Serves one HTTP request per connection. Http_Control keeps a listener running that hands
 * connections to Http_ServeConnection; there readRequest fills an HttpRequest with the request
 * line, headers and body, and Http_Dispatch runs the mappers named by "Action" variables before it
 * serves the URI. The reading steps share one deadline and the request's line buffer, which the
 * next read overwrites, so a line has to be parsed before more is read. Their READ_ codes decide
 * whether a request is dispatched, drained or reported as failed. Http_Test checks the service
 * from the client side.
 */
#include "Http.h"

#include "Clock.h"
#include "Envmt.h"
#include "ErrMsg.h"
#include "HttpMapper.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "Listener.h"
#include "Log.h"
#include "Sock.h"
#include "Str.h"
#include "Test.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

namespace {

long monotonicSeconds()
{
    return static_cast<long>(Clock_MonotonicSeconds());
}

// Reading results: a request to dispatch, one that has ended quietly (a
// refusal answered, or a connection that never sent a byte), and a failure
// for the receiver's log.
enum { READ_FAILED = -1, READ_ENDED = 0, READ_OK = 1 };

// The deadline is set once, in readRequest, and covers the request line, headers and body
// together, so a client that sends byte by byte can't extend its time.
struct Reader {
    HttpRequest* request;
    long deadline;
};

// One piece of a line within what is left of the request's time.
int readPiece(Reader* reader, char* lineEnd)
{
    long left = reader->deadline - monotonicSeconds();
    if (left < 1) {
        ErrMsg_PostMessage("Request did not arrive in time");
        return -1;
    }
    // Set anew before each read, since the time left shrinks with every piece.
    Sock_SetTimeout(&reader->request->connection, static_cast<int>(left), HTTP_REQUESTTIME);
    int n = BufIo_ReadLine(&reader->request->connection, reader->request->line, lineEnd);
    // A length of 0 alone is just an empty line; only when there is no line end either has the
    // input ended.
    if (n == 0 && lineEnd[0] == '\0') { // the input ended
        ErrMsg_PostMessage("Peer has closed network connection");
        return -1;
    }
    return n;
}

// The request line: like readPiece, but 0 when not a byte arrived (such a
// connection ends quietly).
int readRequestLine(Reader* reader, char* lineEnd)
{
    HttpRequest* request = reader->request;
    Sock_SetTimeout(&request->connection, HTTP_REQUESTTIME, HTTP_REQUESTTIME);
    char first;
    // One byte is read on its own to tell a connection that stays silent from one that breaks off
    // inside its line. The silent one leaves no error behind.
    if (BufIo_Read(&request->connection, &first, 1) < 1) {
        ErrMsg_Clear();
        return 0;
    }
    // parseRequestLine finds no method in the empty line and refuses it.
    if (first == '\r' || first == '\n') { // an empty line
        request->line[0] = '\0';
        lineEnd[0] = first;
        lineEnd[1] = '\0';
        return 1;
    }
    // The rest of the line follows the first byte; one piece at most.
    char* rest = request->line + 1;
    long left = reader->deadline - monotonicSeconds();
    // At least one second, even when the first byte came as the time ran out.
    Sock_SetTimeout(&request->connection, left > 1 ? static_cast<int>(left) : 1, HTTP_REQUESTTIME);
    int n = BufIo_ReadLine(&request->connection, rest, lineEnd);
    if (n < 0 || (n == 0 && lineEnd[0] == '\0')) {
        if (n >= 0)
            ErrMsg_PostMessage("Peer has closed network connection");
        return -1;
    }
    request->line[0] = first;
    return 1;
}

// The result is READ_ENDED because the client has its answer: the callers stop reading, and
// Http_ServeConnection drains the input and reports no failure.
int refuse(HttpRequest* request, int status, const char* message)
{
    Http_SendError(request, status, message);
    return READ_ENDED;
}

const char* skipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

bool endOfTarget(char c)
{
    return c == ' ' || c == '?' || c == '\r' || c == '\n' || c == '\0';
}

// Tries each blank in turn, as a malformed target may contain some itself: "GET /a b HTTP/1.0"
// still names a version.
bool namesVersion(const char* line)
{
    for (const char* p = line; (p = std::strchr(p, ' ')) != nullptr; p++)
        if (strncasecmp(p, " HTTP/", 6) == 0)
            return true;
    return false;
}

// Moves p over method, target and version in turn and fills the request on the way. The first part
// that doesn't fit is refused and ends the parsing.
int parseRequestLine(HttpRequest* request)
{
    const char* p = request->line;
    // A refusal made before the version is read still answers with a status
    // line when the request names a version.
    request->version = namesVersion(p) ? 1 : 0;
    if (strncasecmp(p, "GET", 3) == 0) {
        request->method = HTTP_GET;
        p += 3;
    } else if (strncasecmp(p, "POST", 4) == 0) {
        request->method = HTTP_POST;
        p += 4;
    } else if (strncasecmp(p, "HEAD", 4) == 0) {
        request->method = HTTP_HEAD;
        p += 4;
    } else {
        return refuse(request, HTTP_NOTIMPLEMENTED, "Requested method not implemented by this server");
    }
    // Also catches longer words that begin with a known method: "GETS /" leaves p at the "S" and
    // is answered as a bad request.
    if (*p != ' ')
        return refuse(request, HTTP_BADREQUEST, "Invalid URI in request");
    p++;
    // A target in absolute form loses its scheme and host, so that the part from the next "/" is
    // left. If no path follows the host, the check below refuses it.
    if (strncasecmp(p, "HTTP://", 7) == 0) {
        p += 7;
        while (!endOfTarget(*p) && *p != '/')
            p++;
    }
    const char* start = p;
    while (!endOfTarget(*p))
        p++;
    if (*start != '/' || p == start)
        return refuse(request, HTTP_BADREQUEST, "Invalid URI in request");
    request->uri.assign(start, static_cast<size_t>(p - start));
    request->query.clear();
    // Only a blank or the line's end closes the query, so a further "?" belongs to it: "/a?b?c"
    // gives "b?c".
    if (*p == '?') {
        const char* q = ++p;
        while (*p != ' ' && *p != '\r' && *p != '\n' && *p != '\0')
            p++;
        request->query.assign(q, static_cast<size_t>(p - q));
    }
    // A request without a version has no headers; readRequest relies on the 0 to skip them, except
    // for POST.
    if (*p == '\0') {
        request->version = 0;
        return READ_OK;
    }
    if (strncasecmp(p, " HTTP/", 6) != 0)
        return refuse(request, HTTP_BADREQUEST, "Unsupported HTTP protocol version");
    p += 6;
    long major = 0;
    // Only the major number counts: "1.1" gives 1. Stopping once it reaches 100 keeps a long row
    // of digits from overflowing.
    while (std::isdigit(static_cast<unsigned char>(*p)) && major < 100)
        major = major * 10 + (*p++ - '0');
    if (major >= 2)
        return refuse(request, HTTP_BADREQUEST, "Unsupported HTTP protocol version");
    request->version = static_cast<int>(major);
    return READ_OK;
}

// A header line's value when the line begins with name, else null.
const char* headerValue(const char* line, const char* name)
{
    // The names passed in include the colon, so a longer field name with the same beginning
    // doesn't match.
    size_t n = std::strlen(name);
    return strncasecmp(line, name, n) == 0 ? skipBlanks(line + n) : nullptr;
}

int parseHeader(HttpRequest* request)
{
    const char* value;
    if ((value = headerValue(request->line, "Content-Type:")) != nullptr) {
        if (strncasecmp(value, "application/x-www-form-urlencoded", 32) != 0)
            return refuse(request, HTTP_BADREQUEST, "Invalid content type");
    } else if ((value = headerValue(request->line, "Content-Length:")) != nullptr) {
        long length = 0;
        // The limit is tested after each digit, so the sum can't grow until it overflows. A value
        // without digits gives 0, and no body is read.
        for (; std::isdigit(static_cast<unsigned char>(*value)); value++) {
            length = length * 10 + (*value - '0');
            if (length > HTTP_MAXCONTENT)
                return refuse(request, HTTP_BADREQUEST, "Content length too long for this server");
        }
        request->contentLength = static_cast<int>(length);
    } else if ((value = headerValue(request->line, "If-Modified-Since:")) != nullptr) {
        request->hasIfModifiedSince = true;
        request->ifModifiedSince = value;
    }
    return READ_OK;
}

int readHeaders(Reader* reader)
{
    HttpRequest* request = reader->request;
    long total = 0;
    bool tail = false; // inside a line longer than one piece
    for (;;) {
        char end[BUFIO_ENDSIZE];
        int n = readPiece(reader, end);
        if (n < 0)
            return READ_FAILED;
        // Line ends count too, so many short lines reach the limit as well as a few long ones.
        total += n + static_cast<long>(std::strlen(end));
        if (total > HTTP_MAXHEADERS)
            return refuse(request, HTTP_BADREQUEST, "Request header too long for this server");
        // The later pieces of a long line must not be parsed, or text in the middle of a value
        // could pass for a header such as "Content-Length:". Only the first piece reaches
        // parseHeader.
        bool wasTail = tail;
        tail = end[0] == '\0';
        if (wasTail)
            continue;
        // The empty line that ends the headers. The tail test has to come first: a long line's
        // last piece can be empty as well, with only the line end left to read.
        if (n == 0 && !tail)
            return READ_OK;
        int r = parseHeader(request);
        if (r != READ_OK)
            return r;
    }
}

int readBody(Reader* reader)
{
    HttpRequest* request = reader->request;
    std::string body(static_cast<size_t>(request->contentLength), '\0');
    int got = 0;
    while (got < request->contentLength) {
        long left = reader->deadline - monotonicSeconds();
        int n = -1;
        if (left >= 1) {
            Sock_SetTimeout(&request->connection, static_cast<int>(left), HTTP_REQUESTTIME);
            // A read may bring less than was asked for, so each one goes on at got.
            n = BufIo_Read(&request->connection, body.data() + got, request->contentLength - got);
        } else {
            ErrMsg_PostMessage("Request did not arrive in time");
        }
        // Lack of time, a read error and the end of input all come here. The client gets an
        // answer, but the result is READ_FAILED, so the failure is reported and nothing is
        // drained.
        if (n < 1) {
            Http_SendError(request, HTTP_SERVERERROR, "Error in server whilst reading file");
            return READ_FAILED;
        }
        got += n;
    }
    // The body is text: anything after a NUL is not part of the form.
    body.resize(std::strlen(body.c_str()));
    request->body = body;
    return READ_OK;
}

int readRequest(HttpRequest* request)
{
    Reader reader{request, monotonicSeconds() + HTTP_REQUESTTIME};
    char end[BUFIO_ENDSIZE];
    int r = readRequestLine(&reader, end);
    if (r <= 0)
        return r == 0 ? READ_ENDED : READ_FAILED;
    if (end[0] == '\0') {
        request->version = 1; // the line's end, and its version, are unread
        return refuse(request, HTTP_BADREQUEST, "Invalid URI in request");
    }
    r = parseRequestLine(request);
    if (r != READ_OK)
        return r;
    // After a request line without a version, waiting for headers would only use up the time. A
    // POST reads them regardless, because its body's length stands there.
    if (request->version != 0 || request->method == HTTP_POST) {
        r = readHeaders(&reader);
        if (r != READ_OK)
            return r;
    }
    // The length alone decides, not the method: a GET that announces content has it read too.
    return request->contentLength > 0 ? readBody(&reader) : READ_OK;
}

// Takes what a refused client is still sending, for a moment, so that
// closing the connection does not reset it before the answer is read.
void drainInput(HttpRequest* request)
{
    Sock_SetTimeout(&request->connection, 1, 5);
    long until = monotonicSeconds() + 2;
    // Ends after 64 reads, after about two seconds or when a read brings nothing, so a client that
    // keeps sending can't hold the connection open.
    for (int i = 0; i < 64 && monotonicSeconds() < until; i++)
        if (BufIo_Read(&request->connection, request->line, HTTP_LINESIZE) < 1)
            break;
    ErrMsg_Clear();
}

bool isHomePage(const std::string& uri)
{
    return strcasecmp(uri.c_str(), "/") == 0 || strcasecmp(uri.c_str(), "/home.html") == 0 ||
           strcasecmp(uri.c_str(), "/home.htm") == 0;
}

// Builds the list afresh from the query and then the body. Http_Dispatch calls it before each
// action, so variables of the round before must go first.
void setVariables(HttpRequest* request)
{
    HttpVar_FreeAll(&request->variables);
    if (!request->query.empty())
        HttpVar_ParseQuery(request->query.c_str(), &request->variables);
    if (!request->body.empty())
        HttpVar_ParseQuery(request->body.c_str(), &request->variables);
}

} // namespace

// Splits "Action" into a mapper name and a path, and calls the mapper with the path and the
// remaining variables. The variable must exist, which Http_Dispatch has checked. On -1 the error
// answer has been sent already, so the caller must not send another.
int Http_RunAction(HttpRequest* request)
{
    std::string action = HttpVar_Find(&request->variables, "Action");
    size_t nameEnd = action.find_first_of("/?");
    std::string name = action.substr(0, nameEnd);
    std::string path;
    // "name/a/b?x" gives the name "name" and the path "a/b"; what follows the "?" is dropped.
    // "name?x" leaves the path empty and is refused below.
    if (nameEnd != std::string::npos && action[nameEnd] == '/') {
        size_t pathEnd = action.find('?', nameEnd + 1);
        path = action.substr(nameEnd + 1, pathEnd == std::string::npos ? std::string::npos : pathEnd - nameEnd - 1);
    }
    // The path goes to the mapper as it is: no control characters in it.
    bool control = false;
    // The unsigned type matters: with a signed char, bytes from 128 up would be negative and count
    // as control characters.
    for (unsigned char c : path)
        control = control || c < 32 || c == 127;
    std::string library;
    // The lookup only tells whether the name belongs to a mapper; the library path it yields isn't
    // used here.
    if (path.empty() || control || Http_MapperDllPath(name.c_str(), &library) != 1) {
        Http_SendError(request, HTTP_BADREQUEST, "Invalid Action in request");
        return -1;
    }
    // Emptied before the encoding, so that the mapper isn't handed the action that led to it.
    HttpVar_Set(&request->variables, "Action", "");
    std::string url = path;
    char* encoded = HttpVar_Encode(&request->variables);
    if (encoded[0] != '\0')
        url += std::string("?") + encoded;
    Str_Free(&encoded);
    if (Http_CallMapper(request, name.c_str(), url.c_str()) < 0) {
        Http_SendError(request, HTTP_BADREQUEST, "Invalid Action in request");
        return -1;
    }
    return 0;
}

// Runs actions until a round leaves no "Action" variable, then serves the URI the request holds at
// that point.
int Http_Dispatch(HttpRequest* request)
{
    for (int actions = 0;; actions++) {
        setVariables(request);
        const char* action = HttpVar_Find(&request->variables, "Action");
        if (action == nullptr || action[0] == '\0')
            break;
        // A mapper's result can name another action, so the number of rounds is limited; otherwise
        // two mappers naming each other would never end.
        if (actions == HTTP_MAXACTIONS)
            return Http_SendError(request, HTTP_BADREQUEST, "Invalid Action in request");
        if (Http_RunAction(request) < 0)
            return -1;
        // Only the mapper's results count from now on.
        request->body.clear();
    }
    if (request->method != HTTP_GET && request->method != HTTP_HEAD && request->method != HTTP_POST)
        return Http_SendError(request, HTTP_BADMETHOD, "Invalid method used to access URL");
    std::string uri = isHomePage(request->uri) ? "/index.htm" : request->uri;
    return Http_ServeUri(request, uri.c_str());
}

// Takes the connection over and clears the caller's variable, so that it is closed only here.
// Returns -1 only when reading failed; a refusal or an error while dispatching gives 0.
int Http_ServeConnection(BufIo** connection, const char* peerAddress)
{
    auto* request = new HttpRequest;
    request->connection = *connection;
    request->socket = true;
    *connection = nullptr;
    Str_Copy(request->peer, sizeof request->peer, peerAddress);
    int r = readRequest(request);
    if (r == READ_OK) {
        // The response is held in the connection's buffer: the disconnect
        // below sends what is left of it, in one piece.
        Http_Dispatch(request);
        ErrMsg_Clear();
    } else if (r == READ_ENDED) {
        drainInput(request);
    }
    // Comes before the delete, because the request holds the only pointer to the connection.
    Sock_Disconnect(&request->connection);
    delete request;
    return r == READ_FAILED ? -1 : 0;
}

// Answers without reading anything. Unlike Http_ServeConnection it gives the connection back
// through the caller's variable and doesn't disconnect it.
void Http_Busy(BufIo** connection)
{
    HttpRequest request;
    request.connection = *connection;
    // No request line was read, so the version is set by hand to get an answer with a status line.
    request.version = 1;
    Http_SendError(&request, HTTP_SERVERERROR, "Too many connections - try again later");
    *connection = request.connection;
}

void Http_Control()
{
    ListenerSpec info{
        nullptr,
        "nwd-mbadmin-h",
        1656,
        "Http Listener: Can't listen for connections: will try again later",
        "Http Receiver",
        "Can't create Http Receiver thread",
        Http_ServeConnection,
        nullptr,
        Http_Busy,
    };
    info.servesWhereAccepted = true; // a page is one short request
    info.clientSpeaksFirst = true;   // the browser's request comes first
    // Listener_Run is started again whenever it returns, so this function never does.
    for (;;)
        Listener_Run(&info);
}

namespace {

void failStep(TestStep* step, const char* what)
{
    // The errors must be logged before they are cleared, since the comment sends the reader to
    // that log.
    Log_PostError();
    ErrMsg_Clear();
    Test_Comment(step, what);
    Test_Comment(step, "please see the Errors log for details.");
}

int testAddress(TestStep* parent, const char* address)
{
    TestStep* step = nullptr;
    std::string title = std::string("Trying connection to ") + address + "...";
    Test_Begin(parent, nullptr, title.c_str(), &step);
    BufIo* connection = nullptr;
    if (Sock_Connect(address, "nwd-mbadmin-h", 1656, &connection) != 0) {
        failStep(step, "Unable to connect to server:");
        return Test_End(&step, -1);
    }
    if (Listener_FailHeldElsewhere(&step, "nwd-mbadmin-h", 1656, &connection) == 1)
        return -1;
    Sock_SetTimeout(&connection, 30, 30);
    int result;
    char line[BUFIO_LINESIZE];
    // The empty line ends the headers; without it the server would go on waiting for more. The
    // flush sends what is still buffered before the answer is awaited.
    if (BufIo_WriteLine(&connection, "HEAD / HTTP/1.0") < 0 || BufIo_WriteLine(&connection, "") < 0 ||
        BufIo_Flush(&connection) < 0) {
        failStep(step, "Unable to write to server:");
        result = -1;
    } else if (BufIo_ReadLine(&connection, line, nullptr) < 0) {
        failStep(step, "Unable to read response from server:");
        // The first digit of the status is enough: any answer from 200 to 299 passes.
        result = -1;
    } else if (strncasecmp(line, "HTTP/1.0 2", 10) == 0) {
        result = 1;
    } else {
        Test_Comment(step, "Server rejected connection.  Response was:");
        std::string reply = std::string("    '") + line + "'";
        Test_Comment(step, reply.c_str());
        result = -1;
    }
    Sock_Disconnect(&connection);
    ErrMsg_Clear();
    return Test_End(&step, result);
}

} // namespace

int Http_Test(TestStep* parent)
{
    TestStep* step = nullptr;
    Test_Begin(parent, nullptr, "Checking Quillon Mail HTTP service", &step);
    char address[ENVMT_BUFSIZE];
    int result = 0;
    for (int instance = 1;; instance++) {
        int r = Envmt_Read("Addresses", instance, address);
        if (r < 0) {
            failStep(step, "Unable to read local host's addresses:");
            result = -1;
            break;
        }
        if (r == 0)
            break;
        // An address that fails doesn't stop the loop; the remaining ones are still tried, each in
        // a step of its own.
        testAddress(step, address);
    }
    return Test_End(&step, result);
}
