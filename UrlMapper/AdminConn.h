// One administration protocol connection of the URL mapper: connects to the
// mail server's administration service, claims the browser's address as
// proxy address, logs in with the user's own name and password (clear or
// MD5) and exchanges command lines, dialogues and streamed output.
//
// Operations that talk to the server return 1 for a positive reply ("+"),
// 0 for another reply (its text stays in line) and -1 when the connection
// failed; after -1 the connection has been closed and its state is
// ADMINCONN_CLOSED.
#pragma once

#include "BufIo.h"

#include <mutex>
#include <string>
#include <vector>

enum {
    ADMINCONN_LINESIZE = 1024,
    // States.
    ADMINCONN_CLOSED = 0,
    ADMINCONN_CONNECTED = 1,
    ADMINCONN_LOGGEDIN = 2,
    // Reply modes.
    ADMINCONN_IDLE = 3,
    ADMINCONN_SENDING = 4, // inside a dialogue the client is sending
    ADMINCONN_VALUES = 5,  // reading the value lines of one attribute
};

struct AdminConnection {
    AdminConnection* next = nullptr; // the session's pool
    AdminConnection* prev = nullptr;
    int busy = 0;   // guarded by the session table's lock
    int pooled = 0; // in the pool (table lock)
    int state = ADMINCONN_CLOSED;
    int mode = ADMINCONN_IDLE;
    int savedMode = ADMINCONN_IDLE; // the mode to return to after the values
    int timeout = 0;                // read and write time-out in seconds
    BufIo* channel = nullptr;
    std::mutex closing;                 // the channel's close against an interrupt
    bool shut = false;                  // (closing) shut by AdminConn_Interrupt
    char line[ADMINCONN_LINESIZE] = ""; // the last line sent or received
};

// Connects, claims the proxy address and logs in: 1 logged in (the name
// the server logged the user in as copied to loginName, of
// ADMINCONN_LINESIZE, when given), -1 otherwise; a refusal leaves the
// server's reply in line.
int AdminConn_Open(AdminConnection* c, int timeout, const char* user, const char* password, const char* host,
                   const char* method, const char* proxy, char* loginName);
// Sends one formatted line (cut at 1023 characters) and reads the reply.
int AdminConn_Command(AdminConnection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
int AdminConn_ReadReply(AdminConnection* c);
// One line of a multi-line reply, of ADMINCONN_LINESIZE: 0 for "." (the
// end), 1 with the line (an empty one given as a single blank), -1.
int AdminConn_ReadLine(AdminConnection* c, char* output);

// A command that opens a dialogue (add, set, remove, show, create): on a
// positive reply the connection is inside the dialogue until
// AdminConn_EndDialogue sends its ".".
int AdminConn_StartDialogue(AdminConnection* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
int AdminConn_EndDialogue(AdminConnection* c);

// Asks for an attribute's values inside a show dialogue ("%s: %d" when
// count is not 0): 1 with the first value in output (ADMINCONN_LINESIZE),
// 0 when there are none (the following prompt has been read) or the
// server refused.  A value that the server sent with an extra leading "."
// is given without it.
int AdminConn_Query(AdminConnection* c, const char* attribute, int count, char* output);
// The next value: 1 with it; at the end reads the following prompt: 0.
int AdminConn_NextLine(AdminConnection* c, char* output);

// The answer to one name of AdminConn_QueryAll: 1 with its values (as
// AdminConn_Query and AdminConn_NextLine give them), or 0 with the
// server's refusal line.
struct AdminQueryAnswer {
    int result = 0;
    std::vector<std::string> values;
    std::string refusal;
};
// Asks for several attributes inside a show dialogue and ends it: every
// name and the closing "." go out in one write, then the answers are read
// in order.  1 when the dialogue ended with a positive reply (answers
// holds one answer per name), 0 when it ended otherwise (its line in the
// line buffer), -1 when the connection failed.  A name that can't be one
// line of the dialogue (empty, ".", or holding CR or LF) sends nothing
// and gives 0 with the line buffer empty.
int AdminConn_QueryAll(AdminConnection* c, const std::vector<std::string>& names,
                       std::vector<AdminQueryAnswer>* answers);
// A whole show dialogue ("show <word> <object>", the names, "."), with
// the answers as AdminConn_QueryAll gives them.  When no name could be
// taken for a command of its own, the command, the names and the "." go
// out in one write, so that the show costs one exchange with the server;
// should it be refused, the server answers each following line as a
// command (with one line each), and those answers are read and dropped.
// Otherwise the names wait for the command's positive reply.  0 with the
// refusal in the line buffer when the show was refused.
int AdminConn_Show(AdminConnection* c, const char* word, const char* object, const std::vector<std::string>& names,
                   std::vector<AdminQueryAnswer>* answers);

// Streamed output.  ReadBlock appends lines up to and including a line "."
// to output, each followed by a newline: 1.  ReadPart appends one line and
// a newline: 1 for ".", 2 for any other line.  Both give 0, keeping the
// connection, when nothing arrived within the connection's time-out, and
// -1 (closed) on an empty line or another failure.
int AdminConn_ReadBlock(AdminConnection* c, std::string* output);
int AdminConn_ReadPart(AdminConnection* c, std::string* output);

// Wakes the thread that waits on the connection (its read fails and the
// connection closes); called from another thread.  A connection shut so is
// closed without a word to the server, and its failures on the way (the
// write of what could no longer be sent) are not reported.
void AdminConn_Interrupt(AdminConnection* c);
// Ends the dialogue cleanly: inside a dialogue sends "." first; when idle
// sends "QUIT"; then closes.  Nothing when closed.
void AdminConn_Close(AdminConnection* c);
