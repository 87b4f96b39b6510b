// The helpers that the session's files share (Session.cpp and
// CommandReader.cpp): the trace, the token table and a line sent at once.
// Only these files include it.
#pragma once

#include "ImapFile.h"
#include "Response.h"
#include "Session.h"
#include "Str.h"

#include <cstddef>

namespace imapsession {

inline void traceWrite(ImapSession* s, const void* bytes, size_t n)
{
    if (s->trace != nullptr)
        ImapFile_Write(s->trace, bytes, n);
}

inline void freeTokens(ImapSession* s)
{
    for (int i = 0; i < IMAP_MAXTOKENS; i++) {
        Str_Free(&s->tokens[i]);
        s->tokenLengths[i] = 0;
    }
    s->tokenCount = 0;
}

inline int sendText(ImapSession* s, const char* text)
{
    ResponseWriter* w = nullptr;
    ImapSession_OpenWriter(s, &w);
    Response_WriteLine(w, text, 0);
    int failed = Response_Failed(w);
    Response_Close(&w, nullptr, nullptr);
    if (BufIo_Flush(&s->client) < 0)
        failed = 1;
    if (failed)
        s->channelError = 1;
    return failed ? -1 : 0;
}

} // namespace imapsession
