// The helpers that the text buffer's files share (TextBuffer.cpp and
// TextToken.cpp): where the cursor stands.  Only these files include it.
#pragma once

#include "TextBuffer.h"

namespace textbuffer {

// Moves a position onto a byte that is there to be read; false when the
// position is at the end of the text.  A position without a chunk stands
// before the first one.
inline bool settle(const TextBuffer* buffer, TextChunk** chunk, int* offset)
{
    if (*chunk == nullptr) {
        if (buffer->first == nullptr)
            return false;
        *chunk = buffer->first;
        *offset = 0;
    }
    while (*offset >= (*chunk)->used) {
        if ((*chunk)->next == nullptr)
            return false;
        *chunk = (*chunk)->next;
        *offset = 0;
    }
    return true;
}

inline bool atEnd(TextBuffer* buffer)
{
    return !settle(buffer, &buffer->current, &buffer->cursor);
}

} // namespace textbuffer
