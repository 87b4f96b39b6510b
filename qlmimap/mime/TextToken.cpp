// The RFC 822 token reader over a text buffer.
#include "TextToken.h"

#include "TextBufferInternal.h"

#include "Str.h"

#include <cstring>

using namespace textbuffer;

namespace {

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
