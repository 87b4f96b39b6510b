// WRITE LOG and READ LOG of the administration server: a connection turned
// into a one-way stream of records into one log, or of one log's records to
// the client.  The server is the owner of the log files.
#include "Admin.h"

#include "qlmutil.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* const REPLY_NORIGHT = "-NoRight No privilege for attempted operation";
const char* const REPLY_NOLOG = "-NoSuchObject Log does not exist";

// Room in a record for the "Date" and "Event-ID" lines that the owner puts
// first and the closing line; what a client sends for one record must fit
// in the rest of LOG_RECORDMAX.
constexpr size_t OWNER_FIELDS = 256;
constexpr size_t CLIENT_RECORDMAX = LOG_RECORDMAX - OWNER_FIELDS;

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void postRecordTooLong(const char* logName)
{
    ErrMsg_PostMessage("Log record too long: record dropped");
    ErrMsg_PostParameter("Log name", logName);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%zu", CLIENT_RECORDMAX);
    ErrMsg_PostParameter("Maximum length", limit);
    Log_PostError();
}

// Streams records from the client into the log until it disconnects or a
// record can't be written.
void receiveRecords(const char* logName, BufIo** channel)
{
    LogWriteHandle write; // a record in progress is lost at every end below
    size_t recordBytes = 0;
    bool continued = false; // the last part had no line end
    for (;;) {
        char part[BUFIO_LINESIZE + BUFIO_ENDSIZE], end[BUFIO_ENDSIZE];
        int n = BufIo_ReadLine(channel, part, end);
        if (n < 0 || (n == 0 && end[0] == '\0')) {
            // The client closed: the normal end.
            ErrMsg_Clear();
            return;
        }
        bool whole = !continued && end[0] != '\0';
        continued = end[0] == '\0';
        if (!write) {
            if (Log_StartWrite(logName, write.handle()) < 0) {
                Log_PostError();
                return;
            }
            recordBytes = 0;
        }
        if (whole && n == 1 && part[0] == '.') {
            recordBytes = 0;
            if (Log_EndWrite(write.handle()) < 0) {
                Log_PostError();
                return;
            }
            continue;
        }
        for (int i = 0; i < n; i++)
            if (part[i] == '\0')
                part[i] = ' ';
        size_t endLength = std::strlen(end);
        std::memcpy(part + n, end, endLength);
        size_t length = static_cast<size_t>(n) + endLength;
        if (recordBytes + length > CLIENT_RECORDMAX) {
            postRecordTooLong(logName);
            return;
        }
        recordBytes += length;
        Log_Write(write.get(), part, static_cast<int>(length));
    }
}

} // namespace

int Admin_WriteLog(const char* logName, BufIo** channel, int privileges)
{
    if ((privileges & ADMIN_PRIV_WRITELOG) == 0) {
        BufIo_WriteLine(channel, REPLY_NORIGHT);
        return 0;
    }
    if (Log_IsKnownName(logName) != 1) {
        BufIo_WriteLine(channel, REPLY_NOLOG);
        return 0;
    }
    LogWrite* probe = nullptr;
    if (Log_StartWrite(logName, &probe) < 0)
        return -1;
    Log_AbortWrite(&probe);
    if (BufIo_WriteLine(channel, "+OK Send '.'-separated log records - disconnect when done") < 0 ||
        BufIo_Flush(channel) < 0) {
        ErrMsg_Clear();
        return 1;
    }
    // A stream of records may idle for long between records.
    Sock_SetTimeout(channel, -1, -1);
    receiveRecords(logName, channel);
    return 1;
}

int Admin_ReadLog(const char* operand, BufIo** channel, int privileges)
{
    if ((privileges & ADMIN_PRIV_MONITOR) == 0) {
        BufIo_WriteLine(channel, REPLY_NORIGHT);
        return 0;
    }
    size_t nameEnd = 0;
    while (operand[nameEnd] != '\0' && !isSeparator(operand[nameEnd]))
        nameEnd++;
    std::string name(operand, nameEnd);
    int age = 0;
    if (operand[nameEnd] != '\0' && std::sscanf(operand + nameEnd + 1, "%d", &age) != 1)
        age = 0;
    if (Log_IsKnownName(name.c_str()) != 1) {
        BufIo_WriteLine(channel, REPLY_NOLOG);
        return 0;
    }
    BufIo* reader = nullptr;
    int r = Log_Open(name.c_str(), age, ADMIN_READLOG_IDLE, &reader);
    if (r < 0)
        return r;
    if (r == 0) {
        BufIo_WriteLine(channel, REPLY_NOLOG);
        return 0;
    }
    if (BufIo_WriteLine(channel, "+OK '.'-separated log records follow - disconnect when done") < 0 ||
        BufIo_Flush(channel) < 0) {
        ErrMsg_Clear();
        Log_Close(&reader);
        return 1;
    }
    Sock_SetTimeout(channel, -1, -1);
    bool continued = false;
    for (;;) {
        char part[BUFIO_LINESIZE], end[BUFIO_ENDSIZE];
        int n = BufIo_ReadLine(&reader, part, end);
        if (n < 0) {
            Log_PostError();
            break;
        }
        if (n == 0 && end[0] == '\0') { // idle: is the client still there?
            if (Sock_IsConnected(channel) != 1) {
                ErrMsg_Clear();
                break;
            }
            continue;
        }
        bool whole = !continued && end[0] != '\0';
        continued = end[0] == '\0';
        if (BufIo_Write(channel, part, n) < 0 || BufIo_WriteText(channel, end) < 0 ||
            (whole && n == 1 && part[0] == '.' && BufIo_Flush(channel) < 0)) {
            ErrMsg_Clear();
            break;
        }
    }
    if (Log_Close(&reader) < 0)
        Log_PostError();
    return 1;
}
