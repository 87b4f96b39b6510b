/*
 * Opens a line-based session with the log owner and sends commits over it. Connecting needs two
 * replies beginning with "+": the greeting, then the answer to the command. A commit reuses the
 * object's channel or reconnects, and reads no reply, so 0 means only that the text was flushed.
 */
#include "LogClient.h"

#include "BufIo.h"
#include "ErrMsg.h"
#include "Sock.h"

#include <cstring>
#include <string>

using namespace eventlog;

namespace {

constexpr int ADMIN_PORT = 1655;

// Reads a whole reply line (its first BUFIO_LINEMAX bytes count).
int readReply(BufIo** h, char* line)
{
    char end[BUFIO_ENDSIZE];
    int r = BufIo_ReadLine(h, line, end);
    if (r < 0)
        return r;
    char rest[BUFIO_LINESIZE];
    int more = r;
    // A full buffer without a line end means the line goes on; unread, its rest would be taken for
    // the next reply.
    while (more == BUFIO_LINEMAX && end[0] == '\0') {
        more = BufIo_ReadLine(h, rest, end);
        if (more < 0)
            return more;
    }
    return r;
}

} // namespace

int LogClient_Connect(const char* command, const char* name, int age, BufIo** h)
{
    *h = nullptr;
    if (Sock_Connect(nullptr, "nwd-mbadmin", ADMIN_PORT, h) < 0)
        return -1;
    char line[BUFIO_LINESIZE];
    if (readReply(h, line) < 0) {
        Sock_Disconnect(h);
        return -1;
    }
    if (line[0] == '+') {
        std::string text = std::string(command) + " " + name;
        if (age != 0)
            text += " " + std::to_string(age);
        if (BufIo_WriteLine(h, text.c_str()) < 0 || BufIo_Flush(h) < 0 || readReply(h, line) < 0) {
            Sock_Disconnect(h);
            return -1;
        }
        if (line[0] == '+')
            return 1;
        // Compares 13 characters, so any text after the code is ignored; for "Write log" this
        // reply is an error.
        if (strncasecmp(line, "-NoSuchObject", 13) == 0 && std::strcmp(command, "Read log") == 0) {
            Sock_Disconnect(h);
            return 0;
        }
    }
    ErrMsg_PostMessage("Connection to log rejected");
    ErrMsg_PostParameter("Response", line);
    Sock_Disconnect(h);
    return -1;
}

int LogClient_Commit(LogObject* o, const std::string& text)
{
    if (o->channel != nullptr && Sock_IsConnected(&o->channel) < 1) {
        // The server has gone away: what would be sent now would be lost.
        Sock_Disconnect(&o->channel);
    }
    if (o->channel == nullptr && LogClient_Connect("Write log", o->name.c_str(), 0, &o->channel) < 1)
        return -1;
    if (BufIo_Write(&o->channel, text.data(), static_cast<int>(text.size())) < 0 || BufIo_Flush(&o->channel) < 0) {
        // Part of the text may have gone out, so the next commit must not continue on this
        // connection.
        Sock_Disconnect(&o->channel);
        return -1;
    }
    return 0;
}
