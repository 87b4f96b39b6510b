#include "BufIo.h"

#include "ErrMsg.h"
#include "Vm.h"

#include <cstring>

struct BufIo {
    IoChannel channel;
    BufIoWriteFn write;
    BufIoReadFn read;
    BufIoRewindFn rewind;
    BufIoCloseFn close;
    char* readBuffer; // allocated on first read
    int readCursor;
    int readCount;
    char* writeBuffer; // allocated on first buffered write
    int writeCount;
};

void BufIo_Open(IoChannel channel, BufIoWriteFn write, BufIoReadFn read, BufIoRewindFn rewind, BufIoCloseFn close,
                BufIo** handle)
{
    BufIo* h = static_cast<BufIo*>(Vm_Alloc(sizeof(BufIo)));
    h->channel = channel;
    h->write = write;
    h->read = read;
    h->rewind = rewind;
    h->close = close;
    *handle = h;
}

namespace {

// Refills an empty read buffer; returns the read callback's result (bytes
// read, 0 at the end, below 0 on failure).
int refill(BufIo* h)
{
    if (h->read == nullptr)
        return 0;
    if (h->readBuffer == nullptr)
        h->readBuffer = static_cast<char*>(Vm_AllocBuffer(BUFIO_BUFSIZE));
    int n = h->read(h->channel, h->readBuffer, BUFIO_BUFSIZE);
    h->readCursor = 0;
    h->readCount = n > 0 ? n : 0;
    return n;
}

// One call of the write callback.  A channel without a write callback, or
// one that accepts nothing, is a failure (it would otherwise never drain).
int writeSome(BufIo* h, const char* data, int n)
{
    if (h->write == nullptr) {
        ErrMsg_PostMessage("Channel cannot be written");
        return -1;
    }
    int r = h->write(h->channel, data, n);
    if (r == 0) {
        ErrMsg_PostMessage("Channel accepted no data");
        return -1;
    }
    return r;
}

} // namespace

int BufIo_Read(BufIo** handle, char* buffer, int n)
{
    BufIo* h = *handle;
    if (h->readCursor >= h->readCount) {
        int r = refill(h);
        if (r < 1)
            return r;
    }
    int held = h->readCount - h->readCursor;
    int count = n < held ? n : held;
    std::memcpy(buffer, h->readBuffer + h->readCursor, static_cast<size_t>(count));
    h->readCursor += count;
    return count;
}

int BufIo_ReadLine(BufIo** handle, char* line, char* lineEnd)
{
    BufIo* h = *handle;
    char endScratch[BUFIO_ENDSIZE];
    if (lineEnd == nullptr)
        lineEnd = endScratch;
    int length = 0;
    line[0] = '\0';
    lineEnd[0] = '\0';
    for (;;) {
        if (h->readCursor >= h->readCount) {
            int r = refill(h);
            if (r < 1)
                return r;
        }
        char c = h->readBuffer[h->readCursor++];
        if (c != '\r' && c != '\n') {
            line[length++] = c;
            line[length] = '\0';
            if (length == BUFIO_LINEMAX)
                return length;
            continue;
        }
        lineEnd[0] = c;
        lineEnd[1] = '\0';
        if (h->readCursor >= h->readCount) {
            int r = refill(h);
            if (r < 1)
                return r;
        }
        char next = h->readBuffer[h->readCursor];
        if ((c == '\r' && next == '\n') || (c == '\n' && next == '\r')) {
            lineEnd[1] = next;
            lineEnd[2] = '\0';
            h->readCursor++;
        }
        return length;
    }
}

bool BufIo_LineBuffered(BufIo** handle)
{
    const BufIo* h = *handle;
    int held = h->readCount - h->readCursor;
    if (held >= BUFIO_LINEMAX)
        return true;
    // A line end is known only once the byte after it has been read (it
    // may be the second half of a pair).
    for (int i = h->readCursor; i + 1 < h->readCount; i++)
        if (h->readBuffer[i] == '\r' || h->readBuffer[i] == '\n')
            return true;
    return false;
}

int BufIo_Held(BufIo** handle)
{
    const BufIo* h = *handle;
    return h->readCount - h->readCursor;
}

int BufIo_Write(BufIo** handle, const char* data, int n)
{
    BufIo* h = *handle;
    int rest = n;
    if (h->writeCount > 0) {
        int room = BUFIO_BUFSIZE - h->writeCount;
        int take = rest < room ? rest : room;
        std::memcpy(h->writeBuffer + h->writeCount, data, static_cast<size_t>(take));
        h->writeCount += take;
        data += take;
        rest -= take;
        if (rest == 0)
            return n;
        int r = BufIo_Flush(handle);
        if (r < 0)
            return r;
    }
    while (rest >= BUFIO_BUFSIZE) {
        int r = writeSome(h, data, rest);
        if (r < 0)
            return r;
        data += r;
        rest -= r;
    }
    if (rest > 0) {
        if (h->writeBuffer == nullptr)
            h->writeBuffer = static_cast<char*>(Vm_AllocBuffer(BUFIO_BUFSIZE));
        std::memcpy(h->writeBuffer + h->writeCount, data, static_cast<size_t>(rest));
        h->writeCount += rest;
    }
    return n;
}

int BufIo_WriteText(BufIo** handle, const char* text)
{
    if (text == nullptr)
        text = "";
    int len = static_cast<int>(std::strlen(text));
    int r = BufIo_Write(handle, text, len);
    return r < 0 ? r : len;
}

int BufIo_WriteLine(BufIo** handle, const char* text)
{
    int len = BufIo_WriteText(handle, text);
    if (len < 0)
        return len;
    int r = BufIo_Write(handle, "\r\n", 2);
    return r < 0 ? r : len;
}

int BufIo_Flush(BufIo** handle)
{
    BufIo* h = *handle;
    if (h->writeCount == 0)
        return 0;
    int held = h->writeCount;
    int done = 0;
    while (done < held) {
        int r = writeSome(h, h->writeBuffer + done, held - done);
        if (r < 0) {
            // Keep what was not written, at the front of the buffer.
            std::memmove(h->writeBuffer, h->writeBuffer + done, static_cast<size_t>(held - done));
            h->writeCount = held - done;
            return r;
        }
        done += r;
    }
    h->writeCount = 0;
    return held;
}

int BufIo_Rewind(BufIo** handle)
{
    BufIo* h = *handle;
    int r = BufIo_Flush(handle);
    if (r < 0)
        return r;
    if (h->rewind != nullptr) {
        r = h->rewind(h->channel);
        if (r < 0)
            return r;
    }
    h->readCursor = 0;
    h->readCount = 0;
    return 0;
}

int BufIo_Close(BufIo** handle)
{
    BufIo* h = *handle;
    if (h == nullptr)
        return 0;
    int flushed = BufIo_Flush(handle);
    Vm_Free(&h->readBuffer);
    Vm_Free(&h->writeBuffer);
    int result = flushed;
    if (h->close != nullptr) {
        int closed = h->close(h->channel);
        if (flushed >= 0)
            result = closed;
    }
    Vm_Free(&h);
    *handle = nullptr;
    return result;
}

IoChannel BufIo_IoChannel(BufIo** handle)
{
    return (*handle)->channel;
}
