// An in-memory channel for BufIo handles: reads come from a string in
// chunks of a chosen size, writes land in a string, and failures can be
// scheduled.
#pragma once

#include "BufIo.h"

#include <algorithm>
#include <string>
#include <utility>

struct MemChannel {
    MemChannel() = default;
    explicit MemChannel(std::string text, int chunk = 0) : input(std::move(text)), readChunk(chunk) {}

    std::string input;
    size_t position = 0;
    int readChunk = 0;    // most bytes one read gives; 0: as many as asked
    long failReadAt = -1; // the read starting at this position fails once
    int readFailure = -7;
    int readCalls = 0;

    std::string output;
    int writeChunk = 0;     // most bytes one write accepts; 0: all
    int failWriteCall = -1; // this write call (counted from 0) fails
    int writeFailure = -3;
    int writeCalls = 0;

    int rewindResult = 0;
    int rewindCalls = 0;
    int closeResult = 0;
    int closeCalls = 0;

    static MemChannel* of(IoChannel channel) { return static_cast<MemChannel*>(channel); }

    static int read(IoChannel channel, char* buffer, int n)
    {
        MemChannel* m = of(channel);
        m->readCalls++;
        if (m->failReadAt >= 0 && static_cast<size_t>(m->failReadAt) == m->position) {
            m->failReadAt = -1;
            return m->readFailure;
        }
        size_t count = std::min(static_cast<size_t>(n), m->input.size() - m->position);
        if (m->readChunk > 0)
            count = std::min(count, static_cast<size_t>(m->readChunk));
        m->input.copy(buffer, count, m->position);
        m->position += count;
        return static_cast<int>(count);
    }

    static int write(IoChannel channel, const char* data, int n)
    {
        MemChannel* m = of(channel);
        if (m->writeCalls++ == m->failWriteCall)
            return m->writeFailure;
        int count = m->writeChunk > 0 ? std::min(n, m->writeChunk) : n;
        m->output.append(data, static_cast<size_t>(count));
        return count;
    }

    static int rewind(IoChannel channel)
    {
        MemChannel* m = of(channel);
        m->rewindCalls++;
        if (m->rewindResult >= 0)
            m->position = 0;
        return m->rewindResult;
    }

    static int close(IoChannel channel)
    {
        MemChannel* m = of(channel);
        m->closeCalls++;
        return m->closeResult;
    }

    // A handle over this channel with every callback, or without close.
    BufIo* open(bool withClose = true)
    {
        BufIo* handle = nullptr;
        BufIo_Open(this, write, read, rewind, withClose ? close : nullptr, &handle);
        return handle;
    }
};
