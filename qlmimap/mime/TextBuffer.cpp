/*
 * Builds, reads and edits text held in a linked chain of chunks. Appending works on the last
 * chunk, while reading follows a separate cursor, a chunk pointer with an offset, so the two can
 * be interleaved freely. The reading functions rely on settle and atEnd to carry that cursor from
 * a used-up chunk to the next before a byte is fetched. Marking and restoring copy only the
 * cursor, never the text.
 */
#include "TextBuffer.h"

#include "TextBufferInternal.h"

#include "Alloc.h"
#include "Str.h"

#include <cstring>
#include <new>

using namespace textbuffer;

TextBuffer* TextBuffer_Construct(int chunkSize)
{
    TextBuffer* buffer = Alloc_Check(new (std::nothrow) TextBuffer{});
    // A size below 1 becomes 1, because a chunk without room would make the append loop add chunks
    // forever.
    buffer->chunkSize = chunkSize > 0 ? chunkSize : 1;
    return buffer;
}

void TextBuffer_Delete(TextBuffer** buffer)
{
    if (*buffer == nullptr)
        return;
    TextChunk* chunk = (*buffer)->first;
    while (chunk != nullptr) {
        TextChunk* next = chunk->next;
        delete[] chunk->data;
        delete chunk;
        chunk = next;
    }
    delete *buffer;
    *buffer = nullptr;
}

void TextBuffer_Append(TextBuffer* buffer, const char* bytes, size_t length)
{
    buffer->length += static_cast<long long>(length);
    while (length > 0) {
        TextChunk* last = buffer->last;
        // A chunk is added only when the last one is full, so each chunk before the last is full.
        // With chunkSize 4, appending "abcdef" to an empty buffer leaves "abcd" and "ef".
        if (last == nullptr || last->used == buffer->chunkSize) {
            TextChunk* chunk = Alloc_Check(new (std::nothrow) TextChunk{});
            chunk->data = Alloc_Check(new (std::nothrow) char[static_cast<size_t>(buffer->chunkSize)]());
            if (last == nullptr)
                buffer->first = chunk;
            else
                last->next = chunk;
            buffer->last = last = chunk;
        }
        size_t room = static_cast<size_t>(buffer->chunkSize - last->used);
        size_t take = length < room ? length : room;
        std::memcpy(last->data + last->used, bytes, take);
        last->used += static_cast<int>(take);
        bytes += take;
        length -= take;
    }
}

int TextBuffer_Peek(TextBuffer* buffer)
{
    return TextBuffer_PeekAt(buffer, 0);
}

int TextBuffer_PeekAt(TextBuffer* buffer, int offset)
{
    if (offset < 0)
        return 0;
    // The position is advanced in local copies, so looking ahead leaves the buffer's own cursor
    // where it was.
    TextChunk* chunk = buffer->current;
    int at = buffer->cursor;
    if (!settle(buffer, &chunk, &at))
        return 0;
    while (offset > 0) {
        // Whole chunks are passed over in one step.
        int here = chunk->used - at;
        if (offset < here) {
            at += offset;
            break;
        }
        // With 2 unread bytes here and offset 5, 3 remain to be passed over from the start of the
        // next chunk.
        offset -= here;
        at = chunk->used;
        if (!settle(buffer, &chunk, &at))
            return 0;
    }
    // The cast keeps bytes above 127 positive, so none is taken for a negative value.
    return static_cast<unsigned char>(chunk->data[at]);
}

int TextBuffer_Next(TextBuffer* buffer)
{
    if (atEnd(buffer))
        return 0;
    // atEnd has just settled the cursor on an unread byte, so current is set and the index lies
    // below used.
    return static_cast<unsigned char>(buffer->current->data[buffer->cursor++]);
}

void TextBuffer_Skip(TextBuffer* buffer, int count)
{
    while (count > 0 && !atEnd(buffer)) {
        int here = buffer->current->used - buffer->cursor;
        int take = count < here ? count : here;
        buffer->cursor += take;
        count -= take;
    }
}

int TextBuffer_PutAt(TextBuffer* buffer, long long offset, char character)
{
    if (offset < 0)
        return 0;
    for (TextChunk* chunk = buffer->first; chunk != nullptr; chunk = chunk->next) {
        // The offset is made relative to each chunk in turn: with full chunks of 4, offset 5
        // becomes index 1 of the second.
        if (offset < chunk->used) {
            chunk->data[offset] = character;
            return 1;
        }
        offset -= chunk->used;
    }
    return 0;
}

void TextBuffer_Mark(TextBuffer* buffer, TextPosition* position)
{
    position->chunk = buffer->current;
    position->offset = buffer->cursor;
}

void TextBuffer_Restore(TextBuffer* buffer, const TextPosition* position)
{
    buffer->current = position->chunk;
    buffer->cursor = position->offset;
}

int TextBuffer_Find(TextBuffer* buffer, const char* text)
{
    size_t n = std::strlen(text);
    for (;;) {
        size_t i = 0;
        // Past the end PeekAt gives 0, which no character of text equals, so a match cannot run
        // over the end. An empty text matches at once.
        while (i < n && TextBuffer_PeekAt(buffer, static_cast<int>(i)) == static_cast<unsigned char>(text[i]))
            i++;
        if (i == n)
            return 1;
        if (atEnd(buffer))
            return 0;
        buffer->cursor++;
    }
}

void TextBuffer_UpperCase(TextBuffer* buffer)
{
    for (TextChunk* chunk = buffer->first; chunk != nullptr; chunk = chunk->next)
        for (int i = 0; i < chunk->used; i++)
            if (chunk->data[i] >= 'a' && chunk->data[i] <= 'z')
                chunk->data[i] = static_cast<char>(chunk->data[i] - 'a' + 'A');
}

void TextBuffer_SkipField(TextBuffer* buffer)
{
    for (;;) {
        if (atEnd(buffer))
            return;
        int c = TextBuffer_Next(buffer);
        if (c == 0)
            return;
        // Only CR LF can end the field; a lone CR or a lone LF is passed over as ordinary text.
        if (c != '\r' || TextBuffer_Peek(buffer) != '\n')
            continue;
        TextBuffer_Next(buffer);
        // A blank after the line end marks a continuation line, so the loop goes on; otherwise the
        // cursor is left on the first character after the field.
        if (!Str_IsBlank(TextBuffer_Peek(buffer)))
            return;
        TextBuffer_Next(buffer);
    }
}
