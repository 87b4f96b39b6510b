#include "AdminConn.h"

#include "AdminWords.h"
#include "Clock.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Secret.h"
#include "Sock.h"
#include "Str.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char* const SERVICE = "nwd-mbadmin";
const int DEFAULT_PORT = 1655;

// Whether AdminConn_Interrupt has shut the connection.
bool wasShut(AdminConnection* c)
{
    std::lock_guard<std::mutex> guard(c->closing);
    return c->shut;
}

// Closes the socket without a word to the server.  On a connection shut by
// an interrupt the output still held can't be sent: its failure, and that
// of the write that the shut stopped, are the mapper's own doing.
void disconnect(AdminConnection* c)
{
    std::unique_lock<std::mutex> guard(c->closing);
    if (c->channel != nullptr && Sock_Disconnect(&c->channel) != 0) {
        if (c->shut) {
            ErrMsg_Clear();
        } else {
            ErrMsg_PostMessage("Quillon Mail URL Mapper: can't close admin connection");
            Log_PostError();
        }
    }
    c->channel = nullptr;
    c->shut = false;
    guard.unlock();
    c->state = ADMINCONN_CLOSED;
    c->mode = ADMINCONN_IDLE;
}

int lost(AdminConnection* c)
{
    disconnect(c);
    return -1;
}

// Reads one whole line (pieces of long lines joined): 1, or -1 after
// posting when the read failed or the server closed the connection.
int readWhole(AdminConnection* c, std::string* text)
{
    text->clear();
    if (c->channel == nullptr) {
        ErrMsg_PostMessage("Administration connection is closed");
        return -1;
    }
    char piece[BUFIO_LINESIZE], end[BUFIO_ENDSIZE];
    for (;;) {
        int r = BufIo_ReadLine(&c->channel, piece, end);
        if (r < 0)
            return -1;
        if (r == 0 && end[0] == '\0') {
            ErrMsg_PostMessage("Peer has closed network connection");
            return -1;
        }
        text->append(piece, static_cast<size_t>(r));
        if (end[0] != '\0')
            return 1;
    }
}

// Reads a line into the line buffer: 1, or -1 (connection closed).
int readLine(AdminConnection* c)
{
    std::string text;
    if (readWhole(c, &text) < 0)
        return lost(c);
    Str_Copy(c->line, sizeof c->line, text.c_str());
    return 1;
}

int sendLine(AdminConnection* c, const char* text)
{
    if (c->channel == nullptr) {
        ErrMsg_PostMessage("Administration connection is closed");
        return -1;
    }
    if (BufIo_WriteLine(&c->channel, text) < 0 || BufIo_Flush(&c->channel) < 0)
        return lost(c);
    return 1;
}

int sendFormatted(AdminConnection* c, const char* format, va_list arguments)
{
    std::vsnprintf(c->line, sizeof c->line, format, arguments);
    if (sendLine(c, c->line) < 0)
        return -1;
    return AdminConn_ReadReply(c);
}

// A value line of the show dialogue: the server puts one more "." before a
// value that begins with "."; "." alone ends the values.  1 value, 0 end,
// -1 failure.
int readValue(AdminConnection* c, char* output)
{
    int r = AdminConn_ReadLine(c, output);
    if (r == 1 && output[0] == '.')
        std::memmove(output, output + 1, std::strlen(output));
    return r;
}

// After the last value: the prompt for the next attribute.
int endValues(AdminConnection* c)
{
    int r = AdminConn_ReadReply(c);
    if (r < 0)
        return -1;
    c->mode = c->savedMode;
    return 0;
}

// The common read of the streamed forms: one line appended with a newline.
// 1 ".", 2 another line, 0 quiet for the time-out, -1 closed.
int readStreamed(AdminConnection* c, std::string* output)
{
    double start = Clock_Monotonic();
    std::string text;
    if (readWhole(c, &text) < 0) {
        if (c->timeout > 0 && Clock_Monotonic() - start >= c->timeout) {
            ErrMsg_Clear();
            return 0;
        }
        return lost(c);
    }
    if (text.empty())
        return lost(c);
    output->append(text);
    output->push_back('\n');
    Str_Copy(c->line, sizeof c->line, text.c_str());
    return text == "." ? 1 : 2;
}

// "login MD5 ", the user, a blank and the digest of the greeting's
// challenge (from its first "<" to the next ">") followed by the password;
// false without challenge.
bool digestLogin(const char* greeting, const char* user, const char* password, char* output, size_t n)
{
    const char* open = std::strchr(greeting, '<');
    const char* close = open != nullptr ? std::strchr(open, '>') : nullptr;
    if (close == nullptr)
        return false;
    char digest[SECRET_DIGESTSIZE];
    Secret_Digest(open, static_cast<size_t>(close - open + 1), password, digest);
    std::snprintf(output, n, "login MD5 %.*s %s", 950, user, digest);
    Secret_Wipe(digest, sizeof digest);
    return true;
}

} // namespace

int AdminConn_Open(AdminConnection* c, int timeout, const char* user, const char* password, const char* host,
                   const char* method, const char* proxy, char* loginName)
{
    c->state = ADMINCONN_CLOSED;
    c->mode = ADMINCONN_IDLE;
    c->savedMode = ADMINCONN_IDLE;
    c->timeout = timeout;
    c->line[0] = '\0';
    c->channel = nullptr;
    if (Sock_Connect(host, SERVICE, DEFAULT_PORT, &c->channel) != 0) {
        c->channel = nullptr;
        ErrMsg_PostMessage("Quillon Mail URL Mapper: can't connect to server");
        Log_PostError();
        return -1;
    }
    Sock_SetTimeout(&c->channel, timeout, timeout);
    if (AdminConn_ReadReply(c) != 1)
        return lost(c);
    c->state = ADMINCONN_CONNECTED;
    char greeting[ADMINCONN_LINESIZE];
    Str_Copy(greeting, sizeof greeting, c->line);

    if (AdminConn_Command(c, "proxy address %s", proxy) < 0)
        return -1;

    // The login line holds the secret: it is wiped from the line buffer as
    // soon as it has been sent.
    int r;
    if (strcasecmp(method, "MD5") != 0) {
        r = AdminConn_Command(c, "login clear %s %s", user, password);
    } else {
        char text[ADMINCONN_LINESIZE];
        if (!digestLogin(greeting, user, password, text, sizeof text)) {
            Str_Copy(c->line, sizeof c->line, "Login failed.");
            AdminConn_Close(c);
            return -1;
        }
        r = AdminConn_Command(c, "%s", text);
        Secret_Wipe(text, sizeof text);
    }
    if (r < 0) {
        Secret_Wipe(c->line, sizeof c->line);
        return -1;
    }
    if (r == 0) {
        char refusal[ADMINCONN_LINESIZE];
        Str_Copy(refusal, sizeof refusal, c->line);
        AdminConn_Close(c);
        Str_Copy(c->line, sizeof c->line, refusal);
        return -1;
    }
    c->state = ADMINCONN_LOGGEDIN;
    c->mode = ADMINCONN_IDLE;
    if (loginName != nullptr)
        Str_Copy(loginName, ADMINCONN_LINESIZE, std::strncmp(c->line, "+OK ", 4) == 0 ? c->line + 4 : "");
    return 1;
}

int AdminConn_Command(AdminConnection* c, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int r = sendFormatted(c, format, arguments);
    va_end(arguments);
    return r;
}

int AdminConn_ReadReply(AdminConnection* c)
{
    if (readLine(c) < 0)
        return -1;
    if (c->line[0] == '\0')
        return lost(c);
    return c->line[0] == '+' ? 1 : 0;
}

int AdminConn_ReadLine(AdminConnection* c, char* output)
{
    if (readLine(c) < 0)
        return -1;
    if (std::strcmp(c->line, ".") == 0)
        return 0;
    Str_Copy(output, ADMINCONN_LINESIZE, c->line[0] == '\0' ? " " : c->line);
    return 1;
}

int AdminConn_StartDialogue(AdminConnection* c, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int r = sendFormatted(c, format, arguments);
    va_end(arguments);
    if (r == 1)
        c->mode = ADMINCONN_SENDING;
    return r;
}

int AdminConn_EndDialogue(AdminConnection* c)
{
    int r = AdminConn_Command(c, ".");
    if (r >= 0)
        c->mode = ADMINCONN_IDLE;
    return r;
}

int AdminConn_Query(AdminConnection* c, const char* attribute, int count, char* output)
{
    int r = count != 0 ? AdminConn_Command(c, "%s: %d", attribute, count) : AdminConn_Command(c, "%s", attribute);
    if (r != 1)
        return r;
    c->savedMode = c->mode;
    c->mode = ADMINCONN_VALUES;
    r = readValue(c, output);
    if (r != 0)
        return r;
    return endValues(c);
}

int AdminConn_NextLine(AdminConnection* c, char* output)
{
    int r = readValue(c, output);
    if (r != 0)
        return r;
    return endValues(c);
}

namespace {

// Whether every name can be one line of a show dialogue: not empty, not
// ".", and without CR or LF.  The line buffer is emptied when one can't.
bool sendable(AdminConnection* c, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        if (name.empty() || name == "." || name.find_first_of("\r\n") != std::string::npos) {
            c->line[0] = '\0';
            return false;
        }
    }
    return true;
}

// A line that begins with a command word (ADMIN_COMMAND_WORDS, in any case,
// after blanks, tabs, CR and LF) is that command wherever a command is read.
// Whether the server, reading this line where a command belongs, answers
// it with one line and does nothing else: a line that begins with no
// command word and fits in one piece of the server's line reader.
bool harmlessAsCommand(const std::string& line)
{
    if (line.size() >= BUFIO_LINEMAX)
        return false;
    size_t start = line.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return true;
    for (std::string_view word : ADMIN_COMMAND_WORDS)
        if (strncasecmp(line.c_str() + start, word.data(), word.size()) == 0)
            return false;
    return true;
}

// Writes every name and the closing "." in one flush.
int sendNames(AdminConnection* c, const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        if (BufIo_WriteLine(&c->channel, name.c_str()) < 0)
            return lost(c);
    if (BufIo_WriteLine(&c->channel, ".") < 0 || BufIo_Flush(&c->channel) < 0)
        return lost(c);
    return 1;
}

// Reads the answers to the names sent by sendNames and the reply to the
// closing ".", as AdminConn_QueryAll gives them.
int readAnswers(AdminConnection* c, size_t count, std::vector<AdminQueryAnswer>* answers)
{
    c->savedMode = c->mode;
    char v[ADMINCONN_LINESIZE];
    answers->resize(count);
    for (AdminQueryAnswer& answer : *answers) {
        int r = AdminConn_ReadReply(c);
        if (r < 0)
            return -1;
        if (r == 0) {
            answer.refusal = c->line;
            continue;
        }
        answer.result = 1;
        c->mode = ADMINCONN_VALUES;
        while ((r = readValue(c, v)) == 1)
            answer.values.emplace_back(v);
        if (r < 0 || endValues(c) < 0)
            return -1;
    }
    int r = AdminConn_ReadReply(c);
    if (r >= 0)
        c->mode = ADMINCONN_IDLE;
    return r;
}

} // namespace

int AdminConn_QueryAll(AdminConnection* c, const std::vector<std::string>& names,
                       std::vector<AdminQueryAnswer>* answers)
{
    answers->clear();
    if (!sendable(c, names))
        return 0;
    if (c->channel == nullptr) {
        ErrMsg_PostMessage("Administration connection is closed");
        return -1;
    }
    if (sendNames(c, names) < 0)
        return -1;
    return readAnswers(c, names.size(), answers);
}

int AdminConn_Show(AdminConnection* c, const char* word, const char* object, const std::vector<std::string>& names,
                   std::vector<AdminQueryAnswer>* answers)
{
    answers->clear();
    if (!sendable(c, names))
        return 0;
    bool together = true;
    for (const std::string& name : names)
        together = together && harmlessAsCommand(name);
    if (!together) {
        int r = AdminConn_StartDialogue(c, "show %s %s", word, object);
        return r == 1 ? AdminConn_QueryAll(c, names, answers) : r;
    }
    if (c->channel == nullptr) {
        ErrMsg_PostMessage("Administration connection is closed");
        return -1;
    }
    std::snprintf(c->line, sizeof c->line, "show %s %s", word, object);
    if (BufIo_WriteLine(&c->channel, c->line) < 0 || sendNames(c, names) < 0)
        return -1;
    int r = AdminConn_ReadReply(c);
    if (r == 1) {
        c->mode = ADMINCONN_SENDING;
        return readAnswers(c, names.size(), answers);
    }
    if (r < 0)
        return -1;
    // Refused: the server has read each name and the "." as a command of
    // its own and answered each with one line.
    char refusal[ADMINCONN_LINESIZE];
    Str_Copy(refusal, sizeof refusal, c->line);
    for (size_t i = 0; i <= names.size(); i++)
        if (AdminConn_ReadReply(c) < 0)
            return -1;
    Str_Copy(c->line, sizeof c->line, refusal);
    return 0;
}

int AdminConn_ReadBlock(AdminConnection* c, std::string* output)
{
    for (;;) {
        int r = readStreamed(c, output);
        if (r <= 1)
            return r;
    }
}

int AdminConn_ReadPart(AdminConnection* c, std::string* output)
{
    return readStreamed(c, output);
}

void AdminConn_Interrupt(AdminConnection* c)
{
    std::lock_guard<std::mutex> guard(c->closing);
    if (c->channel == nullptr)
        return;
    if (Sock_Shutdown(&c->channel) != 0)
        Log_PostError();
    else
        c->shut = true;
}

void AdminConn_Close(AdminConnection* c)
{
    if (c->state == ADMINCONN_CLOSED && c->channel == nullptr)
        return;
    if (wasShut(c)) { // nothing can reach the server any more
        disconnect(c);
        return;
    }
    if (c->mode == ADMINCONN_SENDING) {
        int r = AdminConn_Command(c, ".");
        if (r < 0)
            return;
        if (r == 0) {
            disconnect(c);
            return;
        }
        c->mode = ADMINCONN_IDLE;
    }
    if (c->mode == ADMINCONN_IDLE && c->channel != nullptr)
        sendLine(c, "QUIT");
    disconnect(c);
}
