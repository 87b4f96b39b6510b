#include "TextBuffer.h"

#include "Alloc.h"
#include "Str.h"

#include <cstring>
#include <new>

namespace {

// Moves a position onto a byte that is there to be read; false when the
// position is at the end of the text.  A position without a chunk stands
// before the first one.
bool settle(const TextBuffer* buffer, TextChunk** chunk, int* offset)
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

bool atEnd(TextBuffer* buffer)
{
    return !settle(buffer, &buffer->current, &buffer->cursor);
}

void skipBlanks(TextBuffer* buffer)
{
    while (Str_IsBlank(TextBuffer_Peek(buffer)))
        TextBuffer_Next(buffer);
}

bool isSpecial(int c)
{
    return c != 0 && std::strchr(",./:;<=>@[]", c) != nullptr;
}

// The token being read: its room and what is stored so far.
struct Token {
    char* text;
    int room; // characters that fit, the NUL aside
    int length;

    bool empty() const { return length == 0; }
    bool put(int c)
    {
        if (length >= room)
            return false;
        text[length++] = static_cast<char>(c);
        text[length] = '\0';
        return true;
    }
    // Stores CR LF whole or not at all.
    bool putLineEnd()
    {
        if (room - length < 2)
            return false;
        put('\r');
        put('\n');
        return true;
    }
};

enum { READ_GOES_ON = -1 };

// A comment, its "(" already read: skipped up to its matching ")".  Returns
// READ_GOES_ON when the token goes on after it, or the reader's result when
// the comment ended the token (the line or the text ended inside it).
int skipComment(TextBuffer* buffer, Token* token, const TextPosition* beforeComment)
{
    int depth = 1;
    for (;;) {
        TextPosition before;
        TextBuffer_Mark(buffer, &before);
        if (atEnd(buffer))
            break;
        int c = TextBuffer_Next(buffer);
        if (c == 0)
            break;
        if (c == '\\') {
            int d = TextBuffer_Peek(buffer);
            if (d != 0 && d != '\r' && d != '\n')
                TextBuffer_Next(buffer);
        } else if (c == '(') {
            depth++;
        } else if (c == ')') {
            if (--depth == 0)
                return READ_GOES_ON;
        } else if (c == '\n') {
            return TEXT_SYNTAX;
        } else if (c == '\r' && TextBuffer_Peek(buffer) == '\n') {
            if (Str_IsBlank(TextBuffer_PeekAt(buffer, 1))) {
                // A folded comment goes on on the next line.
                TextBuffer_Next(buffer);
                continue;
            }
            // An unclosed comment ends with its line: the line end is the
            // token when nothing was stored, else it is left for the next read.
            if (!token->empty()) {
                TextBuffer_Restore(buffer, &before);
                return TEXT_OK;
            }
            if (!token->putLineEnd()) {
                TextBuffer_Restore(buffer, beforeComment);
                return TEXT_OVERFLOW;
            }
            TextBuffer_Next(buffer);
            return TEXT_OK;
        }
    }
    // The text ended inside the comment.
    if (token->empty() && !token->putLineEnd()) {
        TextBuffer_Restore(buffer, beforeComment);
        return TEXT_OVERFLOW;
    }
    return TEXT_OK;
}

} // namespace

TextBuffer* TextBuffer_Construct(int chunkSize)
{
    TextBuffer* buffer = Alloc_Check(new (std::nothrow) TextBuffer{});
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
        offset -= here;
        at = chunk->used;
        if (!settle(buffer, &chunk, &at))
            return 0;
    }
    return static_cast<unsigned char>(chunk->data[at]);
}

int TextBuffer_Next(TextBuffer* buffer)
{
    if (atEnd(buffer))
        return 0;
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
        if (c != '\r' || TextBuffer_Peek(buffer) != '\n')
            continue;
        TextBuffer_Next(buffer);
        if (!Str_IsBlank(TextBuffer_Peek(buffer)))
            return;
        TextBuffer_Next(buffer);
    }
}

int TextBuffer_ReadToken(TextBuffer* buffer, char* text, int size, int mode)
{
    if (size < 1)
        return TEXT_OVERFLOW;
    text[0] = '\0';
    Token token{text, size - 1, 0};
    buffer->blankEnd = 0;
    bool quoted = mode == '"';
    const bool parenthesis = mode == '(';
    const bool hyphen = mode == '-';
    const bool literal = mode == '[';

    for (;;) {
        TextPosition before;
        TextBuffer_Mark(buffer, &before);
        int c = TextBuffer_Next(buffer);

        // Every store that finds no room leaves the character unread.
        auto store = [&](int character) { return token.put(character); };
        auto cut = [&] {
            TextBuffer_Restore(buffer, &before);
            return TEXT_OVERFLOW;
        };
        auto putBack = [&] {
            TextBuffer_Restore(buffer, &before);
            return TEXT_OK;
        };

        if (c == 0) {
            // An empty read yields a line end.
            if (token.empty() && !token.putLineEnd())
                return cut();
            return TEXT_OK;
        }
        if (c == '\n')
            return TEXT_SYNTAX;
        if (c == '\r') {
            if (TextBuffer_Peek(buffer) != '\n')
                continue;
            if (token.empty()) {
                if (!token.putLineEnd())
                    return cut();
                TextBuffer_Next(buffer);
                return TEXT_OK;
            }
            if (!Str_IsBlank(TextBuffer_PeekAt(buffer, 1)))
                return putBack();
            // A folded line: the fold reads as one blank.
            if (!store(' '))
                return cut();
            TextBuffer_Next(buffer);
            skipBlanks(buffer);
            continue;
        }
        if (Str_IsBlank(c)) {
            if (token.empty()) {
                skipBlanks(buffer);
                continue;
            }
            if (quoted || literal) {
                if (!store(' '))
                    return cut();
                continue;
            }
            buffer->blankEnd = 1;
            return TEXT_OK;
        }
        if (c == '"') {
            if (literal) {
                if (!store(c))
                    return cut();
                continue;
            }
            if (quoted)
                return TEXT_OK;
            quoted = true;
            continue;
        }
        if (c == '(') {
            if (quoted || literal) {
                if (!store(c))
                    return cut();
                continue;
            }
            if (parenthesis)
                return store(c) ? TEXT_OK : cut();
            int r = skipComment(buffer, &token, &before);
            if (r != READ_GOES_ON)
                return r;
            continue;
        }
        if (c == ')') {
            if (quoted || literal) {
                if (!store(c))
                    return cut();
                continue;
            }
            if (parenthesis) {
                if (!token.empty())
                    return putBack();
                return store(c) ? TEXT_OK : cut();
            }
            continue;
        }
        if (isSpecial(c)) {
            if (literal && c == ']' && !token.empty())
                return putBack();
            if (quoted || literal) {
                if (!store(c))
                    return cut();
                continue;
            }
            if (!token.empty())
                return putBack();
            return store(c) ? TEXT_OK : cut();
        }
        if (c == '-' && hyphen) {
            if (!token.empty())
                return putBack();
            return store(c) ? TEXT_OK : cut();
        }
        if (c == '\\' && (quoted || literal)) {
            int d = TextBuffer_Peek(buffer);
            if (d == 0 || d == '\r' || d == '\n')
                continue;
            if (!store(d))
                return cut();
            TextBuffer_Next(buffer);
            continue;
        }
        if (!store(c))
            return cut();
    }
}

int TextToken::read(TextBuffer* buffer, int size, int mode)
{
    if (size > TEXTTOKEN_SIZE)
        size = TEXTTOKEN_SIZE;
    TextBuffer_Mark(buffer, &before);
    result = TextBuffer_ReadToken(buffer, text, size, mode);
    if (lineEnd())
        TextBuffer_Restore(buffer, &before);
    return result;
}

bool TextToken::lineEnd() const
{
    return result == TEXT_OK && std::strcmp(text, "\r\n") == 0;
}

bool TextToken::is(char c) const
{
    return result == TEXT_OK && text[0] == c && text[1] == '\0';
}

void TextToken::putBack(TextBuffer* buffer)
{
    TextBuffer_Restore(buffer, &before);
}
