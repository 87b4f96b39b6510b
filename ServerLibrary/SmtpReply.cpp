// Reading a server's replies on the client side: whole replies, with the
// lease renewed while a slow server is awaited.
#include "SmtpClient.h"

#include "Checkin.h"
#include "Clock.h"
#include "ErrMsg.h"
#include "Log.h"
#include "Sock.h"
#include "Str.h"

#include <atomic>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

bool isDigit(char c, char low, char high)
{
    return c >= low && c <= high;
}

// Reading one reply: the deadline of the whole reply and the lease renewed
// while it waits.
struct ReplyRead {
    BufIo** connection;
    CheckinLease* lease; // or null
    int seconds;         // below 0: no limit
    long long deadline;  // milliseconds on the monotonic clock
    int writeSeconds;
};

std::atomic<int> renewSlice{SMTP_RENEWSLICE};

bool isTimeout()
{
    const char* text = ErrMsg_Text(0);
    return ErrMsg_Count() == 1 && text != nullptr && std::strcmp(text, "Network read timed out") == 0;
}

// Reads the next piece of a reply line.  1 a piece, below 0 a failure.
// With a lease, the wait is cut into slices with a renewal after each, and
// what a slice read of a line is kept for the next.
int readReplyPiece(ReplyRead* rr, char* piece, char* lineEnd)
{
    std::string held;
    for (;;) {
        int slice = rr->seconds;
        long long left = 0;
        if (rr->seconds >= 0) {
            left = rr->deadline - Clock_MonotonicMs();
            slice = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
        }
        int most = renewSlice.load(std::memory_order_relaxed);
        bool sliced = rr->lease != nullptr && (slice < 0 || slice > most);
        if (sliced)
            slice = most;
        Sock_SetTimeout(rr->connection, slice, rr->writeSeconds);
        int n = BufIo_ReadLine(rr->connection, piece, lineEnd);
        if (n >= 0 || (n < 0 && lineEnd[0] != '\0')) {
            // A line whose end came before the time-out is whole; the rest
            // of its end reads as an empty line, which replies skip.
            if (n < 0)
                ErrMsg_Clear();
            if (!held.empty()) {
                held += piece;
                Str_Copy(piece, BUFIO_LINESIZE, held.c_str());
            }
            return 1;
        }
        if (!sliced || !isTimeout())
            return n;
        ErrMsg_Clear();
        held += piece;
        if (Checkin_Refresh(rr->lease) < 0)
            Log_PostError();
        if (held.size() >= BUFIO_LINEMAX) {
            Str_Copy(piece, BUFIO_LINESIZE, held.c_str());
            lineEnd[0] = '\0';
            return 1;
        }
    }
}

// Whether a reply line (after the first) names the PIPELINING extension.
bool offersPipelining(const char* line, size_t length)
{
    static const char keyword[] = "PIPELINING";
    const size_t n = sizeof keyword - 1;
    return length >= 4 + n && strncasecmp(line + 4, keyword, n) == 0 &&
           (line[4 + n] == '\0' || line[4 + n] == ' ' || line[4 + n] == '\r');
}

} // namespace

void Smtp_SetRenewSlice(int seconds)
{
    renewSlice.store(seconds > 0 ? seconds : SMTP_RENEWSLICE, std::memory_order_relaxed);
}

int Smtp_ReadReply(BufIo** connection, int seconds, SmtpReply* reply, CheckinLease* lease)
{
    reply->digit[0] = reply->digit[1] = reply->digit[2] = '\0';
    reply->word[0] = reply->text[0] = '\0';
    reply->pipelining = false;
    if (BufIo_Flush(connection) < 0)
        return -1;
    if (lease != nullptr && ErrMsg_Count() > 0)
        Log_PostError(); // a time-out of one slice must find the stack empty
    ReplyRead rr{connection, lease, seconds, Clock_MonotonicMs() + 1000LL * seconds,
                 Smtp_Timeout(SMTP_TIMEOUT_DATAWRITE)};
    char piece[BUFIO_LINESIZE];
    char lineEnd[BUFIO_ENDSIZE];
    bool first = true;
    bool lineStart = true;
    for (;;) {
        int r = readReplyPiece(&rr, piece, lineEnd);
        if (r < 0)
            return r;
        bool starts = lineStart;
        lineStart = lineEnd[0] != '\0';
        if (!starts || (piece[0] == '\0' && lineEnd[0] != '\0'))
            continue; // the rest of a long line, or an empty line
        size_t length = std::strlen(piece);
        if (first) {
            if (length < 3 || !isDigit(piece[0], '1', '5') || !isDigit(piece[1], '0', '5')) {
                ErrMsg_PostMessage("Invalid SMTP response");
                ErrMsg_PostParameter("Response received", piece);
                return -1;
            }
            std::memcpy(reply->digit, piece, 3);
            const char* text = length > 4 ? piece + 4 : "";
            Str_Copy(reply->text, sizeof reply->text, text);
            size_t word = std::strcspn(text, " \r");
            Str_Copy(reply->word, word + 1 < sizeof reply->word ? word + 1 : sizeof reply->word, text);
            first = false;
        } else if (offersPipelining(piece, length)) {
            reply->pipelining = true;
        }
        if (length < 4 || piece[3] != '-') {
            // The last line: skip what is left of it when it came in pieces.
            while (!lineStart) {
                r = readReplyPiece(&rr, piece, lineEnd);
                if (r < 0)
                    return r;
                lineStart = lineEnd[0] != '\0';
            }
            return 0;
        }
    }
}

int Smtp_Unasked(BufIo** connection)
{
    if (BufIo_Held(connection) > 0)
        return 1;
    int input = Sock_HasInput(connection);
    if (input <= 0)
        return input;
    // Readable: a byte waiting, or only the connection's end.
    int connected = Sock_IsConnected(connection);
    return connected < 0 ? -1 : connected;
}

int Smtp_Reset(BufIo** connection)
{
    SmtpReply reply;
    if (BufIo_WriteLine(connection, "RSET") < 0 ||
        Smtp_ReadReply(connection, Smtp_Timeout(SMTP_TIMEOUT_ACK), &reply) < 0)
        return -1;
    return 1;
}
