// The RFC 822 token reader over a text buffer (TextBuffer.h): atoms,
// specials, quoted strings, domain literals and comments, as the header,
// address and date parsers read them.
#pragma once

#include "TextBuffer.h"

// Reads one token into text (at most size - 1 characters, always
// NUL-terminated).  The mode sets the context: '"' starts inside a quoted
// string, '(' reads in parenthesis mode, '-' makes a hyphen a token of its
// own, '[' reads the inside of a domain literal; any other value reads plain
// RFC 822 tokens.  Returns 0; 1001 when the token did not fit (it is cut at
// size - 1 and the rest stays unread); 1003 when a bare line feed was met.
int TextBuffer_ReadToken(TextBuffer* buffer, char* text, int size, int mode);

enum { TEXTTOKEN_SIZE = 1024 };

// A token read with the position before it, so that a parser can put it
// back.  A line end read as a token is always left unread, so that the rest
// of a field is skipped from there and never the field after it.
struct TextToken {
    char text[TEXTTOKEN_SIZE];
    TextPosition before;
    int result;

    // TextBuffer_ReadToken's result, with at most size - 1 characters.
    int read(TextBuffer* buffer, int size = TEXTTOKEN_SIZE, int mode = 0);
    // The token is the line end of the field (which stays unread).
    bool lineEnd() const;
    // The token is the one character c.
    bool is(char c) const;
    void putBack(TextBuffer* buffer);
};
